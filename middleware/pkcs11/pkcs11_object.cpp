// Objects: building from defaults and templates, reading and changing
// attributes, access rules and key facts.
#include "pkcs11/pkcs11_object.h"

#include <atomic>
#include <cstring>

#include "pkcs11/pkcs11_verifier.h"

namespace rx {
namespace p11 {

namespace {

// Object handles: a process-wide counter, never 0 and never given twice,
// so a handle of a destroyed or reloaded object never names another one.
std::atomic<CK_OBJECT_HANDLE> g_next_object_handle{1};

// The length counts the NUL, so an empty text is stored as one byte.
void add_text(pkcs11_attribute_mgr& a, CK_ATTRIBUTE_TYPE t, const char* text) {
  a.create_attribute(t, text, std::strlen(text) + 1);
}

// Eight zero bytes, the size of a CK_DATE (four year, two month, two day characters).
void add_date0(pkcs11_attribute_mgr& a, CK_ATTRIBUTE_TYPE t) {
  const uint8_t zero[8] = {};
  a.create_attribute(t, zero, sizeof zero);
}

// Default attributes per class, written before the caller's template so the template can override
// them. Key classes default CKA_KEY_TYPE to CKK_RSA, and the certificate defaults set no
// CKA_CLASS, which create_object adds afterwards. An unknown class returns false, making
// create_object fail with CKR_TEMPLATE_INCOMPLETE.
bool defaults(CK_OBJECT_CLASS cls, pkcs11_attribute_mgr& a) {
  switch (cls) {
    case CKO_DATA:
      a.set_ulong(CKA_CLASS, CKO_DATA);
      a.set_bool(CKA_TOKEN, false);
      add_text(a, CKA_LABEL, "A data object");
      a.set_bool(CKA_PRIVATE, false);
      a.set_bool(CKA_MODIFIABLE, true);
      add_text(a, CKA_APPLICATION, "");
      a.create_attribute(CKA_OBJECT_ID, nullptr, 0);
      return true;
    case CKO_CERTIFICATE:
      a.set_bool(CKA_TRUSTED, true);
      a.set_bool(CKA_PRIVATE, false);
      a.set_bool(CKA_TOKEN, false);
      add_text(a, CKA_LABEL, "A certificate object");
      a.set_bool(CKA_MODIFIABLE, true);
      return true;
    case CKO_PUBLIC_KEY:
      a.set_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
      a.set_bool(CKA_TOKEN, false);
      add_text(a, CKA_LABEL, "A public object");
      a.set_bool(CKA_PRIVATE, false);
      a.set_bool(CKA_MODIFIABLE, true);
      a.set_ulong(CKA_KEY_TYPE, CKK_RSA);
      a.create_attribute(CKA_SUBJECT, nullptr, 0);
      add_date0(a, CKA_START_DATE);
      add_date0(a, CKA_END_DATE);
      a.set_bool(CKA_DERIVE, false);
      a.set_bool(CKA_ENCRYPT, true);
      a.set_bool(CKA_VERIFY, true);
      a.set_bool(CKA_VERIFY_RECOVER, true);
      a.set_bool(CKA_WRAP, true);
      a.set_bool(CKA_TRUSTED, false);
      return true;
    case CKO_PRIVATE_KEY:
      a.set_ulong(CKA_CLASS, CKO_PRIVATE_KEY);
      a.set_bool(CKA_TOKEN, false);
      add_text(a, CKA_LABEL, "A private object");
      a.set_bool(CKA_PRIVATE, true);
      a.set_bool(CKA_MODIFIABLE, true);
      a.set_ulong(CKA_KEY_TYPE, CKK_RSA);
      add_date0(a, CKA_START_DATE);
      add_date0(a, CKA_END_DATE);
      a.set_bool(CKA_DERIVE, false);
      a.create_attribute(CKA_SUBJECT, nullptr, 0);
      a.set_bool(CKA_SENSITIVE, true);
      a.set_bool(CKA_DECRYPT, true);
      a.set_bool(CKA_SIGN, true);
      a.set_bool(CKA_SIGN_RECOVER, true);
      a.set_bool(CKA_UNWRAP, true);
      a.set_bool(CKA_EXTRACTABLE, false);
      a.set_bool(CKA_ALWAYS_SENSITIVE, true);
      a.set_bool(CKA_NEVER_EXTRACTABLE, true);
      a.set_bool(CKA_WRAP_WITH_TRUSTED, false);
      a.set_bool(CKA_ALWAYS_AUTHENTICATE, false);
      return true;
    case CKO_SECRET_KEY:
      a.set_ulong(CKA_CLASS, CKO_SECRET_KEY);
      a.set_bool(CKA_TOKEN, false);
      add_text(a, CKA_LABEL, "A secret object");
      a.set_bool(CKA_PRIVATE, false);
      a.set_bool(CKA_MODIFIABLE, true);
      a.set_ulong(CKA_KEY_TYPE, CKK_RSA);
      a.create_attribute(CKA_ID, nullptr, 0);
      add_date0(a, CKA_START_DATE);
      add_date0(a, CKA_END_DATE);
      a.set_bool(CKA_DERIVE, false);
      a.set_bool(CKA_SENSITIVE, false);
      a.set_bool(CKA_ENCRYPT, true);
      a.set_bool(CKA_DECRYPT, true);
      a.set_bool(CKA_SIGN, false);
      a.set_bool(CKA_VERIFY, false);
      a.set_bool(CKA_WRAP, true);
      a.set_bool(CKA_UNWRAP, true);
      a.set_bool(CKA_EXTRACTABLE, false);
      a.set_bool(CKA_ALWAYS_SENSITIVE, true);
      a.set_bool(CKA_NEVER_EXTRACTABLE, true);
      a.set_bool(CKA_TRUSTED, false);
      a.set_bool(CKA_WRAP_WITH_TRUSTED, false);
      a.set_bool(CKA_ALWAYS_AUTHENTICATE, false);
      return true;
    default:
      return false;
  }
}

// A template entry a caller may hand in: a value pointer for a non-empty
// value and a bounded length.
bool entry_ok(const CK_ATTRIBUTE& e) {
  // Rejects values longer than k_max_attribute_len and a null pointer with a non-zero length; a
  // null pointer with length zero is allowed.
  if (e.ulValueLen > k_max_attribute_len) return false;
  return e.pValue != nullptr || e.ulValueLen == 0;
}

}  // namespace

// The post-increment gives the first object handle 1.
pkcs11_object::pkcs11_object(CK_OBJECT_CLASS cls, CK_SESSION_HANDLE session)
    : class_(cls), handle_(g_next_object_handle++), session_(session) {}

pkcs11_object::~pkcs11_object() = default;

void pkcs11_object::init_verifier() { verifier_ = make_verifier(class_); }

// `err` starts as CKR_TEMPLATE_INCOMPLETE, which is what every null return reports except a
// template error. Steps run in order: class defaults, caller template, forced CKA_CLASS, verifier;
// a class with no verifier fails at the last step.
pkcs11_object::ptr pkcs11_object::create_object(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                                const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                                CK_RV* err) {
  *err = CKR_TEMPLATE_INCOMPLETE;
  ptr o(new pkcs11_object(cls, session));
  if (!defaults(cls, o->attrs_)) return nullptr;
  if (CK_RV rv = o->set_attribute(tmpl, count)) {
    *err = rv;
    return nullptr;
  }
  // The class is the one asked for, whatever the template said.
  o->attrs_.set_ulong(CKA_CLASS, cls);
  o->init_verifier();
  if (!o->verifier_) return nullptr;
  *err = CKR_OK;
  return o;
}

// The first CKA_CLASS entry whose length is exactly sizeof(CK_OBJECT_CLASS) with a non-null value
// decides the class; entries of any other length are skipped. A null template or no usable entry
// gives CKR_TEMPLATE_INCOMPLETE.
pkcs11_object::ptr pkcs11_object::create_object(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* tmpl,
                                                CK_ULONG count, CK_RV* err) {
  for (CK_ULONG i = 0; i < count && tmpl != nullptr; ++i) {
    if (tmpl[i].type == CKA_CLASS && tmpl[i].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
        tmpl[i].pValue != nullptr) {
      CK_OBJECT_CLASS cls;
      std::memcpy(&cls, tmpl[i].pValue, sizeof cls);
      return create_object(session, cls, tmpl, count, err);
    }
  }
  *err = CKR_TEMPLATE_INCOMPLETE;
  return nullptr;
}

// The copy gets a fresh handle and the given session, and a new verifier built from the class.
pkcs11_object::ptr pkcs11_object::clone(CK_SESSION_HANDLE session) const {
  ptr o(new pkcs11_object(class_, session));
  o->attrs_ = attrs_;
  o->init_verifier();
  if (!o->verifier_) return nullptr;
  return o;
}

// Only the attributes are replaced; handle, session and verifier stay this object's.
void pkcs11_object::take_attributes(const pkcs11_object& other) { attrs_ = other.attrs_; }

// A missing attribute and an empty one both give an empty vector.
std::vector<uint8_t> pkcs11_object::get_bytes(CK_ATTRIBUTE_TYPE type) const {
  const pkcs11_attribute* a = attrs_.find_attribute(type);
  return a ? a->bytes() : std::vector<uint8_t>{};
}

// Every entry is validated before any is written, so one bad entry leaves the object unchanged. A
// null template with a zero count is accepted as a no-op.
CK_RV pkcs11_object::set_attribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i)
    if (!entry_ok(tmpl[i])) return CKR_ATTRIBUTE_VALUE_INVALID;
  for (CK_ULONG i = 0; i < count; ++i)
    attrs_.create_attribute(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen);
  return CKR_OK;
}

void pkcs11_object::set_attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len) {
  attrs_.create_attribute(type, value, len);
}

// Reads one attribute with the null-buffer and short-buffer protocol; unlike get_attribute it
// applies no sensitivity rule.
CK_RV pkcs11_object::get_attribute2(CK_ATTRIBUTE_TYPE type, void* buf, CK_ULONG* len) const {
  const pkcs11_attribute* a = attrs_.find_attribute(type);
  if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (buf == nullptr) {
    *len = a->size();
    return CKR_OK;
  }
  if (*len < a->size()) {
    *len = a->size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (a->size() != 0) std::memcpy(buf, a->value(), a->size());
  *len = a->size();
  return CKR_OK;
}

// Every entry is processed even after a failure, and `result` keeps the last error seen: entries
// [missing, sensitive] return CKR_ATTRIBUTE_SENSITIVE with both lengths set to
// CK_UNAVAILABLE_INFORMATION.
CK_RV pkcs11_object::get_attribute(CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  CK_RV result = CKR_OK;
  const bool sensitive = is_sensitive();
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& e = tmpl[i];
    const pkcs11_attribute* a = attrs_.find_attribute(e.type);
    if (a == nullptr && e.type == CKA_KEY_GEN_MECHANISM &&
        (class_ == CKO_PUBLIC_KEY || class_ == CKO_PRIVATE_KEY || class_ == CKO_SECRET_KEY)) {
      // Every key has it; a key this module did not generate (imported,
      // unwrapped, made elsewhere) answers that it is not known.
      const CK_ULONG unknown = CK_UNAVAILABLE_INFORMATION;
      if (e.pValue == nullptr) {
        e.ulValueLen = sizeof unknown;
      } else if (e.ulValueLen < sizeof unknown) {
        // A short buffer reports CK_UNAVAILABLE_INFORMATION as the length, not the size needed.
        e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_BUFFER_TOO_SMALL;
      } else {
        std::memcpy(e.pValue, &unknown, sizeof unknown);
        e.ulValueLen = sizeof unknown;
      }
    } else if (a == nullptr) {
      e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (sensitive && is_sensitive_attribute(e.type)) {
      e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_SENSITIVE;
    } else if (e.pValue == nullptr) {
      e.ulValueLen = a->size();
    } else if (e.ulValueLen < a->size()) {
      e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_BUFFER_TOO_SMALL;
    } else {
      if (a->size() != 0) std::memcpy(e.pValue, a->value(), a->size());
      e.ulValueLen = a->size();
    }
  }
  return result;
}

// The whole call is refused when the session type may not read this object; see is_access_allowed.
CK_RV pkcs11_object::get_attribute(int session_type, CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  if (!is_access_allowed(session_type)) return CKR_ATTRIBUTE_SENSITIVE;
  return get_attribute(tmpl, count);
}

// Refuses first on the object as a whole (session rights, CKA_MODIFIABLE, verifier), then per
// entry. The sensitive check runs after the loop, so a read-only entry anywhere wins over
// CKR_INFORMATION_SENSITIVE.
CK_RV pkcs11_object::check_set_attribute(int session_type, const CK_ATTRIBUTE* tmpl,
                                         CK_ULONG count) const {
  if (!is_change_allowed(session_type) || !is_modifiable() || !verifier_)
    return CKR_ATTRIBUTE_READ_ONLY;
  bool has_sensitive = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!verifier_->is_modifiable_attribute(tmpl[i].type, tmpl[i]) ||
        !pkcs11_object_verifier::is_shared_change_allowed(attrs_, session_type, tmpl[i]))
      return CKR_ATTRIBUTE_READ_ONLY;
    if (is_sensitive_attribute(tmpl[i].type)) has_sensitive = true;
  }
  if (has_sensitive && is_sensitive()) return CKR_INFORMATION_SENSITIVE;
  return CKR_OK;
}

// An empty template matches every object.
bool pkcs11_object::is_match(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  for (CK_ULONG i = 0; i < count; ++i)
    if (!attrs_.has_attribute(tmpl[i])) return false;
  return true;
}

int pkcs11_object::get_object_type() const {
  const bool priv = is_private();
  if (is_token_object()) return priv ? k_token_private : k_token_public;
  return priv ? k_session_private : k_session_public;
}

// Session types 2 and 3 may read private objects; every other type reads only public ones.
bool pkcs11_object::is_access_allowed(int session_type) const {
  const int t = get_object_type();
  const bool pub = t == k_session_public || t == k_token_public;
  switch (session_type) {
    case 2:
    case 3:
      return true;
    default:
      return pub;
  }
}

// Session type 0 changes only public session objects; 1 and 4 public session or token objects; 2
// session objects, public or private; 3 anything; any other value nothing.
bool pkcs11_object::is_change_allowed(int session_type) const {
  const int t = get_object_type();
  switch (session_type) {
    case 0:
      return t == k_session_public;
    case 1:
    case 4:
      return t == k_session_public || t == k_token_public;
    case 2:
      return t == k_session_public || t == k_session_private;
    case 3:
      return true;
    default:
      return false;
  }
}

CK_RV pkcs11_object::check_create_template() const {
  return verifier_ ? verifier_->check_create_template(attrs_) : CKR_TEMPLATE_INCOMPLETE;
}
CK_RV pkcs11_object::check_generate_template() const {
  return verifier_ ? verifier_->check_generate_template(attrs_) : CKR_TEMPLATE_INCOMPLETE;
}
CK_RV pkcs11_object::check_unwrap_template() const {
  return verifier_ ? verifier_->check_unwrap_template(attrs_) : CKR_TEMPLATE_INCOMPLETE;
}

// CKA_MODULUS_BITS wins when present; otherwise the modulus bytes minus leading zero bytes, times
// 8, are used. For example 129 bytes starting with 00 give 128 × 8 = 1024. Only 1024 and 2048
// pass, the range the mechanism table reports.
CK_RV pkcs11_object::get_rsa_key_size(CK_ULONG* bits) const {
  CK_ULONG b = 0;
  if (!attrs_.get_ulong(CKA_MODULUS_BITS, &b)) {
    const pkcs11_attribute* m = attrs_.find_attribute(CKA_MODULUS);
    if (m == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    // A leading zero byte (a DER-style integer) is not part of the size.
    size_t n = m->size();
    const uint8_t* p = m->value();
    while (n > 0 && *p == 0) {
      ++p;
      --n;
    }
    b = 8 * n;
  }
  if (b != 1024 && b != 2048) return CKR_KEY_SIZE_RANGE;
  *bits = b;
  return CKR_OK;
}

// Every non-RSA key type reports 256 bits, whatever its actual type.
CK_RV pkcs11_object::get_key_size(CK_ULONG* bits) const {
  CK_ULONG kt = 0;
  if (!attrs_.get_ulong(CKA_KEY_TYPE, &kt)) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (kt == CKK_RSA) return get_rsa_key_size(bits);
  *bits = 256;
  return CKR_OK;
}

// A key without the attribute counts as an exchange key.
CK_ULONG pkcs11_object::get_key_spec() const {
  CK_ULONG s = 0;
  return attrs_.get_ulong(VCOS_CKA_KEY_SPEC, &s) ? s : k_spec_exchange;
}

void pkcs11_object::update_key_spec() {
  if (!has_attribute(VCOS_CKA_KEY_SPEC)) attrs_.set_ulong(VCOS_CKA_KEY_SPEC, k_spec_exchange);
}

// The name ends at the first NUL or at the attribute's size, whichever comes first.
CK_RV pkcs11_object::get_object_file_name(std::string* name) const {
  const pkcs11_attribute* a = attrs_.find_attribute(VCOS_CKA_FILE_NAME);
  if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  const char* p = reinterpret_cast<const char*>(a->value());
  name->assign(p, strnlen(p, a->size()));
  return CKR_OK;
}

std::string pkcs11_object::get_container_name() const {
  const pkcs11_attribute* a = attrs_.find_attribute(VCOS_CKA_CONTAINER_NAME);
  if (a == nullptr) return {};
  const char* p = reinterpret_cast<const char*>(a->value());
  return std::string(p, strnlen(p, a->size()));
}

// True when the object lacks its value data. Data objects need a non-empty CKA_VALUE; certificates
// any CKA_VALUE; public keys a modulus or EC point; private keys a non-empty modulus or
// SM2SIGN_ZA. Other classes never need loading.
bool pkcs11_object::require_to_load() const {
  auto empty = [&](CK_ATTRIBUTE_TYPE t) {
    const pkcs11_attribute* a = attrs_.find_attribute(t);
    return a == nullptr || a->size() == 0;
  };
  switch (class_) {
    case CKO_DATA: return empty(CKA_VALUE);
    case CKO_CERTIFICATE: return !has_attribute(CKA_VALUE);
    case CKO_PUBLIC_KEY: return !has_attribute(CKA_MODULUS) && !has_attribute(CKA_EC_POINT);
    case CKO_PRIVATE_KEY: return empty(CKA_MODULUS) && empty(CKA_SM2SIGN_ZA);
    default: return false;
  }
}

}  // namespace p11
}  // namespace rx
