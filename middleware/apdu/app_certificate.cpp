// Command functions: certificates and key pairs of a container, and the
// export cursor.
#include <cstring>
#include <memory>

#include "apdu/apdu_chain.h"
#include "apdu/apdu_registry.h"
#include "apdu/apdu_settings.h"
#include "apdu/app_cmd_util.h"
#include "apdu/app_object_util.h"
#include "rx7100_objects.h"

using rx::cmd::apdu_ptr;

namespace {

// Bytes dropped from the front of an exported certificate answer when `strip` is set. An answer
// shorter than this is refused with the decode-failure status.
constexpr int kStripPrefix = 4;

}  // namespace

extern "C" {

int app_delete_keypair(void* h, int app_id, int container_id, int selector) {
  return rx::cmd::run(h, apdu_ptr(get_rsa_mgr()->create_apdu_delete_keypair(app_id, container_id,
                                                                           selector)));
}

int app_delete_certificate(void* h, int app_id, int container_id, int selector) {
  return rx::cmd::run(h, apdu_ptr(get_rsa_mgr()->create_apdu_delete_certificate(
                             app_id, container_id, selector)));
}

// A head record built for the total length goes out first, and the chained transmit sends the
// certificate bytes after it. Null data or a non-positive length is refused before anything is
// sent.
int app_import_certificate(void* h, int app_id, int container_id, int selector,
                           const unsigned char* cert, int len) {
  if (!cert || len <= 0) return rx::cmd::refuse();
  apdu_ptr head(get_apdu_mgr()->create_apdu_import_certificate(app_id, container_id, selector, len));
  if (!head) return rx::cmd::refuse();
  return app_transmit_chained(h, head.get(), cert, len);
}

// `*len` is the capacity on input and the bytes written on output. Because the capacity check
// counts the whole answer, a 100-byte answer with strip set and capacity 97 returns 3 with *len
// 100, even though the 96 stripped bytes would fit.
int app_export_certificate(void* h, int strip, int app_id, int container_id, int selector,
                           unsigned char* buf, int* len) {
  if (!len || *len < 0) return rx::cmd::refuse();
  apdu_ptr a(get_apdu_mgr()->create_apdu_export_certificate(app_id, container_id, selector));
  if (!a) return rx::cmd::refuse();
  if (rx::cmd::exchange(h, a.get()) != 0) return 1;
  if (int r = rx::cmd::judge_piece()) return r;
  int n = 0;
  const unsigned char* r = a->get_response_data(&n);
  // The capacity is compared with the whole answer, prefix included.
  if (n > 0 && (!buf || n > *len)) {
    *len = n;
    return 3;
  }
  // An empty answer also takes the n < 4 branch, so stripping never succeeds on an empty answer. A
  // 100-byte answer yields 96 bytes.
  if (strip) {
    if (n < kStripPrefix) {
      g_last_sw = SW_DECODE_FAILED;
      return 1;
    }
    std::memcpy(buf, r + kStripPrefix, n - kStripPrefix);
    *len = n - kStripPrefix;
    return 0;
  }
  if (n > 0) std::memcpy(buf, r, n);
  *len = n;
  return 0;
}

int app_set_current_file_pos(void* h, int position) {
  return rx::cmd::run(h, apdu_ptr(get_apdu_mgr()->create_apdu_set_mfs_cursor(position)));
}

}  // extern "C"
