// Command functions: applications and containers.
#include <cstring>

#include "apdu/apdu_registry.h"
#include "apdu/apdu_settings.h"
#include "apdu/app_cmd_util.h"
#include "apdu/app_object_util.h"
#include "rx7100_app.h"
#include "rx7100_objects.h"

using rx::cmd::apdu_ptr;

namespace {

// Dereferences the registry pointer anew on every call.
apdu_manager& mgr() { return *get_apdu_mgr(); }

// Big-endian: bytes 00 00 01 00 give 256.
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A command answering a 2-byte id.
int read_id(void* h, apdu_ptr a, int* id) {
  // Checked before the exchange, so a null output pointer sends nothing.
  if (!id) return rx::cmd::refuse();
  unsigned char buf[2];
  // A nonzero result from read_exact is returned unchanged, and *id is written only on success;
  // answer 01 02 gives 258.
  if (int r = rx::cmd::read_exact(h, a.get(), buf, sizeof buf)) return r;
  *id = buf[0] << 8 | buf[1];
  return 0;
}

}  // namespace

extern "C" {

int app_create_application(void* h, const unsigned char* record, int len) {
  apdu_ptr a(mgr().create_apdu_create_application(record, len));
  // The result is kept so that the wipe below runs before returning, whether the exchange failed
  // or not.
  const int r = rx::cmd::exchange(h, a.get());
  rx::cmd::wipe(a.get());  // the record carries the PINs
  // An exchange failure gives 1; otherwise judge decides the result.
  return r != 0 ? 1 : rx::cmd::judge();
}

int app_enum_applications(void* h, unsigned char* buf, int* len) {
  return rx::cmd::read_piece(h, apdu_ptr(mgr().create_apdu_enum_application()), buf, len);
}

int app_delete_application(void* h, const char* name) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_delete_application(name)));
}

int app_open_application(void* h, const char* name, unsigned char* buf, int cap) {
  // buf is checked first, then the command is built. When cap is too small, the function returns 3
  // and apdu_ptr releases the unsent command.
  if (!buf) return rx::cmd::refuse();
  apdu_ptr a(mgr().create_apdu_open_application(name));
  if (!a) return rx::cmd::refuse();
  if (cap < RX_APP_OPEN_ANSWER_LEN) return 3;
  return rx::cmd::read_exact(h, a.get(), buf, RX_APP_OPEN_ANSWER_LEN);
}

int app_close_application(void* h, int app_id) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_close_application(app_id)));
}

int app_get_application_ext_info(void* h, int app_id, unsigned char* buf, int* cap) {
  return rx::cmd::read_all(h, apdu_ptr(mgr().create_apdu_get_app_ext_info(app_id)), buf, cap);
}

int app_update_application(void* h, int app_id, const unsigned char* bytes, int len) {
  apdu_ptr a(mgr().create_apdu_update_application(app_id, bytes, len));
  const int r = rx::cmd::exchange(h, a.get());
  // Same exchange, wipe, then judge order as app_create_application.
  rx::cmd::wipe(a.get());
  return r != 0 ? 1 : rx::cmd::judge();
}

int app_create_container(void* h, int app_id, const char* name, int* id) {
  return read_id(h, apdu_ptr(mgr().create_apdu_create_container(app_id, name)), id);
}

int app_open_container(void* h, int app_id, const char* name, int* id) {
  return read_id(h, apdu_ptr(mgr().create_apdu_open_container(app_id, name)), id);
}

int app_close_container(void* h, int app_id, int container_id) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_close_container(app_id, container_id)));
}

int app_enum_containers(void* h, int app_id, unsigned char* buf, int* len) {
  return rx::cmd::read_piece(h, apdu_ptr(mgr().create_apdu_enum_containers(app_id)), buf, len);
}

int app_delete_container(void* h, int app_id, const char* name) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_delete_container(app_id, name)));
}

int app_get_container_info(void* h, int app_id, const char* name, unsigned char* type,
                           unsigned int* value_a, unsigned int* value_b, unsigned char* byte_a,
                           unsigned char* byte_b) {
  // All five outputs are required and are checked before any command is sent.
  if (!type || !value_a || !value_b || !byte_a || !byte_b) return rx::cmd::refuse();
  apdu_ptr a(mgr().create_apdu_get_container_info(app_id, name));
  unsigned char info[RX_CONTAINER_INFO_LEN];
  // The 11 bytes are unpacked as byte 0 type, bytes 1..4 and 5..8 two big-endian words, and bytes
  // 9 and 10 single values.
  if (int r = rx::cmd::read_exact(h, a.get(), info, sizeof info)) return r;
  *type = info[0];
  *value_a = be32(info + 1);
  *value_b = be32(info + 5);
  *byte_a = info[9];
  *byte_b = info[10];
  return 0;
}

int app_get_container_name(void* h, int app_id, int index, char* buf, int* len) {
  return rx::cmd::read_all(h, apdu_ptr(mgr().create_apdu_get_container_name(app_id, index)),
                           reinterpret_cast<unsigned char*>(buf), len);
}

int app_get_container_ex_info(void* h, int app_id, int container_id, int tag, int* len,
                              unsigned char* buf) {
  // *len is first read as the Le to request (1..65536), then passed on as the buffer size that
  // read_all updates.
  if (!len) return rx::cmd::refuse();
  return rx::cmd::read_all(
      h, apdu_ptr(mgr().create_apdu_get_container_ext_info(app_id, container_id, tag, *len)), buf,
      len);
}

int app_set_container_ex_info(void* h, int app_id, int container_id, int tag, int len,
                              const unsigned char* bytes) {
  // The arguments are reordered: this function takes len before bytes, while the builder takes
  // bytes before len.
  return rx::cmd::run(
      h, apdu_ptr(mgr().create_apdu_set_container_ext_info(app_id, container_id, tag, bytes, len)));
}

}  // extern "C"
