// Command functions: files.
#include <cstring>

#include "apdu/apdu_registry.h"
#include "apdu/apdu_settings.h"
#include "apdu/app_cmd_util.h"
#include "apdu/app_object_util.h"
#include "rx7100_files.h"

using rx::cmd::apdu_ptr;

namespace {

apdu_manager& mgr() { return *get_apdu_mgr(); }

// Reads 4 bytes most significant first. The caller must have checked that they exist.
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads 4 bytes least significant first. File info mixes both byte orders.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Exchanges a read command and copies its answer, which must not be longer
// than the *len bytes asked for; *len out: the bytes received. The record
// is wiped afterwards when `secret` (decrypted file data).
int read_into(void* h, apdu* a, int* len, unsigned char* buf, bool secret) {
  // The record is wiped on every path when `secret` is set, even when the exchange fails. An
  // answer longer than asked is refused with nothing copied: asking 16 bytes and getting 20
  // returns 1 with the decode-failure status.
  int r = rx::cmd::exchange(h, a);
  if (r == 0) r = rx::cmd::judge();
  if (r == 0) {
    int n = 0;
    const unsigned char* data = a->get_response_data(&n);
    if (n < 0 || n > *len || (n > 0 && !data)) {
      g_last_sw = SW_DECODE_FAILED;
      r = 1;
    } else {
      if (n > 0) std::memcpy(buf, data, n);
      *len = n;
    }
  }
  if (secret) rx::cmd::wipe(a);
  return r;
}

}  // namespace

extern "C" {

int app_create_file(void* h, int app_id, const unsigned char* record, int len) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_create_file(app_id, record, len)));
}

int app_delete_file(void* h, int app_id, const char* name) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_delete_file(app_id, name)));
}

int app_enum_files(void* h, int app_id, unsigned char* buf, int* len) {
  return rx::cmd::read_piece(h, apdu_ptr(mgr().create_apdu_enum_files(app_id)), buf, len);
}

// The answer must be exactly RX_FILE_INFO_ANSWER_LEN bytes. The size is big-endian at offset 0,
// read rights little-endian at 4, and write rights little-endian at 8. A shorter answer returns 3
// without reporting a length, and a longer one fails with the decode-failure status. Outputs are
// written only on 0.
int app_get_file_info(void* h, int app_id, const char* name, unsigned int* size,
                      unsigned int* read_rights, unsigned int* write_rights) {
  if (!size || !read_rights || !write_rights) return rx::cmd::refuse();
  apdu_ptr a(mgr().create_apdu_get_file_info(app_id, name));
  if (int r = rx::cmd::exchange(h, a.get())) return r;
  if (int r = rx::cmd::judge()) return r;
  int n = 0;
  const unsigned char* info = a->get_response_data(&n);
  if (n < RX_FILE_INFO_ANSWER_LEN || !info) return 3;
  if (n > RX_FILE_INFO_ANSWER_LEN) {
    g_last_sw = SW_DECODE_FAILED;
    return 1;
  }
  *size = be32(info);
  *read_rights = le32(info + 4);
  *write_rights = le32(info + 8);
  return 0;
}

int app_set_file_info(void* h, int app_id, const char* name, const unsigned char* bytes, int len) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_set_file_info(app_id, name, bytes, len)));
}

// `*len` is both the number of bytes requested from the token and the capacity of buf. It is
// replaced by the count actually received.
int app_read_file(void* h, int app_id, const char* name, int offset, int* len,
                  unsigned char* buf) {
  if (!len || !buf) return rx::cmd::refuse();
  apdu_ptr a(mgr().create_apdu_read_file(app_id, name, offset, *len));
  if (!a) return rx::cmd::refuse();
  return read_into(h, a.get(), len, buf, false);
}

int app_write_file(void* h, int app_id, const char* name, int offset, const unsigned char* data,
                   int len) {
  return rx::cmd::run(h, apdu_ptr(mgr().create_apdu_write_file(app_id, name, offset, data, len)));
}

// `buf` may be null only when *len is 0. Decrypted data is wiped from the record after copying.
int app_crypt_read_file(void* h, int app_id, int container_id, int key_id, const char* name,
                        int offset, int* len, unsigned char* buf, int last) {
  if (!len || (!buf && *len > 0)) return rx::cmd::refuse();
  apdu_ptr a(mgr().create_apdu_crypt_read_file(app_id, container_id, key_id, name, offset, *len,
                                               last));
  if (!a) return rx::cmd::refuse();
  return read_into(h, a.get(), len, buf, true);
}

// Arguments are not checked here. A null record from the factory is refused inside exchange, and
// wipe accepts null.
int app_crypt_write_file(void* h, int app_id, int container_id, int key_id, const char* name,
                         int offset, const unsigned char* data, int len, int last) {
  apdu_ptr a(mgr().create_apdu_crypt_write_file(app_id, container_id, key_id, name, offset, data,
                                                len, last));
  const int r = rx::cmd::exchange(h, a.get());
  rx::cmd::wipe(a.get());  // the record carries the plain data
  return r != 0 ? 1 : rx::cmd::judge();
}

}  // extern "C"
