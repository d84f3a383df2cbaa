// Collecting answers that come in pieces, the output size protocol and the
// handle searches of the application and container functions.
#include <cstring>

#include "rx7100_app.h"
#include "rx7100_objects.h"
#include "token_api/sar_map.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

ULONG collect_pieces(const piece_fn& one, int piece_max, size_t total_max,
                     std::vector<unsigned char>* out) {
  std::vector<unsigned char> piece(static_cast<size_t>(piece_max));
  for (int round = 0; round < k_pieces_max; ++round) {
    int n = piece_max;
    const int r = one(piece.data(), &n);
    if (r != 0) return app_result_to_sar(r);
    if (n < 0 || n > piece_max) return SAR_FAIL;
    if (out->size() + static_cast<size_t>(n) > total_max) return SAR_FAIL;
    out->insert(out->end(), piece.begin(), piece.begin() + n);
    // An empty piece ends the list even when the token says more follows.
    if (get_last_sw() != RX_SW_MORE_DATA || n == 0) return SAR_OK;
  }
  return SAR_FAIL;
}

ULONG copy_out(const std::vector<unsigned char>& data, BYTE* buf, ULONG* size) {
  if (!size) return SAR_INVALIDPARAMERR;
  const ULONG n = static_cast<ULONG>(data.size());
  if (!buf) {
    *size = n;
    return SAR_OK;
  }
  if (*size < n) {
    *size = n;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (n) std::memcpy(buf, data.data(), n);
  *size = n;
  return SAR_OK;
}

gm_sc_app* find_app(HAPPLICATION h, gm_sc_dev** dev) {
  if (!h) return nullptr;
  return gm_sc_mgr::get_dev_ptr()->find_app(h, dev);
}

gm_sc_cont* find_container(HCONTAINER h, gm_sc_dev** dev, gm_sc_app** app) {
  if (!h) return nullptr;
  return gm_sc_mgr::get_dev_ptr()->find_container(h, dev, app);
}

ULONG pin_failure(int result, ULONG* retry) {
  if (retry) *retry = 0;
  const unsigned int sw = static_cast<unsigned int>(get_last_sw());
  if (result == 2 && (sw & 0xFFF0) == 0x63C0) {
    const ULONG left = sw & 0x0F;
    if (retry) *retry = left;
    return left > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
  }
  return app_result_to_sar(result);
}

}  // namespace skf
}  // namespace rx
