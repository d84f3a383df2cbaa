// Session keys under public keys and from ciphers, and SM2 key agreement
// between two tokens, against the in-process virtual token. Keys exported
// by the token are unwrapped with OpenSSL and compared by encrypting on the
// token and decrypting with OpenSSL; ciphers to import are made by OpenSSL.
#include <gtest/gtest.h>

#include "skf_transport_test_util.h"
#include "token_api/skf_keys.h"

namespace xport {
namespace {

// Algorithm id for SM4 in ECB mode, passed as the session key algorithm in every test here;
// `expect_value` requires the resulting key to be 16 bytes.
constexpr ULONG kSm4Ecb = 0x401;

// Fixture that adds two checks to the transport fixture. One proves what a key handle holds. The
// other counts the middleware's key objects, separately from the token-side count in
// `token_keys()`.
class Transport : public SkfTransportTest {
 protected:
  // Proves `key` holds exactly `value`. The token encrypts a two-block pattern with the handle,
  // and OpenSSL must recover the pattern under SM4-ECB with no IV and no padding. An ASSERT
  // failure here returns only from this helper, so the calling test goes on.
  void expect_value(HANDLE key, const bytes& value) {
    ASSERT_EQ(16u, value.size());
    const bytes plain = pattern(32, 5);
    const bytes enc = token_encrypt(key, plain);
    EXPECT_EQ(plain, sym("SM4-ECB", value, {}, enc, false, false));
  }

  // Counts the key objects the middleware keeps under the fixture's container. It dereferences the
  // container found for `cont_` directly, so `cont_` must still be open.
  size_t key_objects() {
    gm_sc_cont* c = rx::skf::find_container(cont_, nullptr, nullptr);
    size_t n = 0;
    c->keys().for_each([&n](gm_handle*) { ++n; });
    return n;
  }
};

// ---- export under an RSA public key ----

TEST_F(Transport, RsaExportUnwrappedByOpenSsl) {
  // Both moduli are checked. The wrapped length must equal the modulus in bytes: 128 for 1024 bits
  // and 256 for 2048 bits.
  for (unsigned bits : {1024u, 2048u}) {
    pkey_ptr peer = rsa_generate(bits);
    RSAPUBLICKEYBLOB pub = rsa_pub_blob_of(peer.get());
    // A length query runs the token but leaves no key behind.
    ULONG len = 0;
    HANDLE key = nullptr;
    // A null output buffer asks only for the length. The token still runs, but no handle comes
    // back and no token key remains.
    ASSERT_EQ(SAR_OK, SKF_RSAExportSessionKey(cont_, kSm4Ecb, &pub, nullptr, &len, &key));
    EXPECT_EQ(bits / 8, len);
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(0u, token_keys());
    // One byte short gives SAR_BUFFER_TOO_SMALL. The needed length is written back, and neither
    // the token nor the middleware keeps a key.
    ULONG short_len = len - 1;
    bytes wrapped(len);
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
              SKF_RSAExportSessionKey(cont_, kSm4Ecb, &pub, wrapped.data(), &short_len, &key));
    EXPECT_EQ(len, short_len);
    EXPECT_EQ(0u, token_keys());
    EXPECT_EQ(0u, key_objects());

    // The real call creates exactly one token key. OpenSSL then unwraps it with the private half
    // of `peer`.
    ASSERT_EQ(SAR_OK, SKF_RSAExportSessionKey(cont_, kSm4Ecb, &pub, wrapped.data(), &len, &key));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1u, token_keys());
    const bytes value = rsa_decrypt(peer.get(), wrapped);
    expect_value(key, value);

    // The same key once more under another public key.
    pkey_ptr other = rsa_generate(1024);
    RSAPUBLICKEYBLOB opub = rsa_pub_blob_of(other.get());
    // 128 bytes is exactly the wrapped size for the 1024-bit `other` key; `alen` is in/out and is
    // shrunk to what was written.
    bytes again(128);
    ULONG alen = static_cast<ULONG>(again.size());
    // Re-wrapping by handle must yield the same plain value, so the export reuses the existing key
    // rather than making a new one.
    ASSERT_EQ(SAR_OK, SKF_RSAExportSessionKeyByHandle(key, &opub, again.data(), &alen));
    again.resize(alen);
    EXPECT_EQ(value, rsa_decrypt(other.get(), again));
    // Closing the handle must remove the token key, so each loop pass starts from zero.
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(key));
    EXPECT_EQ(0u, token_keys());
  }
}

// Each bad argument is refused before anything is created, which the final `token_keys()` check
// confirms.
TEST_F(Transport, ExportArguments) {
  pkey_ptr peer = rsa_generate(1024);
  RSAPUBLICKEYBLOB pub = rsa_pub_blob_of(peer.get());
  bytes out(128);
  ULONG len = 128;
  HANDLE key = nullptr;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(cont_, kSm4Ecb, nullptr, out.data(), &len, &key));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(cont_, kSm4Ecb, &pub, out.data(), &len, nullptr));
  // 0x999 is not a known algorithm id.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(cont_, 0x999, &pub, out.data(), &len, &key));
  // Only 1024 and 2048 are accepted as RSA sizes in these tests; 1536 is refused as a parameter
  // error.
  pub.BitLen = 1536;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(cont_, kSm4Ecb, &pub, out.data(), &len, &key));
  // A made-up container handle is reported as an invalid handle, not as a parameter error.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_RSAExportSessionKey(reinterpret_cast<HCONTAINER>(0x1),
                                                          kSm4Ecb, &pub, out.data(), &len, &key));
  // The blob is returned by value into `epub` before the temporary key is released at the end of
  // the full expression.
  ECCPUBLICKEYBLOB epub = sm2_pub_blob_of(sm2_generate().get());
  cipher_buf c(32);
  // The SM2 export refuses a null cipher output and a null key output, and the by-handle form
  // refuses a null key handle.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ECCExportSessionKey(cont_, kSm4Ecb, &epub, nullptr, &key));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ECCExportSessionKey(cont_, kSm4Ecb, &epub, c.get(), nullptr));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ECCExportSessionKeyByHandle(nullptr, &epub, c.get()));
  EXPECT_EQ(0u, token_keys());
}

// ---- export under an SM2 public key ----

TEST_F(Transport, EccExportDecryptedByOpenSsl) {
  pkey_ptr peer = sm2_generate();
  ECCPUBLICKEYBLOB pub = sm2_pub_blob_of(peer.get());
  // Room for 64 cipher bytes. The cipher of a 16-byte SM4 key is itself 16 bytes long, which the
  // next check requires.
  cipher_buf c(64);
  HANDLE key = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKey(cont_, kSm4Ecb, &pub, c.get(), &key));
  EXPECT_EQ(16u, c.get()->CipherLen);
  const bytes value = sm2_decrypt(peer.get(), c.get());
  expect_value(key, value);

  // An existing key (generated on the token) under the SM2 key, both forms.
  HANDLE gen = nullptr;
  // A key generated on the token, not one made by the export, so the by-handle paths are tested on
  // an independent key.
  ASSERT_EQ(SAR_OK, SKF_GenerateSessionKey(cont_, kSm4Ecb, &gen));
  cipher_buf c1(64), c2(64);
  ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKeyByHandle(gen, &pub, c1.get()));
  ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKeyByHandleEx(gen, &pub, c2.get()));
  const bytes v1 = sm2_decrypt(peer.get(), c1.get());
  // Both by-handle forms must carry the same value, and `expect_value` then ties that value to
  // `gen` itself.
  EXPECT_EQ(v1, sm2_decrypt(peer.get(), c2.get()));
  expect_value(gen, v1);
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(gen));
  // Closing both handles must leave no key on the token.
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(key));
  EXPECT_EQ(0u, token_keys());
}

// A token answer with a cipher over 64 bytes: SAR_FAIL, and the key the
// token made for it is destroyed.
TEST_F(Transport, OversizedEccAnswerDestroysTheNewKey) {
  // Replaces the token's handler for CLA 0x80, INS 0x78 so the SM2 export receives a forged
  // answer.
  os().register_handler(0x80, 0x78, [](vtok::card_os& o, const vtok::command& cmd) {
    // The first four command bytes are the big-endian application and container ids. The forged
    // key is filed under them, as a real one would be.
    const uint16_t app = static_cast<uint16_t>(cmd.data[0] << 8 | cmd.data[1]);
    const uint16_t cont = static_cast<uint16_t>(cmd.data[2] << 8 | cmd.data[3]);
    // A real 16-byte key goes into the token's volatile store, so `token_keys()` would count it
    // unless the client destroys it after refusing the answer.
    const uint16_t id = o.volatiles().crypto.add(app, cont, 0x401, bytes(16, 7));
    vtok::response r;
    // 170 zero bytes. Byte 104 announces a cipher of 65 bytes, one over 64. The two-byte
    // big-endian key id follows the zeros.
    r.data.assign(105 + 65, 0);
    r.data[2] = 1;  // 256
    r.data[4] = 4;
    r.data[104] = 65;
    r.data.push_back(static_cast<uint8_t>(id >> 8));
    r.data.push_back(static_cast<uint8_t>(id));
    return r;
  });
  ECCPUBLICKEYBLOB pub = sm2_pub_blob_of(sm2_generate().get());
  // The caller's buffer has room for 128 cipher bytes, so the refusal must come from the announced
  // length, not from the caller's buffer.
  cipher_buf c(128);
  HANDLE key = nullptr;
  EXPECT_EQ(SAR_FAIL, SKF_ECCExportSessionKey(cont_, kSm4Ecb, &pub, c.get(), &key));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(0u, token_keys());
  EXPECT_EQ(0u, key_objects());
}

// ---- session keys from ciphers ----

TEST_F(Transport, ImportIntoRsaContainerPassesTheBlock) {
  RSAPUBLICKEYBLOB xchg;
  // Creates an RSA pair of type 1 with 1024 bits in the container; only the public half comes
  // back.
  ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPairEx(cont_, 1, 1024, &xchg));
  pkey_ptr k = rsa_key_of(xchg);
  const bytes value = random_bytes(16);
  bytes wrapped = rsa_encrypt(k.get(), value);
  HANDLE key = nullptr;
  // Clears the command log so `commands_with_ins` counts only what the import sends.
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(cont_, kSm4Ecb, wrapped.data(),
                                         static_cast<ULONG>(wrapped.size()), &key));
  // An RSA block goes to the token as is, in a single 0xA0 command.
  EXPECT_EQ(1u, commands_with_ins(0xA0));
  expect_value(key, value);
  // Ex with the signature pair: the block is for the exchange pair.
  HANDLE k2 = nullptr;
  // Only a type 1 pair exists in this container, so asking for type 2 finds no key.
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_ImportSessionKeyEx(cont_, 2, kSm4Ecb, wrapped.data(),
                                                       static_cast<ULONG>(wrapped.size()), &k2));
  EXPECT_EQ(SAR_OK, SKF_ImportSessionKeyEx(cont_, 1, kSm4Ecb, wrapped.data(),
                                           static_cast<ULONG>(wrapped.size()), &k2));
  expect_value(k2, value);
  // Zero and 1025 bytes are both refused as bad data lengths.
  EXPECT_EQ(SAR_INDATALENERR, SKF_ImportSessionKey(cont_, kSm4Ecb, wrapped.data(), 0, &k2));
  EXPECT_EQ(SAR_INDATALENERR, SKF_ImportSessionKey(cont_, kSm4Ecb, wrapped.data(), 1025, &k2));
}

// Fixture whose container holds a token-generated SM2 signature pair and an exchange pair made by
// OpenSSL, so tests can encrypt to the exchange key themselves.
class EccSession : public Transport {
 protected:
  void SetUp() override {
    Transport::SetUp();
    // The exchange pair is one OpenSSL knows: imported in plain.
    ECCPUBLICKEYBLOB sign;
    std::memset(&sign, 0, sizeof sign);
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &sign));
    xchg_ = sm2_generate();
    ECCPUBLICKEYBLOB pub = sm2_pub_blob_of(xchg_.get());
    ECCPRIVATEKEYBLOB pri;
    std::memset(&pri, 0, sizeof pri);
    // The 32-byte big-endian private scalar goes into the second half of the 64-byte PrivateKey
    // field; the first half stays zero from the memset.
    pri.BitLen = 256;
    const bytes d = bn_param(xchg_.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    std::memcpy(pri.PrivateKey + 32, d.data(), 32);
    ASSERT_EQ(SAR_OK, SKF_ImportExtECCKeyPair(cont_, 1, &pub, &pri));
  }

  pkey_ptr xchg_;
};

TEST_F(EccSession, SixteenByteCipherGoesToTheToken) {
  const bytes value = random_bytes(16);
  cipher_buf c(16);
  sm2_encrypt(xchg_.get(), value, c.get());
  HANDLE key = nullptr;
  token().clear_record();
  // One byte less than the raw buffer is passed as the data length.
  ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(cont_, kSm4Ecb, c.raw.data(),
                                         static_cast<ULONG>(c.raw.size() - 1), &key));
  // A 16-byte cipher is handed to the token as one 0xA0 command, with no separate decryption.
  EXPECT_EQ(1u, commands_with_ins(0xA0));
  EXPECT_EQ(0u, commands_with_ins(0x28));
  expect_value(key, value);
}

TEST_F(EccSession, LongerCipherIsDecryptedAndSetInPlain) {
  const bytes value = random_bytes(32);  // the first 16 bytes are the SM4 key
  cipher_buf c(32);
  sm2_encrypt(xchg_.get(), value, c.get());
  HANDLE key = nullptr;
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(cont_, kSm4Ecb, c.raw.data(),
                                         static_cast<ULONG>(c.raw.size() - 1), &key));
  // A 32-byte cipher takes the other path. The token decrypts it with 0x28, the middleware sets
  // the key from the plain text, and no 0xA0 is sent.
  EXPECT_EQ(0u, commands_with_ins(0xA0));
  EXPECT_EQ(1u, commands_with_ins(0x28));  // ECCPriDecrypt
  expect_value(key, bytes(value.begin(), value.begin() + 16));
}

// Data shorter than the cipher structure, or than the cipher it announces,
// is refused before CipherLen is trusted.
TEST_F(EccSession, ShortCipherDataIsRefused) {
  cipher_buf c(16);
  sm2_encrypt(xchg_.get(), random_bytes(16), c.get());
  HANDLE key = nullptr;
  token().clear_record();
  // 0, 100 and 163 are below the 164-byte structure. 179 is one short of 164 plus the announced 16
  // cipher bytes, which is 180. Both import forms must refuse every one of them.
  for (ULONG len : {0u, 100u, 163u, 164u + 15u}) {
    EXPECT_EQ(SAR_INDATALENERR, SKF_ImportSessionKey(cont_, kSm4Ecb, c.raw.data(), len, &key)) << len;
    EXPECT_EQ(SAR_INDATALENERR, SKF_ImportSessionKeyEx(cont_, 1, kSm4Ecb, c.raw.data(), len, &key)) << len;
  }
  // The full buffer is given, but the announced cipher length lies far beyond it.
  c.get()->CipherLen = 0x7FFFFFFF;
  EXPECT_EQ(SAR_INDATALENERR, SKF_ImportSessionKey(cont_, kSm4Ecb, c.raw.data(),
                                                   static_cast<ULONG>(c.raw.size()), &key));
  // Only the container type was asked for.
  for (const auto& a : cmdtest::apdus_seen(token())) EXPECT_NE(0xA0, a.at(1));
  // No refused call leaves a key on the token.
  EXPECT_EQ(0u, token_keys());
}

TEST_F(EccSession, ImportWithKeyHandsOutTheValue) {
  const bytes value = random_bytes(16);
  cipher_buf c(16);
  sm2_encrypt(xchg_.get(), value, c.get());
  HANDLE key = nullptr;
  bytes plain(32);
  // Eight bytes cannot hold the 16-byte value. The call reports 16 and makes no key object.
  ULONG len = 8;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
            SKF_ImportSessionKeyWithKey(cont_, 0, kSm4Ecb, c.get(), 0, &key, plain.data(), &len));
  EXPECT_EQ(16u, len);
  EXPECT_EQ(0u, key_objects());
  len = static_cast<ULONG>(plain.size());
  ASSERT_EQ(SAR_OK,
            SKF_ImportSessionKeyWithKey(cont_, 0, kSm4Ecb, c.get(), 0, &key, plain.data(), &len));
  plain.resize(len);
  EXPECT_EQ(value, plain);
  ASSERT_NE(nullptr, key);
  // The handle resolves to a middleware key holding the plain value. `token_keys()` staying 0
  // shows that no token key backs it.
  gm_sc_key* k = rx::skf::find_key(key).key;
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(10u, k->get_key_id());
  EXPECT_EQ(16u, k->get_key_value_len());
  EXPECT_EQ(0, std::memcmp(value.data(), k->get_key_value(), 16));
  EXPECT_EQ(0u, token_keys());
  // The key lives only here: closing it sends nothing and succeeds.
  token().clear_record();
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(key));
  EXPECT_EQ(0u, commands());
  EXPECT_EQ(0u, key_objects());
  // A failed decryption makes no key.
  c.get()->HASH[0] ^= 1;
  len = static_cast<ULONG>(plain.size());
  key = nullptr;
  EXPECT_NE(SAR_OK,
            SKF_ImportSessionKeyWithKey(cont_, 0, kSm4Ecb, c.get(), 0, &key, plain.data(), &len));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(0u, key_objects());
}

TEST_F(EccSession, PrvKeyDecryptNoMutexWorksWithoutTheLock) {
  // A 20-byte secret, not a key length, so this decrypts general data with the exchange pair;
  // `len` is in/out.
  const bytes secret = pattern(20, 2);
  cipher_buf c(20);
  sm2_encrypt(xchg_.get(), secret, c.get());
  bytes out(64);
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SAR_OK, SKF_ECCPrvKeyDecryptNoMutex(cont_, c.get(), out.data(), &len));
  out.resize(len);
  EXPECT_EQ(secret, out);
}

// ---- SM2 key agreement between two tokens ----

class Agreement : public SkfTransportTest {
 protected:
  // Sets up the sponsor's SM2 pair on the first token. It then plugs a second token, authenticates
  // to it, creates and logs into an application, and makes the responder container and pair, in
  // that order.
  void SetUp() override {
    SkfTransportTest::SetUp();
    std::memset(&sponsor_pub_, 0, sizeof sponsor_pub_);
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &sponsor_pub_));
    peer_token_ = &plug("OBJ2");
    peer_dev_ = connect("OBJ2");
    ASSERT_NE(nullptr, peer_dev_);
    ASSERT_EQ(SAR_OK, VKF_DevAuth(peer_dev_, kFactoryAuthKey, 16));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(peer_dev_, cs("PEER"), const_cast<char*>(kAdminPin), 6,
                                            const_cast<char*>(kUserPin), 6, 0xFF, &app));
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retry));
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, cs("RESP"), &peer_));
    std::memset(&responder_pub_, 0, sizeof responder_pub_);
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(peer_, SGD_SM2_1, &responder_pub_));
  }

  // A full agreement; the two agreed key handles.
  void agree(const std::string& sponsor_id, const std::string& responder_id,
             const std::string& responder_thinks_sponsor_is, HANDLE* a_key, HANDLE* b_key,
             bool ex = false) {
    // The temporary blobs are zeroed so the BitLen checks see only what the calls wrote.
    ECCPUBLICKEYBLOB a_temp, b_temp;
    std::memset(&a_temp, 0, sizeof a_temp);
    std::memset(&b_temp, 0, sizeof b_temp);
    HANDLE agreement = nullptr;
    // The sponsor makes its temporary key and an agreement handle bound to its own id.
    ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataWithECC(
                          cont_, kSm4Ecb, &a_temp, bytes_of(sponsor_id),
                          static_cast<ULONG>(sponsor_id.size()), &agreement));
    EXPECT_EQ(256u, a_temp.BitLen);
    if (ex) {
      // The responder takes the sponsor's static and temporary public keys plus both ids, returns
      // its own temporary key, and derives `b_key` in one call.
      ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataAndKeyWithECCEx(
                            peer_, kSm4Ecb, &sponsor_pub_, &a_temp, &b_temp,
                            bytes_of(responder_id), static_cast<ULONG>(responder_id.size()),
                            bytes_of(responder_thinks_sponsor_is),
                            static_cast<ULONG>(responder_thinks_sponsor_is.size()), b_key, 0));
      // The sponsor finishes with its agreement handle, the responder's static and temporary keys,
      // and the responder's id.
      ASSERT_EQ(SAR_OK, SKF_GenerateKeyWithECCEx(agreement, &responder_pub_, &b_temp,
                                                 bytes_of(responder_id),
                                                 static_cast<ULONG>(responder_id.size()), a_key, 0));
    } else {
      ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataAndKeyWithECC(
                            peer_, kSm4Ecb, &sponsor_pub_, &a_temp, &b_temp,
                            bytes_of(responder_id), static_cast<ULONG>(responder_id.size()),
                            bytes_of(responder_thinks_sponsor_is),
                            static_cast<ULONG>(responder_thinks_sponsor_is.size()), b_key));
      ASSERT_EQ(SAR_OK, SKF_GenerateKeyWithECC(agreement, &responder_pub_, &b_temp,
                                               bytes_of(responder_id),
                                               static_cast<ULONG>(responder_id.size()), a_key));
    }
    EXPECT_EQ(256u, b_temp.BitLen);
    // The agreement handle is closed once `a_key` exists; the agreed keys stay usable after that.
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(agreement));
  }

  // The API takes non-const BYTE*, so the string's bytes are passed through a const_cast. For an
  // empty string, `data()` still points at a valid terminator.
  static BYTE* bytes_of(const std::string& s) {
    return reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  }

  // Encrypts on the sponsor's token, decrypts on the responder's.
  bytes across(HANDLE a_key, HANDLE b_key, const bytes& plain) {
    // Encrypts on the sponsor's token and decrypts on the responder's, so the round trip succeeds
    // only if both keys are equal.
    return token_decrypt(b_key, token_encrypt(a_key, plain));
  }

  ECCPUBLICKEYBLOB sponsor_pub_, responder_pub_;
  vtok::token* peer_token_ = nullptr;
  DEVHANDLE peer_dev_ = nullptr;
  HCONTAINER peer_ = nullptr;
};

TEST_F(Agreement, SponsorAndResponderDeriveTheSameKey) {
  const bytes plain = pattern(64, 11);
  for (bool ex : {false, true}) {
    // The empty pair checks that agreement also works with zero-length ids.
    for (const auto& ids : {std::pair<std::string, std::string>{"alice@example", "bob"},
                            std::pair<std::string, std::string>{"", ""}}) {
      HANDLE a = nullptr, b = nullptr;
      agree(ids.first, ids.second, ids.first, &a, &b, ex);
      ASSERT_NE(nullptr, a);
      ASSERT_NE(nullptr, b);
      EXPECT_EQ(plain, across(a, b, plain)) << ex << " '" << ids.first << "'";
      // The cipher must differ from the plain text, so a key that leaves data unchanged cannot
      // pass.
      EXPECT_NE(plain, token_encrypt(a, plain));
      EXPECT_EQ(SAR_OK, SKF_CloseHandle(a));
      EXPECT_EQ(SAR_OK, SKF_CloseHandle(b));
    }
  }
  // The agreement slots and agreed keys are all gone on both tokens.
  EXPECT_EQ(0u, token_keys());
  size_t peer_keys = 0;
  // Sums the keys over every entry in the peer token's volatile store.
  for (const auto& c : peer_token_->os().volatiles().crypto.keys) peer_keys += c.second.size();
  EXPECT_EQ(0u, peer_keys);
}

TEST_F(Agreement, DifferentIdsGiveDifferentKeys) {
  HANDLE a = nullptr, b = nullptr;
  // The responder believes the sponsor's id is a different one, so the two sides derive different
  // keys.
  agree("alice", "bob", "mallory", &a, &b);
  const bytes plain = pattern(32, 1);
  EXPECT_NE(plain, across(a, b, plain));
}

TEST_F(Agreement, AgreementHandleIsNotAKey) {
  ECCPUBLICKEYBLOB temp;
  std::memset(&temp, 0, sizeof temp);
  HANDLE agreement = nullptr;
  ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataWithECC(cont_, kSm4Ecb, &temp, nullptr, 0, &agreement));
  BLOCKCIPHERPARAM p;
  std::memset(&p, 0, sizeof p);
  // The agreement handle is not a session key, so encryption cannot start with it.
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_EncryptInit(agreement, p));
  ECCPUBLICKEYBLOB pub = sm2_pub_blob_of(sm2_generate().get());
  cipher_buf c(32);
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_ECCExportSessionKeyByHandle(agreement, &pub, c.get()));
  // Unknown algorithm, bad peer keys, missing outputs.
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_GenerateAgreementDataWithECC(cont_, 0x999, &temp, nullptr, 0, &agreement));
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_GenerateAgreementDataWithECC(cont_, kSm4Ecb, nullptr, nullptr, 0, &agreement));
  // Flipping the lowest bit of Y gives a point that no longer lies on the curve.
  ECCPUBLICKEYBLOB off_curve = responder_pub_;
  off_curve.YCoordinate[63] ^= 1;
  HANDLE key = nullptr;
  // The bad point is refused and no key handle is written.
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_GenerateKeyWithECC(agreement, &off_curve, &responder_pub_, nullptr, 0, &key));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(SAR_INVALIDHANDLEERR,
            SKF_GenerateKeyWithECC(nullptr, &responder_pub_, &responder_pub_, nullptr, 0, &key));
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(agreement));
  // Closing the agreement handle leaves no key on the token.
  EXPECT_EQ(0u, token_keys());
}

}  // namespace
}  // namespace xport

namespace xport {
namespace {

// ---- a session key read by the token from one of its files ----

TEST_F(Transport, SessionKeyFromATokenFile) {
  // The key container lives in the hidden application; the file is in ours,
  // named by its token id as the file parameter.
  HAPPLICATION hidden = open_app(vtok::card_fs::hidden_name);
  ASSERT_NE(nullptr, hidden);
  // Looks up the middleware object for `app_` to get its token application id, which is passed as
  // the file parameter.
  gm_sc_app* mine = rx::skf::find_app(app_, nullptr);
  ASSERT_NE(nullptr, mine);
  const ULONG app_id = static_cast<ULONG>(mine->get_app_id());
  char name[] = "keyfile";
  char tiny[] = "tiny";
  const bytes content = random_bytes(40);
  // A 40-byte file filled with known content, and an 8-byte file that is too short to hold a key.
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app_, name, 40, 0xFF, 0xFF));
  ASSERT_EQ(SAR_OK, SKF_WriteFile(app_, name, 0, const_cast<BYTE*>(content.data()), 40));
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app_, tiny, 8, 0xFF, 0xFF));
  HANDLE k = nullptr;
  // The token reads the key from the first 16 bytes of "keyfile", starting at offset 0.
  ASSERT_EQ(SAR_OK, SKF_SetSessionKeyFromFile(hidden, name, app_id, 0, kSm4Ecb, &k));
  expect_value(k, bytes(content.begin(), content.begin() + 16));
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(k));
  // Eight bytes cannot supply a 16-byte key.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetSessionKeyFromFile(hidden, tiny, app_id, 0, kSm4Ecb, &k));
  // Parameter 0: the hidden application itself, which has no such file.
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_SetSessionKeyFromFile(hidden, name, 0, 0, kSm4Ecb, &k));
  // No application has this id.
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS,
            SKF_SetSessionKeyFromFile(hidden, name, 0x7777, 0, kSm4Ecb, &k));
}

}  // namespace
}  // namespace xport

namespace xport {
namespace {

// ---- the token refuses malformed transport commands ----

bytes extended(uint8_t ins, uint8_t p1, const bytes& data, bool with_le) {
  // Builds an extended-length command: CLA 0x80, the INS, P1, and P2 set to 0. Without data, only
  // this four-byte header is sent.
  bytes a = {0x80, ins, p1, 0x00};
  if (data.empty()) return a;
  // A zero byte, then a two-byte big-endian Lc, marks the extended form.
  a.push_back(0);
  a.push_back(static_cast<uint8_t>(data.size() >> 8));
  a.push_back(static_cast<uint8_t>(data.size()));
  a.insert(a.end(), data.begin(), data.end());
  // An optional two-byte Le of 00 00, which in the extended form asks for the maximum length.
  if (with_le) {
    a.push_back(0);
    a.push_back(0);
  }
  return a;
}

// Every prefix length of plausible data (the real ids first, then a
// pattern with small length fields) gets a status word, never a crash or an
// over-read (the sanitizer build checks), and makes no key.
TEST_F(Transport, TruncatedCommandsAreRefused) {
  ECCPUBLICKEYBLOB sign;
  std::memset(&sign, 0, sizeof sign);
  // A signature pair exists, so commands that look up a key can find one and go deeper into their
  // parsing.
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &sign));
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* c = rx::skf::find_container(cont_, &dev, &app);
  ASSERT_NE(nullptr, c);
  // Real ids let the commands get past the id lookup before they hit the truncation.
  const uint16_t app_id = static_cast<uint16_t>(app->get_app_id());
  const uint16_t cont_id = static_cast<uint16_t>(c->get_cont_id());
  for (uint8_t ins : {0x56, 0x72, 0x5A, 0x5C, 0x78, 0x80, 0x82, 0x84, 0x86, 0xA0}) {
    // Lengths chosen around likely field boundaries.
    for (size_t len : {0, 1, 3, 4, 5, 7, 8, 11, 12, 13, 16, 20, 40, 72, 76, 100, 140, 144, 148,
                       152, 160, 200, 221, 240, 300}) {
      bytes data = {static_cast<uint8_t>(app_id >> 8), static_cast<uint8_t>(app_id),
                    static_cast<uint8_t>(cont_id >> 8), static_cast<uint8_t>(cont_id)};
      // Length fields small enough to point inside the data now and then.
      for (size_t i = data.size(); i < len; ++i) data.push_back(static_cast<uint8_t>(i % 5 == 0 ? 0 : i & 0x0F));
      // Cuts the id prefix for lengths under 4. Length 0 sends only the header.
      data.resize(len);
      for (bool le : {false, true}) {
        // Sent straight to the token OS, past the middleware's own checks.
        const bytes r = os().process(extended(ins, 0, data, le));
        // Every answer must carry at least a status word.
        ASSERT_GE(r.size(), 2u);
        const uint16_t sw = static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
        // No malformed command may succeed.
        EXPECT_NE(0x9000, sw) << std::hex << int(ins) << " " << std::dec << len;
      }
    }
  }
  // None of the refused commands leaves a key behind.
  EXPECT_EQ(0u, token_keys());
}

}  // namespace
}  // namespace xport
