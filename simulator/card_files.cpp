/*
 * Checks file access rights and moves an application's file set to and from JSON. to_json writes
 * each file's name and data as lowercase hex and its rights as numbers. from_json reads that list
 * back and refuses it whole on any bad entry, so a loaded set keeps the limits of file_record and
 * file_set.
 */
#include "card_files.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vtok {

namespace {

using nlohmann::json;

std::string hex_of(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad hex digit");
}

// Decodes a JSON string of hex digits, either case, into at most max bytes; get_ref throws a json
// type error for a non-string. With max 1, "0aFF" is refused as 2 bytes and "0aF" for its odd
// length.
std::vector<uint8_t> bytes_of_hex(const json& j, size_t max) {
  const std::string& s = j.get_ref<const std::string&>();
  if (s.size() % 2 != 0 || s.size() / 2 > max) throw std::invalid_argument("bad hex field");
  std::vector<uint8_t> v(s.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return v;
}

// The value is read as long long, so a negative or over-32-bit number is refused instead of
// wrapping in the cast; a missing key throws from at().
uint32_t rights_of(const json& j, const char* key) {
  const long long v = j.at(key).get<long long>();
  if (v < 0 || v > 0xFFFFFFFFLL || !rights::valid(static_cast<uint32_t>(v)))
    throw std::invalid_argument(std::string("bad ") + key);
  return static_cast<uint32_t>(v);
}

}  // namespace

namespace rights {

bool valid(uint32_t r) {
  return r == nobody || r == admin || r == user || r == admin_or_user || r == everyone;
}

// 0x11 passes when either PIN is verified; nobody and any unlisted value fall to false.
bool allows(uint32_t r, bool admin_verified, bool user_verified) {
  switch (r) {
    case everyone: return true;
    case admin: return admin_verified;
    case user: return user_verified;
    case admin_or_user: return admin_verified || user_verified;
    default: return false;
  }
}

}  // namespace rights

// The pointer goes into the vector, so a later insert or remove can invalidate it.
file_record* file_set::find(const std::string& name) {
  for (auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

bool file_set::remove(const std::string& name) {
  auto it = std::find_if(files.begin(), files.end(),
                         [&](const file_record& f) { return f.name == name; });
  if (it == files.end()) return false;
  files.erase(it);
  return true;
}

// Only data bytes count, not names.
size_t file_set::bytes() const {
  size_t n = 0;
  for (const auto& f : files) n += f.data.size();
  return n;
}

// The name is hex-encoded too, since it may hold any nonzero bytes.
nlohmann::json file_set::to_json() const {
  json list = json::array();
  for (const auto& f : files)
    list.push_back(json{{"name", hex_of(reinterpret_cast<const uint8_t*>(f.name.data()),
                                        f.name.size())},
                        {"read_rights", f.read_rights},
                        {"write_rights", f.write_rights},
                        {"data", hex_of(f.data.data(), f.data.size())}});
  return list;
}

file_set file_set::from_json(const nlohmann::json& j) {
  // The count limit is checked before any entry is parsed; an exception on any entry discards the
  // whole set.
  if (!j.is_array() || j.size() > files_max) throw std::invalid_argument("bad file list");
  file_set s;
  for (const auto& e : j) {
    file_record f;
    const std::vector<uint8_t> name = bytes_of_hex(e.at("name"), file_record::name_max);
    if (name.empty() || std::find(name.begin(), name.end(), 0) != name.end())
      throw std::invalid_argument("bad file name");
    f.name.assign(name.begin(), name.end());
    // Checked against the files accepted so far, so the second of two equal names is refused.
    if (s.find(f.name)) throw std::invalid_argument("duplicate file");
    f.read_rights = rights_of(e, "read_rights");
    f.write_rights = rights_of(e, "write_rights");
    f.data = bytes_of_hex(e.at("data"), file_record::size_max);
    s.files.push_back(std::move(f));
  }
  return s;
}

}  // namespace vtok
