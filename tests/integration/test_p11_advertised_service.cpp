// What the module advertises is what works: every flag of every mechanism
// C_GetMechanismInfo reports is tried with a real call against a token of
// the rx7100-vtoken service (encrypt and decrypt back, sign and verify,
// digest against OpenSSL, generate, wrap and unwrap back, derive), and every
// key answers CKA_KEY_GEN_MECHANISM.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "p11_module_env.h"

namespace {

using p11env::attr;
using p11env::which;

// Formats a mechanism type or return value as lowercase hex with a 0x prefix for the failure
// messages, e.g. 255 gives "0xff".
std::string hex(CK_ULONG v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}

// The key type and block size each mechanism works with, as PKCS#11 and
// the vendor constants define them (kept here, apart from the module).
struct mech_use {
  CK_MECHANISM_TYPE mech;
  CK_KEY_TYPE key;
  CK_ULONG block;  // 0: not a block cipher
  bool iv;         // takes an IV of one block
};

// Mechanisms missing from this table get nullptr from use_of, and the test then reports them
// whenever they advertise encrypt, sign or wrap flags. An entry with iv set takes the first
// `block` bytes of the shared IV buffer as its parameter.
const mech_use k_uses[] = {
    {CKM_RSA_PKCS, CKK_RSA, 0, false},         {CKM_RSA_X_509, CKK_RSA, 0, false},
    {CKM_SHA1_RSA_PKCS, CKK_RSA, 0, false},    {CKM_RSA_X9_31, CKK_RSA, 0, false},
    {CKM_SHA1_RSA_X9_31, CKK_RSA, 0, false},   {CKM_SHA256_RSA_PKCS, CKK_RSA, 0, false},
    {CKM_SHA384_RSA_PKCS, CKK_RSA, 0, false},  {CKM_SHA512_RSA_PKCS, CKK_RSA, 0, false},
    {CKM_MD5_RSA_PKCS, CKK_RSA, 0, false},     {CKM_DES_ECB, CKK_DES, 8, false},
    {CKM_DES_CBC, CKK_DES, 8, true},           {CKM_DES_CBC_PAD, CKK_DES, 8, true},
    {CKM_DES3_ECB, CKK_DES3, 8, false},        {CKM_DES3_CBC, CKK_DES3, 8, true},
    {CKM_DES3_CBC_PAD, CKK_DES3, 8, true},     {CKM_AES_ECB, CKK_AES, 16, false},
    {CKM_AES_CBC, CKK_AES, 16, true},          {CKM_AES_CBC_PAD, CKK_AES, 16, true},
    {CKM_RC2_ECB, CKK_RC2, 8, false},          {CKM_RC2_CBC, CKK_RC2, 8, true},
    {CKM_RC4, CKK_RC4, 0, false},              {CKM_SM2, CKK_SM2, 0, false},
    {CKM_SM3_SM2, CKK_SM2, 0, false},          {CKM_SM1_ECB, CKK_SM1, 16, false},
    {CKM_SM1_CBC, CKK_SM1, 16, true},          {CKM_SM1_CBC_PAD, CKK_SM1, 16, true},
    {CKM_SM4_ECB, CKK_SM4, 16, false},         {CKM_SM4_CBC, CKK_SM4, 16, true},
    {CKM_SM4_CBC_PAD, CKK_SM4, 16, true},
};

// Linear search by mechanism type; returns nullptr for anything not listed, such as digest and
// key-generation mechanisms.
const mech_use* use_of(CK_MECHANISM_TYPE m) {
  for (const mech_use& u : k_uses)
    if (u.mech == m) return &u;
  return nullptr;
}

// The generation mechanism of each secret key type, and the length it is
// asked for (0: the type has one size).
struct keygen {
  CK_KEY_TYPE key;
  CK_MECHANISM_TYPE mech;
  // 0 leaves CKA_VALUE_LEN out of the template, so the token picks the type's fixed size.
  CK_ULONG len;
};
// Only these seven key types can get a secret key from secret(); any other type gets
// CKR_KEY_TYPE_INCONSISTENT.
const keygen k_gens[] = {
    {CKK_DES, CKM_DES_KEY_GEN, 0},   {CKK_DES3, CKM_DES3_KEY_GEN, 0}, {CKK_AES, CKM_AES_KEY_GEN, 16},
    {CKK_RC2, CKM_RC2_KEY_GEN, 16},  {CKK_RC4, CKM_RC4_KEY_GEN, 16},  {CKK_SM1, CKM_SM1_KEY_GEN, 0},
    {CKK_SM4, CKM_SM4_KEY_GEN, 0},
};

// Reference digest for a PKCS#11 digest mechanism; nullptr for any other, which the test reports
// as "digest without a reference".
const EVP_MD* openssl_md(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_MD5: return EVP_md5();
    case CKM_SHA_1: return EVP_sha1();
    case CKM_SHA256: return EVP_sha256();
    case CKM_SHA384: return EVP_sha384();
    case CKM_SHA512: return EVP_sha512();
    case CKM_SM3: return EVP_sm3();
    default: return nullptr;
  }
}

// The RSA and SM2 pair handles are cached in members, so each pair is generated at most once per
// test, while secret keys are made fresh on every request.
class P11Advertised : public ::testing::Test {
 protected:
  // Logging in here makes private objects and private-key operations available to both tests.
  void SetUp() override {
    ASSERT_EQ("", env_.setup(which::ours));
    s_ = env_.open();
    ASSERT_EQ(CKR_OK, env_.login(s_));
  }
  CK_FUNCTION_LIST* f() { return env_.f; }

  // Reads CKA_KEY_GEN_MECHANISM; if the read fails it returns 0xBAD instead, and that value then
  // shows up in the failure message.
  CK_ULONG key_gen_mechanism(CK_OBJECT_HANDLE h) {
    CK_ULONG v = 0;
    CK_ATTRIBUTE a = attr(CKA_KEY_GEN_MECHANISM, &v, sizeof v);
    if (f()->C_GetAttributeValue(s_, h, &a, 1) != CKR_OK) return 0xBAD;
    return v;
  }

  // The two-entry public template is passed in full only for RSA, which adds the 1024-bit modulus;
  // for SM2 the count of 1 keeps only CKA_TOKEN. Any type other than CKM_SM2 is given the RSA
  // template.
  CK_RV pair(CK_MECHANISM_TYPE mt, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) {
    CK_MECHANISM m{mt, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    CK_ATTRIBUTE vt[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &yes, 1)};
    const bool rsa = mt != CKM_SM2;
    return f()->C_GenerateKeyPair(s_, &m, pt, rsa ? 2 : 1, vt, 2, pub, pri);
  }

  // Makes a session key that is extractable and not sensitive, so its CKA_VALUE can be read back
  // in the wrap check. `gen`, when given, receives the mechanism that was used.
  CK_RV secret(CK_KEY_TYPE kt, CK_OBJECT_HANDLE* out, CK_MECHANISM_TYPE* gen = nullptr) {
    for (const keygen& g : k_gens) {
      if (g.key != kt) continue;
      CK_MECHANISM m{g.mech, nullptr, 0};
      CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
      CK_ULONG len = g.len;
      std::vector<CK_ATTRIBUTE> t = {attr(CKA_TOKEN, &no, 1),     attr(CKA_ENCRYPT, &yes, 1),
                                     attr(CKA_DECRYPT, &yes, 1),  attr(CKA_WRAP, &yes, 1),
                                     attr(CKA_UNWRAP, &yes, 1),   attr(CKA_EXTRACTABLE, &yes, 1),
                                     attr(CKA_SENSITIVE, &no, 1)};
      if (len) t.push_back(attr(CKA_VALUE_LEN, &len, sizeof len));
      if (gen) *gen = g.mech;
      return f()->C_GenerateKey(s_, &m, t.data(), static_cast<CK_ULONG>(t.size()), out);
    }
    return CKR_KEY_TYPE_INCONSISTENT;
  }

  // The pair (public, private) or the secret key (twice) for a key type.
  bool key_for(CK_KEY_TYPE kt, CK_OBJECT_HANDLE* enc, CK_OBJECT_HANDLE* dec) {
    // Asymmetric types reuse the cached pair, which is generated only while the public handle is
    // still 0; enc gets the public half and dec the private half.
    if (kt == CKK_RSA || kt == CKK_SM2) {
      CK_OBJECT_HANDLE& pub = kt == CKK_RSA ? rsa_pub_ : sm2_pub_;
      CK_OBJECT_HANDLE& pri = kt == CKK_RSA ? rsa_pri_ : sm2_pri_;
      if (pub == 0 && pair(kt == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2, &pub, &pri) != CKR_OK)
        return false;
      *enc = pub;
      *dec = pri;
      return true;
    }
    // A secret key serves both roles through one handle.
    if (secret(kt, enc) != CKR_OK) return false;
    *dec = *enc;
    return true;
  }

  p11env::module_env env_;
  CK_SESSION_HANDLE s_ = 0;
  // A value of 0 means not generated yet; key_for checks only the public handle.
  CK_OBJECT_HANDLE rsa_pub_ = 0, rsa_pri_ = 0, sm2_pub_ = 0, sm2_pri_ = 0;
};

// The mechanism list is fetched in two calls, first its length and then its contents. Failures are
// collected rather than asserted, so every advertised mechanism is tried even after one fails.
TEST_F(P11Advertised, EveryAdvertisedFlagWorks) {
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, f()->C_GetMechanismList(env_.slot, nullptr, &n));
  std::vector<CK_MECHANISM_TYPE> mechs(n);
  ASSERT_EQ(CKR_OK, f()->C_GetMechanismList(env_.slot, mechs.data(), &n));
  std::vector<std::string> failed;
  auto fail = [&](CK_MECHANISM_TYPE m, const char* what, CK_RV rv) {
    failed.push_back(hex(m) + " " + what + ": " + hex(rv));
  };
  // The first seven bytes are set and the rest are zero; DES and DES3 take 8 of them, while AES,
  // SM1 and SM4 take all 16.
  CK_BYTE iv[16] = {7, 6, 5, 4, 3, 2, 1};
  for (CK_MECHANISM_TYPE mt : mechs) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, f()->C_GetMechanismInfo(env_.slot, mt, &info));
    const mech_use* u = use_of(mt);
    // The mechanism with its parameter.
    struct rc2cbc { CK_ULONG bits; CK_BYTE iv[8]; } rc2p{128, {1, 2, 3}};
    CK_ULONG rc2bits = 128;
    CK_MECHANISM m{mt, nullptr, 0};
    if (mt == CKM_RC2_CBC) m = {mt, &rc2p, sizeof rc2p};
    else if (mt == CKM_RC2_ECB) m = {mt, &rc2bits, sizeof rc2bits};
    else if (u && u->iv) m = {mt, iv, u->block};

    // Only mechanisms found in k_gens can succeed here; any other that advertises CKF_GENERATE is
    // reported with CKR_MECHANISM_INVALID. The new key must then name mt as its generation
    // mechanism.
    if (info.flags & CKF_GENERATE) {
      CK_OBJECT_HANDLE k = 0;
      CK_RV rv = CKR_MECHANISM_INVALID;
      CK_MECHANISM_TYPE gen = 0;
      for (const keygen& g : k_gens)
        if (g.mech == mt) rv = secret(g.key, &k, &gen);
      if (rv != CKR_OK) fail(mt, "C_GenerateKey", rv);
      else if (key_gen_mechanism(k) != mt) fail(mt, "CKA_KEY_GEN_MECHANISM", key_gen_mechanism(k));
    }
    if (info.flags & CKF_GENERATE_KEY_PAIR) {
      CK_OBJECT_HANDLE pub = 0, pri = 0;
      const CK_RV rv = pair(mt, &pub, &pri);
      if (rv != CKR_OK) fail(mt, "C_GenerateKeyPair", rv);
      else if (key_gen_mechanism(pub) != mt || key_gen_mechanism(pri) != mt)
        fail(mt, "CKA_KEY_GEN_MECHANISM of the pair", key_gen_mechanism(pri));
    }
    // Hashes the 3 bytes "abc" (without the terminator) and compares length and bytes with
    // OpenSSL; 64 bytes is enough for SHA-512.
    if (info.flags & CKF_DIGEST) {
      const CK_BYTE msg[] = "abc";
      CK_BYTE out[64];
      CK_ULONG len = sizeof out;
      CK_RV rv = f()->C_DigestInit(s_, &m);
      if (rv == CKR_OK) rv = f()->C_Digest(s_, const_cast<CK_BYTE*>(msg), 3, out, &len);
      if (rv != CKR_OK) {
        fail(mt, "C_Digest", rv);
      } else if (const EVP_MD* md = openssl_md(mt)) {
        unsigned char want[64];
        unsigned int wl = 0;
        EVP_Digest(msg, 3, want, &wl, md, nullptr);
        if (len != wl || std::memcmp(out, want, wl) != 0) fail(mt, "digest value", len);
      } else {
        fail(mt, "digest without a reference", len);
      }
    }
    // Any one of the flags in each group triggers the full round trip, so a mechanism that
    // advertises only encrypt is still decrypted back. The `continue` below also skips the derive
    // check.
    const bool crypt = info.flags & (CKF_ENCRYPT | CKF_DECRYPT);
    const bool sigver = info.flags & (CKF_SIGN | CKF_VERIFY);
    const bool wraps = info.flags & (CKF_WRAP | CKF_UNWRAP);
    if ((crypt || sigver || wraps) && u == nullptr) {
      fail(mt, "no key type known for the mechanism", 0);
      continue;
    }
    CK_OBJECT_HANDLE ek = 0, dk = 0;
    if ((crypt || sigver || wraps) && !key_for(u->key, &ek, &dk)) {
      fail(mt, "no key for the mechanism", u->key);
      continue;
    }
    // 32 bytes is four DES blocks or two AES, SM1 or SM4 blocks. Raw RSA takes 128 bytes, one
    // 1024-bit modulus, and the leading zero keeps that value below the modulus.
    if (crypt) {
      // Block ciphers take whole blocks; RSA raw takes a whole modulus.
      std::vector<CK_BYTE> plain(mt == CKM_RSA_X_509 ? 128 : 32, 0x5A);
      if (mt == CKM_RSA_X_509) plain[0] = 0;
      std::vector<CK_BYTE> c(2048), back(2048);
      CK_ULONG cl = c.size(), bl = back.size();
      CK_RV rv = f()->C_EncryptInit(s_, &m, ek);
      if (rv == CKR_OK) rv = f()->C_Encrypt(s_, plain.data(), plain.size(), c.data(), &cl);
      if (rv != CKR_OK) {
        fail(mt, "C_Encrypt", rv);
      } else {
        rv = f()->C_DecryptInit(s_, &m, dk);
        if (rv == CKR_OK) rv = f()->C_Decrypt(s_, c.data(), cl, back.data(), &bl);
        if (rv != CKR_OK) fail(mt, "C_Decrypt", rv);
        else if (bl != plain.size() || std::memcmp(back.data(), plain.data(), bl) != 0)
          fail(mt, "decrypted bytes", bl);
      }
    }
    if (sigver) {
      // Raw RSA signing gets 20 bytes, SM2 gets 32, X.509 gets 128 with a leading zero, and
      // hash-and-sign mechanisms get 50. The signature is made with dk and verified with ek. Then
      // bit 3 of the middle byte is flipped (for a 128-byte signature, byte 64), and verification
      // must fail with CKR_SIGNATURE_INVALID exactly.
      const bool raw = mt == CKM_RSA_PKCS || mt == CKM_RSA_X9_31 || mt == CKM_SM2;
      std::vector<CK_BYTE> data(mt == CKM_RSA_X_509 ? 128 : raw ? (mt == CKM_SM2 ? 32 : 20) : 50,
                                0x21);
      if (mt == CKM_RSA_X_509) data[0] = 0;
      std::vector<CK_BYTE> sig(512);
      CK_ULONG sl = sig.size();
      CK_RV rv = f()->C_SignInit(s_, &m, dk);
      if (rv == CKR_OK) rv = f()->C_Sign(s_, data.data(), data.size(), sig.data(), &sl);
      if (rv != CKR_OK) {
        fail(mt, "C_Sign", rv);
      } else {
        rv = f()->C_VerifyInit(s_, &m, ek);
        if (rv == CKR_OK) rv = f()->C_Verify(s_, data.data(), data.size(), sig.data(), sl);
        if (rv != CKR_OK) fail(mt, "C_Verify", rv);
        sig[sl / 2] ^= 0x08;
        rv = f()->C_VerifyInit(s_, &m, ek);
        if (rv == CKR_OK) rv = f()->C_Verify(s_, data.data(), data.size(), sig.data(), sl);
        if (rv != CKR_SIGNATURE_INVALID) fail(mt, "C_Verify of an altered signature", rv);
      }
    }
    // The 64-byte buffer is filled with the AES key's 16 bytes, and va.ulValueLen becomes 16. A
    // failure reading that value is reported as a C_WrapKey failure. The unwrapped key must match
    // byte for byte and, since it was not generated on the token, report
    // CK_UNAVAILABLE_INFORMATION as its generation mechanism.
    if (wraps) {
      // An extractable AES key, wrapped and unwrapped back to its value.
      CK_OBJECT_HANDLE target = 0;
      CK_RV rv = secret(CKK_AES, &target);
      std::vector<CK_BYTE> value(64), wrapped(2048), again(64);
      CK_ATTRIBUTE va = attr(CKA_VALUE, value.data(), value.size());
      if (rv == CKR_OK) rv = f()->C_GetAttributeValue(s_, target, &va, 1);
      CK_ULONG wl = wrapped.size();
      if (rv == CKR_OK) rv = f()->C_WrapKey(s_, &m, ek, target, wrapped.data(), &wl);
      if (rv != CKR_OK) {
        fail(mt, "C_WrapKey", rv);
      } else {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE kt = CKK_AES;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt),
                            attr(CKA_TOKEN, &no, 1), attr(CKA_SENSITIVE, &no, 1)};
        CK_OBJECT_HANDLE h = 0;
        rv = f()->C_UnwrapKey(s_, &m, dk, wrapped.data(), wl, t, 4, &h);
        CK_ATTRIBUTE ga = attr(CKA_VALUE, again.data(), again.size());
        if (rv == CKR_OK) rv = f()->C_GetAttributeValue(s_, h, &ga, 1);
        if (rv != CKR_OK) fail(mt, "C_UnwrapKey", rv);
        else if (ga.ulValueLen != va.ulValueLen ||
                 std::memcmp(value.data(), again.data(), va.ulValueLen) != 0)
          fail(mt, "unwrapped value", ga.ulValueLen);
        else if (key_gen_mechanism(h) != CK_UNAVAILABLE_INFORMATION)
          fail(mt, "CKA_KEY_GEN_MECHANISM of an unwrapped key", key_gen_mechanism(h));
      }
    }
    // Derives a generic secret session key from a fresh AES key; only the return code is checked.
    if (info.flags & CKF_DERIVE) {
      CK_OBJECT_HANDLE base = 0, out = 0;
      CK_RV rv = secret(CKK_AES, &base);
      CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
      CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
      CK_BBOOL no = CK_FALSE;
      CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt),
                          attr(CKA_TOKEN, &no, 1)};
      if (rv == CKR_OK) rv = f()->C_DeriveKey(s_, &m, base, t, 3, &out);
      if (rv != CKR_OK) fail(mt, "C_DeriveKey", rv);
    }
  }
  // Each collected message, "<mechanism> <step>: <value>", becomes its own non-fatal failure.
  for (const std::string& s : failed) ADD_FAILURE() << s;
}

// Keys made elsewhere (here: created from a value) do not know their
// generation mechanism and say so.
TEST_F(P11Advertised, ImportedKeyAnswersUnavailableGenerationMechanism) {
  // The 16-byte value has its first byte set to 1 and the rest zero; C_CreateObject gives no
  // generation mechanism.
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE kt = CKK_AES;
  CK_BBOOL no = CK_FALSE;
  CK_BYTE value[16] = {1};
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt),
                      attr(CKA_TOKEN, &no, 1), attr(CKA_VALUE, value, sizeof value)};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(CKR_OK, f()->C_CreateObject(s_, t, 4, &h));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, key_gen_mechanism(h));
  // A length query and a short buffer follow the usual rules.
  CK_ATTRIBUTE q = attr(CKA_KEY_GEN_MECHANISM, nullptr, 0);
  ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(s_, h, &q, 1));
  EXPECT_EQ(sizeof(CK_ULONG), q.ulValueLen);
  CK_BYTE small[2];
  q = attr(CKA_KEY_GEN_MECHANISM, small, sizeof small);
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetAttributeValue(s_, h, &q, 1));
}

}  // namespace
