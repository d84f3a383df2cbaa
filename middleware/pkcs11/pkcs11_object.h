// A PKCS#11 object: its attributes, class, handle, creating session and
// the verifier of its class. Objects are held by shared ownership (the
// token's object list, searches in progress and crypto contexts), so an
// object dropped from the list stays valid for whoever still uses it; its
// handle then no longer resolves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_attribute.h"
#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

class pkcs11_object_verifier;

// Object types of the access rules.
enum pkcs11_object_type : int {
  k_session_public = 1,
  k_session_private = 2,
  k_token_public = 3,
  k_token_private = 4,
};

// Key usage of a container item (VCOS_CKA_KEY_SPEC): 1 exchange, 2 signature.
constexpr CK_ULONG k_spec_exchange = 1;
constexpr CK_ULONG k_spec_sign = 2;

class pkcs11_object {
 public:
  using ptr = std::shared_ptr<pkcs11_object>;

  ~pkcs11_object();
  pkcs11_object(const pkcs11_object&) = delete;
  pkcs11_object& operator=(const pkcs11_object&) = delete;

  // Defaults of the class, then the template on top, then the verifier.
  // Null with *err set on failure (unknown class: CKR_TEMPLATE_INCOMPLETE;
  // a malformed entry: CKR_ATTRIBUTE_VALUE_INVALID).
  static ptr create_object(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                           const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_RV* err);
  // The class from the template's first CKA_CLASS entry of 8 bytes.
  static ptr create_object(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                           CK_RV* err);
  // A copy of every attribute under a new handle, with its own verifier,
  // made by `session`.
  ptr clone(CK_SESSION_HANDLE session) const;

  // Reading attributes as C_GetAttributeValue does (visibility and
  // sensitivity rules, two-call length protocol).
  CK_RV get_attribute(int session_type, CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  CK_RV get_attribute(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // One attribute into a buffer; null buffer: the length.
  CK_RV get_attribute2(CK_ATTRIBUTE_TYPE type, void* buf, CK_ULONG* len) const;
  // Whether C_SetAttributeValue may apply the template in this session
  // type (CKR_ATTRIBUTE_READ_ONLY, CKR_INFORMATION_SENSITIVE).
  CK_RV check_set_attribute(int session_type, const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // Applies a template (same type replaces); CKR_ATTRIBUTE_VALUE_INVALID
  // for a malformed entry, nothing applied then.
  CK_RV set_attribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  void set_attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len);
  void set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { attrs_.set_ulong(type, v); }
  void set_bool(CK_ATTRIBUTE_TYPE type, bool v) { attrs_.set_bool(type, v); }
  bool remove_attribute(CK_ATTRIBUTE_TYPE type) { return attrs_.remove_attribute(type); }
  bool has_attribute(CK_ATTRIBUTE_TYPE type) const { return attrs_.find_attribute(type) != nullptr; }
  const pkcs11_attribute* find_attribute(CK_ATTRIBUTE_TYPE type) const {
    return attrs_.find_attribute(type);
  }
  bool get_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* out) const { return attrs_.get_ulong(type, out); }
  bool get_bool(CK_ATTRIBUTE_TYPE type, bool missing) const { return attrs_.get_bool(type, missing); }
  // The attribute's bytes; empty when missing.
  std::vector<uint8_t> get_bytes(CK_ATTRIBUTE_TYPE type) const;
  const pkcs11_attribute_mgr& attributes() const { return attrs_; }
  // Replaces every attribute with those of `other` (a committed copy).
  void take_attributes(const pkcs11_object& other);

  bool is_match(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;

  CK_OBJECT_CLASS get_class() const { return class_; }
  CK_OBJECT_HANDLE get_object_handle() const { return handle_; }
  CK_SESSION_HANDLE session() const { return session_; }
  size_t get_object_size() const { return attrs_.get_attributes_size(); }
  int get_object_type() const;
  bool is_token_object() const { return attrs_.get_bool(CKA_TOKEN, false); }
  bool is_private() const { return attrs_.get_bool(CKA_PRIVATE, false); }
  bool is_modifiable() const { return attrs_.get_bool(CKA_MODIFIABLE, true); }
  bool is_extractable() const { return attrs_.get_bool(CKA_EXTRACTABLE, true); }
  bool is_support_wrapping() const { return attrs_.get_bool(CKA_WRAP, false); }
  bool is_support_unwrapping() const { return attrs_.get_bool(CKA_UNWRAP, false); }
  // CKA_SENSITIVE true or CKA_EXTRACTABLE false.
  bool is_sensitive() const { return attrs_.get_bool(CKA_SENSITIVE, false) || !is_extractable(); }
  bool is_change_allowed(int session_type) const;
  bool is_access_allowed(int session_type) const;

  CK_RV check_create_template() const;
  CK_RV check_generate_template() const;
  CK_RV check_unwrap_template() const;

  // RSA: CKA_MODULUS_BITS or 8 x the modulus length, 1024 or 2048 only
  // (CKR_KEY_SIZE_RANGE); other key types 256.
  CK_RV get_key_size(CK_ULONG* bits) const;
  CK_RV get_rsa_key_size(CK_ULONG* bits) const;
  // VCOS_CKA_KEY_SPEC, 1 when missing.
  CK_ULONG get_key_spec() const;
  bool is_keyspec_sign() const { return get_key_spec() == k_spec_sign; }
  void update_key_spec();
  std::vector<uint8_t> get_object_ckaId() const { return get_bytes(CKA_ID); }
  // VCOS_CKA_FILE_NAME as text; CKR_ATTRIBUTE_TYPE_INVALID when missing.
  CK_RV get_object_file_name(std::string* name) const;
  // VCOS_CKA_CONTAINER_NAME up to its NUL; empty when missing.
  std::string get_container_name() const;
  // The object's value has not been read from the token yet.
  bool require_to_load() const;

  // Serialised attribute list (see pkcs11_attribute_mgr).
  CK_RV serialize(uint8_t* buf, size_t* len) const { return attrs_.serialize(buf, len); }
  CK_RV deserialize(const uint8_t* buf, size_t len) { return attrs_.deserialize(buf, len); }

  // Set while the object is in its token's list.
  bool is_live() const { return live_; }
  void set_live(bool on) { live_ = on; }

 private:
  pkcs11_object(CK_OBJECT_CLASS cls, CK_SESSION_HANDLE session);
  void init_verifier();
  bool apply_defaults();

  CK_OBJECT_CLASS class_;
  pkcs11_attribute_mgr attrs_;
  CK_OBJECT_HANDLE handle_;
  CK_SESSION_HANDLE session_;
  std::unique_ptr<pkcs11_object_verifier> verifier_;
  bool live_ = false;
};

}  // namespace p11
}  // namespace rx
