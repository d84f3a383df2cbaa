// Attribute values, matching and the serialised attribute list.
#include "pkcs11/pkcs11_attribute.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace rx {
namespace p11 {

// Null or zero-length buffers are skipped; OPENSSL_cleanse is used so the zeroing is not dropped
// as a dead store.
void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// set_value sizes these at sizeof(CK_ULONG) whatever length is given, and is_match compares them
// zero-extended to that size.
bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUBPRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MECHANISM_TYPE:
    case VCOS_CKA_KEY_SPEC:
    case VCOS_CKA_GM_HANDLE:
      return true;
    default:
      return false;
  }
}

bool is_text_attribute(CK_ATTRIBUTE_TYPE type) { return type == CKA_LABEL || type == CKA_APPLICATION; }

// The range test relies on the standard PKCS#11 numbering, in which the private exponent, the
// primes, the prime exponents and the coefficient are consecutive types.
bool is_sensitive_attribute(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT);
}

pkcs11_attribute::pkcs11_attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len)
    : type_(type) {
  set_value(value, len);
}

// The old bytes are wiped before the vector is reassigned, so a replaced secret does not remain in
// released memory.
pkcs11_attribute& pkcs11_attribute::operator=(const pkcs11_attribute& o) {
  if (this != &o) {
    wipe();
    type_ = o.type_;
    value_ = o.value_;
  }
  return *this;
}

pkcs11_attribute& pkcs11_attribute::operator=(pkcs11_attribute&& o) noexcept {
  if (this != &o) {
    wipe();
    type_ = o.type_;
    value_ = std::move(o.value_);
  }
  return *this;
}

pkcs11_attribute::~pkcs11_attribute() { wipe(); }

// Zeroing first, then clearing, leaves the vector empty with its old contents overwritten.
void pkcs11_attribute::wipe() {
  secure_wipe(value_.data(), value_.size());
  value_.clear();
}

void pkcs11_attribute::set_value(const void* value, size_t len) {
  wipe();
  // For CK_ULONG types the buffer is always sizeof(CK_ULONG) bytes: a 4-byte value gets 4 bytes
  // copied and the rest zero, and a longer one is cut to the buffer size. A null value leaves the
  // buffer all zeros.
  const size_t buf = is_ulong_attribute(type_) ? sizeof(CK_ULONG) : len;
  value_.assign(buf, 0);
  const size_t n = std::min(buf, len);
  if (n != 0 && value != nullptr) std::memcpy(value_.data(), value, n);
}

bool pkcs11_attribute::is_match(const CK_ATTRIBUTE& t) const {
  if (t.type != type_) return false;
  const size_t tl = t.ulValueLen;
  const uint8_t* tv = static_cast<const uint8_t*>(t.pValue);
  // A null pointer is accepted only with length zero; for types other than CK_ULONG that then
  // matches only an empty value.
  if (tv == nullptr && tl != 0) return false;
  if (is_ulong_attribute(type_)) {
    // The given length, zero-extended to the held 8 bytes.
    if (tv == nullptr || tl > sizeof(CK_ULONG)) return false;
    // Built in the same layout set_value uses, so a template given 4 bytes matches a value stored
    // from the same 4 bytes.
    uint8_t want[sizeof(CK_ULONG)] = {};
    std::memcpy(want, tv, tl);
    return value_.size() == sizeof want && std::memcmp(want, value_.data(), sizeof want) == 0;
  }
  const size_t n = value_.size();
  auto prefix = [&](size_t k) { return k == 0 || std::memcmp(value_.data(), tv, k) == 0; };
  // Text may be held with its terminating NUL: a held "abc\0" (4 bytes) matches a template "abc"
  // of length 3; otherwise the exact comparison at the end applies.
  if (is_text_attribute(type_)) {
    if (n == tl + 1 && prefix(tl)) return true;
  } else if (type_ == CKA_OBJECT_ID) {
    // Prefix match: the held OID may be longer than the template.
    return n >= tl && prefix(tl);
  } else if (type_ == CKA_ID) {
    // The held ID may carry one extra trailing byte beyond the template.
    return (n == tl || n == tl + 1) && prefix(tl);
  }
  return n == tl && prefix(tl);
}

// Replacing in place keeps at most one entry per type and keeps its position, which lets
// find_attribute and remove_attribute stop at the first hit.
void pkcs11_attribute_mgr::create_attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len) {
  for (auto& a : attrs_) {
    if (a.type() == type) {
      a.set_value(value, len);
      return;
    }
  }
  attrs_.emplace_back(type, value, len);
}

const pkcs11_attribute* pkcs11_attribute_mgr::find_attribute(CK_ATTRIBUTE_TYPE type) const {
  for (const auto& a : attrs_)
    if (a.type() == type) return &a;
  return nullptr;
}

bool pkcs11_attribute_mgr::remove_attribute(CK_ATTRIBUTE_TYPE type) {
  for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
    if (it->type() == type) {
      attrs_.erase(it);
      return true;
    }
  }
  return false;
}

bool pkcs11_attribute_mgr::has_attribute(const CK_ATTRIBUTE& tmpl) const {
  const pkcs11_attribute* a = find_attribute(tmpl.type);
  return a != nullptr && a->is_match(tmpl);
}

// The size check covers types outside is_ulong_attribute, which may be held with any length.
bool pkcs11_attribute_mgr::get_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* out) const {
  const pkcs11_attribute* a = find_attribute(type);
  if (a == nullptr || a->size() != sizeof(CK_ULONG)) return false;
  std::memcpy(out, a->value(), sizeof(CK_ULONG));
  return true;
}

bool pkcs11_attribute_mgr::get_bool(CK_ATTRIBUTE_TYPE type, bool missing) const {
  const pkcs11_attribute* a = find_attribute(type);
  if (a == nullptr || a->size() == 0) return missing;
  return a->value()[0] != 0;
}

// Each entry costs an 8-byte header plus its value: values of 8 and 4 bytes give 16 + 12 = 28.
size_t pkcs11_attribute_mgr::get_attributes_size() const {
  size_t n = 0;
  for (const auto& a : attrs_) n += 8 + a.size();
  return n;
}

namespace {
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

// Callers first pass a null buffer to learn the size, then call again with a buffer at least that
// long.
CK_RV pkcs11_attribute_mgr::serialize(uint8_t* buf, size_t* len) const {
  const size_t need = get_attributes_size();
  if (buf == nullptr) {
    *len = need;
    return CKR_OK;
  }
  if (*len < need) {
    *len = need;
    return CKR_DATA_LEN_RANGE;
  }
  uint8_t* p = buf;
  for (const auto& a : attrs_) {
    // Type and length are written as their low 32 bits, little-endian, through put32.
    put32(p, static_cast<uint32_t>(a.type()));
    put32(p + 4, static_cast<uint32_t>(a.size()));
    if (a.size() != 0) std::memcpy(p + 8, a.value(), a.size());
    p += 8 + a.size();
  }
  *len = need;
  return CKR_OK;
}

// Entries are parsed into a temporary list first, so a malformed buffer adds nothing; an empty
// buffer succeeds with no change.
CK_RV pkcs11_attribute_mgr::deserialize(const uint8_t* buf, size_t len) {
  std::vector<pkcs11_attribute> read;
  size_t off = 0;
  while (off < len) {
    // Fewer than 8 remaining bytes cannot hold a header.
    if (len - off < 8) return CKR_DATA_LEN_RANGE;
    const uint32_t type = get32(buf + off);
    const uint32_t n = get32(buf + off + 4);
    off += 8;
    // off never exceeds len here, so len - off cannot wrap. Example: len 10 with n 4 read at
    // offset 0 leaves 2 bytes after the header, fewer than 4, so the list is refused.
    if (n > len - off || n > k_max_attribute_len) return CKR_DATA_LEN_RANGE;
    read.emplace_back(type, buf + off, n);
    off += n;
  }
  // Merged through create_attribute: a type already held, or repeated in the buffer, ends with the
  // last value read.
  for (const auto& a : read) create_attribute(a.type(), a.value(), a.size());
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
