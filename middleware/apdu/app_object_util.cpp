/*
 * Answer readers shared by the object command functions. read_all and read_piece share one copy
 * step and differ only in which status words count as success, while read_exact insists on one
 * exact length. Each returns 1 on a failed exchange and passes on a nonzero judge code.
 */
#include "apdu/app_object_util.h"

#include <cstring>

#include "apdu/apdu_settings.h"
#include "rx7100_objects.h"

namespace rx {
namespace cmd {

namespace {

int read_into(void* h, apdu* a, unsigned char* buf, int* len, int (*judge_fn)()) {
  if (!a || !len || *len < 0) return refuse();
  if (exchange(h, a) != 0) return 1;
  if (int r = judge_fn()) return r;
  int n = 0;
  const unsigned char* r = a->get_response_data(&n);
  // If the answer does not fit, or there is data but no buffer, the result is 3 with *len set to
  // the size needed and nothing copied. Example: a 40-byte answer with *len 32 gives 3 and *len
  // 40.
  if (n > 0 && (!buf || n > *len)) {
    *len = n;
    return 3;
  }
  if (n > 0) std::memcpy(buf, r, n);
  *len = n;
  return 0;
}

}  // namespace

int judge_piece() { return g_last_sw == SW_OK || g_last_sw == RX_SW_MORE_DATA ? 0 : 2; }

int read_exact(void* h, apdu* a, unsigned char* buf, int n) {
  if (!a || !buf || n <= 0) return refuse();
  if (exchange(h, a) != 0) return 1;
  if (int r = judge()) return r;
  int got = 0;
  const unsigned char* r = a->get_response_data(&got);
  if (got != n || !r) {
    g_last_sw = SW_DECODE_FAILED;
    return 1;
  }
  std::memcpy(buf, r, n);
  return 0;
}

int read_all(void* h, apdu_ptr a, unsigned char* buf, int* len) {
  return read_into(h, a.get(), buf, len, judge);
}

int read_piece(void* h, apdu_ptr a, unsigned char* buf, int* len) {
  return read_into(h, a.get(), buf, len, judge_piece);
}

}  // namespace cmd
}  // namespace rx
