// The five verifiers.
#include "pkcs11/pkcs11_verifier.h"

#include <algorithm>
#include <initializer_list>

namespace rx {
namespace p11 {

namespace {

bool in(CK_ATTRIBUTE_TYPE t, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// Required attributes: CKR_TEMPLATE_INCOMPLETE when one is missing.
CK_RV require(const pkcs11_attribute_mgr& a, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
  for (CK_ATTRIBUTE_TYPE t : list)
    if (a.find_attribute(t) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  return CKR_OK;
}

// Refused attributes: CKR_TEMPLATE_INCONSISTENT when one is present.
CK_RV refuse(const pkcs11_attribute_mgr& a, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
  for (CK_ATTRIBUTE_TYPE t : list)
    if (a.find_attribute(t) != nullptr) return CKR_TEMPLATE_INCONSISTENT;
  return CKR_OK;
}

// The key type; CKR_ATTRIBUTE_TYPE_INVALID without one.
CK_RV key_type(const pkcs11_attribute_mgr& a, CK_ULONG* kt) {
  return a.get_ulong(CKA_KEY_TYPE, kt) ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
}

class verifier_data : public pkcs11_object_verifier {
 public:
  CK_RV check_create_template(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  CK_RV check_generate_template(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  CK_RV check_unwrap_template(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE t, const CK_ATTRIBUTE&) const override {
    return in(t, {CKA_LABEL, CKA_VALUE, CKA_MODIFIABLE});
  }
};

class verifier_cert : public pkcs11_object_verifier {
 public:
  CK_RV check_create_template(const pkcs11_attribute_mgr& a) const override {
    return require(a, {CKA_VALUE});
  }
  CK_RV check_generate_template(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  CK_RV check_unwrap_template(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE t, const CK_ATTRIBUTE&) const override {
    return in(t, {CKA_LABEL, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_ID, CKA_MODIFIABLE});
  }
};

class verifier_public_key : public pkcs11_object_verifier {
 public:
  CK_RV check_create_template(const pkcs11_attribute_mgr& a) const override {
    CK_ULONG kt = 0;
    if (CK_RV rv = key_type(a, &kt)) return rv;
    return kt == CKK_RSA ? require(a, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}) : CKR_OK;
  }
  CK_RV check_generate_template(const pkcs11_attribute_mgr& a) const override {
    CK_ULONG kt = 0;
    if (CK_RV rv = key_type(a, &kt)) return rv;
    return kt == CKK_RSA ? require(a, {CKA_MODULUS_BITS}) : CKR_OK;
  }
  CK_RV check_unwrap_template(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE t, const CK_ATTRIBUTE&) const override {
    return in(t, {CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY,
                  CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_MODIFIABLE});
  }
};

class verifier_private_key : public pkcs11_object_verifier {
 public:
  CK_RV check_create_template(const pkcs11_attribute_mgr& a) const override {
    CK_ULONG kt = 0;
    if (CK_RV rv = key_type(a, &kt)) return rv;
    return kt == CKK_RSA ? require(a, {CKA_MODULUS, CKA_PRIVATE_EXPONENT}) : CKR_OK;
  }
  CK_RV check_generate_template(const pkcs11_attribute_mgr& a) const override {
    CK_ULONG kt = 0;
    if (CK_RV rv = key_type(a, &kt)) return rv;
    if (kt != CKK_RSA) return CKR_OK;
    return refuse(a, {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                      CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
  }
  CK_RV check_unwrap_template(const pkcs11_attribute_mgr& a) const override {
    return check_generate_template(a);
  }
  bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE t, const CK_ATTRIBUTE&) const override {
    return in(t, {CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_SENSITIVE, CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN,
                  CKA_SIGN_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_EXTRACTABLE,
                  CKA_MODIFIABLE});
  }
};

class verifier_secret_key : public pkcs11_object_verifier {
 public:
  CK_RV check_create_template(const pkcs11_attribute_mgr& a) const override {
    if (CK_RV rv = require(a, {CKA_KEY_TYPE, CKA_VALUE})) return rv;
    return refuse(a, {CKA_VALUE_LEN, CKA_LOCAL, CKA_KEY_GEN_MECHANISM});
  }
  CK_RV check_generate_template(const pkcs11_attribute_mgr& a) const override {
    return refuse(a, {CKA_VALUE});
  }
  CK_RV check_unwrap_template(const pkcs11_attribute_mgr& a) const override {
    if (CK_RV rv = require(a, {CKA_KEY_TYPE})) return rv;
    return refuse(a, {CKA_VALUE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM});
  }
  bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE t, const CK_ATTRIBUTE&) const override {
    return in(t, {CKA_LABEL, CKA_TRUSTED, CKA_ID, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT,
                  CKA_WRAP, CKA_UNWRAP, CKA_SIGN, CKA_VERIFY, CKA_DERIVE, CKA_START_DATE,
                  CKA_END_DATE, CKA_EXTRACTABLE, CKA_MODIFIABLE});
  }
};

bool entry_true(const CK_ATTRIBUTE& e) {
  return e.pValue != nullptr && e.ulValueLen >= 1 && static_cast<const CK_BYTE*>(e.pValue)[0] != 0;
}

}  // namespace

bool pkcs11_object_verifier::is_shared_change_allowed(const pkcs11_attribute_mgr& current,
                                                      int session_type, const CK_ATTRIBUTE& e) {
  if ((e.type == CKA_SENSITIVE || e.type == CKA_WRAP_WITH_TRUSTED) && current.get_bool(e.type, false))
    return false;
  if (e.type == CKA_EXTRACTABLE && !current.get_bool(CKA_EXTRACTABLE, true)) return false;
  if (session_type == 4) return true;
  if ((e.type == CKA_TRUSTED || e.type == CKA_MODIFIABLE) && entry_true(e)) return false;
  return true;
}

std::unique_ptr<pkcs11_object_verifier> make_verifier(CK_OBJECT_CLASS cls) {
  switch (cls) {
    case CKO_DATA: return std::make_unique<verifier_data>();
    case CKO_CERTIFICATE: return std::make_unique<verifier_cert>();
    case CKO_PUBLIC_KEY: return std::make_unique<verifier_public_key>();
    case CKO_PRIVATE_KEY: return std::make_unique<verifier_private_key>();
    case CKO_SECRET_KEY: return std::make_unique<verifier_secret_key>();
    default: return nullptr;
  }
}

}  // namespace p11
}  // namespace rx
