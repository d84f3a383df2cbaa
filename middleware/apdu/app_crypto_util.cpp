/*
 * Runs one command record and turns its answer into a caller output. run_with_output copies the
 * whole answer under the in-out length rule, and run_for_key_id reads a two-byte big-endian key
 * id. When `secret` is set, both wipe the record on every path, failures included.
 */
#include "apdu/app_crypto_util.h"

#include "apdu/apdu_settings.h"

namespace rx {
namespace cmd {

int run_with_output(void* h, apdu_ptr a, unsigned char* out, int* out_len, bool secret) {
  if (!out_len || *out_len < 0) return refuse();
  int r = exchange(h, a.get());
  if (r == 0) r = judge();
  if (r == 0) {
    int n = 0;
    a->get_response_data(&n);
    r = copy_response(*a, out, *out_len, out_len);
    // copy_response leaves *out_len untouched when it refuses with 3, so the full answer length is
    // written here.
    if (r == 3) *out_len = n;
  }
  if (secret) wipe(a.get());
  return r;
}

int run_for_key_id(void* h, apdu_ptr a, int* key_id, bool secret) {
  if (!key_id) return refuse();
  int r = exchange(h, a.get());
  if (r == 0) r = judge();
  if (r == 0) {
    int n = 0;
    const unsigned char* p = a->get_response_data(&n);
    if (n != 2 || !p) {
      g_last_sw = SW_DECODE_FAILED;
      r = 1;
    } else {
      *key_id = (p[0] << 8) | p[1];
    }
  }
  if (secret) wipe(a.get());
  return r;
}

}  // namespace cmd
}  // namespace rx
