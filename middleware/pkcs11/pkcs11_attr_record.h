// The attribute record: what callers set on container keys and
// certificates (labels, IDs, subjects, dates) kept on the token in one
// file, so that every process and every later start sees them. This header
// is the file format only (docs/pkcs11-objects.md, "Attribute record");
// reading and writing it on the token is pkcs11_attr_record_store.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

// The two file names the record alternates between: a write goes to the
// name not in use and removes the other only once it is complete.
extern const char* const k_attr_record_files[2];

constexpr size_t k_attr_record_header_len = 44;
constexpr size_t k_attr_record_max_file = 65535;
constexpr size_t k_attr_record_max_name = 64;
// Longest value one recorded attribute may have.
constexpr size_t k_attr_record_max_value = 1024;

// Entry flag: a public key that outlived its key pair; the entry alone
// makes the object (its value included).
constexpr uint8_t k_attr_entry_standalone = 0x01;

struct attr_record_entry {
  std::string container;  // 1..64 bytes, no NUL
  CK_OBJECT_CLASS cls = 0;  // CKO_CERTIFICATE, CKO_PUBLIC_KEY or CKO_PRIVATE_KEY
  CK_ULONG usage = 0;       // key usage, 1 or 2
  uint8_t flags = 0;
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> attrs;

  bool same_item(const std::string& c, CK_OBJECT_CLASS k, CK_ULONG s) const {
    return container == c && cls == k && usage == s;
  }
  const std::vector<uint8_t>* find(CK_ATTRIBUTE_TYPE t) const;
};

struct attr_record {
  uint32_t generation = 0;
  std::vector<attr_record_entry> entries;

  attr_record_entry* find(const std::string& c, CK_OBJECT_CLASS k, CK_ULONG s);
  // Replaces the entry of the same item, or appends.
  void put(attr_record_entry e);
  // False when there was no such entry.
  bool erase(const std::string& c, CK_OBJECT_CLASS k, CK_ULONG s);
};

// Attribute types a record may hold (anything else is refused when
// decoding).
bool is_recorded_attribute(CK_ATTRIBUTE_TYPE t);

// The whole file. False when an entry breaks a bound (name length, value
// length, type) or the file would pass k_attr_record_max_file.
bool encode_attr_record(const attr_record& rec, std::vector<uint8_t>* out);
// A file as read from the token; false for anything that is not a complete,
// intact record (wrong magic, length or digest, an entry out of bounds).
bool decode_attr_record(const uint8_t* file, size_t len, attr_record* out);

}  // namespace p11
}  // namespace rx
