// Lengths beyond the token API's 32 bits: a call is never answered CKR_OK
// for a part of its input. Inputs of 2^32 + 16 bytes come from a sparse
// anonymous mapping (MAP_NORESERVE, reads as zeros, nothing is touched
// when a call refuses it), so no test allocates 4 GiB. Digests and the
// updates of digest, sign and verify go down in pieces; that path is run
// with a small piece size and checked against OpenSSL.
#include <openssl/evp.h>
#include <sys/mman.h>

#include <functional>
#include <vector>

#include "pkcs11/pkcs11_core_crypto.h"
#include "p11_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr CK_ULONG kLong = (CK_ULONG{1} << 32) + 16;

// A read-only region of kLong zero bytes that costs no memory.
struct sparse_input {
  void* p = MAP_FAILED;
  sparse_input() {
    p = ::mmap(nullptr, kLong, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~sparse_input() {
    if (p != MAP_FAILED) ::munmap(p, kLong);
  }
  CK_BYTE* data() const { return static_cast<CK_BYTE*>(p); }
};

bytes openssl_digest(const EVP_MD* md, const bytes& in) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

class P11LongLengths : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    plug("LONG1");
    make_app("LONG1");
    init();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
    s_ = open(0);
    ASSERT_EQ(CKR_OK, login(s_, CKU_USER, "user-pin-1"));
  }
  void TearDown() override {
    rx::p11::crypto::set_piece_len(0);
    P11Test::TearDown();
  }

  CK_OBJECT_HANDLE aes_key() {
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG klen = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &klen, sizeof klen}, {CKA_ENCRYPT, &yes, 1},
                        {CKA_DECRYPT, &yes, 1}, {CKA_UNWRAP, &yes, 1}};
    CK_OBJECT_HANDLE k = 0;
    EXPECT_EQ(CKR_OK, C_GenerateKey(s_, &gen, t, 4, &k));
    return k;
  }

  void rsa_pair(CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1},
                         {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE vt[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(s_, &m, pt, 3, vt, 3, pub, priv));
  }

  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(P11LongLengths, InputsBeyondThirtyTwoBitsAreRefusedWholeNeverCut) {
  sparse_input big;
  ASSERT_NE(MAP_FAILED, big.p);
  const CK_OBJECT_HANDLE aes = aes_key();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(&pub, &priv);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  bytes out(64);
  struct row {
    const char* what;
    std::function<CK_RV()> init, call;
    CK_RV want;
    std::function<CK_RV()> after;  // the operation is over: OPERATION_NOT_INITIALIZED
  };
  CK_ULONG len = 0;
  const row rows[] = {
      {"C_Encrypt", [&] { return C_EncryptInit(s_, &ecb, aes); },
       [&] { len = out.size(); return C_Encrypt(s_, big.data(), kLong, out.data(), &len); },
       CKR_DATA_LEN_RANGE,
       [&] { len = out.size(); return C_Encrypt(s_, out.data(), 16, out.data(), &len); }},
      {"C_EncryptUpdate", [&] { return C_EncryptInit(s_, &ecb, aes); },
       [&] { len = out.size(); return C_EncryptUpdate(s_, big.data(), kLong, out.data(), &len); },
       CKR_DATA_LEN_RANGE,
       [&] { len = out.size(); return C_EncryptFinal(s_, out.data(), &len); }},
      {"C_Decrypt", [&] { return C_DecryptInit(s_, &ecb, aes); },
       [&] { len = out.size(); return C_Decrypt(s_, big.data(), kLong, out.data(), &len); },
       CKR_ENCRYPTED_DATA_LEN_RANGE,
       [&] { len = out.size(); return C_DecryptFinal(s_, out.data(), &len); }},
      {"C_DecryptUpdate", [&] { return C_DecryptInit(s_, &ecb, aes); },
       [&] { len = out.size(); return C_DecryptUpdate(s_, big.data(), kLong, out.data(), &len); },
       CKR_ENCRYPTED_DATA_LEN_RANGE,
       [&] { len = out.size(); return C_DecryptFinal(s_, out.data(), &len); }},
      {"C_Sign", [&] { return C_SignInit(s_, &rsa, priv); },
       [&] { len = 0; return C_Sign(s_, big.data(), kLong, nullptr, &len); },
       CKR_DATA_LEN_RANGE,
       [&] { len = 0; return C_SignFinal(s_, nullptr, &len); }},
      {"C_Verify", [&] { return C_VerifyInit(s_, &rsa, pub); },
       [&] { return C_Verify(s_, big.data(), kLong, out.data(), 128); },
       CKR_DATA_LEN_RANGE,
       [&] { return C_VerifyFinal(s_, out.data(), 128); }},
      {"C_Verify, signature", [&] { return C_VerifyInit(s_, &rsa, pub); },
       [&] { return C_Verify(s_, out.data(), 16, big.data(), kLong); },
       CKR_SIGNATURE_LEN_RANGE,
       [&] { return C_VerifyFinal(s_, out.data(), 128); }},
      {"C_VerifyFinal, signature", [&] { return C_VerifyInit(s_, &rsa, pub); },
       [&] { return C_VerifyFinal(s_, big.data(), kLong); },
       CKR_SIGNATURE_LEN_RANGE,
       [&] { return C_VerifyFinal(s_, out.data(), 128); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(CKR_OK, r.init());
    EXPECT_EQ(r.want, r.call());
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, r.after());
  }
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE kt = CKK_AES;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt},
                      {CKA_ENCRYPT, &yes, 1}};
  CK_OBJECT_HANDLE unwrapped = 0;
  EXPECT_EQ(CKR_WRAPPED_KEY_LEN_RANGE, C_UnwrapKey(s_, &ecb, aes, big.data(), kLong, t, 3, &unwrapped));

  // A digest of the whole length: the query and a short buffer are
  // answered before any data is read, and keep the operation.
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_DigestInit(s_, &sha));
  len = 0;
  EXPECT_EQ(CKR_OK, C_Digest(s_, big.data(), kLong, nullptr, &len));
  EXPECT_EQ(32u, len);
  len = 8;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Digest(s_, big.data(), kLong, out.data(), &len));
  EXPECT_EQ(32u, len);
  len = out.size();
  EXPECT_EQ(CKR_OK, C_Digest(s_, out.data(), 16, out.data(), &len));
}

// An output buffer whose length is said to be above 4 GiB is large enough:
// it is not cut to its low 32 bits (8 here) and called too small.
TEST_F(P11LongLengths, OutputRoomBeyondThirtyTwoBitsIsNotCalledTooSmall) {
  const CK_ULONG huge = (CK_ULONG{1} << 32) + 8;
  bytes in(16, 0x42), out(256);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_EncryptInit(s_, &ecb, aes_key()));
  CK_ULONG len = huge;
  EXPECT_EQ(CKR_OK, C_Encrypt(s_, in.data(), in.size(), out.data(), &len));
  EXPECT_EQ(16u, len);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_DigestInit(s_, &sha));
  len = huge;
  EXPECT_EQ(CKR_OK, C_Digest(s_, in.data(), in.size(), out.data(), &len));
  EXPECT_EQ(32u, len);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(&pub, &priv);
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_SignInit(s_, &rsa, priv));
  len = huge;
  EXPECT_EQ(CKR_OK, C_Sign(s_, in.data(), in.size(), out.data(), &len));
  EXPECT_EQ(128u, len);
}

// The piecewise path, with pieces of 1000 bytes: digests single and in
// updates equal OpenSSL's over all the data, and a signature made from
// updates in pieces verifies over the whole input.
TEST_F(P11LongLengths, LongInputsGoDownInPiecesAndAllOfThemCount) {
  rx::p11::crypto::set_piece_len(1000);
  bytes data(5003);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  struct row {
    CK_MECHANISM_TYPE m;
    const EVP_MD* md;
  } rows[] = {{CKM_SHA256, EVP_sha256()}, {CKM_SHA_1, EVP_sha1()}, {CKM_SM3, EVP_sm3()}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.m);
    const bytes want = openssl_digest(r.md, data);
    CK_MECHANISM m{r.m, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_DigestInit(s_, &m));
    bytes got(64);
    CK_ULONG len = got.size();
    ASSERT_EQ(CKR_OK, C_Digest(s_, data.data(), data.size(), got.data(), &len));
    got.resize(len);
    EXPECT_EQ(want, got);
    ASSERT_EQ(CKR_OK, C_DigestInit(s_, &m));
    ASSERT_EQ(CKR_OK, C_DigestUpdate(s_, data.data(), 2500));
    ASSERT_EQ(CKR_OK, C_DigestUpdate(s_, data.data() + 2500, data.size() - 2500));
    got.assign(64, 0);
    len = got.size();
    ASSERT_EQ(CKR_OK, C_DigestFinal(s_, got.data(), &len));
    got.resize(len);
    EXPECT_EQ(want, got);
  }
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(&pub, &priv);
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_SignInit(s_, &rsa, priv));
  ASSERT_EQ(CKR_OK, C_SignUpdate(s_, data.data(), data.size()));
  bytes sig(256);
  CK_ULONG len = sig.size();
  ASSERT_EQ(CKR_OK, C_SignFinal(s_, sig.data(), &len));
  sig.resize(len);
  rx::p11::crypto::set_piece_len(0);
  ASSERT_EQ(CKR_OK, C_VerifyInit(s_, &rsa, pub));
  EXPECT_EQ(CKR_OK, C_Verify(s_, data.data(), data.size(), sig.data(), sig.size()));
  rx::p11::crypto::set_piece_len(1000);
  ASSERT_EQ(CKR_OK, C_VerifyInit(s_, &rsa, pub));
  ASSERT_EQ(CKR_OK, C_VerifyUpdate(s_, data.data(), data.size()));
  EXPECT_EQ(CKR_OK, C_VerifyFinal(s_, sig.data(), sig.size()));
  // One byte changed in the last piece: the signature no longer holds
  // (the code that says so is the verify path's own, not this test's).
  data.back() ^= 1;
  ASSERT_EQ(CKR_OK, C_VerifyInit(s_, &rsa, pub));
  ASSERT_EQ(CKR_OK, C_VerifyUpdate(s_, data.data(), data.size()));
  EXPECT_NE(CKR_OK, C_VerifyFinal(s_, sig.data(), sig.size()));
}

}  // namespace
