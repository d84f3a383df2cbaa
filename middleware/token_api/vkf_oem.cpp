// VKF_ReadOemInfo and VKF_WriteOemInfo: the token's OEM data in pieces of
// the maximum transmit length.
#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/vkf_vendor.h"
#include "vkf_ext.h"

namespace rx {
namespace skf {

namespace {

// OEM offsets travel in P1 P2: a range must end within them.
constexpr uint64_t k_oem_space = 0x10000;

// The piece size: the command layer's maximum transmit length.
ULONG piece_size() {
  const int l = get_max_transmit_len();
  return l > 0 ? static_cast<ULONG>(l) : 0;
}

ULONG read_oem_info(DEVHANDLE h, ULONG offset, ULONG want, BYTE* buf, ULONG* len) {
  gm_sc_dev* dev = known_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(len))) return rv;
  return read_oem_pieces(dev->get_transport(), offset, want, buf, len);
}

ULONG write_oem_info(DEVHANDLE h, ULONG offset, ULONG len, const BYTE* data) {
  gm_sc_dev* dev = known_dev(h);
  if (!dev) return SAR_INVALIDPARAMERR;
  return write_oem_pieces(dev->get_transport(), offset, len, data);
}

}  // namespace

ULONG read_oem_pieces(void* t, ULONG offset, ULONG want, BYTE* buf, ULONG* len) {
  if (*len < want) {
    *len = want;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (ULONG rv = require(buf_ok(buf, want),
                         static_cast<uint64_t>(offset) + want <= k_oem_space))
    return rv;
  const ULONG piece = piece_size();
  if (piece == 0) return SAR_FAIL;
  ULONG done = 0;
  bool last_full = true;
  // Whole pieces while they come back whole, then the remainder; a short
  // piece means the token holds no more.
  while (last_full && done < want) {
    const ULONG ask = want - done >= piece ? piece : want - done;
    int n = static_cast<int>(ask);
    const int r = app_read_oem_info(t, static_cast<int>(offset + done), buf + done, &n);
    if (r != RX_APP_OK) return app_result_to_sar(r);
    if (n < 0 || static_cast<ULONG>(n) > ask) return SAR_FAIL;
    done += static_cast<ULONG>(n);
    last_full = static_cast<ULONG>(n) == ask;
  }
  *len = done;
  return SAR_OK;
}

ULONG write_oem_pieces(void* t, ULONG offset, ULONG len, const BYTE* data) {
  if (ULONG rv = require(buf_ok(data, len), static_cast<uint64_t>(offset) + len <= k_oem_space))
    return rv;
  const ULONG piece = piece_size();
  if (piece == 0) return SAR_FAIL;
  for (ULONG done = 0; done < len;) {
    const ULONG n = len - done >= piece ? piece : len - done;
    const int r = app_write_oem_info(t, static_cast<int>(offset + done), data + done,
                                     static_cast<int>(n));
    if (r != RX_APP_OK) return app_result_to_sar(r);
    done += n;
  }
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_ReadOemInfo(DEVHANDLE hDev, ULONG ulOffset, ULONG ulLen, BYTE* pbData,
                                ULONG* pulDataLen) {
  return rx::skf::skf_call(
      [&] { return rx::skf::read_oem_info(hDev, ulOffset, ulLen, pbData, pulDataLen); });
}

RX_EXPORT ULONG VKF_WriteOemInfo(DEVHANDLE hDev, ULONG ulOffset, ULONG ulLen, BYTE* pbData) {
  return rx::skf::skf_call(
      [&] { return rx::skf::write_oem_info(hDev, ulOffset, ulLen, pbData); });
}

}  // extern "C"
