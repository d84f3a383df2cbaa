// apdu_manager: application, container and certificate commands.
#include <cstring>
#include <vector>

#include "apdu/apdu_manager.h"

namespace {

// Largest data field an extended Lc can announce. create_application rejects any longer record,
// and set_container_ext_info keeps 4 bytes of it for the two ids.
constexpr int kMaxLc = 65535;

// Accepts exactly the values put16 can write without losing bits, 0 through 0xFFFF. Builders test
// ids with it first, so an id that is too large gives null rather than a truncated field.
bool id_ok(int id) { return id >= 0 && id <= 0xFFFF; }

// Appends x big-endian as two bytes and keeps only its low 16 bits: 0x1234 gives 12 34.
void put16(std::vector<unsigned char>& v, int x) {
  v.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
  v.push_back(static_cast<unsigned char>(x & 0xFF));
}

// Appends x big-endian as four bytes, the high half first and then the low half: 0x00012345 gives
// 00 01 23 45.
void put32(std::vector<unsigned char>& v, uint32_t x) {
  put16(v, static_cast<int>(x >> 16));
  put16(v, static_cast<int>(x & 0xFFFF));
}

// Length of a name of 1..max bytes, or 0.
size_t name_len(const char* name, int max) {
  if (!name) return 0;
  // strnlen reads at most max+1 bytes. A name exactly max bytes long returns max, and any longer
  // name returns max+1, which becomes 0 below. With max 16, "abc" gives 3 and a 20-byte name gives
  // 0. An empty string also gives 0, so callers treat 0 as a rejected name.
  const size_t n = strnlen(name, static_cast<size_t>(max) + 1);
  return n > static_cast<size_t>(max) ? 0 : n;
}

// Attaches the whole vector as the command data and returns the same apdu, so a builder can create
// the command and fill it in one return.
apdu* with(apdu* a, const std::vector<unsigned char>& data) {
  a->set_lc_data(data.data(), static_cast<int>(data.size()));
  return a;
}

// Like with, then sets Le to the caller's value unchanged.
apdu* with_le(apdu* a, const std::vector<unsigned char>& data, int le) {
  with(a, data);
  a->set_le(le);
  return a;
}

// The app id followed by a name of at most `max` bytes; empty on a bad
// argument.
std::vector<unsigned char> id_and_name(int app_id, const char* name, int max) {
  // The id and the name are checked together, and either failure yields an empty vector. A valid
  // result holds at least 3 bytes (a 2-byte id and a 1-byte name), so callers can safely use empty
  // as the signal to return null. App 5 with name "C1" gives 00 05 43 31.
  const size_t n = name_len(name, max);
  if (!id_ok(app_id) || n == 0) return {};
  std::vector<unsigned char> v;
  put16(v, app_id);
  v.insert(v.end(), name, name + n);
  return v;
}

// Does no range check of its own, so callers must test both ids with id_ok first; put16 would
// silently drop high bits.
std::vector<unsigned char> ids(int app_id, int container_id) {
  std::vector<unsigned char> v;
  put16(v, app_id);
  put16(v, container_id);
  return v;
}

}  // namespace

apdu* apdu_manager::create_apdu_create_application(const unsigned char* record, int len) {
  // Accepts 1..65535 record bytes, sent as the whole data field with no id prefix.
  if (!record || len <= 0 || len > kMaxLc) return nullptr;
  apdu* a = new apdu(APDU_CASE_3E, 0x80, 0x20, 0x00, 0x00, "CreateApplication");
  a->set_lc_data(record, len);
  return a;
}

apdu* apdu_manager::create_apdu_enum_application() {
  // Case 2E carries no data, only a response, so there is nothing to validate.
  return new apdu(APDU_CASE_2E, 0x80, 0x22, 0x00, 0x00, "EnumApplication");
}

apdu* apdu_manager::create_apdu_delete_application(const char* name) {
  // The name alone is the data field, without a terminator, since only n bytes are sent.
  const size_t n = name_len(name, k_app_name_max);
  if (n == 0) return nullptr;
  apdu* a = new apdu(APDU_CASE_3E, 0x80, 0x24, 0x00, 0x00, "DeleteApplication");
  a->set_lc_data(reinterpret_cast<const unsigned char*>(name), static_cast<int>(n));
  // Longer communication timeout of 10000; delete_file uses the same value.
  a->set_comm_timeout(10000);
  return a;
}

apdu* apdu_manager::create_apdu_open_application(const char* name) {
  const size_t n = name_len(name, k_app_name_max);
  if (n == 0) return nullptr;
  apdu* a = new apdu(APDU_CASE_4E, 0x80, 0x26, 0x00, 0x00, "OpenApplication");
  a->set_lc_data(reinterpret_cast<const unsigned char*>(name), static_cast<int>(n));
  a->set_le(10);
  return a;
}

apdu* apdu_manager::create_apdu_close_application(int app_id) {
  if (!id_ok(app_id)) return nullptr;
  std::vector<unsigned char> v;
  // The app id is the entire data field: 2 bytes, big-endian.
  put16(v, app_id);
  return with(new apdu(APDU_CASE_3E, 0x80, 0x28, 0x00, 0x00, "CloseApplication"), v);
}

apdu* apdu_manager::create_apdu_get_app_ext_info(int app_id) {
  if (!id_ok(app_id)) return nullptr;
  std::vector<unsigned char> v;
  put16(v, app_id);
  // Le 0 here, unlike the fixed answer lengths of open_application or get_container_info.
  return with_le(new apdu(APDU_CASE_4E, 0xC0, 0x60, 0x00, 0x00, "GetAppExtenedInfo"), v, 0);
}

apdu* apdu_manager::create_apdu_update_application(int app_id, const unsigned char* data, int len) {
  // len is bounded by k_update_data_max rather than kMaxLc. The data field is the 2-byte id
  // followed by the len bytes.
  if (!id_ok(app_id) || !data || len <= 0 || len > k_update_data_max) return nullptr;
  std::vector<unsigned char> v;
  put16(v, app_id);
  v.insert(v.end(), data, data + len);
  return with(new apdu(APDU_CASE_3E, 0xC0, 0x62, 0x00, 0x00, "UpdateApplication"), v);
}

apdu* apdu_manager::create_apdu_create_container(int app_id, const char* name) {
  // id_and_name returns empty for a bad id or a bad name, so one test covers both. Open, delete
  // and get_container_info use the same pattern.
  std::vector<unsigned char> v = id_and_name(app_id, name, k_container_name_max);
  if (v.empty()) return nullptr;
  // Le 2: the answer is the container's 2-byte id, which app_create_container reads.
  return with_le(new apdu(APDU_CASE_4E, 0x80, 0x40, 0x00, 0x00, "CreateContainer"), v, 2);
}

apdu* apdu_manager::create_apdu_open_container(int app_id, const char* name) {
  std::vector<unsigned char> v = id_and_name(app_id, name, k_container_name_max);
  if (v.empty()) return nullptr;
  return with_le(new apdu(APDU_CASE_4E, 0x80, 0x42, 0x00, 0x00, "OpenContainer"), v, 2);
}

apdu* apdu_manager::create_apdu_close_container(int app_id, int container_id) {
  // The data field is four bytes, app id then container id: 1 and 2 give 00 01 00 02.
  if (!id_ok(app_id) || !id_ok(container_id)) return nullptr;
  return with(new apdu(APDU_CASE_3E, 0x80, 0x44, 0x00, 0x00, "CloseContainer"),
              ids(app_id, container_id));
}

apdu* apdu_manager::create_apdu_enum_containers(int app_id) {
  if (!id_ok(app_id)) return nullptr;
  std::vector<unsigned char> v;
  put16(v, app_id);
  // Only the app id is sent. Unlike enum_application, this is case 3E with no Le set.
  return with(new apdu(APDU_CASE_3E, 0x80, 0x46, 0x00, 0x00, "EnumContainers"), v);
}

apdu* apdu_manager::create_apdu_delete_container(int app_id, const char* name) {
  std::vector<unsigned char> v = id_and_name(app_id, name, k_container_name_max);
  if (v.empty()) return nullptr;
  return with(new apdu(APDU_CASE_3E, 0x80, 0x48, 0x00, 0x00, "DeleteContainer"), v);
}

apdu* apdu_manager::create_apdu_get_container_info(int app_id, const char* name) {
  std::vector<unsigned char> v = id_and_name(app_id, name, k_container_name_max);
  if (v.empty()) return nullptr;
  // Le 11 matches the 11-byte record that app_get_container_info unpacks.
  return with_le(new apdu(APDU_CASE_4E, 0x80, 0x4A, 0x00, 0x00, "GetContainerInfo"), v, 11);
}

apdu* apdu_manager::create_apdu_get_container_name(int app_id, int index) {
  // index is packed like a container id, so it is limited to 0..0xFFFF.
  if (!id_ok(app_id) || !id_ok(index)) return nullptr;
  return with_le(new apdu(APDU_CASE_4E, 0xC0, 0x74, 0x00, 0x00, "GetContainerName"),
                 ids(app_id, index), 0);
}

apdu* apdu_manager::create_apdu_get_container_ext_info(int app_id, int container_id, int tag,
                                                       int le) {
  // le 0 is rejected, so a caller asking for the largest answer passes 65536, which becomes 0
  // below.
  if (!id_ok(app_id) || !id_ok(container_id) || !id_ok(tag) || le <= 0 || le > 65536)
    return nullptr;
  // Le 65536 is encoded as 0000.
  return with_le(new apdu(APDU_CASE_4E, 0xC0, 0x72, tag >> 8, tag & 0xFF, "GetContainerExtInfo"),
                 ids(app_id, container_id), le == 65536 ? 0 : le);
}

apdu* apdu_manager::create_apdu_set_container_ext_info(int app_id, int container_id, int tag,
                                                       const unsigned char* data, int len) {
  // len may be at most kMaxLc-4 because the 4 id bytes share the data field: 65531 data bytes make
  // a 65535-byte field. len 0 is allowed, and data may then be null, leaving only the ids.
  if (!id_ok(app_id) || !id_ok(container_id) || !id_ok(tag) || len < 0 || len > kMaxLc - 4 ||
      (len > 0 && !data))
    return nullptr;
  std::vector<unsigned char> v = ids(app_id, container_id);
  if (len > 0) v.insert(v.end(), data, data + len);
  return with(new apdu(APDU_CASE_3E, 0xC0, 0x70, tag >> 8, tag & 0xFF, "SetContainerExtInfo"), v);
}

apdu* apdu_manager::create_apdu_import_certificate(int app_id, int container_id, int selector,
                                                   int total_len) {
  // total_len is only an announced length, written as a 4-byte field; the certificate bytes are
  // not part of this command.
  if (!id_ok(app_id) || !id_ok(container_id) || selector < 0 || selector > 0xFF || total_len <= 0)
    return nullptr;
  // Data layout: app id (2), container id (2), selector (1), total length (4), so every valid call
  // sends 9 bytes.
  std::vector<unsigned char> v = ids(app_id, container_id);
  v.push_back(static_cast<unsigned char>(selector));
  put32(v, static_cast<uint32_t>(total_len));
  return with(new apdu(APDU_CASE_3E, 0x80, 0x4C, 0x00, 0x00, "ImportCertificate"), v);
}

apdu* apdu_manager::create_apdu_export_certificate(int app_id, int container_id, int selector) {
  if (!id_ok(app_id) || !id_ok(container_id) || selector < 0 || selector > 0xFF) return nullptr;
  // The selector goes in P1 here, whereas import carries it in the data field.
  return with_le(new apdu(APDU_CASE_4E, 0x80, 0x4E, selector, 0x00, "ExportCertificate"),
                 ids(app_id, container_id), 0);
}

apdu* apdu_manager::create_apdu_set_mfs_cursor(int position) {
  // Case 1: the position travels only in P1/P2, with no data or Le. Position 300 gives P1 0x01 and
  // P2 0x2C.
  if (!id_ok(position)) return nullptr;
  return new apdu(APDU_CASE_1, 0xC0, 0x52, position >> 8, position & 0xFF, "SetmFSCursor");
}
