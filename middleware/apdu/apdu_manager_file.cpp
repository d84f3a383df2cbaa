// apdu_manager: file commands.
#include <cstring>
#include <vector>

#include "apdu/apdu_manager.h"

namespace {

// Ceiling for write_file and crypt_write_file: the header, length field and payload together must
// fit an extended Lc.
constexpr int kMaxLc = 65535;
// Limit on the whole CryptReadFile data field, header and three ids included.
constexpr size_t kCryptReadDataMax = 256;

// The same 0..0xFFFF test as the app builders. Offsets and lengths pass through it too, since they
// are written with put16.
bool u16_ok(int x) { return x >= 0 && x <= 0xFFFF; }

void put16(std::vector<unsigned char>& v, int x) {
  v.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
  v.push_back(static_cast<unsigned char>(x & 0xFF));
}

// Length of a name of 1..max bytes, or 0.
size_t name_len(const char* name, int max) {
  if (!name) return 0;
  // Same rule as in the app builders: a name of exactly max bytes is kept, and a longer or empty
  // one gives 0.
  const size_t n = strnlen(name, static_cast<size_t>(max) + 1);
  return n > static_cast<size_t>(max) ? 0 : n;
}

apdu* file_apdu(int c, int cla, int ins, int p1, int p2, const char* what,
                const std::vector<unsigned char>& data) {
  apdu* a = new apdu(c, cla, ins, p1, p2, what);
  // An empty vector leaves Lc unset, so the command goes out with no data field.
  if (!data.empty()) a->set_lc_data(data.data(), static_cast<int>(data.size()));
  return a;
}

// app id, offset, [length,] name length, name.
std::vector<unsigned char> io_head(int app_id, int offset, int len, bool with_len,
                                   const char* name, size_t n) {
  // Every field is 2 bytes big-endian, so the header is 6+n bytes without the length field and 8+n
  // with it. App 1, offset 0 and name "a" without a length give 00 01 00 00 00 01 61.
  std::vector<unsigned char> v;
  put16(v, app_id);
  put16(v, offset);
  if (with_len) put16(v, len);
  put16(v, static_cast<int>(n));
  v.insert(v.end(), name, name + n);
  return v;
}

}  // namespace

apdu* apdu_manager::create_apdu_create_file(int app_id, const unsigned char* record, int len) {
  // The record must be exactly k_file_record_size bytes. The app id goes into P1/P2 instead of the
  // data.
  if (!u16_ok(app_id) || !record || len != k_file_record_size) return nullptr;
  return file_apdu(APDU_CASE_3E, 0x80, 0x30, app_id >> 8, app_id & 0xFF, "CreateFile",
                   std::vector<unsigned char>(record, record + len));
}

apdu* apdu_manager::create_apdu_delete_file(int app_id, const char* name) {
  const size_t n = name_len(name, k_file_name_max);
  if (!u16_ok(app_id) || n == 0) return nullptr;
  apdu* a = file_apdu(APDU_CASE_3E, 0x80, 0x32, app_id >> 8, app_id & 0xFF, "DeleteFile",
                      std::vector<unsigned char>(name, name + n));
  // Same 10000 timeout as delete_application.
  a->set_comm_timeout(10000);
  return a;
}

apdu* apdu_manager::create_apdu_enum_files(int app_id) {
  if (!u16_ok(app_id)) return nullptr;
  // No data: the app id in P1/P2 is the only argument.
  return new apdu(APDU_CASE_2E, 0x80, 0x34, app_id >> 8, app_id & 0xFF, "EnumFiles");
}

apdu* apdu_manager::create_apdu_get_file_info(int app_id, const char* name) {
  const size_t n = name_len(name, k_file_name_max);
  if (!u16_ok(app_id) || n == 0) return nullptr;
  apdu* a = file_apdu(APDU_CASE_4E, 0x80, 0x36, app_id >> 8, app_id & 0xFF, "GetFileInfo",
                      std::vector<unsigned char>(name, name + n));
  a->set_le(12);
  return a;
}

apdu* apdu_manager::create_apdu_set_file_info(int app_id, const char* name,
                                              const unsigned char* bytes, int len) {
  const size_t n = name_len(name, k_file_name_max);
  if (!u16_ok(app_id) || n == 0 || !bytes || len != k_file_info_size) return nullptr;
  // The name is padded with zeros to a fixed k_file_name_max bytes, so the info bytes always start
  // at the same offset. A name of exactly max bytes gets no trailing zero.
  std::vector<unsigned char> v(k_file_name_max, 0);
  std::memcpy(v.data(), name, n);
  v.insert(v.end(), bytes, bytes + len);
  return file_apdu(APDU_CASE_3E, 0xC0, 0x50, app_id >> 8, app_id & 0xFF, "SetFileInfo", v);
}

apdu* apdu_manager::create_apdu_read_file(int app_id, const char* name, int offset, int len) {
  const size_t n = name_len(name, k_file_io_name_max);
  // len must be 1..0xFFFF and is sent twice: inside the header and as Le.
  if (!u16_ok(app_id) || n == 0 || !u16_ok(offset) || len <= 0 || len > 0xFFFF) return nullptr;
  apdu* a = file_apdu(APDU_CASE_4E, 0x80, 0x38, 0x00, 0x00, "ReadFile",
                      io_head(app_id, offset, len, true, name, n));
  a->set_le(len);
  return a;
}

apdu* apdu_manager::create_apdu_write_file(int app_id, const char* name, int offset,
                                           const unsigned char* data, int len) {
  const size_t n = name_len(name, k_file_io_name_max);
  if (!u16_ok(app_id) || n == 0 || !u16_ok(offset) || len < 0 || (len > 0 && !data)) return nullptr;
  std::vector<unsigned char> v = io_head(app_id, offset, 0, false, name, n);
  // Checked before the length field is appended. The header is 6+n bytes, plus 2 for the length,
  // plus len, and the total must fit in 65535. With a 5-byte name, len can be at most 65522.
  if (static_cast<size_t>(len) + v.size() + 2 > static_cast<size_t>(kMaxLc)) return nullptr;
  put16(v, len);
  if (len > 0) v.insert(v.end(), data, data + len);
  return file_apdu(APDU_CASE_3E, 0x80, 0x3A, 0x00, 0x00, "WriteFile", v);
}

apdu* apdu_manager::create_apdu_crypt_read_file(int app_id, int container_id, int key_id,
                                                const char* name, int offset, int len, int last) {
  const size_t n = name_len(name, k_file_io_name_max);
  if (!u16_ok(app_id) || !u16_ok(container_id) || !u16_ok(key_id) || n == 0 || !u16_ok(offset) ||
      !u16_ok(len) || (last != 0 && last != 1))
    return nullptr;
  // The three ids follow the name, so the data field is 14+n bytes. The 256 cap below rejects
  // names longer than 242 bytes, whatever k_file_io_name_max allows.
  std::vector<unsigned char> v = io_head(app_id, offset, len, true, name, n);
  put16(v, app_id);
  put16(v, container_id);
  put16(v, key_id);
  if (v.size() > kCryptReadDataMax) return nullptr;
  // last, already limited to 0 or 1, goes into P1.
  apdu* a = file_apdu(APDU_CASE_4E, 0xC0, 0x54, last, 0x00, "CryptReadFile", v);
  // len 0 passes u16_ok above and is set here as Le 0.
  a->set_le(len);
  return a;
}

apdu* apdu_manager::create_apdu_crypt_write_file(int app_id, int container_id, int key_id,
                                                 const char* name, int offset,
                                                 const unsigned char* data, int len, int last) {
  const size_t n = name_len(name, k_file_io_name_max);
  if (!u16_ok(app_id) || !u16_ok(container_id) || !u16_ok(key_id) || n == 0 || !u16_ok(offset) ||
      len < 0 || (len > 0 && !data) || (last != 0 && last != 1))
    return nullptr;
  std::vector<unsigned char> v = io_head(app_id, offset, 0, false, name, n);
  // The 8 covers the length field and the three ids appended after the header. Unlike write_file,
  // the payload comes after the ids rather than right after the length.
  if (static_cast<size_t>(len) + v.size() + 8 > static_cast<size_t>(kMaxLc)) return nullptr;
  put16(v, len);
  put16(v, app_id);
  put16(v, container_id);
  put16(v, key_id);
  if (len > 0) v.insert(v.end(), data, data + len);
  return file_apdu(APDU_CASE_3E, 0xC0, 0x56, last, 0x00, "CryptWriteFile", v);
}
