// Encoding and checking the attribute record file.
#include "pkcs11/pkcs11_attr_record.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "pkcs11/pkcs11_object.h"

namespace rx {
namespace p11 {

const char* const k_attr_record_files[2] = {"P11ATTR0", "P11ATTR1"};

namespace {

constexpr uint8_t k_magic[4] = {'R', 'X', 'A', '1'};
// Header layout: magic at 0, generation at 4, body length at 8, and the SHA-256 digest at 12. 12 +
// 32 = 44, which is k_attr_record_header_len.
constexpr size_t k_off_generation = 4, k_off_body_len = 8, k_off_digest = 12;

// Writes little-endian, lowest byte first, and drops the bytes above `n`. For example, v = 0x0102
// with n = 2 gives 02 01.
void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// True only when EVP_Digest succeeds and yields exactly 32 bytes.
bool digest(const uint8_t* p, size_t n, uint8_t out[SHA256_DIGEST_LENGTH]) {
  unsigned int len = 0;
  return EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr) == 1 && len == SHA256_DIGEST_LENGTH;
}

bool class_ok(CK_OBJECT_CLASS c) {
  return c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
}

bool usage_ok(CK_ULONG s) { return s == k_spec_exchange || s == k_spec_sign; }

}  // namespace

const std::vector<uint8_t>* attr_record_entry::find(CK_ATTRIBUTE_TYPE t) const {
  for (const auto& a : attrs)
    if (a.first == t) return &a.second;
  return nullptr;
}

attr_record_entry* attr_record::find(const std::string& c, CK_OBJECT_CLASS k, CK_ULONG s) {
  for (auto& e : entries)
    if (e.same_item(c, k, s)) return &e;
  return nullptr;
}

void attr_record::put(attr_record_entry e) {
  // Replacing in place keeps the entry's position in the file.
  if (attr_record_entry* old = find(e.container, e.cls, e.usage)) {
    *old = std::move(e);
    return;
  }
  entries.push_back(std::move(e));
}

bool attr_record::erase(const std::string& c, CK_OBJECT_CLASS k, CK_ULONG s) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->same_item(c, k, s)) continue;
    // Only the first match is removed; decode refuses duplicates, so there is at most one.
    entries.erase(it);
    return true;
  }
  return false;
}

bool is_recorded_attribute(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_LABEL:
    case CKA_ID:
    case CKA_SUBJECT:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_START_DATE:
    case CKA_END_DATE:
    // The value of a standalone public key.
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_EC_POINT:
    case CKA_VALUE:
    case CKA_SM2SIGN_ZA:
      return true;
    default:
      return false;
  }
}

bool encode_attr_record(const attr_record& rec, std::vector<uint8_t>* out) {
  std::vector<uint8_t> body;
  for (const attr_record_entry& e : rec.entries) {
    // These bounds are the ones decode applies, so any record that encodes will also decode.
    if (e.container.empty() || e.container.size() > k_attr_record_max_name ||
        e.container.find('\0') != std::string::npos || !class_ok(e.cls) || !usage_ok(e.usage))
      return false;
    std::vector<uint8_t> list;
    for (const auto& a : e.attrs) {
      if (!is_recorded_attribute(a.first) || a.second.size() > k_attr_record_max_value)
        return false;
      put_le(list, a.first, 4);
      put_le(list, a.second.size(), 4);
      list.insert(list.end(), a.second.begin(), a.second.end());
    }
    // The attribute list length is stored in 2 bytes.
    if (list.size() > 0xFFFF) return false;
    body.push_back(static_cast<uint8_t>(e.container.size()));
    body.insert(body.end(), e.container.begin(), e.container.end());
    // Class and usage are stored in one byte each; class_ok and usage_ok have already limited them
    // to small values.
    body.push_back(static_cast<uint8_t>(e.cls));
    body.push_back(static_cast<uint8_t>(e.usage));
    body.push_back(e.flags);
    put_le(body, list.size(), 2);
    body.insert(body.end(), list.begin(), list.end());
    // Checked after each entry, so an oversized record stops early: the body may hold at most
    // 65535 - 44 = 65491 bytes.
    if (body.size() > k_attr_record_max_file - k_attr_record_header_len) return false;
  }
  out->assign(k_magic, k_magic + sizeof k_magic);
  put_le(*out, rec.generation, 4);
  put_le(*out, body.size(), 4);
  uint8_t d[SHA256_DIGEST_LENGTH];
  if (!digest(body.data(), body.size(), d)) return false;
  out->insert(out->end(), d, d + sizeof d);
  out->insert(out->end(), body.begin(), body.end());
  return true;
}

bool decode_attr_record(const uint8_t* file, size_t len, attr_record* out) {
  if (file == nullptr || len < k_attr_record_header_len || len > k_attr_record_max_file)
    return false;
  if (std::memcmp(file, k_magic, sizeof k_magic) != 0) return false;
  // Only the first body_len bytes after the header are digested and parsed; any bytes after them
  // are ignored.
  const size_t body_len = get_le(file + k_off_body_len, 4);
  if (body_len > len - k_attr_record_header_len) return false;
  const uint8_t* body = file + k_attr_record_header_len;
  uint8_t d[SHA256_DIGEST_LENGTH];
  if (!digest(body, body_len, d) || std::memcmp(d, file + k_off_digest, sizeof d) != 0)
    return false;
  attr_record rec;
  rec.generation = get_le(file + k_off_generation, 4);
  size_t p = 0;
  while (p < body_len) {
    attr_record_entry e;
    const size_t k = body[p++];
    // The `k + 5` covers the name bytes plus class, usage, flags and the 2-byte list length. For
    // example, k = 3 needs 8 bytes left.
    if (k == 0 || k > k_attr_record_max_name || body_len - p < k + 5) return false;
    e.container.assign(reinterpret_cast<const char*>(body + p), k);
    if (e.container.find('\0') != std::string::npos) return false;
    p += k;
    e.cls = body[p++];
    e.usage = body[p++];
    e.flags = body[p++];
    const size_t m = get_le(body + p, 2);
    p += 2;
    // Bounding m by what remains keeps the inner loop inside the body.
    if (!class_ok(e.cls) || !usage_ok(e.usage) || m > body_len - p) return false;
    const size_t end = p + m;
    while (p < end) {
      if (end - p < 8) return false;
      const CK_ATTRIBUTE_TYPE t = get_le(body + p, 4);
      const size_t n = get_le(body + p + 4, 4);
      p += 8;
      // `n > end - p` stops an attribute from running into the next entry.
      if (!is_recorded_attribute(t) || n > k_attr_record_max_value || n > end - p) return false;
      e.attrs.emplace_back(t, std::vector<uint8_t>(body + p, body + p + n));
      p += n;
    }
    // One entry per item: a second one for the same item is a broken file.
    if (rec.find(e.container, e.cls, e.usage) != nullptr) return false;
    rec.entries.push_back(std::move(e));
  }
  *out = std::move(rec);
  return true;
}

}  // namespace p11
}  // namespace rx
