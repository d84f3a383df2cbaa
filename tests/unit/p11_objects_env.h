// Set-up of the PKCS#11 object tests: one token with the module's
// application, the module initialised, and helpers to build templates,
// create, find and read objects, and to look at the token's files and
// containers through the token API.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "p11_test_env.h"
#include "pkcs11/pkcs11_object_store.h"
#include "skf_asym.h"
#include "skf_files.h"

using bytes = std::vector<uint8_t>;

// A template that owns its values.
class tmpl_builder {
 public:
  // Stores the value in the host's byte order and at CK_ULONG's width, the layout PKCS#11 uses for
  // class, key type and other ulong attributes.
  tmpl_builder& ul(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    return raw(t, reinterpret_cast<const uint8_t*>(&v), sizeof v);
  }
  // Always four bytes, whatever CK_ULONG's width, so a test can hand the module a value of a
  // chosen length.
  tmpl_builder& ul4(CK_ATTRIBUTE_TYPE t, uint32_t v) {
    return raw(t, reinterpret_cast<const uint8_t*>(&v), sizeof v);
  }
  // A CK_BBOOL is one byte: 1 for true and 0 for false.
  tmpl_builder& flag(CK_ATTRIBUTE_TYPE t, bool v) {
    const uint8_t b = v ? 1 : 0;
    return raw(t, &b, 1);
  }
  tmpl_builder& text(CK_ATTRIBUTE_TYPE t, const std::string& s) {
    return raw(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  tmpl_builder& data(CK_ATTRIBUTE_TYPE t, const bytes& b) { return raw(t, b.data(), b.size()); }
  // Each value gets its own heap buffer, so the pointer put into attrs_ stays valid when values_
  // grows and moves its unique_ptrs. The builder must outlive any call that is given get().
  tmpl_builder& raw(CK_ATTRIBUTE_TYPE t, const uint8_t* p, size_t n) {
    values_.push_back(std::make_unique<bytes>(p, p + n));
    attrs_.push_back({t, values_.back()->data(), n});
    return *this;
  }
  // An empty template yields a null pointer with size 0, which C_FindObjectsInit takes as matching
  // every object; find_all relies on this.
  CK_ATTRIBUTE* get() { return attrs_.empty() ? nullptr : attrs_.data(); }
  CK_ULONG size() const { return attrs_.size(); }

 private:
  // Owns the bytes that each CK_ATTRIBUTE in attrs_ points at, in the same order.
  std::vector<std::unique_ptr<bytes>> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

inline bytes bytes_of_text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Gives the number in minimal big-endian form with no leading zero bytes; a zero number gives an
// empty vector.
inline bytes bn_bytes(const BIGNUM* b) {
  bytes out(BN_num_bytes(b));
  BN_bn2bin(b, out.data());
  return out;
}

class P11ObjectsTest : public P11Test {
 protected:
  // The application is created before C_Initialize so the module finds it on its first scan. The
  // token must then be the only slot, numbered 0.
  void SetUp() override {
    P11Test::SetUp();
    plug("OBJ1");
    make_app("OBJ1");
    init();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  }

  // A fresh module state on the same token, as another process sees it.
  void restart_module() {
    // Finalize and the reset empty all module state. later() then moves the slot-list clock past
    // its cache time, so the new instance rescans instead of reusing a cached list.
    C_Finalize(nullptr);
    rx::p11::g_pkcs11_core.reset();
    init();
    later();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  }

  CK_SESSION_HANDLE user_session(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = open(0, flags);
    // Login state belongs to the token rather than the session. A session opened after a login
    // therefore gets CKR_USER_ALREADY_LOGGED_IN and is still logged in.
    CK_RV rv = login(h, CKU_USER, "user-pin-1");
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    return h;
  }

  CK_OBJECT_HANDLE create(CK_SESSION_HANDLE h, tmpl_builder& t, CK_RV want = CKR_OK) {
    CK_OBJECT_HANDLE o = 0;
    // When `want` is a failure code, o stays 0 unless the module writes it.
    EXPECT_EQ(want, C_CreateObject(h, t.get(), t.size(), &o));
    return o;
  }

  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, tmpl_builder& t) {
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t.get(), t.size()));
    CK_OBJECT_HANDLE buf[16];
    CK_ULONG n = 0;
    // Fetches batches of 16 until one comes back short. 20 objects take a batch of 16 and then one
    // of 4; exactly 16 objects take one more call, which returns 0.
    do {
      EXPECT_EQ(CKR_OK, C_FindObjects(h, buf, 16, &n));
      out.insert(out.end(), buf, buf + n);
    } while (n == 16);
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    return out;
  }

  std::vector<CK_OBJECT_HANDLE> find_all(CK_SESSION_HANDLE h) {
    tmpl_builder none;
    return find(h, none);
  }

  // The attribute's value; `rv` receives the call's result.
  bytes attr(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, CK_RV* rv = nullptr) {
    // The first call has a null buffer and only asks for the length; the second fills a buffer of
    // that size. If the first call fails, the result is empty and rv holds its error; otherwise rv
    // ends with the second call's result.
    CK_ATTRIBUTE a{t, nullptr, 0};
    CK_RV r = C_GetAttributeValue(h, o, &a, 1);
    if (rv) *rv = r;
    if (r != CKR_OK) return {};
    bytes v(a.ulValueLen);
    a.pValue = v.data();
    r = C_GetAttributeValue(h, o, &a, 1);
    if (rv) *rv = r;
    return v;
  }

  CK_ULONG attr_ulong(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    CK_ULONG v = 0;
    // The buffer is exactly one CK_ULONG, so an attribute of another length fails the expectation
    // and 0 comes back.
    CK_ATTRIBUTE a{t, &v, sizeof v};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
    return v;
  }

  rx::p11::pkcs11_token* token() { return rx::p11::g_pkcs11_core.token_mgr().find_token_by_slot(0); }

  // This is the handle that the module's token object holds, so the files and containers seen
  // through it belong to the module's application.
  HAPPLICATION module_app() {
    HAPPLICATION a = nullptr;
    EXPECT_EQ(CKR_OK, token()->get_application_handle(&a));
    return a;
  }

  // The token's files (name -> size) through the module's application.
  std::vector<std::pair<std::string, ULONG>> files() {
    HAPPLICATION a = module_app();
    char list[2048];
    // size goes in as the buffer's capacity and comes back as the list's length, and
    // split_name_list cuts the list at its NULs.
    ULONG size = sizeof list;
    EXPECT_EQ(SAR_OK, SKF_EnumFiles(a, list, &size));
    std::vector<std::pair<std::string, ULONG>> out;
    for (const std::string& n : rx::p11::split_name_list(list, size)) {
      FILEATTRIBUTE fa{};
      // Copied because SKF_GetFileInfo takes a mutable char*.
      std::string name = n;
      EXPECT_EQ(SAR_OK, SKF_GetFileInfo(a, &name[0], &fa));
      out.emplace_back(n, fa.FileSize);
    }
    return out;
  }

  std::vector<std::string> containers() {
    HAPPLICATION a = module_app();
    char list[4096];
    ULONG size = sizeof list;
    EXPECT_EQ(SAR_OK, SKF_EnumContainer(a, list, &size));
    return rx::p11::split_name_list(list, size);
  }

  // Raises the change counter as another process does after a change.
  void bump_cache_file() {
    HAPPLICATION a = module_app();
    BYTE v[4];
    ULONG got = 4;
    ASSERT_EQ(SAR_OK, SKF_ReadFile(a, const_cast<char*>("CacheFile"), 0, 4, v, &got));
    // Only the first byte changes, wrapping from 0xFF to 0x00, so the four bytes written always
    // differ from the four just read.
    v[0]++;
    ASSERT_EQ(SAR_OK, SKF_WriteFile(a, const_cast<char*>("CacheFile"), 0, v, 4));
  }
};

// A self-signed RSA certificate with the given validity (YYYYMMDDHHMMSSZ).
inline bytes make_cert(EVP_PKEY* key, const char* cn, const char* not_before, const char* not_after,
                       long serial = 0x1234) {
  X509* x = X509_new();
  // The version value 2 means X.509 v3, because the field counts from 0.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  ASN1_TIME_set_string(X509_getm_notBefore(x), not_before);
  ASN1_TIME_set_string(X509_getm_notAfter(x), not_after);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RX Test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  // The issuer is the subject and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  // Given a null pointer, i2d_X509 allocates the DER buffer; the bytes are copied out and the
  // buffer is freed.
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

struct rsa_numbers {
  bytes n, e, d, p, q, dp, dq, qi;
};

inline rsa_numbers numbers_of(EVP_PKEY* k) {
  // The names and the out array below are in matching order, so each parameter lands in its field.
  // Factors 1 and 2 are p and q, exponents 1 and 2 are dp and dq, and the coefficient is qi.
  const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                          OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                          OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  rsa_numbers r;
  bytes* out[8] = {&r.n, &r.e, &r.d, &r.p, &r.q, &r.dp, &r.dq, &r.qi};
  for (int i = 0; i < 8; ++i) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, names[i], &b);
    *out[i] = bn_bytes(b);
    BN_free(b);
  }
  return r;
}

// The private-key template pkcs11-tool builds from a key file: minimal
// big-endian numbers.
inline void rsa_private_template(tmpl_builder& t, const rsa_numbers& r) {
  // A token object that is private, so reading it needs a login, with every CRT number given.
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY)
      .ul(CKA_KEY_TYPE, CKK_RSA)
      .flag(CKA_TOKEN, true)
      .flag(CKA_PRIVATE, true)
      .data(CKA_MODULUS, r.n)
      .data(CKA_PUBLIC_EXPONENT, r.e)
      .data(CKA_PRIVATE_EXPONENT, r.d)
      .data(CKA_PRIME_1, r.p)
      .data(CKA_PRIME_2, r.q)
      .data(CKA_EXPONENT_1, r.dp)
      .data(CKA_EXPONENT_2, r.dq)
      .data(CKA_COEFFICIENT, r.qi);
}
