// RSA and SM2 key pairs through the token API against the in-process
// virtual token. Every signature the token makes is checked with OpenSSL
// directly, and ciphertexts made by OpenSSL from exported public keys are
// decrypted on the token.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card_fs.h"
#include "rx7100_asym.h"
#include "skf_asym.h"
#include "skf_objects_test_env.h"
#include "skf_transport_test_util.h"
#include "token_api/skf_objects.h"

namespace {

using xport::bytes;
using xport::cipher_buf;
using xport::ctx_ptr;
using xport::from_params;
using xport::pattern;
using xport::pkey_ptr;
using xport::rsa_key_of;
using xport::sm2_key_of;

// Builds the fixed 19-byte prefix followed by the message's 32-byte SHA-256 digest, 51 bytes in
// all. The token signs this block exactly as given, and the tests expect the result to pass
// openssl_rsa_verify over the original message. The 51 also appears in the wire-size check of the
// extended verify test.
bytes sha256_digest_info(const bytes& msg) {
  static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  bytes out(prefix, prefix + sizeof prefix);
  unsigned char d[32];
  unsigned int n = 0;
  // For SHA-256, n comes back as 32, so exactly the digest is appended after the prefix.
  EVP_Digest(msg.data(), msg.size(), d, &n, EVP_sha256(), nullptr);
  out.insert(out.end(), d, d + n);
  return out;
}

// The vector is sized to 32 before hashing, so the result always has the digest length and n is
// not used to trim it.
bytes sha256(const bytes& msg) {
  bytes d(32);
  unsigned int n = 0;
  EVP_Digest(msg.data(), msg.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// OpenSSL's RSASSA-PKCS1-v1_5 verification with SHA-256 over the message.
bool openssl_rsa_verify(EVP_PKEY* k, const bytes& msg, const bytes& sig) {
  // Once a signature digest is set, EVP_PKEY_verify takes the 32-byte digest rather than the
  // message, so the message is hashed here first. The && chain stops at the first step that does
  // not return 1, and the whole call is then false.
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  const bytes d = sha256(msg);
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), d.data(), d.size()) == 1;
}

// Turns 32-byte big-endian r and s values into the DER ECDSA_SIG encoding that OpenSSL's SM2
// verification expects. ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing the signature
// frees them too. The DER buffer that i2d allocates is copied out and then released.
bytes sm2_der_sig(const unsigned char* r, const unsigned char* s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// OpenSSL's SM2 verification of a signature over a 32-byte digest.
bool openssl_sm2_verify_digest(EVP_PKEY* k, const bytes& digest, const ECCSIGNATUREBLOB& sig) {
  // The signature blob keeps each value in the second half of a 64-byte field, starting at offset
  // 32. The leading bytes are padding, and the SM2 signing test checks that the token zeroes them.
  const bytes der = sm2_der_sig(sig.r + 32, sig.s + 32);
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  // No signer ID is set here, so OpenSSL checks the signature against the digest exactly as given.
  // It does not hash the message with a Z value first.
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// OpenSSL's SM2 verification over SM3(Z || message) with the signer's ID.
bool openssl_sm2_verify_message(EVP_PKEY* k, const bytes& id, const bytes& msg, const bytes& rs) {
  // rs is the 64-byte r||s answer of the command-layer signing call: r is in the first 32 bytes
  // and s in the last 32.
  const bytes der = sm2_der_sig(rs.data(), rs.data() + 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  // The ID has to be on the key context before EVP_DigestVerifyInit, because the init step
  // computes Z from it. Attaching the context to the digest context makes the init step use this
  // context instead of creating its own.
  EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size()));
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, k) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
  // A key context attached with EVP_MD_CTX_set_pkey_ctx is not owned by the digest context, so
  // both are freed here, the digest context first.
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// An ECCCIPHERBLOB with room for the cipher.
class SkfKeyPairs : public SkfObjectsTest {
 protected:
  // Each test starts with a logged-in application handle in app_ and a fresh container "KEYS" in
  // cont_. The later checks that reopen "APP"/"KEYS" on a second, unverified handle reach this
  // same container.
  void SetUp() override {
    SkfObjectsTest::SetUp();
    app_ = logged_in_app();
    cont_ = create_container(app_, "KEYS");
  }

  // sign = TRUE reads the signing pair and FALSE reads the exchange pair. 268 is the full blob
  // size for every key size: two 4-byte header fields, the 256-byte modulus field and the 4-byte
  // exponent. A failed expectation is recorded, but the blob is still returned.
  RSAPUBLICKEYBLOB export_rsa(HCONTAINER c, BOOL sign = TRUE) {
    RSAPUBLICKEYBLOB b;
    ULONG len = sizeof b;
    EXPECT_EQ(SAR_OK, SKF_ExportPublicKey(c, sign, reinterpret_cast<BYTE*>(&b), &len));
    EXPECT_EQ(268u, len);
    return b;
  }

  // 132 bytes is the 4-byte BitLen plus two 64-byte coordinate fields. Only the signing pair
  // (TRUE) is exported here.
  ECCPUBLICKEYBLOB export_ecc(HCONTAINER c) {
    ECCPUBLICKEYBLOB b;
    ULONG len = sizeof b;
    EXPECT_EQ(SAR_OK, SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&b), &len));
    EXPECT_EQ(132u, len);
    return b;
  }

  // Uses the two-call convention. A null output buffer only reports the needed length; the second
  // call signs into a buffer of that size. The bytes are signed as given with cont_'s signing
  // pair, so callers pass a digest-info block and not a raw message.
  bytes rsa_sign(const bytes& data) {
    ULONG len = 0;
    EXPECT_EQ(SAR_OK, SKF_RSASignData(cont_, const_cast<BYTE*>(data.data()),
                                      static_cast<ULONG>(data.size()), nullptr, &len));
    bytes sig(len);
    EXPECT_EQ(SAR_OK, SKF_RSASignData(cont_, const_cast<BYTE*>(data.data()),
                                      static_cast<ULONG>(data.size()), sig.data(), &len));
    sig.resize(len);
    return sig;
  }

  // The command-layer identifiers of the container handle.
  void ids(void** t, int* app_id, int* cont_id) {
    gm_sc_dev* dev = nullptr;
    gm_sc_app* app = nullptr;
    // find_container fills dev and app alongside the container it returns. All three are needed to
    // build the identifiers.
    gm_sc_cont* c = rx::skf::find_container(cont_, &dev, &app);
    ASSERT_NE(nullptr, c);
    *t = dev->get_transport();
    *app_id = app->get_app_id();
    *cont_id = static_cast<int>(c->get_cont_id());
  }

  // Set in SetUp. Helpers such as rsa_sign and ids act on these handles, not on containers that a
  // test creates itself.
  HAPPLICATION app_ = nullptr;
  HCONTAINER cont_ = nullptr;
};

// Runs the whole RSA check list against one generated pair of the given size. It covers sign and
// length queries, verification by OpenSSL and by the device, encryption in both directions, and
// raw private/public operations. k is the modulus length in bytes: 128 for 1024 bits and 256 for
// 2048.
void check_rsa(SkfKeyPairs* t, HCONTAINER cont, DEVHANDLE dev, ULONG bits, RSAPUBLICKEYBLOB& pub) {
  (void)t;
  const size_t k = bits / 8;
  EXPECT_EQ(SGD_RSA, pub.AlgID);
  EXPECT_EQ(bits, pub.BitLen);
  pkey_ptr key = rsa_key_of(pub);
  ASSERT_TRUE(key);
  EXPECT_EQ(static_cast<int>(bits), EVP_PKEY_get_bits(key.get()));

  // Seeding the pattern with the bit size makes each key size sign a different message.
  const bytes msg = pattern(1000, static_cast<int>(bits));
  const bytes info = sha256_digest_info(msg);
  ULONG len = 0;
  ASSERT_EQ(SAR_OK, SKF_RSASignData(cont, const_cast<BYTE*>(info.data()),
                                    static_cast<ULONG>(info.size()), nullptr, &len));
  EXPECT_EQ(k, len);
  // A buffer one byte short must be refused with SAR_BUFFER_TOO_SMALL. The refusal must also
  // report the needed length, k, in short_len.
  ULONG short_len = len - 1;
  bytes sig(len);
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_RSASignData(cont, const_cast<BYTE*>(info.data()),
                                                  static_cast<ULONG>(info.size()), sig.data(),
                                                  &short_len));
  EXPECT_EQ(k, short_len);
  ASSERT_EQ(SAR_OK, SKF_RSASignData(cont, const_cast<BYTE*>(info.data()),
                                    static_cast<ULONG>(info.size()), sig.data(), &len));
  EXPECT_TRUE(openssl_rsa_verify(key.get(), msg, sig)) << bits;

  // Device-level verification needs only the exported public blob, not the container.
  EXPECT_EQ(SAR_OK, SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(info.data()),
                                  static_cast<ULONG>(info.size()), sig.data(), len));
  bytes bad = sig;
  // Flips one bit in the middle of the signature: byte 64 for 1024 bits, byte 128 for 2048. The
  // digest carried in the signature then no longer matches.
  bad[k / 2] ^= 1;
  EXPECT_EQ(SAR_HASHNOTEQUALERR, SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(info.data()),
                                               static_cast<ULONG>(info.size()), bad.data(), len));

  // OpenSSL encrypts with the exported key; the token decrypts.
  const bytes secret = pattern(48, 3);
  // Uses PKCS#1 v1.5 encryption padding. A 48-byte secret fits both sizes, since the limit is k −
  // 11 bytes (117 for 1024 bits).
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
  ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING));
  size_t n = k;
  bytes enc(k);
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), enc.data(), &n, secret.data(), secret.size()));
  bytes plain(k);
  ULONG plain_len = static_cast<ULONG>(plain.size());
  // Key type 2 selects the pair made by SKF_GenRSAKeyPair. The other type used in these tests, 1,
  // is the exchange pair, which is empty in these containers.
  ASSERT_EQ(SAR_OK, SKF_RSADecrypt(cont, 2, enc.data(), static_cast<ULONG>(n), plain.data(),
                                   &plain_len));
  plain.resize(plain_len);
  EXPECT_EQ(secret, plain);

  // The token encrypts and decrypts; raw operations invert each other.
  bytes enc2(k);
  ULONG enc2_len = static_cast<ULONG>(k);
  ASSERT_EQ(SAR_OK, SKF_RSAEncrypt(cont, 2, const_cast<BYTE*>(secret.data()),
                                   static_cast<ULONG>(secret.size()), enc2.data(), &enc2_len));
  plain.assign(k, 0);
  plain_len = static_cast<ULONG>(k);
  ASSERT_EQ(SAR_OK, SKF_RSADecrypt(cont, 2, enc2.data(), enc2_len, plain.data(), &plain_len));
  plain.resize(plain_len);
  EXPECT_EQ(secret, plain);

  // Clearing the first byte keeps the k-byte block, read as a number, below the full-length
  // modulus. Without that, the raw private and public operations would not return the original
  // block.
  bytes block = pattern(k, 9);
  block[0] = 0;
  bytes raw(k), back(k);
  ULONG raw_len = static_cast<ULONG>(k), back_len = static_cast<ULONG>(k);
  ASSERT_EQ(SAR_OK, SKF_RSAPrivateOperation(cont, 2, block.data(), static_cast<ULONG>(k),
                                            raw.data(), &raw_len));
  ASSERT_EQ(SAR_OK, SKF_RSAPublicOperation(cont, 2, raw.data(), raw_len, back.data(), &back_len));
  EXPECT_EQ(block, back);
  back.assign(k, 0);
  back_len = static_cast<ULONG>(k);
  // The external operation reports success as 0. It inverts the raw private result using only the
  // exported public blob.
  EXPECT_EQ(0u, SKF_ExtRSAPubKeyOperation(dev, &pub, raw.data(), raw_len, back.data(), &back_len));
  EXPECT_EQ(block, back);
}

TEST_F(SkfKeyPairs, Rsa1024And2048AreGeneratedSignedVerifiedAndDecrypted) {
  // Each size gets its own container. The 2048-bit pair therefore does not replace the 1024-bit
  // one that was just checked.
  for (ULONG bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    HCONTAINER c = create_container(app_, "RSA" + std::to_string(bits));
    RSAPUBLICKEYBLOB gen;
    std::memset(&gen, 0, sizeof gen);
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(c, bits, &gen));
    ULONG len = 0;
    // A null buffer is only a length query. It must report the full 268-byte blob size for both
    // key sizes.
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, TRUE, nullptr, &len));
    EXPECT_EQ(268u, len);
    RSAPUBLICKEYBLOB exported = export_rsa(c);
    // The blob returned at generation and the blob exported afterwards must match byte for byte,
    // padding included. That is why gen is zeroed first.
    EXPECT_EQ(0, std::memcmp(&gen, &exported, sizeof gen));
    ULONG type = 0;
    EXPECT_EQ(SAR_OK, SKF_GetContainerType(c, &type));
    EXPECT_EQ(1u, type);
    check_rsa(this, c, dev_, bits, exported);
  }
}

TEST_F(SkfKeyPairs, RsaArgumentsAndLoginAreChecked) {
  RSAPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  // Only 1024 and 2048 bits are accepted, so 0, 512, 1536 and 4096 are all refused before any key
  // is made.
  for (ULONG bits : {0u, 512u, 1536u, 4096u})
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPair(cont_, bits, &pub)) << bits;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPairEx(cont_, 2, 1536, &pub));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPair(cont_, 1024, nullptr));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GenRSAKeyPair(nullptr, 1024, &pub));
  // This puts a 1024-bit pair into slot 2 of cont_, which the signing and verifying checks below
  // rely on.
  ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPairEx(cont_, 2, 1024, &pub));
  EXPECT_EQ(1024u, pub.BitLen);

  // 246 bytes is more than 245, the most a 2048-bit modulus can take with 11 bytes of padding, so
  // no key size can sign it. The 245 bytes passed to SignEx are still refused, because slot 2
  // holds a 1024-bit key.
  bytes data(246, 1);
  ULONG len = 256;
  bytes sig(256);
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSASignData(cont_, data.data(), 246, sig.data(), &len));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSASignEx(cont_, 2, 128, data.data(), 245, sig.data(), &len));
  EXPECT_EQ(SAR_OK, SKF_RSASignEx(cont_, 2, 128, data.data(), 100, sig.data(), &len));
  EXPECT_EQ(128u, len);
  // Signature length and public key size are checked before anything is sent.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAVerify(dev_, &pub, data.data(), 32, sig.data(), 127));
  // A copy of the real key with a changed BitLen isolates the size check: 1536, and then
  // 0xFFFFFFFF for the external operation.
  RSAPUBLICKEYBLOB odd = pub;
  odd.BitLen = 1536;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAVerify(dev_, &odd, data.data(), 32, sig.data(), 128));
  odd.BitLen = 0xFFFFFFFF;
  bytes out(256);
  ULONG out_len = 256;
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_ExtRSAPubKeyOperation(dev_, &odd, sig.data(), 128, out.data(), &out_len));

  // Without the user logged in.
  HAPPLICATION other = open_app("APP");
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(other, cs("KEYS"), &c));
  len = 256;
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_GenRSAKeyPair(c, 1024, &pub));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_RSASignData(c, data.data(), 32, sig.data(), &len));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_RSADecrypt(c, 2, sig.data(), 128, out.data(), &out_len));
  // Public-key operations need no login.
  EXPECT_EQ(SAR_OK, SKF_RSAEncrypt(c, 2, data.data(), 20, out.data(), &out_len));
  // The public operation on the 1024-bit pair yields 128 bytes.
  EXPECT_EQ(128u, out_len);
  // An empty slot.
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_RSAEncrypt(c, 1, data.data(), 20, out.data(), &out_len));
  ULONG export_len = 0;
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_ExportPublicKey(c, FALSE, nullptr, &export_len));
}

// OpenSSL's RSASSA-PKCS1-v1_5 signature with SHA-256 over the message.
bytes openssl_rsa_sign(EVP_PKEY* k, const bytes& msg) {
  // Queries the signature size first and then signs into a buffer of that size. Any failing step
  // returns an empty vector, which callers catch by checking the size.
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  const bytes d = sha256(msg);
  size_t n = 0;
  if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, d.data(), d.size()) != 1)
    return {};
  bytes sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, d.data(), d.size()) != 1) return {};
  sig.resize(n);
  return sig;
}

// An OpenSSL key as the 1164-byte plain key pair blob.
RSAPRIVATEKEYBLOB rsa_private_blob(EVP_PKEY* k, ULONG bits) {
  // Each component is written right-aligned into its fixed field, with zeros in front. n is the
  // modulus length and h is half of it. For 1024 bits, the modulus fills Modulus[128..255] and
  // each prime fills Prime1[64..127].
  RSAPRIVATEKEYBLOB blob;
  std::memset(&blob, 0, sizeof blob);
  blob.AlgID = SGD_RSA;
  blob.BitLen = bits;
  const size_t n = bits / 8, h = n / 2;
  auto put = [&](const char* name, unsigned char* field, size_t size, size_t used) {
    BIGNUM* v = nullptr;
    // A component OpenSSL cannot provide is skipped, so its field stays zero. The token's import
    // check would then refuse the blob.
    if (EVP_PKEY_get_bn_param(k, name, &v) != 1) return;
    // BN_bn2binpad pads with leading zeros up to exactly used bytes. Its result is not checked
    // here.
    BN_bn2binpad(v, field + size - used, static_cast<int>(used));
    BN_clear_free(v);
  };
  put(OSSL_PKEY_PARAM_RSA_N, blob.Modulus, 256, n);
  put(OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4, 4);
  put(OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, 256, n);
  put(OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, 128, h);
  put(OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, 128, h);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, 128, h);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, 128, h);
  put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, 128, h);
  return blob;
}

// The extended verification uses the container's own key pair of the key
// type given: signatures made outside (OpenSSL, with an imported key) and
// by the token verify, any change does not, and arguments that cannot be
// sent are refused before any traffic.
TEST_F(SkfKeyPairs, RsaVerifyExChecksWithTheContainersOwnKeyPair) {
  // The key is made outside the token and imported into slot 2. A 2048-bit exchange pair is then
  // generated in slot 1, so the two slots hold keys of different sizes.
  pkey_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  ASSERT_TRUE(k);
  RSAPRIVATEKEYBLOB blob = rsa_private_blob(k.get(), 1024);
  ASSERT_EQ(SAR_OK, SKF_ImportExtRSAKeyPair(cont_, 2, &blob));
  // Wipes the private components from the stack copy once the token has them.
  std::memset(&blob, 0, sizeof blob);
  RSAPUBLICKEYBLOB exch;
  ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPairEx(cont_, 1, 2048, &exch));

  const bytes msg = pattern(300, 11);
  bytes info = sha256_digest_info(msg);
  bytes sig = openssl_rsa_sign(k.get(), msg);
  ASSERT_EQ(128u, sig.size());
  const ULONG il = static_cast<ULONG>(info.size());

  // commands() counts the commands sent to the token. Exactly one is expected per extended
  // verification.
  const size_t before = commands();
  EXPECT_EQ(SAR_OK, SKF_RSAVerifyEx(cont_, 2, 128, info.data(), il, sig.data(), 128));
  ASSERT_EQ(before + 1, commands());
  const bytes wire = cmdtest::apdus_seen(token()).back();
  // Header, extended Lc, application and container ids, data length, data,
  // signature.
  ASSERT_EQ(7u + 4u + 4u + info.size() + 128u, wire.size());
  // Besides the instruction bytes, the third and fourth header bytes match the key type 2 and the
  // mode 128 (0x80) that were passed in.
  EXPECT_EQ((bytes{0xC0, 0x1E, 0x02, 0x80}), bytes(wire.begin(), wire.begin() + 4));
  // The data length is a 4-byte big-endian field at offset 11. With 51 bytes of data, only its
  // last byte is non-zero.
  EXPECT_EQ((bytes{0, 0, 0, static_cast<uint8_t>(info.size())}), bytes(wire.begin() + 11, wire.begin() + 15));
  EXPECT_EQ(info, bytes(wire.begin() + 15, wire.begin() + 15 + static_cast<long>(info.size())));
  EXPECT_EQ(bytes(sig.begin(), sig.end()), bytes(wire.end() - 128, wire.end()));
  // Mode 0 is accepted just like mode 128.
  EXPECT_EQ(SAR_OK, SKF_RSAVerifyEx(cont_, 2, 0, info.data(), il, sig.data(), 128));

  // Any change of signature or data, or the other key pair: no match.
  bytes bad = sig;
  bad[60] ^= 0x10;
  EXPECT_EQ(SAR_HASHNOTEQUALERR, SKF_RSAVerifyEx(cont_, 2, 128, info.data(), il, bad.data(), 128));
  bytes other = info;
  other.back() ^= 1;
  EXPECT_EQ(SAR_HASHNOTEQUALERR, SKF_RSAVerifyEx(cont_, 2, 128, other.data(), il, sig.data(), 128));
  // Slot 1 holds the unrelated 2048-bit key, so any error result is accepted here.
  EXPECT_NE(SAR_OK, SKF_RSAVerifyEx(cont_, 1, 128, info.data(), il, sig.data(), 128));

  // The exchange key's own signature, from the token.
  bytes xsig(256);
  ULONG xlen = 256;
  // The exchange key's signature is 256 bytes. A 1024-bit key cannot verify it, so slot 2 must
  // reject it.
  ASSERT_EQ(SAR_OK, SKF_RSASignEx(cont_, 1, 128, info.data(), il, xsig.data(), &xlen));
  ASSERT_EQ(256u, xlen);
  EXPECT_EQ(SAR_OK, SKF_RSAVerifyEx(cont_, 1, 128, info.data(), il, xsig.data(), 256));
  EXPECT_NE(SAR_OK, SKF_RSAVerifyEx(cont_, 2, 128, info.data(), il, xsig.data(), 256));

  // A public-key operation: no login needed on another handle.
  HAPPLICATION other_app = open_app("APP");
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(other_app, cs("KEYS"), &c));
  // Verification uses only the public half, so the unverified second handle is accepted.
  EXPECT_EQ(SAR_OK, SKF_RSAVerifyEx(c, 2, 128, info.data(), il, sig.data(), 128));
  // An empty container has no key to verify with.
  HCONTAINER empty = create_container(app_, "EMPTY");
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_RSAVerifyEx(empty, 2, 128, info.data(), il, sig.data(), 128));

  // Each case differs from a valid call in exactly one argument. `what` names that argument for
  // the failure message.
  struct refused {
    const char* what;
    BYTE* data;
    ULONG len;
    BYTE* sig;
    ULONG sig_len;
    ULONG mode;
  };
  bytes big(5000, 1);
  const refused cases[] = {
      {"no data", nullptr, il, sig.data(), 128, 128},
      {"no signature", info.data(), il, nullptr, 128, 128},
      {"empty data", info.data(), 0, sig.data(), 128, 128},
      {"data beyond any command", big.data(), static_cast<ULONG>(big.size()), sig.data(), 128, 128},
      {"signature of no key size", info.data(), il, sig.data(), 127, 128},
      {"signature longer than any key", big.data(), il, big.data(), 4096, 128},
      {"mode beyond a byte", info.data(), il, sig.data(), 128, 0x180},
  };
  // The count taken here must be unchanged after all the refusals. That shows each one was
  // rejected before any command reached the token.
  const size_t sent = commands();
  for (const refused& r : cases)
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAVerifyEx(cont_, 2, r.mode, r.data, r.len, r.sig, r.sig_len))
        << r.what;
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_RSAVerifyEx(nullptr, 2, 128, info.data(), il, sig.data(), 128));
  EXPECT_EQ(sent, commands());
}

TEST_F(SkfKeyPairs, ImportedRsaKeySignsForOpenSsl) {
  pkey_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  ASSERT_TRUE(k);
  RSAPRIVATEKEYBLOB blob;
  std::memset(&blob, 0, sizeof blob);
  blob.AlgID = SGD_RSA;
  blob.BitLen = 1024;
  // The same layout as rsa_private_blob for 1024 bits, written out directly. Here each read and
  // each padded write is asserted, and the write must produce exactly `used` bytes.
  auto put = [&](const char* name, unsigned char* field, size_t size, size_t used) {
    BIGNUM* v = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(k.get(), name, &v));
    ASSERT_EQ(static_cast<int>(used), BN_bn2binpad(v, field + size - used, static_cast<int>(used)));
    BN_clear_free(v);
  };
  put(OSSL_PKEY_PARAM_RSA_N, blob.Modulus, 256, 128);
  put(OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4, 4);
  put(OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, 256, 128);
  put(OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, 128, 64);
  put(OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, 128, 64);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, 128, 64);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, 128, 64);
  put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, 128, 64);

  RSAPRIVATEKEYBLOB bad = blob;
  // 3000 bits is not a supported size, so the blob is refused even though its components are a
  // valid key.
  bad.BitLen = 3000;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportExtRSAKeyPair(cont_, 2, &bad));
  bad = blob;
  bad.Prime1[127] ^= 2;  // not a factor of the modulus
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportExtRSAKeyPair(cont_, 2, &bad));
  // The untouched blob is accepted into slot 2, the signing pair that export_rsa and rsa_sign use.
  ASSERT_EQ(SAR_OK, SKF_ImportExtRSAKeyPair(cont_, 2, &blob));

  RSAPUBLICKEYBLOB pub = export_rsa(cont_);
  // Both blobs right-align their values with zero padding, so the full 256-byte fields must match,
  // not just the significant bytes.
  EXPECT_EQ(0, std::memcmp(pub.Modulus, blob.Modulus, 256));
  EXPECT_EQ(0, std::memcmp(pub.PublicExponent, blob.PublicExponent, 4));
  const bytes msg = pattern(77, 5);
  EXPECT_TRUE(openssl_rsa_verify(k.get(), msg, rsa_sign(sha256_digest_info(msg))));
}

TEST_F(SkfKeyPairs, Sm2IsGeneratedSignedAndVerifiedByOpenSsl) {
  ECCPUBLICKEYBLOB gen;
  std::memset(&gen, 0, sizeof gen);
  // Only SGD_SM2_1 is accepted as the algorithm, and a null output blob is refused as well.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenECCKeyPair(cont_, 0x20400, &gen));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenECCKeyPair(cont_, SGD_SM2_1, nullptr));
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &gen));
  EXPECT_EQ(256u, gen.BitLen);
  ULONG len = 0;
  ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(cont_, TRUE, nullptr, &len));
  EXPECT_EQ(132u, len);
  // A 131-byte buffer is refused, and the needed 132 is written back into len.
  len = 131;
  bytes small(131);
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExportPublicKey(cont_, TRUE, small.data(), &len));
  EXPECT_EQ(132u, len);
  ECCPUBLICKEYBLOB pub = export_ecc(cont_);
  EXPECT_EQ(0, std::memcmp(&gen, &pub, sizeof pub));
  pkey_ptr key = sm2_key_of(pub);
  ASSERT_TRUE(key);

  const bytes digest = pattern(32, 11);
  ECCSIGNATUREBLOB sig;
  // Filling the blob with 0xEE first lets the next check prove that the token cleared the padding,
  // instead of the buffer having been zero already.
  std::memset(&sig, 0xEE, sizeof sig);
  ASSERT_EQ(SAR_OK, SKF_ECCSignData(cont_, const_cast<BYTE*>(digest.data()), 32, &sig));
  EXPECT_EQ(bytes(32, 0), bytes(sig.r, sig.r + 32));  // zeroed before r and s are written
  EXPECT_TRUE(openssl_sm2_verify_digest(key.get(), digest, sig));
  EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev_, &pub, const_cast<BYTE*>(digest.data()), 32, &sig));
  EXPECT_EQ(0u, SKF_ExtECCVerify(dev_, &pub, const_cast<BYTE*>(digest.data()), 32, &sig));
  ECCSIGNATUREBLOB bad = sig;
  // Byte 40 falls inside the 32 value bytes of s, which start at offset 32.
  bad.s[40] ^= 1;
  EXPECT_EQ(SAR_HASHNOTEQUALERR,
            SKF_ECCVerify(dev_, &pub, const_cast<BYTE*>(digest.data()), 32, &bad));

  ECCSIGNATUREBLOB ex;
  std::memset(&ex, 0, sizeof ex);
  // Mode 0 of the extended signing call also signs the 32 bytes as a digest, with no ID hashing.
  ASSERT_EQ(SAR_OK, SKF_ECCSignDataEx(cont_, 0, const_cast<BYTE*>(digest.data()), 32, &ex));
  EXPECT_TRUE(openssl_sm2_verify_digest(key.get(), digest, ex));

  // Digests that are not 32 bytes.
  EXPECT_EQ(SAR_MODULUSLENERR, SKF_ECCSignData(cont_, const_cast<BYTE*>(digest.data()), 20, &sig));
  EXPECT_EQ(SAR_INDATALENERR, SKF_ECCSignDataEx(cont_, 0, const_cast<BYTE*>(digest.data()), 20, &sig));
  EXPECT_EQ(SAR_MODULUSLENERR, SKF_ECCSignData(cont_, const_cast<BYTE*>(digest.data()), 64, &sig));

  // The token hashes with the signer's ID (Z value) in the other modes.
  void* t = nullptr;
  int app_id = 0, cont_id = 0;
  ids(&t, &app_id, &cont_id);
  const bytes msg = pattern(100, 4);
  for (const std::string& id_text : {std::string("1234567812345678"), std::string("alice@example")}) {
    const bytes id(id_text.begin(), id_text.end());
    bytes rs(64);
    int n = 64;
    ASSERT_EQ(0, app_ecc_sign_data(t, app_id, cont_id, 1, id.data(), static_cast<int>(id.size()),
                                   msg.data(), static_cast<int>(msg.size()), rs.data(), &n));
    ASSERT_EQ(64, n);
    EXPECT_TRUE(openssl_sm2_verify_message(key.get(), id, msg, rs)) << id_text;
    // Checking with any other ID must fail. That shows the signature is bound to the ID the token
    // was given.
    EXPECT_FALSE(openssl_sm2_verify_message(key.get(), bytes{'x'}, msg, rs));
  }

  // Once the application is closed its verified state is gone: the token
  // refuses to sign.
  ASSERT_EQ(SAR_OK, SKF_CloseApplication(app_));
  HAPPLICATION other = open_app("APP");
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(other, cs("KEYS"), &c));
  // The unverified handle gets two different codes: SAR_USER_NOT_LOGGED_IN for signing and
  // SAR_USER_NOT_VERIFIED for key generation.
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ECCSignData(c, const_cast<BYTE*>(digest.data()), 32, &sig));
  EXPECT_EQ(SAR_USER_NOT_VERIFIED, SKF_GenECCKeyPair(c, SGD_SM2_1, &gen));
}

TEST_F(SkfKeyPairs, Sm2CiphersFromOpenSslDecryptOnTheToken) {
  ECCPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &pub));
  pkey_ptr key = sm2_key_of(export_ecc(cont_));
  // Plain text sizes run from 1 to 256 bytes. 256 is the upper limit, as the refusal of 257
  // further down shows.
  for (size_t n : {1u, 16u, 100u, 256u}) {
    SCOPED_TRACE(n);
    const bytes plain = pattern(n, static_cast<int>(n));
    cipher_buf c(n);
    xport::sm2_encrypt(key.get(), plain, c.get());
    ULONG len = 0;
    // A null output buffer only reports the plain text length. For these ciphers it is n.
    ASSERT_EQ(SAR_OK, SKF_ECCPrvKeyDecryptEx(cont_, 2, c.get(), nullptr, &len));
    EXPECT_EQ(n, len);
    bytes out(n);
    len = static_cast<ULONG>(n - 1);
    // For n = 1 the shortened buffer length would be 0, so the too-small check starts at n = 2.
    if (n > 1) {
      EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ECCPrvKeyDecryptEx(cont_, 2, c.get(), out.data(), &len));
      EXPECT_EQ(n, len);
    }
    len = static_cast<ULONG>(n);
    ASSERT_EQ(SAR_OK, SKF_ECCPrvKeyDecryptEx(cont_, 2, c.get(), out.data(), &len));
    EXPECT_EQ(plain, out);

    // And back: the token encrypts, the token decrypts.
    cipher_buf mine(n);
    // The token encrypts with the public blob alone. CipherLen must equal the plain text length,
    // since SM2 ciphertext carries as many bytes as the plain text.
    ASSERT_EQ(0u, SKF_ExtECCEncrypt(dev_, &pub, const_cast<BYTE*>(plain.data()),
                                    static_cast<ULONG>(n), mine.get()));
    EXPECT_EQ(n, mine.get()->CipherLen);
    out.assign(n, 0);
    len = static_cast<ULONG>(n);
    ASSERT_EQ(SAR_OK, SKF_ECCPrvKeyDecryptEx(cont_, 2, mine.get(), out.data(), &len));
    EXPECT_EQ(plain, out);
  }
  // The exchange slot is empty; the cipher length is bounded.
  cipher_buf c(300);
  xport::sm2_encrypt(key.get(), pattern(16, 1), c.get());
  bytes out(300);
  ULONG len = 300;
  // SKF_ECCPrvKeyDecrypt uses the exchange pair. Only the signing pair was generated here, so it
  // reports the key as not found.
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_ECCPrvKeyDecrypt(cont_, c.get(), out.data(), &len));
  // 0, one past the 256-byte limit, and the largest ULONG are all refused on the length field
  // alone.
  for (ULONG bad : {0u, 257u, 0xFFFFFFFFu}) {
    c.get()->CipherLen = bad;
    len = 300;
    EXPECT_EQ(SAR_INDATALENERR, SKF_ECCPrvKeyDecryptEx(cont_, 2, c.get(), out.data(), &len)) << bad;
  }
  // One byte over RX_SM2_ENCRYPT_MAX is refused as a parameter error, not as a length error.
  const bytes big(RX_SM2_ENCRYPT_MAX + 1, 1);
  cipher_buf big_c(big.size());
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ExtECCEncrypt(dev_, &pub, const_cast<BYTE*>(big.data()),
                                                   static_cast<ULONG>(big.size()), big_c.get()));
}

TEST_F(SkfKeyPairs, ImportedSm2KeyWorksWithOpenSslBothWays) {
  pkey_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(k);
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  std::memset(&pub, 0, sizeof pub);
  std::memset(&pri, 0, sizeof pri);
  pub.BitLen = pri.BitLen = 256;
  unsigned char pt[65];
  size_t n = 0;
  // OpenSSL returns the public point as 65 bytes: a leading format byte, then 32-byte X and
  // 32-byte Y. Each coordinate is copied into the second half of its 64-byte field.
  ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n));
  std::memcpy(pub.XCoordinate + 32, pt + 1, 32);
  std::memcpy(pub.YCoordinate + 32, pt + 33, 32);
  BIGNUM* d = nullptr;
  ASSERT_EQ(1, EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
  // The private scalar is padded to 32 bytes and placed at offset 32, matching the coordinate
  // layout.
  BN_bn2binpad(d, pri.PrivateKey + 32, 32);
  BN_clear_free(d);

  ECCPRIVATEKEYBLOB wrong = pri;
  wrong.PrivateKey[63] ^= 1;  // does not match the public key
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportExtECCKeyPair(cont_, 1, &pub, &wrong));
  // The same pair goes into both slots, type 1 and type 2. Signing, exporting with FALSE and
  // decrypting therefore all use keys that OpenSSL holds.
  ASSERT_EQ(SAR_OK, SKF_ImportExtECCKeyPair(cont_, 1, &pub, &pri));
  ASSERT_EQ(SAR_OK, SKF_ImportExtECCKeyPair(cont_, 2, &pub, &pri));

  ECCPUBLICKEYBLOB exported;
  ULONG len = sizeof exported;
  // FALSE exports the exchange pair. It must equal the imported public blob byte for byte.
  ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(cont_, FALSE, reinterpret_cast<BYTE*>(&exported), &len));
  EXPECT_EQ(0, std::memcmp(&pub, &exported, sizeof pub));

  const bytes digest = pattern(32, 8);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SAR_OK, SKF_ECCSignData(cont_, const_cast<BYTE*>(digest.data()), 32, &sig));
  EXPECT_TRUE(openssl_sm2_verify_digest(k.get(), digest, sig));

  // The token's cipher decrypts with OpenSSL; OpenSSL's with the exchange key.
  const bytes plain = pattern(40, 2);
  cipher_buf c(plain.size());
  ASSERT_EQ(0u, SKF_ExtECCEncrypt(dev_, &pub, const_cast<BYTE*>(plain.data()),
                                  static_cast<ULONG>(plain.size()), c.get()));
  // The token's ciphertext must decrypt with OpenSSL's copy of the private key.
  EXPECT_EQ(plain, xport::sm2_decrypt(k.get(), c.get()));
  cipher_buf o(plain.size());
  xport::sm2_encrypt(k.get(), plain, o.get());
  bytes out(plain.size());
  len = static_cast<ULONG>(out.size());
  // OpenSSL's ciphertext is decrypted by the token's exchange pair.
  ASSERT_EQ(SAR_OK, SKF_ECCPrvKeyDecrypt(cont_, o.get(), out.data(), &len));
  EXPECT_EQ(plain, out);
}

TEST_F(SkfKeyPairs, CommandsCarryTheirFieldsAndKeysSurviveARestart) {
  ECCPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &pub));
  void* t = nullptr;
  int app_id = 0, cont_id = 0;
  ids(&t, &app_id, &cont_id);
  const bytes digest = pattern(32, 1), id = pattern(16, 2), msg = pattern(100, 3);
  bytes rs(64);

  // Each case gives the signing mode, an optional ID, the data, and the Lc the token must receive.
  // For mode 2 that is 4 bytes of ids plus the 32-byte digest; for mode 1 with a 16-byte ID and a
  // 100-byte message it is 124.
  struct lc_case {
    int mode;
    const bytes* id;
    const bytes* data;
    size_t lc;
  };
  for (const lc_case& c : {lc_case{2, nullptr, &digest, 4u + 32u}, lc_case{1, &id, &msg, 124u}}) {
    // Clearing the record first means the check sees only this call's command.
    token().clear_record();
    int n = 64;
    ASSERT_EQ(0, app_ecc_sign_data(t, app_id, cont_id, c.mode, c.id ? c.id->data() : nullptr,
                                   c.id ? static_cast<int>(c.id->size()) : 0, c.data->data(),
                                   static_cast<int>(c.data->size()), rs.data(), &n));
    const auto seen = cmdtest::apdus_seen(token());
    ASSERT_EQ(1u, seen.size());
    const bytes& a = seen[0];
    ASSERT_EQ(7 + c.lc, a.size()) << c.mode;  // case 3E: header, 00, Lc (2), data
    EXPECT_EQ(0x80, a[0]);
    EXPECT_EQ(0x74, a[1]);
    EXPECT_EQ(c.mode, a[2]);
    // Lc is read big-endian from bytes 5 and 6, after the four header bytes and the zero byte that
    // marks the extended form.
    EXPECT_EQ(c.lc, static_cast<size_t>(a[5] << 8 | a[6]));
  }

  // The key pair is part of the saved state.
  const nlohmann::json saved = os().persistent().fs.to_json();
  vtok::card_fs back = vtok::card_fs::from_json(saved);
  const vtok::container_record& before =
      *os().persistent().fs.find(std::string("APP"))->find_container(std::string("KEYS"));
  const vtok::container_record& after = *back.find(std::string("APP"))->find_container(std::string("KEYS"));
  // The generated SM2 pair must come back with the same algorithm value, bit length and key bytes
  // as before the round trip.
  EXPECT_EQ(2, after.sign.alg);
  EXPECT_EQ(256u, after.sign.bits);
  EXPECT_EQ(before.sign.public_key, after.sign.public_key);
  EXPECT_EQ(before.sign.private_key.v, after.sign.private_key.v);
}

// The token parses a slot's private key once and keeps it while it signs;
// a new key in the same slot, or a power cycle, must not leave the old one
// in use.
TEST_F(SkfKeyPairs, KeptKeysFollowKeyChangesAndPowerCycles) {
  // A reference to the token's volatile cache of parsed keys. Its size and parse counter show when
  // a key is parsed again.
  const vtok::ready_keys& kept = os().volatiles().keys;
  const bytes msg = pattern(300, 7), info = sha256_digest_info(msg);
  const bytes digest = pattern(32, 8);
  HCONTAINER ecc = create_container(app_, "ECC");
  for (int generation = 0; generation < 2; ++generation) {
    RSAPUBLICKEYBLOB rsa_pub;
    ECCPUBLICKEYBLOB sm2_pub;
    // The second generation replaces both keys in the same slots. The cache must then parse the
    // new keys and not keep signing with the old ones.
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(cont_, 2048, &rsa_pub));
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(ecc, SGD_SM2_1, &sm2_pub));
    pkey_ptr rsa_key = rsa_key_of(rsa_pub), sm2_key = sm2_key_of(sm2_pub);
    const uint64_t parsed = kept.parsed();
    // Three signatures per key make it visible whether each signature triggers a fresh parse.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(openssl_rsa_verify(rsa_key.get(), msg, rsa_sign(info))) << generation << " " << i;
      ECCSIGNATUREBLOB sig;
      ASSERT_EQ(SAR_OK, SKF_ECCSignData(ecc, const_cast<BYTE*>(digest.data()), 32, &sig));
      EXPECT_TRUE(openssl_sm2_verify_digest(sm2_key.get(), digest, sig)) << generation << " " << i;
    }
    // Each new key is parsed once for all its signatures.
    EXPECT_EQ(parsed + 2, kept.parsed()) << generation;
    // Two entries after both generations: new keys in the same slots replace cache entries rather
    // than add to them.
    EXPECT_EQ(2u, kept.size());
  }
  // A key changed behind the commands' back (as a restored state would) is
  // seen by its content, not by its slot.
  RSAPUBLICKEYBLOB fresh;
  {
    HCONTAINER other = create_container(app_, "OTHER");
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(other, 2048, &fresh));
    vtok::container_record* c =
        os().persistent().fs.find(std::string("APP"))->find_container(std::string("KEYS"));
    const vtok::container_record* o =
        os().persistent().fs.find(std::string("APP"))->find_container(std::string("OTHER"));
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, o);
    // The signing record of KEYS is overwritten directly in the persistent file system with
    // OTHER's, without any command. The next signature from cont_ must then verify with the fresh
    // key.
    c->sign = o->sign;
  }
  pkey_ptr fresh_key = rsa_key_of(fresh);
  EXPECT_TRUE(openssl_rsa_verify(fresh_key.get(), msg, rsa_sign(info)));

  // Losing power forgets every kept key.
  os().reset_volatile();
  EXPECT_EQ(0u, kept.size());
}

TEST_F(SkfKeyPairs, KeysInTheTokensWorkingMemory) {
  // SM2: generated on the token, used from the caller's structures.
  ECCPRIVATEKEYBLOB pri;
  ECCPUBLICKEYBLOB pub;
  std::memset(&pri, 0, sizeof pri);
  std::memset(&pub, 0, sizeof pub);
  // Both halves come back to the caller's structures. No container is involved, and success is
  // reported as 0.
  ASSERT_EQ(0u, SKF_GenExtECCKeyPair(dev_, &pri, &pub));
  EXPECT_EQ(256u, pri.BitLen);
  EXPECT_EQ(256u, pub.BitLen);
  pkey_ptr key = sm2_key_of(pub);
  const bytes digest = pattern(32, 6);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(0u, SKF_ExtECCSign(dev_, &pri, const_cast<BYTE*>(digest.data()), 32, &sig));
  EXPECT_TRUE(openssl_sm2_verify_digest(key.get(), digest, sig));
  // The external signing call also requires a 32-byte digest.
  EXPECT_EQ(SAR_INDATALENERR, SKF_ExtECCSign(dev_, &pri, const_cast<BYTE*>(digest.data()), 20, &sig));
  const bytes plain = pattern(50, 1);
  cipher_buf c(plain.size());
  xport::sm2_encrypt(key.get(), plain, c.get());
  bytes out(plain.size());
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(0u, SKF_ExtECCDecrypt(dev_, &pri, c.get(), out.data(), &len));
  EXPECT_EQ(plain, out);
  // 257 is one past the cipher length limit, so decryption is refused on length.
  c.get()->CipherLen = 257;
  EXPECT_EQ(SAR_INDATALENERR, SKF_ExtECCDecrypt(dev_, &pri, c.get(), out.data(), &len));

  // RSA: the generated private key structure works for the raw private
  // operation, and OpenSSL's public operation inverts it.
  RSAPRIVATEKEYBLOB rsa;
  std::memset(&rsa, 0, sizeof rsa);
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenExtRSAKey(dev_, 1536, &rsa));
  ASSERT_EQ(0u, SKF_GenExtRSAKey(dev_, 1024, &rsa));
  EXPECT_EQ(SGD_RSA, rsa.AlgID);
  EXPECT_EQ(1024u, rsa.BitLen);
  RSAPUBLICKEYBLOB rpub;
  // Copying the leading bytes of the private blob as a public blob relies on the private blob
  // starting with the same fields: algorithm, bit length, modulus and exponent.
  std::memcpy(&rpub, &rsa, sizeof rpub);
  pkey_ptr rkey = rsa_key_of(rpub);
  bytes block = pattern(128, 4);
  block[0] = 0;
  bytes raw(128);
  len = 128;
  ASSERT_EQ(0u, SKF_ExtRSAPriKeyOperation(dev_, &rsa, block.data(), 128, raw.data(), &len));
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rkey.get(), nullptr));
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
  // With no padding, OpenSSL's encryption is the raw public operation. It must turn the raw
  // private result back into the block.
  ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING));
  bytes back(128);
  size_t n = back.size();
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), back.data(), &n, raw.data(), raw.size()));
  EXPECT_EQ(block, back);
  // An input of 127 bytes does not match the 128-byte key and is refused.
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_ExtRSAPriKeyOperation(dev_, &rsa, block.data(), 127, raw.data(), &len));
  // A BitLen of 4096 in the blob is refused, even though the key bytes themselves are unchanged.
  rsa.BitLen = 4096;
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_ExtRSAPriKeyOperation(dev_, &rsa, block.data(), 128, raw.data(), &len));
}

// Answers of the wrong size from a token are refused, never copied into
// the fixed fields.
TEST_F(SkfKeyPairs, AnswersOfTheWrongSizeAreRefused) {
  // Registers a handler on the virtual card OS that answers the given class and instruction with
  // fixed data. The client code then meets a malformed answer it cannot tell from a real one.
  auto answer_with = [this](uint8_t cla, uint8_t ins, bytes data) {
    os().register_handler(cla, ins, [data](vtok::card_os&, const vtok::command&) {
      vtok::response r;
      r.data = data;
      return r;
    });
  };
  bytes be_bits = {0, 0, 0x10, 0};  // 4096
  // The 4096 length is followed by 512 modulus bytes and 4 more bytes, more than the 256-byte
  // Modulus field can hold.
  bytes rsa4096 = be_bits;
  rsa4096.resize(4 + 512 + 4, 0x11);
  // Claims 1024 bits but carries only 100 bytes after the length.
  bytes rsa1024_short = {0, 0, 4, 0};
  rsa1024_short.resize(4 + 100, 0x22);

  RSAPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  answer_with(0x80, 0x54, bytes(512 + 4, 0x33));  // a 512-byte modulus
  EXPECT_EQ(SAR_FAIL, SKF_GenRSAKeyPair(cont_, 2048, &pub));
  answer_with(0xC0, 0x26, bytes(128 + 4, 0x33));  // a 1024-bit key for 2048 bits
  EXPECT_EQ(SAR_FAIL, SKF_GenRSAKeyPairEx(cont_, 2, 2048, &pub));
  // After both refused generations the caller's blob must still be all zero.
  EXPECT_EQ(bytes(sizeof pub, 0), bytes(reinterpret_cast<unsigned char*>(&pub),
                                        reinterpret_cast<unsigned char*>(&pub) + sizeof pub));

  bytes sm2_short = {0, 0, 1, 0};
  sm2_short.resize(4 + 60, 1);
  // Each malformed answer to the export command must give SAR_FAIL. The 0xAB fill of the output
  // buffer must survive, showing that nothing was copied.
  for (const bytes& a : {rsa4096, rsa1024_short, sm2_short, bytes{1, 2}}) {
    answer_with(0x80, 0x88, a);
    bytes out(300, 0xAB);
    ULONG len = static_cast<ULONG>(out.size());
    EXPECT_EQ(SAR_FAIL, SKF_ExportPublicKey(cont_, TRUE, out.data(), &len)) << a.size();
    EXPECT_EQ(bytes(300, 0xAB), out);
  }

  ECCPUBLICKEYBLOB epub;
  std::memset(&epub, 0, sizeof epub);
  epub.BitLen = 256;
  // A 65-byte answer to SM2 generation and a 63-byte answer to signing, one short of the 64-byte
  // r||s, are both refused.
  answer_with(0x80, 0x70, bytes(65, 1));
  EXPECT_EQ(SAR_FAIL, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &epub));
  answer_with(0x80, 0x74, bytes(63, 1));
  ECCSIGNATUREBLOB sig;
  const bytes digest(32, 1);
  EXPECT_EQ(SAR_FAIL, SKF_ECCSignData(cont_, const_cast<BYTE*>(digest.data()), 32, &sig));

  // A cipher record longer or shorter than the plain text, or whose length
  // field disagrees: a failure of the command layer (1, or 2 when the
  // transport already refuses the answer), nothing copied.
  const bytes plain(16, 7);
  bytes good(5, 0);
  // Per the existing note, the first four bytes read as 256. The record is then padded to 101
  // bytes before with_len adds its fields.
  good[2] = 1;  // 256
  good[4] = 4;
  good.resize(101, 9);
  // Appends a 4-byte big-endian length and then `cipher` filler bytes. The length field and the
  // actual cipher size can therefore be set independently.
  auto with_len = [](bytes rec, uint32_t n, size_t cipher) {
    rec.push_back(static_cast<unsigned char>(n >> 24));
    rec.push_back(static_cast<unsigned char>(n >> 16));
    rec.push_back(static_cast<unsigned char>(n >> 8));
    rec.push_back(static_cast<unsigned char>(n));
    rec.resize(rec.size() + cipher, 5);
    return rec;
  };
  // The cases are: a cipher longer than 16, one shorter, a length field of 2000 over 16 cipher
  // bytes, and a 50-byte zero record.
  for (const bytes& a : {with_len(good, 16, 2000), with_len(good, 16, 10), with_len(good, 2000, 16),
                         bytes(50, 0)}) {
    answer_with(0x80, 0x7A, a);
    cipher_buf c(plain.size());
    const ULONG r = SKF_ExtECCEncrypt(dev_, &epub, const_cast<BYTE*>(plain.data()), 16, c.get());
    // Either 1 or 2 is accepted, depending on whether the command layer or the transport refuses
    // the answer first.
    EXPECT_TRUE(r == 1u || r == 2u) << a.size() << " " << r;
    // CipherLen stays 0 in each case, so no cipher bytes were accepted into the caller's buffer.
    EXPECT_EQ(0u, c.get()->CipherLen);
  }
}

}  // namespace
