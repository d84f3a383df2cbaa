// PKCS#11 attributes: one typed value, the attribute list of an object, the
// matching rules of searches and the serialised form of an attribute list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

// Attributes held as one CK_ULONG (8 bytes) whatever length the caller gave.
bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type);
// Labels and application names: stored with their terminating NUL.
bool is_text_attribute(CK_ATTRIBUTE_TYPE type);
// The secret parts of keys (CKA_VALUE, CKA_PRIVATE_EXPONENT .. CKA_COEFFICIENT).
bool is_sensitive_attribute(CK_ATTRIBUTE_TYPE type);

// The longest attribute value accepted from a caller or a stored list.
constexpr size_t k_max_attribute_len = 1u << 20;

class pkcs11_attribute {
 public:
  pkcs11_attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len);
  pkcs11_attribute(const pkcs11_attribute& o) = default;
  pkcs11_attribute& operator=(const pkcs11_attribute& o);
  pkcs11_attribute(pkcs11_attribute&& o) noexcept = default;
  pkcs11_attribute& operator=(pkcs11_attribute&& o) noexcept;
  ~pkcs11_attribute();

  CK_ATTRIBUTE_TYPE type() const { return type_; }
  const uint8_t* value() const { return value_.data(); }
  size_t size() const { return value_.size(); }
  const std::vector<uint8_t>& bytes() const { return value_; }

  // Replaces the value (the old one is wiped). CK_ULONG attributes are held
  // in 8 zero-filled bytes with the given bytes (at most 8) at the start.
  void set_value(const void* value, size_t len);

  // One search criterion against this attribute.
  bool is_match(const CK_ATTRIBUTE& tmpl) const;

 private:
  void wipe();

  CK_ATTRIBUTE_TYPE type_;
  std::vector<uint8_t> value_;
};

// An object's attributes in insertion order.
class pkcs11_attribute_mgr {
 public:
  // Replaces the value of an attribute of the same type, else appends.
  void create_attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len);
  const pkcs11_attribute* find_attribute(CK_ATTRIBUTE_TYPE type) const;
  bool remove_attribute(CK_ATTRIBUTE_TYPE type);
  // The object has an attribute of the entry's type that matches it.
  bool has_attribute(const CK_ATTRIBUTE& tmpl) const;
  const std::vector<pkcs11_attribute>& get_all_attributes() const { return attrs_; }
  void clear() { attrs_.clear(); }

  // Typed readers: false when missing (or, for CK_ULONG, not 8 bytes).
  bool get_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* out) const;
  // The first byte as a flag; `missing` when absent or empty.
  bool get_bool(CK_ATTRIBUTE_TYPE type, bool missing) const;
  void set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { create_attribute(type, &v, sizeof v); }
  void set_bool(CK_ATTRIBUTE_TYPE type, bool v) {
    const CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
    create_attribute(type, &b, 1);
  }

  // Serialised list: per attribute type (4 bytes) and length n (4 bytes),
  // little-endian, then the n value bytes.
  size_t get_attributes_size() const;
  // A buffer shorter than the list: *len gets the size, CKR_DATA_LEN_RANGE.
  // A null buffer only sets *len.
  CK_RV serialize(uint8_t* buf, size_t* len) const;
  // Appends the attributes read from buf; CKR_DATA_LEN_RANGE if one runs
  // past the end (nothing is added then).
  CK_RV deserialize(const uint8_t* buf, size_t len);

 private:
  std::vector<pkcs11_attribute> attrs_;
};

// Wipes a buffer in a way the compiler keeps.
void secure_wipe(void* p, size_t n);

}  // namespace p11
}  // namespace rx
