// The PKCS#11 v2.20 conformance program: return codes, table-driven, of
// this module against a token of the rx7100-vtoken service and of
// SoftHSM2 (when installed) on the same calls; a sweep of bad inputs over
// every mechanism and key that may answer nothing but the CKR_* values
// v2.20 defines, and never leave an operation active after a failure; the
// dual-function updates wherever the token advertises them; and the one
// table that turns token API codes into CKR_* values.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "p11_conformance_rows.h"
#include "p11_module_env.h"
#include "pkcs11/p11_result_map.h"
#include "skf_types.h"

namespace {

using p11conf::ctx;
using p11conf::is_v220;
using p11conf::keys;
using p11conf::mech;
using p11conf::row;
using p11env::attr;
using p11env::which;

std::string hex(CK_RV rv) {
  std::ostringstream o;
  o << "0x" << std::hex << rv;
  return o.str();
}

std::string list(const std::vector<CK_RV>& v) {
  std::string s;
  for (CK_RV rv : v) s += (s.empty() ? "" : " or ") + hex(rv);
  return s;
}

class P11Conformance : public ::testing::TestWithParam<which> {
 protected:
  void SetUp() override {
    const std::string why = env_.setup(GetParam());
    if (why == "skip") GTEST_SKIP() << "SoftHSM2 is not installed";
    ASSERT_EQ("", why);
  }

  CK_FUNCTION_LIST* f() { return env_.f; }

  // A read-write session with the user logged in and the keys of the
  // logged-in rows.
  CK_SESSION_HANDLE user_session() {
    CK_SESSION_HANDLE s = env_.open();
    EXPECT_EQ(CKR_OK, env_.login(s));
    CK_MECHANISM m = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    CK_ATTRIBUTE pri[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &yes, 1)};
    EXPECT_EQ(CKR_OK, f()->C_GenerateKeyPair(s, &m, pub, 2, pri, 2, &k_.rsa_pub, &k_.rsa_priv));
    k_.aes = secret(s, CKK_AES, 16);
    k_.des3 = secret(s, CKK_DES3, 24);
    k_.des = secret(s, CKK_DES, 8);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    const char value[] = "data object";
    CK_ATTRIBUTE d[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &no, 1),
                        attr(CKA_VALUE, value, sizeof value - 1)};
    EXPECT_EQ(CKR_OK, f()->C_CreateObject(s, d, 3, &k_.data));
    return s;
  }

  // A session secret key with a known value that may do everything.
  CK_OBJECT_HANDLE secret(CK_SESSION_HANDLE s, CK_KEY_TYPE kt, CK_ULONG len) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_BYTE> value(len);
    for (CK_ULONG i = 0; i < len; ++i) value[i] = static_cast<CK_BYTE>(0x31 + 7 * i);
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt),
                        attr(CKA_TOKEN, &no, 1),           attr(CKA_VALUE, value.data(), len),
                        attr(CKA_ENCRYPT, &yes, 1),        attr(CKA_DECRYPT, &yes, 1),
                        attr(CKA_WRAP, &yes, 1),           attr(CKA_UNWRAP, &yes, 1),
                        attr(CKA_EXTRACTABLE, &yes, 1)};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_OK, f()->C_CreateObject(s, t, sizeof t / sizeof t[0], &h)) << "key type " << kt;
    return h;
  }

  void run_rows(const std::vector<row>& rows, CK_SESSION_HANDLE s) {
    ctx c{env_, s, k_};
    for (const row& r : rows) {
      const CK_RV rv = r.call(c);
      EXPECT_TRUE(is_v220(rv)) << r.what << ": " << hex(rv) << " is no PKCS#11 v2.20 value";
      const std::vector<CK_RV>& want = GetParam() == which::ours ? r.ours : r.ref;
      if (want.empty()) continue;
      const bool ok = std::find(want.begin(), want.end(), rv) != want.end();
      EXPECT_TRUE(ok) << r.what << ": " << hex(rv) << ", want " << list(want);
    }
  }

  p11env::module_env env_;
  keys k_;
};

TEST_P(P11Conformance, ReturnCodesOfPublicCalls) {
  run_rows(p11conf::public_rows(), env_.open());
}

TEST_P(P11Conformance, ReturnCodesOfLoggedInCalls) {
  const CK_SESSION_HANDLE s = user_session();
  ASSERT_FALSE(HasFailure());
  run_rows(p11conf::user_rows(), s);
}

// Every mechanism the token lists, with every kind of key and a few
// parameters, through every init function and one data call: nothing but
// v2.20 values, and a failure never leaves the operation active (the
// next init would say CKR_OPERATION_ACTIVE).
TEST_P(P11Conformance, BadInputSweepAnswersOnlyStandardCodes) {
  // SoftHSM2 crashes within this sweep (it reads mechanism parameters it
  // was not given); the sweep is about this module's answers.
  if (GetParam() == which::softhsm) GTEST_SKIP() << "the reference module crashes on it";
  const CK_SESSION_HANDLE s = user_session();
  ASSERT_FALSE(HasFailure());
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, f()->C_GetMechanismList(env_.slot, nullptr, &n));
  std::vector<CK_MECHANISM_TYPE> mechs(n);
  ASSERT_EQ(CKR_OK, f()->C_GetMechanismList(env_.slot, mechs.data(), &n));
  const CK_OBJECT_HANDLE handles[] = {k_.rsa_pub, k_.rsa_priv, k_.aes, k_.des3,
                                      k_.des,     k_.data,     0x7FFF4321};
  static const CK_BYTE param[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const CK_ULONG param_lens[] = {0, 8, 16};
  CK_BYTE in[40] = {0x55};
  std::vector<std::string> bad;
  auto note = [&](const std::string& what, CK_RV rv) {
    if (!is_v220(rv) || rv == CKR_OPERATION_ACTIVE) bad.push_back(what + " -> " + hex(rv));
  };
  for (CK_MECHANISM_TYPE mt : mechs) {
    CK_MECHANISM_INFO info{};
    note("C_GetMechanismInfo " + hex(mt), f()->C_GetMechanismInfo(env_.slot, mt, &info));
    for (CK_ULONG pl : param_lens) {
      CK_MECHANISM m = mech(mt, pl ? param : nullptr, pl);
      for (CK_OBJECT_HANDLE key : handles) {
        const std::string at = hex(mt) + " param " + std::to_string(pl) + " key " + hex(key);
        CK_BYTE out[1024];
        CK_ULONG len = sizeof out;
        CK_RV rv = f()->C_EncryptInit(s, &m, key);
        note("C_EncryptInit " + at, rv);
        if (rv == CKR_OK) note("C_Encrypt " + at, f()->C_Encrypt(s, in, 15, out, &len));
        len = sizeof out;
        rv = f()->C_DecryptInit(s, &m, key);
        note("C_DecryptInit " + at, rv);
        if (rv == CKR_OK) note("C_Decrypt " + at, f()->C_Decrypt(s, in, 15, out, &len));
        len = sizeof out;
        rv = f()->C_SignInit(s, &m, key);
        note("C_SignInit " + at, rv);
        if (rv == CKR_OK) note("C_Sign " + at, f()->C_Sign(s, in, 15, out, &len));
        rv = f()->C_VerifyInit(s, &m, key);
        note("C_VerifyInit " + at, rv);
        if (rv == CKR_OK) note("C_Verify " + at, f()->C_Verify(s, in, 15, in, 16));
        len = sizeof out;
        note("C_WrapKey " + at, f()->C_WrapKey(s, &m, key, k_.aes, out, &len));
        len = sizeof out;
        note("C_WrapKey of it " + at, f()->C_WrapKey(s, &m, k_.aes, key, out, &len));
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE kt = CKK_AES;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt),
                            attr(CKA_TOKEN, &no, 1)};
        CK_OBJECT_HANDLE h = 0;
        rv = f()->C_UnwrapKey(s, &m, key, in, 15, t, 3, &h);
        note("C_UnwrapKey " + at, rv);
        if (rv == CKR_OK) f()->C_DestroyObject(s, h);
      }
      CK_RV rv = f()->C_DigestInit(s, &m);
      note("C_DigestInit " + hex(mt), rv);
      if (rv == CKR_OK) {
        CK_BYTE out[128];
        CK_ULONG len = sizeof out;
        note("C_Digest " + hex(mt), f()->C_Digest(s, in, 15, out, &len));
      }
    }
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " calls, first: " << bad.front();
  for (size_t i = 0; i < bad.size() && i < 20; ++i) ADD_FAILURE() << bad[i];
}

// A token that advertises CKF_DUAL_CRYPTO_OPERATIONS answers the four dual
// updates with the same bytes as the single operations.
TEST_P(P11Conformance, DualFunctionsWorkWhereAdvertised) {
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(env_.slot, &ti));
  const CK_SESSION_HANDLE s = user_session();
  ASSERT_FALSE(HasFailure());
  CK_BYTE plain[48];
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<CK_BYTE>(i * 3);
  CK_MECHANISM aes = mech(CKM_AES_ECB);
  CK_MECHANISM sha = mech(CKM_SHA256);
  CK_MECHANISM sig = mech(CKM_SHA256_RSA_PKCS);
  if (!(ti.flags & CKF_DUAL_CRYPTO_OPERATIONS)) {
    // Not advertised: the four answer that they are not supported.
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f()->C_DigestEncryptUpdate(s, plain, 16, nullptr, &n));
    return;
  }
  // The reference values from the single operations.
  CK_BYTE cipher[48], digest[32], dig2[32];
  CK_ULONG n = sizeof cipher;
  ASSERT_EQ(CKR_OK, f()->C_EncryptInit(s, &aes, k_.aes));
  ASSERT_EQ(CKR_OK, f()->C_Encrypt(s, plain, sizeof plain, cipher, &n));
  n = sizeof digest;
  ASSERT_EQ(CKR_OK, f()->C_DigestInit(s, &sha));
  ASSERT_EQ(CKR_OK, f()->C_Digest(s, plain, sizeof plain, digest, &n));

  // Digest and encrypt in one call each, in two parts.
  ASSERT_EQ(CKR_OK, f()->C_EncryptInit(s, &aes, k_.aes));
  ASSERT_EQ(CKR_OK, f()->C_DigestInit(s, &sha));
  CK_BYTE out[48];
  CK_ULONG a = 0;
  ASSERT_EQ(CKR_OK, f()->C_DigestEncryptUpdate(s, plain, 32, nullptr, &a));  // length query
  EXPECT_EQ(32u, a);
  ASSERT_EQ(CKR_OK, f()->C_DigestEncryptUpdate(s, plain, 32, out, &a));
  CK_ULONG b = sizeof out - a;
  ASSERT_EQ(CKR_OK, f()->C_DigestEncryptUpdate(s, plain + 32, 16, out + a, &b));
  CK_ULONG c = sizeof out - a - b;
  ASSERT_EQ(CKR_OK, f()->C_EncryptFinal(s, out + a + b, &c));
  EXPECT_EQ(0, std::memcmp(cipher, out, sizeof cipher));
  n = sizeof dig2;
  ASSERT_EQ(CKR_OK, f()->C_DigestFinal(s, dig2, &n));
  EXPECT_EQ(0, std::memcmp(digest, dig2, sizeof digest));

  // Decrypt and digest the plaintext that comes out.
  ASSERT_EQ(CKR_OK, f()->C_DecryptInit(s, &aes, k_.aes));
  ASSERT_EQ(CKR_OK, f()->C_DigestInit(s, &sha));
  a = sizeof out;
  ASSERT_EQ(CKR_OK, f()->C_DecryptDigestUpdate(s, cipher, sizeof cipher, out, &a));
  c = sizeof out - a;
  ASSERT_EQ(CKR_OK, f()->C_DecryptFinal(s, out + a, &c));
  EXPECT_EQ(0, std::memcmp(plain, out, sizeof plain));
  n = sizeof dig2;
  ASSERT_EQ(CKR_OK, f()->C_DigestFinal(s, dig2, &n));
  EXPECT_EQ(0, std::memcmp(digest, dig2, sizeof digest));

  // Sign and encrypt; the signature verifies over the plaintext.
  ASSERT_EQ(CKR_OK, f()->C_EncryptInit(s, &aes, k_.aes));
  ASSERT_EQ(CKR_OK, f()->C_SignInit(s, &sig, k_.rsa_priv));
  a = sizeof out;
  ASSERT_EQ(CKR_OK, f()->C_SignEncryptUpdate(s, plain, sizeof plain, out, &a));
  EXPECT_EQ(0, std::memcmp(cipher, out, a));
  c = sizeof out - a;
  ASSERT_EQ(CKR_OK, f()->C_EncryptFinal(s, out + a, &c));
  CK_BYTE signature[256];
  n = sizeof signature;
  ASSERT_EQ(CKR_OK, f()->C_SignFinal(s, signature, &n));
  const CK_ULONG sig_len = n;

  // Decrypt and verify: the right signature passes, an altered one fails.
  for (bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "altered signature" : "signature");
    ASSERT_EQ(CKR_OK, f()->C_DecryptInit(s, &aes, k_.aes));
    ASSERT_EQ(CKR_OK, f()->C_VerifyInit(s, &sig, k_.rsa_pub));
    a = sizeof out;
    ASSERT_EQ(CKR_OK, f()->C_DecryptVerifyUpdate(s, cipher, sizeof cipher, out, &a));
    c = sizeof out - a;
    ASSERT_EQ(CKR_OK, f()->C_DecryptFinal(s, out + a, &c));
    if (altered) signature[5] ^= 0x10;
    EXPECT_EQ(altered ? CKR_SIGNATURE_INVALID : CKR_OK, f()->C_VerifyFinal(s, signature, sig_len));
  }

  // Both halves must be active: with no digest, nothing is encrypted.
  ASSERT_EQ(CKR_OK, f()->C_EncryptInit(s, &aes, k_.aes));
  a = sizeof out;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_DigestEncryptUpdate(s, plain, 16, out, &a));
}

INSTANTIATE_TEST_SUITE_P(Modules, P11Conformance, ::testing::Values(which::ours, which::softhsm),
                         [](const ::testing::TestParamInfo<which>& i) {
                           return std::string(p11env::name_of(i.param));
                         });

// The table itself: every token API code the token API defines, vendor
// codes and raw status words included, comes out as a v2.20 value, and the
// codes whose meaning depends on the operation come out as that operation
// has them.
TEST(P11ResultMap, EveryTokenApiCodeBecomesAStandardValue) {
  using rx::p11::rv_context;
  using rx::p11::to_ckr;
  std::vector<CK_RV> codes;
  for (CK_RV c = SAR_FAIL; c <= SAR_REACH_MAX_CONTAINER_COUNT; ++c) codes.push_back(c);
  for (CK_RV c = SAR_USER_NOT_VERIFIED; c <= SAR_FINGER_WAITING; ++c) codes.push_back(c);
  for (CK_RV c = SAR_FINGER_EXISTS; c <= SAR_FINGER_6F0B; ++c) codes.push_back(c);
  // Status words without a mapping, and pseudo status words.
  for (CK_RV c : {0x6A82u, 0x6982u, 0x6F00u, 0x6D00u, 0x8001u, 0x8005u}) codes.push_back(c);
  const rv_context contexts[] = {rv_context::general, rv_context::encrypt, rv_context::decrypt,
                                 rv_context::sign,    rv_context::verify,  rv_context::digest,
                                 rv_context::unwrap};
  for (CK_RV c : codes)
    for (rv_context x : contexts)
      EXPECT_TRUE(is_v220(to_ckr(c, x))) << hex(c) << " in context " << static_cast<int>(x);

  size_t count = 0;
  const rx::p11::sar_mapping* table = rx::p11::sar_mappings(&count);
  for (CK_RV c = SAR_FAIL; c <= SAR_REACH_MAX_CONTAINER_COUNT; ++c) {
    bool found = false;
    for (size_t i = 0; i < count; ++i) found = found || table[i].sar == c;
    EXPECT_TRUE(found) << hex(c) << " has no row of its own";
  }

  struct want { CK_RV in; rv_context x; CK_RV out; };
  const want rows[] = {
      {SAR_HASHNOTEQUALERR, rv_context::verify, CKR_SIGNATURE_INVALID},
      {SAR_RSADECERR, rv_context::verify, CKR_SIGNATURE_INVALID},
      {SAR_INDATALENERR, rv_context::encrypt, CKR_DATA_LEN_RANGE},
      {SAR_INDATALENERR, rv_context::decrypt, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {SAR_INDATALENERR, rv_context::unwrap, CKR_WRAPPED_KEY_LEN_RANGE},
      {SAR_DECRYPTPADERR, rv_context::unwrap, CKR_WRAPPED_KEY_INVALID},
      {SAR_USER_NOT_LOGGED_IN, rv_context::general, CKR_USER_NOT_LOGGED_IN},
      {SAR_BUFFER_TOO_SMALL, rv_context::decrypt, CKR_BUFFER_TOO_SMALL},
      {SAR_PIN_INCORRECT, rv_context::general, CKR_PIN_INCORRECT},
      {SAR_DEVICE_REMOVED, rv_context::general, CKR_DEVICE_REMOVED},
      {0x6A82, rv_context::general, CKR_DEVICE_ERROR},
      // v2.20 values pass unchanged, in every context.
      {CKR_PIN_LOCKED, rv_context::verify, CKR_PIN_LOCKED},
      {CKR_BUFFER_TOO_SMALL, rv_context::general, CKR_BUFFER_TOO_SMALL},
  };
  for (const want& w : rows)
    EXPECT_EQ(hex(w.out), hex(to_ckr(w.in, w.x))) << hex(w.in) << " in " << static_cast<int>(w.x);
}

}  // namespace
