// VKF_ReadSectors and VKF_WriteSectors: 2048-byte sectors of the CD-ROM
// partition of a SCSI token (READ(10) / WRITE(10) through the pass-through
// channel).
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

constexpr int k_op_read = 40;   // READ(10)
constexpr int k_op_write = 42;  // WRITE(10)
constexpr int k_type_scsi = 0;
constexpr ULONG k_count_max = 0xFFFF;

// The device of a sector transfer: known, SCSI, and a count the block and a
// single transfer can carry. Null when refused.
gm_sc_dev* sector_dev(DEVHANDLE h, ULONG count, const BYTE* data) {
  gm_sc_dev* dev = known_dev(h);
  if (!dev || !data || count == 0 || count > k_count_max) return nullptr;
  // HID tokens have no sectors: their pass-through report carries no block
  // of this size and a read would wait for an answer that never comes.
  if (dev->get_interface_type() != k_type_scsi) return nullptr;
  return dev;
}

ULONG read_sectors(DEVHANDLE h, ULONG first, ULONG count, BYTE* buf) {
  gm_sc_dev* dev = sector_dev(h, count, buf);
  if (!dev) return SAR_INVALIDPARAMERR;
  const int n = static_cast<int>(count * VKF_SECTOR_SIZE);
  const int r = app_dev_read_sectors(dev->get_transport(), k_op_read, first, static_cast<int>(count),
                                     buf, n);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

ULONG write_sectors(DEVHANDLE h, ULONG first, ULONG count, const BYTE* data) {
  gm_sc_dev* dev = sector_dev(h, count, data);
  if (!dev) return SAR_INVALIDPARAMERR;
  const int n = static_cast<int>(count * VKF_SECTOR_SIZE);
  const int r = app_dev_write_sectors(dev->get_transport(), k_op_write, first,
                                      static_cast<int>(count), data, n);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

}  // namespace

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_ReadSectors(DEVHANDLE hDev, ULONG ulFirst, ULONG ulCount, BYTE* pbData) {
  return rx::skf::skf_call([&] { return rx::skf::read_sectors(hDev, ulFirst, ulCount, pbData); });
}

RX_EXPORT ULONG VKF_WriteSectors(DEVHANDLE hDev, ULONG ulFirst, ULONG ulCount, BYTE* pbData) {
  return rx::skf::skf_call([&] { return rx::skf::write_sectors(hDev, ulFirst, ulCount, pbData); });
}

}  // extern "C"
