// VKF_GetRawHWSN: the token's raw hardware serial number.
#include <cstring>

#include "rx7100_cmd.h"
#include "token_api/gm_sc_dev.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "vkf_ext.h"

namespace rx {
namespace skf {
namespace {

// Capacity of the serial buffer. A reply length outside 0..256 is refused with SAR_FAIL and never
// copied.
constexpr int k_raw_hwsn_max = 256;

// Only a connected device is served. A null `out` only reports the length in *len. A smaller *len
// gets SAR_BUFFER_TOO_SMALL with *len set to the need, and nothing is copied.
ULONG get_raw_hwsn(DEVHANDLE h, BYTE* out, ULONG* len) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(len))) return rv;
  unsigned char sn[k_raw_hwsn_max] = {};
  int n = static_cast<int>(sizeof sn);
  // n goes in as the buffer's capacity and comes back as the bytes the token returned.
  const int rc = app_dev_get_raw_hwsn(dev->get_transport(), sn, &n);
  if (rc != 0) return app_result_to_sar(rc);
  if (n < 0 || n > k_raw_hwsn_max) return SAR_FAIL;
  const ULONG need = static_cast<ULONG>(n);
  if (out == nullptr) {
    *len = need;
    return SAR_OK;
  }
  if (*len < need) {
    *len = need;
    return SAR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, sn, need);
  *len = need;
  return SAR_OK;
}

}  // namespace
}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_GetRawHWSN(DEVHANDLE hDev, BYTE* pbSerial, ULONG* pulLen) {
  return rx::skf::skf_call([&] { return rx::skf::get_raw_hwsn(hDev, pbSerial, pulLen); });
}

}  // extern "C"
