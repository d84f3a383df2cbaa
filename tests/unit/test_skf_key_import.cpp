// Wrapped key-pair imports against the in-process virtual token: the DER
// private key parser, every branch of SKF_ImportRSAKeyPair with keys
// wrapped by OpenSSL outside our code, and the enveloped SM2 import. Each
// imported key pair is proven by a decryption on the token of a cipher
// OpenSSL made with the original public key.
#include <gtest/gtest.h>

#include "skf_transport_test_util.h"
#include "vkf_ext.h"

namespace xport {
namespace {

// ---- the DER private key parser ----

TEST(DerPrivateKey, FillsEveryFieldRightAlignedFromPkcs1AndPkcs8) {
  for (unsigned bits : {1024u, 2048u}) {
    pkey_ptr k = rsa_generate(bits);
    ASSERT_TRUE(k);
    const RSAPRIVATEKEYBLOB want = rsa_blob_of(k.get());
    for (bool pkcs8 : {false, true}) {
      bytes der = rsa_der(k.get(), pkcs8);
      RSAPRIVATEKEYBLOB got;
      std::memset(&got, 0xEE, sizeof got);
      ASSERT_EQ(0u, VKF_X509Der2RSAPRIVATEKEYBLOB(der.data(), static_cast<ULONG>(der.size()), &got))
          << bits << " pkcs8 " << pkcs8;
      EXPECT_EQ(0, std::memcmp(&want, &got, sizeof got)) << bits << " pkcs8 " << pkcs8;
      EXPECT_EQ(SGD_RSA, got.AlgID);
      EXPECT_EQ(bits, got.BitLen);
    }
  }
}

TEST(DerPrivateKey, RefusesWhatIsNotAnRsaPrivateKey) {
  pkey_ptr rsa = rsa_generate(1024);
  const bytes der = rsa_der(rsa.get(), false);
  bytes truncated(der.begin(), der.end() - 1);
  bytes flipped = der;
  flipped[1] ^= 0x40;  // the outer length
  pkey_ptr sm2 = sm2_generate();
  bytes ec = rsa_der(sm2.get(), true);
  unsigned char* pub = nullptr;
  const int pn = i2d_PUBKEY(rsa.get(), &pub);
  bytes public_only(pub, pub + pn);
  OPENSSL_free(pub);
  bytes garbage = pattern(600, 1);
  for (bytes* in : {&truncated, &flipped, &ec, &public_only, &garbage}) {
    RSAPRIVATEKEYBLOB blob;
    EXPECT_EQ(1u, VKF_X509Der2RSAPRIVATEKEYBLOB(const_cast<BYTE*>(in->data()),
                                                 static_cast<ULONG>(in->size()), &blob));
  }
  RSAPRIVATEKEYBLOB blob;
  EXPECT_EQ(1u, VKF_X509Der2RSAPRIVATEKEYBLOB(nullptr, 10, &blob));
  EXPECT_EQ(1u, VKF_X509Der2RSAPRIVATEKEYBLOB(const_cast<BYTE*>(der.data()), 0, &blob));
  EXPECT_EQ(1u, VKF_X509Der2RSAPRIVATEKEYBLOB(const_cast<BYTE*>(der.data()),
                                               static_cast<ULONG>(der.size()), nullptr));
  // A 2064-bit modulus does not fit the 256-byte field.
  pkey_ptr big = rsa_generate(2064);
  bytes big_der = rsa_der(big.get(), false);
  EXPECT_EQ(1u, VKF_X509Der2RSAPRIVATEKEYBLOB(big_der.data(), static_cast<ULONG>(big_der.size()),
                                               &blob));
}

// ---- wrapped RSA key pairs ----

class RsaImport : public SkfTransportTest {
 protected:
  void SetUp() override {
    SkfTransportTest::SetUp();
    RSAPUBLICKEYBLOB xchg;
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPairEx(cont_, 1, 1024, &xchg));
    xchg_ = rsa_key_of(xchg);
    ASSERT_TRUE(xchg_);
  }

  // The session key wrapped under the container's exchange key.
  bytes wrap(const bytes& key) { return rsa_encrypt(xchg_.get(), key); }

  // The exchange pair on the token is `k`: its public key is exported and
  // a cipher OpenSSL made under k decrypts on the token. Later keys are
  // wrapped under k.
  void expect_exchange_pair(pkey_ptr& k) {
    expect_pair(k.get());
    xchg_ = std::move(k);
  }
  void expect_pair(EVP_PKEY* k) {
    const RSAPUBLICKEYBLOB pub = export_rsa(cont_, FALSE);
    const RSAPUBLICKEYBLOB want = rsa_pub_blob_of(k);
    EXPECT_EQ(0, std::memcmp(&want, &pub, sizeof pub));
    const bytes secret = pattern(40, 9);
    bytes enc = rsa_encrypt(k, secret);
    bytes plain(256);
    ULONG n = static_cast<ULONG>(plain.size());
    ASSERT_EQ(SAR_OK, SKF_RSADecrypt(cont_, 1, enc.data(), static_cast<ULONG>(enc.size()),
                                     plain.data(), &n));
    plain.resize(n);
    EXPECT_EQ(secret, plain);
  }

  ULONG import(ULONG alg, bytes wrapped, bytes enc) {
    token().clear_record();
    return SKF_ImportRSAKeyPair(cont_, alg, wrapped.empty() ? nullptr : wrapped.data(),
                                static_cast<ULONG>(wrapped.size()), enc.data(),
                                static_cast<ULONG>(enc.size()));
  }

  pkey_ptr xchg_;
};

bytes blob_bytes(const RSAPRIVATEKEYBLOB& b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&b);
  return bytes(p, p + sizeof b);
}

// Dispatch: the SM4 padded structure goes to the token (ImportRSAKeyPair,
// INS 56); a DER of any other length is unwrapped here (decrypt commands,
// no 56); the 2-key 3DES ids take the fixed-IV 3DES form; no wrapped key
// means a plain structure (ImportExtRSAKeyPair, INS 20).
TEST_F(RsaImport, DispatchTable) {
  const bytes sm4 = random_bytes(16);
  struct row {
    const char* what;
    ULONG alg;
    bool token_unwraps;
  };
  for (const row& r : {row{"SM4-ECB structure", 0x401, true}, row{"SM4-ECB DER", 0x401, false},
                       row{"SM4-CBC structure", 0x402, true}, row{"SM4-CBC DER", 0x402, false}}) {
    SCOPED_TRACE(r.what);
    pkey_ptr k = rsa_generate(1024);
    const bool cbc = r.alg == 0x402;
    const bytes iv(cbc ? 16 : 0, 0);
    const char* name = cbc ? "SM4-CBC" : "SM4-ECB";
    bytes enc;
    if (r.token_unwraps) {
      bytes plain = blob_bytes(rsa_blob_of(k.get()));
      plain.resize(1168, 0);  // 16 x (1164 / 16 + 1)
      enc = sym(name, sm4, iv, plain, true, false);
      ASSERT_EQ(1168u, enc.size());
    } else {
      enc = sym(name, sm4, iv, rsa_der(k.get(), false), true, true);
      ASSERT_NE(1168u, enc.size());
    }
    ASSERT_EQ(SAR_OK, import(r.alg, wrap(sm4), enc));
    EXPECT_EQ(r.token_unwraps, commands_with_ins(0x56) > 0);
    EXPECT_EQ(r.token_unwraps ? 0u : 1u, commands_with_ins(0xAC));  // DecryptInit
    EXPECT_EQ(0u, token_keys()) << "the temporary key is gone";
    expect_exchange_pair(k);
  }

  // 0x1002: the 16-byte key widened to K1 K2 K1, 3DES-CBC with IV 00..07.
  for (ULONG alg : {0x1002u, 0x2002u}) {
    pkey_ptr k = rsa_generate(1024);
    const bytes key16 = random_bytes(16);
    bytes key24 = key16;
    key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
    const bytes iv = {0, 1, 2, 3, 4, 5, 6, 7};
    const bytes enc = sym("DES-EDE3-CBC", key24, iv, rsa_der(k.get(), true), true, true);
    ASSERT_EQ(SAR_OK, import(alg, wrap(key16), enc)) << alg;
    EXPECT_EQ(0u, commands_with_ins(0x56));
    EXPECT_EQ(0u, token_keys());
    expect_exchange_pair(k);
  }

  // No wrapped key: the data is the plain structure.
  pkey_ptr k = rsa_generate(1024);
  ASSERT_EQ(SAR_OK, import(0, {}, blob_bytes(rsa_blob_of(k.get()))));
  EXPECT_GT(commands_with_ins(0x20), 0u);
  expect_exchange_pair(k);
}

// A DER whose length is a whole number of blocks, encrypted without
// padding: the PKCS#5 attempt fails and the unpadded one imports it.
TEST_F(RsaImport, DerWithoutPaddingFallsBack) {
  pkey_ptr k;
  bytes der;
  for (int i = 0; i < 400 && (der.empty() || der.size() % 16 != 0 || der.back() <= 16); ++i) {
    k = rsa_generate(1024);
    der = rsa_der(k.get(), false);
  }
  ASSERT_EQ(0u, der.size() % 16);
  const bytes sm4 = random_bytes(16);
  const bytes enc = sym("SM4-ECB", sm4, {}, der, true, false);
  ASSERT_EQ(SAR_OK, import(0x401, wrap(sm4), enc));
  EXPECT_EQ(2u, commands_with_ins(0xAC)) << "decryption started twice";
  EXPECT_EQ(0u, token_keys());
  expect_exchange_pair(k);

  // The direct-command form takes the same data.
  pkey_ptr k2;
  bytes der2;
  for (int i = 0; i < 400 && (der2.empty() || der2.size() % 16 != 0 || der2.back() <= 16); ++i) {
    k2 = rsa_generate(1024);
    der2 = rsa_der(k2.get(), false);
  }
  bytes w = wrap(sm4);
  bytes enc2 = sym("SM4-ECB", sm4, {}, der2, true, false);
  ASSERT_EQ(SAR_OK, SKF_ImportRSAKeyPairDER_R(cont_, 0x401, w.data(), static_cast<ULONG>(w.size()),
                                              enc2.data(), static_cast<ULONG>(enc2.size())));
  EXPECT_EQ(0u, token_keys());
  expect_exchange_pair(k2);
}

TEST_F(RsaImport, DirectFormImports2048BitKeysInPieces) {
  pkey_ptr k = rsa_generate(2048);
  const bytes key = random_bytes(16);
  bytes w = wrap(key);
  bytes enc = sym("SM4-CBC", key, bytes(16, 0), rsa_der(k.get(), false), true, true);
  ASSERT_GT(enc.size(), 1024u);
  ASSERT_EQ(SAR_OK, SKF_ImportRSAKeyPairDER_R(cont_, 0x402, w.data(), static_cast<ULONG>(w.size()),
                                              enc.data(), static_cast<ULONG>(enc.size())));
  EXPECT_EQ(0u, token_keys());
  expect_exchange_pair(k);
}

// Every failure after the temporary key was made leaves no key behind, and
// the container keeps its exchange pair.
TEST_F(RsaImport, FailuresCloseTheTemporaryKey) {
  const RSAPUBLICKEYBLOB before = export_rsa(cont_, FALSE);
  const bytes key = random_bytes(16);
  const size_t objects = [&] {
    gm_sc_cont* c = rx::skf::find_container(cont_, nullptr, nullptr);
    size_t n = 0;
    c->keys().for_each([&n](gm_handle*) { ++n; });
    return n;
  }();
  // Not a key after decryption (both paddings fail to parse).
  EXPECT_EQ(SAR_INDATAERR, import(0x401, wrap(key), sym("SM4-ECB", key, {}, pattern(640, 3), true, true)));
  EXPECT_EQ(0u, token_keys());
  // Unaligned cipher text.
  EXPECT_EQ(SAR_INDATALENERR, import(0x401, wrap(key), pattern(100, 1)));
  EXPECT_EQ(0u, token_keys());
  // The wrapped key is not for this container's exchange key: nothing made.
  pkey_ptr other = rsa_generate(1024);
  EXPECT_NE(SAR_OK, import(0x401, rsa_encrypt(other.get(), key), pattern(640, 2)));
  EXPECT_EQ(0u, token_keys());
  // The token refuses a structure that is not a key pair.
  bytes junk(1168, 0x11);
  EXPECT_NE(SAR_OK, import(0x401, wrap(key), sym("SM4-ECB", key, {}, junk, true, false)));
  bytes w = wrap(key);
  bytes odd = pattern(1000, 5);
  EXPECT_EQ(SAR_INDATALENERR,
            SKF_ImportRSAKeyPairDER_R(cont_, 0x401, w.data(), static_cast<ULONG>(w.size()),
                                      odd.data(), 1000 - 1));
  EXPECT_EQ(SAR_INDATAERR,
            SKF_ImportRSAKeyPairDER_R(cont_, 0x401, w.data(), static_cast<ULONG>(w.size()),
                                      odd.data(), 992));
  EXPECT_EQ(0u, token_keys());
  const RSAPUBLICKEYBLOB after = export_rsa(cont_, FALSE);
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof after));
  gm_sc_cont* c = rx::skf::find_container(cont_, nullptr, nullptr);
  size_t n = 0;
  c->keys().for_each([&n](gm_handle*) { ++n; });
  EXPECT_EQ(objects, n);
}

TEST_F(RsaImport, ArgumentsAndLogin) {
  const bytes key = random_bytes(16);
  bytes w = wrap(key);
  bytes data(1168, 1);
  // The plain path checks that the data holds a whole structure.
  EXPECT_EQ(SAR_INDATALENERR, SKF_ImportRSAKeyPair(cont_, 0, nullptr, 0, data.data(), 1163));
  EXPECT_EQ(SAR_INDATALENERR, SKF_ImportRSAKeyPair(cont_, 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_ImportRSAKeyPair(cont_, 0x999, w.data(), static_cast<ULONG>(w.size()), data.data(), 1168));
  EXPECT_EQ(SAR_INVALIDHANDLEERR,
            SKF_ImportRSAKeyPair(reinterpret_cast<HCONTAINER>(0x1), 0x401, w.data(),
                                 static_cast<ULONG>(w.size()), data.data(), 1168));
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_ImportRSAKeyPairDER(cont_, 0x401, nullptr, 128, data.data(), 1168));
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
  EXPECT_EQ(SAR_USER_NOT_VERIFIED,
            SKF_ImportRSAKeyPairRAW(cont_, 0x401, w.data(), static_cast<ULONG>(w.size()), data.data(), 1168));
  EXPECT_EQ(SAR_USER_NOT_VERIFIED,
            SKF_ImportRSAKeyPairDER_R(cont_, 0x401, w.data(), static_cast<ULONG>(w.size()), data.data(), 1168));
}

// ---- the enveloped SM2 key pair ----

class EccImport : public SkfTransportTest {
 protected:
  void SetUp() override {
    SkfTransportTest::SetUp();
    ECCPUBLICKEYBLOB sign;
    std::memset(&sign, 0, sizeof sign);
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &sign));
    sign_ = sm2_key_of(sign);
    ASSERT_TRUE(sign_);
  }

  // An enveloped blob built with OpenSSL: the new pair's d under an SM4-ECB
  // key, that key SM2-encrypted under the container's signature key.
  bytes envelope(EVP_PKEY* pair, ULONG cipher_extra = 0) {
    const bytes key = random_bytes(16);
    bytes raw(sizeof(ENVELOPEDKEYBLOB) + 16 + cipher_extra, 0);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(raw.data());
    e->Version = 1;
    e->ulSymmAlgID = 0x401;
    e->ulBits = 256;
    const bytes d = bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    const bytes enc = sym("SM4-ECB", key, {}, d, true, false);
    std::memcpy(e->cbEncryptedPriKey + 32, enc.data(), 32);
    e->PubKey = sm2_pub_blob_of(pair);
    sm2_encrypt(sign_.get(), key, &e->ECCCipherBlob);
    return raw;
  }

  pkey_ptr sign_;
};

TEST_F(EccImport, ImportsTheExchangePairOpenSslEnveloped) {
  pkey_ptr pair = sm2_generate();
  bytes raw = envelope(pair.get());
  auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(raw.data());
  e->ulBits = 512;  // taken as 256, and written back
  ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair(cont_, e));
  EXPECT_EQ(256u, e->ulBits);
  const ECCPUBLICKEYBLOB want = sm2_pub_blob_of(pair.get());
  const ECCPUBLICKEYBLOB got = export_ecc(cont_, FALSE);
  EXPECT_EQ(0, std::memcmp(&want, &got, sizeof got));
  // OpenSSL encrypts under the imported public key; the token decrypts.
  const bytes secret = pattern(24, 4);
  cipher_buf c(secret.size());
  sm2_encrypt(pair.get(), secret, c.get());
  bytes plain(64);
  ULONG n = static_cast<ULONG>(plain.size());
  ASSERT_EQ(SAR_OK, SKF_ECCPrvKeyDecrypt(cont_, c.get(), plain.data(), &n));
  plain.resize(n);
  EXPECT_EQ(secret, plain);
}

TEST_F(EccImport, RefusesBadEnvelopes) {
  pkey_ptr pair = sm2_generate();
  const ECCPUBLICKEYBLOB sign_before = export_ecc(cont_, TRUE);
  // A cipher longer than the record carries: refused before any command.
  {
    bytes raw = envelope(pair.get(), 64);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(raw.data());
    for (ULONG len : {0u, 65u, 0xFFFFFFFFu}) {
      e->ECCCipherBlob.CipherLen = len;
      token().clear_record();
      EXPECT_EQ(SAR_INDATALENERR, SKF_ImportECCKeyPair(cont_, e)) << len;
      EXPECT_EQ(0u, commands()) << len;
    }
  }
  // A public key that d does not give, a cipher not for this container.
  {
    bytes raw = envelope(pair.get());
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(raw.data());
    pkey_ptr other = sm2_generate();
    e->PubKey = sm2_pub_blob_of(other.get());
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportECCKeyPair(cont_, e));
  }
  {
    bytes raw = envelope(pair.get());
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(raw.data());
    pkey_ptr other = sm2_generate();
    sm2_encrypt(other.get(), random_bytes(16), &e->ECCCipherBlob);
    EXPECT_NE(SAR_OK, SKF_ImportECCKeyPair(cont_, e));
  }
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportECCKeyPair(cont_, nullptr));
  bytes raw = envelope(pair.get());
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
  EXPECT_EQ(SAR_USER_NOT_VERIFIED,
            SKF_ImportECCKeyPair(cont_, reinterpret_cast<ENVELOPEDKEYBLOB*>(raw.data())));
  const ECCPUBLICKEYBLOB sign_after = export_ecc(cont_, TRUE);
  EXPECT_EQ(0, std::memcmp(&sign_before, &sign_after, sizeof sign_after));
}

}  // namespace
}  // namespace xport
