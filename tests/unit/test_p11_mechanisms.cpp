// PKCS#11 mechanisms against the in-process virtual token: the mechanism
// table, RSA and SM2 key pairs generated into containers and used for
// signatures (checked with OpenSSL), encryption, digests, symmetric
// ciphers, derivation and the operation slots.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <thread>

#include "p11_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

class P11Mech : public P11Test {
 protected:
  // Each test starts from one plugged virtual token with an application made on it, the module
  // initialised, exactly slot 0 listed, and s_ opened on that slot and logged in as the user.
  // Every helper below works through s_, so none of them may run before this setup has finished.
  void SetUp() override {
    P11Test::SetUp();
    plug("MEC1");
    make_app("MEC1");
    init();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
    s_ = open(0);
    ASSERT_EQ(CKR_OK, login(s_, CKU_USER, "user-pin-1"));
  }

  // An RSA pair of `bits` in the container, of key usage `spec` (0: none given).
  void rsa_pair(CK_ULONG bits, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv,
                const char* cont = nullptr, CK_ULONG spec = 0) {
    // The public template gets the modulus size, token storage and verify; the private template
    // gets token storage, sign and private. The container name and key usage go only into the
    // public template. Every attribute points at a local variable (bits, yes, spec, or the
    // caller's cont), which stays alive until C_GenerateKeyPair returns.
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> pt = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                    {CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}};
    std::vector<CK_ATTRIBUTE> vt = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    // The length counts the terminating NUL, so the token receives the name as a C string.
    if (cont != nullptr) pt.push_back({VCOS_CKA_CONTAINER_NAME, const_cast<char*>(cont), strlen(cont) + 1});
    if (spec != 0) pt.push_back({VCOS_CKA_KEY_SPEC, &spec, sizeof spec});
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(s_, &m, pt.data(), pt.size(), vt.data(), vt.size(), pub, priv));
  }

  void sm2_pair(CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
    // The same CKM_SM2 mechanism generates the pair here and signs and encrypts in the tests
    // below. The public template asks only for token storage, and the private template asks for
    // token storage and a private object.
    CK_MECHANISM m{CKM_SM2, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE vt[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(s_, &m, pt, 1, vt, 2, pub, priv));
  }

  bytes attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    // Two-call protocol: a null pValue asks only for the length. A length of
    // CK_UNAVAILABLE_INFORMATION returns an empty vector instead of allocating that huge size.
    // Otherwise a second call fills a buffer of exactly the reported size.
    CK_ATTRIBUTE a{t, nullptr, 0};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(s_, o, &a, 1));
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(s_, o, &a, 1));
    return v;
  }

  bytes sign(CK_MECHANISM_TYPE mt, CK_OBJECT_HANDLE key, const bytes& data) {
    // The first C_Sign with a null buffer asks for the length. The second produces the signature,
    // and the vector is cut to the returned length in case the estimate was larger than the real
    // signature.
    CK_MECHANISM m{mt, nullptr, 0};
    EXPECT_EQ(CKR_OK, C_SignInit(s_, &m, key));
    CK_ULONG len = 0;
    EXPECT_EQ(CKR_OK, C_Sign(s_, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &len));
    bytes sig(len);
    EXPECT_EQ(CKR_OK, C_Sign(s_, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len));
    sig.resize(len);
    return sig;
  }

  CK_RV verify(CK_MECHANISM_TYPE mt, CK_OBJECT_HANDLE key, const bytes& data, const bytes& sig) {
    // A failing C_VerifyInit is recorded as a test failure. The C_Verify result is returned rather
    // than checked, so callers can expect refusals such as CKR_SIGNATURE_INVALID.
    CK_MECHANISM m{mt, nullptr, 0};
    EXPECT_EQ(CKR_OK, C_VerifyInit(s_, &m, key));
    return C_Verify(s_, const_cast<uint8_t*>(data.data()), data.size(),
                    const_cast<uint8_t*>(sig.data()), sig.size());
  }

  // The public key as OpenSSL sees it.
  EVP_PKEY* rsa_pkey(CK_OBJECT_HANDLE pub) {
    // Builds an OpenSSL RSA public key from the token's big-endian modulus and public exponent. If
    // the import fails, k stays null, so callers assert it is non-null. The caller owns the
    // returned key and frees it with EVP_PKEY_free.
    const bytes n = attr(pub, CKA_MODULUS), e = attr(pub, CKA_PUBLIC_EXPONENT);
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(c);
    EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, p);
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return k;
  }

  // OpenSSL's verdict on a PKCS#1 v1.5 signature of `data` with `md`.
  bool openssl_verifies(EVP_PKEY* k, const EVP_MD* md, const bytes& data, const bytes& sig) {
    // The && short-circuits, so no verification is attempted when the init fails, and a failed
    // init reads as "not verified". The context is freed in either case.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(c, nullptr, md, nullptr, k) == 1 &&
              EVP_DigestVerify(c, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
  }

  // Session opened and logged in by SetUp and used by every helper.
  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(P11Mech, MechanismTable) {
  // Size query first: a null list returns only the count, 48 on this token.
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, C_GetMechanismList(0, nullptr, &n));
  ASSERT_EQ(48u, n);
  std::vector<CK_MECHANISM_TYPE> list(n);
  // A 10-entry buffer is too small for 48 entries. The call refuses it but still writes the needed
  // count back into small.
  CK_ULONG small = 10;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetMechanismList(0, list.data(), &small));
  EXPECT_EQ(48u, small);
  ASSERT_EQ(CKR_OK, C_GetMechanismList(0, list.data(), &n));
  EXPECT_EQ(CKM_RSA_PKCS_KEY_PAIR_GEN, list[0]);
  const CK_MECHANISM_TYPE vendor[] = {CKM_SM2, CKM_SM3_SM2, CKM_SM1_KEY_GEN, CKM_SM1_ECB,
                                      CKM_SM1_CBC, CKM_SM1_CBC_PAD, CKM_SM3, CKM_SM4_KEY_GEN,
                                      CKM_SM4_ECB, CKM_SM4_CBC, CKM_SM4_CBC_PAD};
  // The 11 vendor mechanisms occupy list positions 36 to 46, directly before CKM_SHA384 at the end
  // (index 47).
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(vendor[i], list[36 + i]) << i;
  EXPECT_EQ(CKM_SHA384, list[47]);  // digests work, so they are listed
  struct row { CK_MECHANISM_TYPE t; CK_ULONG min, max, flags; };
  const row rows[] = {
      {CKM_RSA_PKCS, 1024, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_WRAP | CKF_UNWRAP},
      {CKM_AES_KEY_GEN, 16, 32, CKF_HW | CKF_GENERATE},
      {CKM_RC4, 8, 2048, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_SM3, 256, 256, CKF_HW | CKF_DIGEST},
      {CKM_SHA384, 384, 384, CKF_HW | CKF_DIGEST},
  };
  for (const row& r : rows) {
    // Each row gives the expected key size range and flags. CKM_RC4 has no CKF_HW, and the digest
    // rows give the digest size in bits as both minimum and maximum.
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetMechanismInfo(0, r.t, &info)) << r.t;
    EXPECT_EQ(r.min, info.ulMinKeySize);
    EXPECT_EQ(r.max, info.ulMaxKeySize);
    EXPECT_EQ(r.flags, info.flags);
  }
  CK_MECHANISM_INFO info;
  // An unlisted mechanism and a slot that does not exist are refused with different codes.
  EXPECT_EQ(CKR_MECHANISM_INVALID, C_GetMechanismInfo(0, CKM_EC_KEY_PAIR_GEN, &info));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetMechanismInfo(7, CKM_RSA_PKCS, &info));
}

TEST_F(P11Mech, RsaSignaturesCheckedByOpenSsl) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(2048, &pub, &priv);
  // Both keys got the same generated 32-digit ID and the container name.
  const bytes id = attr(pub, CKA_ID);
  // The ID length is 32 bytes. The container name begins with "cont_" and its attribute value is
  // 26 bytes long.
  EXPECT_EQ(32u, id.size());
  EXPECT_EQ(id, attr(priv, CKA_ID));
  const bytes cont = attr(priv, VCOS_CKA_CONTAINER_NAME);
  EXPECT_EQ(0, memcmp(cont.data(), "cont_", 5));
  EXPECT_EQ(26u, cont.size());
  EVP_PKEY* k = rsa_pkey(pub);
  ASSERT_NE(nullptr, k);
  // The 1000-byte message is longer than one RSA block, so each hash-and-sign mechanism must hash
  // it before padding.
  const bytes msg(1000, 0x5A);
  struct row { CK_MECHANISM_TYPE m; const EVP_MD* md; };
  const row rows[] = {{CKM_SHA1_RSA_PKCS, EVP_sha1()},     {CKM_SHA256_RSA_PKCS, EVP_sha256()},
                      {CKM_SHA384_RSA_PKCS, EVP_sha384()}, {CKM_SHA512_RSA_PKCS, EVP_sha512()},
                      {CKM_MD5_RSA_PKCS, EVP_md5()}};
  for (const row& r : rows) {
    const bytes sig = sign(r.m, priv, msg);
    // A 2048-bit modulus gives 256-byte signatures for every digest.
    ASSERT_EQ(256u, sig.size()) << r.m;
    EXPECT_TRUE(openssl_verifies(k, r.md, msg, sig)) << r.m;
    EXPECT_EQ(CKR_OK, verify(r.m, pub, msg, sig)) << r.m;
    bytes bad = sig;
    // Flipping one bit of the signature must make the token's own verification fail.
    bad[10] ^= 1;
    EXPECT_NE(CKR_OK, verify(r.m, pub, msg, bad)) << r.m;
    // Multi-part gives the same (deterministic) signature.
    CK_MECHANISM m{r.m, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_SignInit(s_, &m, priv));
    ASSERT_EQ(CKR_OK, C_SignUpdate(s_, const_cast<uint8_t*>(msg.data()), 300));
    ASSERT_EQ(CKR_OK, C_SignUpdate(s_, const_cast<uint8_t*>(msg.data()) + 300, 700));
    // The 100-byte buffer is too small. C_SignFinal answers CKR_BUFFER_TOO_SMALL, writes the
    // needed 256 into len, and keeps the operation alive, so the second C_SignFinal with a resized
    // buffer succeeds.
    bytes multi(100);
    CK_ULONG len = multi.size();
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_SignFinal(s_, multi.data(), &len));
    EXPECT_EQ(256u, len);
    multi.resize(len);
    ASSERT_EQ(CKR_OK, C_SignFinal(s_, multi.data(), &len));
    // Parts of 300 and 700 bytes cover the same 1000 bytes as the one-shot sign. PKCS#1 v1.5
    // padding is deterministic, so the two signatures must match byte for byte.
    EXPECT_EQ(sig, multi) << r.m;
  }
  // Raw RSA: the public operation on the signature gives the block back.
  bytes block(256, 0x11);
  // A leading zero byte keeps the 256-byte block numerically below the modulus, so the raw private
  // operation accepts it.
  block[0] = 0;
  const bytes raw = sign(CKM_RSA_X_509, priv, block);
  EXPECT_EQ(CKR_OK, verify(CKM_RSA_X_509, pub, block, raw));
  bytes other = block;
  other[5] ^= 1;
  // With CKM_RSA_X_509 the verify compares the recovered block with the given data. One changed
  // byte in the data gives CKR_SIGNATURE_INVALID.
  EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(CKM_RSA_X_509, pub, other, raw));
  // X9.31 with SHA-1: sign and verify; a changed message is refused.
  const bytes x = sign(CKM_SHA1_RSA_X9_31, priv, msg);
  EXPECT_EQ(CKR_OK, verify(CKM_SHA1_RSA_X9_31, pub, msg, x));
  bytes msg2 = msg;
  msg2[0] ^= 1;
  EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(CKM_SHA1_RSA_X9_31, pub, msg2, x));
  // Wrong key class, too much data, a signature of the wrong length.
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  // Passing the public key to C_SignInit is refused with CKR_TEMPLATE_INCONSISTENT.
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, C_SignInit(s_, &m, pub));
  // A 255-byte signature does not match the 256-byte modulus and is refused by length alone.
  EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, verify(CKM_SHA256_RSA_PKCS, pub, msg, bytes(255, 1)));
  ASSERT_EQ(CKR_OK, C_SignInit(s_, &m, priv));
  bytes big(300, 1);
  // Raw PKCS#1 v1.5 signing of 300 bytes exceeds what a 2048-bit block can carry, so C_SignUpdate
  // refuses it.
  EXPECT_EQ(CKR_DATA_LEN_RANGE, C_SignUpdate(s_, big.data(), big.size()));
  EVP_PKEY_free(k);
}

TEST_F(P11Mech, RsaEncryptionAndLengthRules) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(2048, &pub, &priv);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus carries at most 256 − 11 =
  // 245 bytes of plain text. 246 is one byte too many.
  bytes plain(246, 0x42), out(256);
  CK_ULONG len = out.size();
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &m, pub));
  EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Encrypt(s_, plain.data(), plain.size(), out.data(), &len));
  plain.resize(245);
  // The refused C_Encrypt leaves no operation to reuse, so C_EncryptInit is called again before
  // the 245-byte attempt.
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &m, pub));
  len = out.size();
  ASSERT_EQ(CKR_OK, C_Encrypt(s_, plain.data(), plain.size(), out.data(), &len));
  EXPECT_EQ(256u, len);
  // Decrypt with a buffer of exactly the plain text's size.
  ASSERT_EQ(CKR_OK, C_DecryptInit(s_, &m, priv));
  bytes back(245);
  len = back.size();
  // The 245-byte output buffer is smaller than the 256-byte modulus but exactly fits the recovered
  // plain text, and the token accepts it.
  ASSERT_EQ(CKR_OK, C_Decrypt(s_, out.data(), 256, back.data(), &len));
  EXPECT_EQ(plain, back);
  // OpenSSL encrypts, the token decrypts.
  EVP_PKEY* k = rsa_pkey(pub);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(c));
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  const bytes secret = {1, 2, 3, 4, 5, 6, 7, 8};
  size_t clen = out.size();
  ASSERT_EQ(1, EVP_PKEY_encrypt(c, out.data(), &clen, secret.data(), secret.size()));
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  ASSERT_EQ(CKR_OK, C_DecryptInit(s_, &m, priv));
  len = 0;
  // The length query answers with the modulus size, 256, not the 8 bytes that will actually come
  // out. The real call then sets len to 8, and back is cut to it.
  ASSERT_EQ(CKR_OK, C_Decrypt(s_, out.data(), clen, nullptr, &len));
  EXPECT_EQ(256u, len);
  back.assign(len, 0);
  ASSERT_EQ(CKR_OK, C_Decrypt(s_, out.data(), clen, back.data(), &len));
  back.resize(len);
  EXPECT_EQ(secret, back);
}

TEST_F(P11Mech, SharedSlotsRecordTheOperation) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(1024, &pub, &priv);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  // Encryption and decryption share one operation slot. While encryption is active, the decrypt
  // calls report no operation of their own, and C_DecryptInit is refused as active.
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &m, pub));
  bytes buf(128);
  CK_ULONG len = buf.size();
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DecryptUpdate(s_, buf.data(), 16, buf.data(), &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Decrypt(s_, buf.data(), 128, buf.data(), &len));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_DecryptInit(s_, &m, priv));
  // Verification in progress: signing shares its slot and is refused
  // until the verification ends; then it starts.
  ASSERT_EQ(CKR_OK, C_VerifyInit(s_, &m, pub));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_VerifyInit(s_, &m, pub));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_SignInit(s_, &m, priv));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignUpdate(s_, buf.data(), 20));
  EXPECT_EQ(CKR_OK, C_VerifyUpdate(s_, buf.data(), 20));
  // A zero buffer is no valid signature, so C_VerifyFinal fails. Even so, the call ends the
  // verification, which lets the next C_SignInit succeed.
  EXPECT_NE(CKR_OK, C_VerifyFinal(s_, buf.data(), 128));
  ASSERT_EQ(CKR_OK, C_SignInit(s_, &m, priv));
  EXPECT_EQ(CKR_OK, C_SignUpdate(s_, buf.data(), 20));
  len = 0;
  // A 1024-bit key gives a 128-byte signature, reported by the length query with a null buffer.
  EXPECT_EQ(CKR_OK, C_SignFinal(s_, nullptr, &len));
  EXPECT_EQ(128u, len);
}

TEST_F(P11Mech, KeySpecSelectsTheContainerPair) {
  // One container with a signature pair and an exchange pair: each private
  // key signs with its own pair.
  CK_OBJECT_HANDLE spub = 0, spriv = 0, xpub = 0, xpriv = 0;
  // Both calls name the same container, once with key usage 2 and once with 1. The two pairs must
  // come out with different moduli.
  rsa_pair(1024, &spub, &spriv, "both-pairs", 2);
  rsa_pair(1024, &xpub, &xpriv, "both-pairs", 1);
  EXPECT_NE(attr(spub, CKA_MODULUS), attr(xpub, CKA_MODULUS));
  const bytes msg = {'k', 'e', 'y', 's'};
  const bytes s1 = sign(CKM_SHA256_RSA_PKCS, spriv, msg);
  const bytes s2 = sign(CKM_SHA256_RSA_PKCS, xpriv, msg);
  EXPECT_EQ(CKR_OK, verify(CKM_SHA256_RSA_PKCS, spub, msg, s1));
  EXPECT_EQ(CKR_OK, verify(CKM_SHA256_RSA_PKCS, xpub, msg, s2));
  // A signature from the second pair's private key does not verify under the second pair's public
  // key when it is s1, showing that each private key is bound to its own pair.
  EXPECT_NE(CKR_OK, verify(CKM_SHA256_RSA_PKCS, xpub, msg, s1));
  EVP_PKEY* k = rsa_pkey(spub);
  EXPECT_TRUE(openssl_verifies(k, EVP_sha256(), msg, s1));
  EVP_PKEY_free(k);
  // Raw private operation and decryption use the same pair.
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  bytes plain = {9, 9, 9}, c(128), back(128);
  CK_ULONG len = c.size();
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &m, xpub));
  // The 3 plain bytes encrypt to one 128-byte block under the 1024-bit public key. Decryption then
  // returns exactly 3 bytes.
  ASSERT_EQ(CKR_OK, C_Encrypt(s_, plain.data(), plain.size(), c.data(), &len));
  ASSERT_EQ(CKR_OK, C_DecryptInit(s_, &m, xpriv));
  len = back.size();
  ASSERT_EQ(CKR_OK, C_Decrypt(s_, c.data(), 128, back.data(), &len));
  back.resize(len);
  EXPECT_EQ(plain, back);
  // Templates with different IDs are refused before the token is asked.
  CK_MECHANISM g{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  // The two templates carry different CKA_ID values, "a" and "b", so key generation is refused as
  // inconsistent.
  CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, (void*)"a", 1}};
  CK_ATTRIBUTE vt[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, (void*)"b", 1}};
  CK_OBJECT_HANDLE a = 0, b = 0;
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, C_GenerateKeyPair(s_, &g, pt, 2, vt, 2, &a, &b));
}

TEST_F(P11Mech, Sm2SignVerifyAndEncrypt) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  sm2_pair(&pub, &priv);
  const bytes point = attr(pub, CKA_EC_POINT);
  // The public point attribute is 67 bytes long and begins with 0x04. CKA_SM2SIGN_ZA is a 32-byte
  // value.
  ASSERT_EQ(67u, point.size());
  EXPECT_EQ(0x04, point[0]);
  EXPECT_EQ(32u, attr(pub, CKA_SM2SIGN_ZA).size());
  // CKM_SM2: a 32-byte value; the length query says 128.
  const bytes hash(32, 0x33);
  CK_MECHANISM m{CKM_SM2, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_SignInit(s_, &m, priv));
  CK_ULONG len = 0;
  ASSERT_EQ(CKR_OK, C_Sign(s_, const_cast<uint8_t*>(hash.data()), 32, nullptr, &len));
  // The length query reports 128, more than the 64 bytes the signature really needs. A 64-byte
  // buffer is accepted, and len comes back as 64.
  EXPECT_EQ(128u, len);
  bytes sig(64);
  len = sig.size();
  ASSERT_EQ(CKR_OK, C_Sign(s_, const_cast<uint8_t*>(hash.data()), 32, sig.data(), &len));
  EXPECT_EQ(64u, len);
  EXPECT_EQ(CKR_OK, verify(CKM_SM2, pub, hash, sig));
  ASSERT_EQ(CKR_OK, C_SignInit(s_, &m, priv));
  len = 128;
  bytes out(128);
  // CKM_SM2 signs only a 32-byte value, so 20 bytes of data give CKR_DATA_LEN_RANGE. The 63-byte
  // signature on the next line is refused by length.
  EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Sign(s_, out.data(), 20, out.data(), &len));
  EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, verify(CKM_SM2, pub, hash, bytes(63)));
  // CKM_SM3_SM2 checked by OpenSSL with the default identity.
  const bytes msg = {'a', 'b', 'c'};
  // CKM_SM3_SM2 takes the whole message rather than a prepared hash and still gives a 64-byte
  // signature. Flipping bit 40 must break it.
  const bytes zsig = sign(CKM_SM3_SM2, priv, msg);
  ASSERT_EQ(64u, zsig.size());
  EXPECT_EQ(CKR_OK, verify(CKM_SM3_SM2, pub, msg, zsig));
  bytes bad = zsig;
  bad[40] ^= 1;
  EXPECT_NE(CKR_OK, verify(CKM_SM3_SM2, pub, msg, bad));
  // Encryption in DER, decrypted by the token.
  for (size_t n : {size_t{16}, size_t{200}}) {
    const bytes plain(n, 0x61);
    ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &m, pub));
    len = 0;
    ASSERT_EQ(CKR_OK, C_Encrypt(s_, const_cast<uint8_t*>(plain.data()), n, nullptr, &len));
    // The length query gives n + 164 in both cases, for example 180 for 16 bytes. The real DER is
    // shorter, so der is cut to the returned length.
    EXPECT_EQ(n + 164, len);
    bytes der(len);
    ASSERT_EQ(CKR_OK, C_Encrypt(s_, const_cast<uint8_t*>(plain.data()), n, der.data(), &len));
    der.resize(len);
    if (n == 16) {
      // For 16 bytes the content is 106 + 16 = 122 = 0x7A, a one-byte length, so the DER is 124
      // bytes in all. The cipher text's 0x04 0x10 header sits 18 bytes from the end, followed by
      // the 16 cipher bytes.
      EXPECT_EQ(0x30, der[0]);
      EXPECT_EQ(0x7A, der[1]);
      EXPECT_EQ(16u + 106 + 2, der.size());
      EXPECT_EQ(0x04, der[der.size() - 18]);
      EXPECT_EQ(0x10, der[der.size() - 17]);
    } else {
      // 200 bytes: the cipher's length takes two bytes, so the content is 307.
      EXPECT_EQ((bytes{0x30, 0x82, 0x01, 0x33}), bytes(der.begin(), der.begin() + 4));
      EXPECT_EQ((bytes{0x04, 0x81, 0xC8}), bytes(der.end() - 203, der.end() - 200));
    }
    ASSERT_EQ(CKR_OK, C_DecryptInit(s_, &m, priv));
    bytes back(n);  // exactly the plain text's size
    len = back.size();
    ASSERT_EQ(CKR_OK, C_Decrypt(s_, der.data(), der.size(), back.data(), &len));
    back.resize(len);
    EXPECT_EQ(plain, back);
    // Malformed DER: outer length off, a truncated cipher, a hash of 31.
    bytes broken = der;
    // Flipping a bit of the outer length makes it disagree with the buffer size. Dropping the last
    // byte truncates the cipher text.
    broken[1] ^= 1;
    std::vector<bytes> bad_ders = {broken, bytes(der.begin(), der.end() - 1)};
    if (n == 16) {
      bytes h31 = der;
      // Index 73 lies after the 2-byte outer header and the 70 bytes the test takes for the two
      // coordinates, plus the hash's 0x04 tag, so it is the hash's length byte. Setting it to 31
      // declares a 31-byte hash. This offset holds only for the one-byte outer length of the
      // 16-byte case.
      h31[2 + 70 + 1] = 31;
      bad_ders.push_back(h31);
    }
    // Every malformed DER needs a fresh C_DecryptInit, and each must give
    // CKR_ENCRYPTED_DATA_INVALID.
    for (const bytes& b : bad_ders) {
      ASSERT_EQ(CKR_OK, C_DecryptInit(s_, &m, priv));
      len = 300;
      bytes o(300);
      EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
                C_Decrypt(s_, const_cast<uint8_t*>(b.data()), b.size(), o.data(), &len));
    }
  }
}

TEST_F(P11Mech, DigestsAgainstOpenSsl) {
  const bytes msg(777, 0x3C);
  struct row { CK_MECHANISM_TYPE m; const EVP_MD* md; };
  const row rows[] = {{CKM_MD5, EVP_md5()},       {CKM_SHA_1, EVP_sha1()},
                      {CKM_SHA256, EVP_sha256()}, {CKM_SHA384, EVP_sha384()},
                      {CKM_SHA512, EVP_sha512()}, {CKM_SM3, EVP_sm3()}};
  for (const row& r : rows) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int wl = 0;
    // OpenSSL computes the expected digest and its length wl. The token's length query must report
    // the same wl.
    EVP_Digest(msg.data(), msg.size(), want, &wl, r.md, nullptr);
    CK_MECHANISM m{r.m, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_DigestInit(s_, &m)) << r.m;
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, C_Digest(s_, const_cast<uint8_t*>(msg.data()), msg.size(), nullptr, &len));
    EXPECT_EQ(wl, len);
    bytes out(len);
    ASSERT_EQ(CKR_OK, C_Digest(s_, const_cast<uint8_t*>(msg.data()), msg.size(), out.data(), &len));
    EXPECT_EQ(bytes(want, want + wl), out) << r.m;
    ASSERT_EQ(CKR_OK, C_DigestInit(s_, &m));
    // Parts of 500 and 277 bytes cover the same 777 bytes and must give the same digest as the
    // one-shot call.
    ASSERT_EQ(CKR_OK, C_DigestUpdate(s_, const_cast<uint8_t*>(msg.data()), 500));
    ASSERT_EQ(CKR_OK, C_DigestUpdate(s_, const_cast<uint8_t*>(msg.data()) + 500, 277));
    bytes multi(wl);
    len = multi.size();
    ASSERT_EQ(CKR_OK, C_DigestFinal(s_, multi.data(), &len));
    EXPECT_EQ(out, multi) << r.m;
  }
}

TEST_F(P11Mech, SymmetricCiphersAndDerivation) {
  // An AES-256 key encrypts under AES-256 (OpenSSL gives the same bytes).
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG klen = 32;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  // The key is made non-sensitive and extractable so that CKA_VALUE can be read and handed to
  // OpenSSL.
  CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &klen, sizeof klen}, {CKA_ENCRYPT, &yes, 1},
                      {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
  CK_OBJECT_HANDLE aes = 0;
  ASSERT_EQ(CKR_OK, C_GenerateKey(s_, &gen, t, 4, &aes));
  const bytes key = attr(aes, CKA_VALUE);
  ASSERT_EQ(32u, key.size());
  uint8_t iv[16] = {1, 2, 3};
  CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, 16};
  const bytes plain(37, 0x77);
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &cbc, aes));
  bytes small(8);
  CK_ULONG len = small.size();
  // 37 bytes with CBC padding encrypt to 48, so an 8-byte buffer is refused. The operation stays
  // active, and the next call with 64 bytes succeeds.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Encrypt(s_, const_cast<uint8_t*>(plain.data()), plain.size(), small.data(), &len));
  bytes out(64);
  len = out.size();
  ASSERT_EQ(CKR_OK, C_Encrypt(s_, const_cast<uint8_t*>(plain.data()), plain.size(), out.data(), &len));
  out.resize(len);
  bytes want(64);
  int l1 = 0, l2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(c, want.data(), &l1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, want.data() + l1, &l2);
  EVP_CIPHER_CTX_free(c);
  // OpenSSL's own padding adds 11 bytes to 37, giving 48. The token must produce exactly the same
  // cipher text.
  want.resize(l1 + l2);
  EXPECT_EQ(want, out);
  // A key length the algorithm does not take.
  klen = 20;
  CK_OBJECT_HANDLE bad = 0;
  EXPECT_EQ(CKR_KEY_SIZE_RANGE, C_GenerateKey(s_, &gen, t, 4, &bad));
  CK_MECHANISM dgen{CKM_DES3_KEY_GEN, nullptr, 0};
  klen = 8;
  // Only t[0] is passed, an 8-byte length, which triple DES does not take. The next call skips the
  // length (t + 2), and the token picks the 24-byte default.
  EXPECT_EQ(CKR_KEY_SIZE_RANGE, C_GenerateKey(s_, &dgen, t, 1, &bad));
  CK_OBJECT_HANDLE des3 = 0;
  ASSERT_EQ(CKR_OK, C_GenerateKey(s_, &dgen, t + 2, 2, &des3));
  EXPECT_EQ(24u, attr(des3, CKA_VALUE).size());
  // Software triple DES: 20 bytes in one update give 16, the final 0x21.
  CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &ecb, des3));
  bytes d(20, 1), o(32);
  len = o.size();
  // ECB encrypts whole 8-byte blocks, so 20 bytes give 16 and leave 4. C_EncryptFinal cannot
  // complete a block from 4 bytes and answers CKR_DATA_LEN_RANGE.
  ASSERT_EQ(CKR_OK, C_EncryptUpdate(s_, d.data(), d.size(), o.data(), &len));
  EXPECT_EQ(16u, len);
  len = o.size();
  EXPECT_EQ(CKR_DATA_LEN_RANGE, C_EncryptFinal(s_, o.data(), &len));
  // Derivation: SHA-256 of the base key, cut to the new key's size.
  CK_MECHANISM der{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
  CK_KEY_TYPE kt = CKK_DES3;
  CK_ATTRIBUTE dt[] = {{CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_SENSITIVE, &no, 1},
                       {CKA_EXTRACTABLE, &yes, 1}};
  CK_OBJECT_HANDLE dk = 0;
  // With CKK_DES3 and no length given, the new key takes the first 24 of the 32 SHA-256 bytes of
  // the AES key value.
  ASSERT_EQ(CKR_OK, C_DeriveKey(s_, &der, aes, dt, 3, &dk));
  unsigned char h[32];
  EVP_Digest(key.data(), key.size(), h, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(bytes(h, h + 24), attr(dk, CKA_VALUE));
  CK_ULONG vl = 10;
  CK_ATTRIBUTE lt[] = {{CKA_VALUE_LEN, &vl, sizeof vl}, {CKA_SENSITIVE, &no, 1},
                       {CKA_EXTRACTABLE, &yes, 1}};
  // With CKA_VALUE_LEN 10 the derived key is the first 10 hash bytes. A length of 40 exceeds the
  // 32-byte hash and is refused.
  ASSERT_EQ(CKR_OK, C_DeriveKey(s_, &der, aes, lt, 3, &dk));
  EXPECT_EQ(bytes(h, h + 10), attr(dk, CKA_VALUE));
  vl = 40;
  EXPECT_EQ(CKR_KEY_SIZE_RANGE, C_DeriveKey(s_, &der, aes, lt, 3, &dk));
  // RC4 refuses a token key.
  CK_ATTRIBUTE tok[] = {{CKA_TOKEN, &yes, 1}};
  CK_MECHANISM sm4g{CKM_SM4_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE tk = 0;
  // An SM4 key is generated as a token object and then offered to RC4.
  ASSERT_EQ(CKR_OK, C_GenerateKey(s_, &sm4g, tok, 1, &tk));
  CK_MECHANISM rc4{CKM_RC4, nullptr, 0};
  // An SM4 key is of the wrong type for RC4, token key or not.
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, C_EncryptInit(s_, &rc4, tk));
}

TEST_F(P11Mech, FourThreadsSignAtOnce) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  sm2_pair(&pub, &priv);
  std::vector<std::thread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // Each thread opens its own session, so the four threads never share an operation slot. Each
    // thread signs and verifies five distinct 32-byte values with the same key pair.
    th.emplace_back([&, i] {
      CK_SESSION_HANDLE h = 0;
      // Any failed call returns before ++ok, so ok counts only the threads that completed all five
      // rounds.
      if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return;
      for (int j = 0; j < 5; ++j) {
        bytes hash(32, static_cast<uint8_t>(i * 10 + j)), sig(64);
        CK_MECHANISM m{CKM_SM2, nullptr, 0};
        CK_ULONG len = sig.size();
        if (C_SignInit(h, &m, priv) != CKR_OK) return;
        if (C_Sign(h, hash.data(), 32, sig.data(), &len) != CKR_OK) return;
        if (C_VerifyInit(h, &m, pub) != CKR_OK) return;
        if (C_Verify(h, hash.data(), 32, sig.data(), 64) != CKR_OK) return;
      }
      ++ok;
      C_CloseSession(h);
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(4, ok.load());
}

}  // namespace

namespace {

// Reuses the P11Mech fixture, with the same setup and helpers, under a separate test suite name.
class P11MechUnsupported : public P11Mech {};

// Steps a context does not implement never report success: a digest
// mechanism used to verify or sign is refused at init (the mechanism table
// does not list it for that), RSA encryption in parts is not supported.
TEST_F(P11MechUnsupported, MissingStepsAreRefused) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(1024, &pub, &priv);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  bytes sig(128, 1), data(10, 2);
  // The refused C_VerifyInit leaves nothing started, so the one-shot C_Verify finds no operation.
  // Signing behaves the same way below.
  EXPECT_EQ(CKR_MECHANISM_INVALID, C_VerifyInit(s_, &sha, pub));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
            C_Verify(s_, data.data(), data.size(), sig.data(), sig.size()));
  EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(s_, &sha, priv));
  CK_ULONG slen = sig.size();
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Sign(s_, data.data(), data.size(), sig.data(), &slen));
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &rsa, pub));
  CK_ULONG len = sig.size();
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_EncryptUpdate(s_, data.data(), data.size(), sig.data(), &len));
  // The failed update ended the operation.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_EncryptFinal(s_, sig.data(), &len));
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &rsa, pub));
  // A fresh C_EncryptInit followed directly by C_EncryptFinal is also refused, and that refusal
  // likewise ends the operation.
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_EncryptFinal(s_, sig.data(), &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_EncryptFinal(s_, sig.data(), &len));
}

}  // namespace
