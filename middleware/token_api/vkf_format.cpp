// Formatting: VKF_FormatDev, SKF_FormatDev, VKF_FormatAllDev, and the two
// reads a formatting tool makes first, VKF_GetDevFormatStatus and
// VKF_GetFSMaxCap.
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "token_api/devinfo_convert.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_device_list.h"
#include "token_api/skf_objects.h"
#include "token_api/vkf_vendor.h"
#include "vkf_ext.h"

namespace rx {
namespace skf {

namespace {

// The factory device authentication key SKF_FormatDev formats with.
constexpr char k_default_dev_auth_key[] = "5093817246059381";
// Parameter that SKF_FormatDev passes to send_format.
constexpr ULONG k_default_format_param = 10;
// First format byte that SKF_FormatDev passes; its second byte is 0.
constexpr BYTE k_default_format_byte = 10;
// OEM text beyond 64 bytes is cut off; the rest of the 128-byte block stays zero.
constexpr size_t k_oem_text_max = 64;
constexpr size_t k_oem_block_size = 128;

// Holds the fixed-size key field and cleanses it on every return path of send_format.
struct wiped_field {
  unsigned char b[k_format_key_size] = {};
  ~wiped_field() { OPENSSL_cleanse(b, sizeof b); }
};

// Opens the transport device: SAR_OK, or SAR_DEVICE_REMOVED when it is
// gone or cannot be opened.
ULONG open_transport(void* t) {
  return app_connect_device(t) == 0 ? SAR_OK : SAR_DEVICE_REMOVED;
}

ULONG fs_capacity(void* t, uint32_t* capacity) {
  unsigned int cap = 0;
  const int r = app_dev_get_max_fscaps(t, &cap);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  *capacity = cap;
  return SAR_OK;
}

// Opens the transport, reads the file system capacity, converts DEVINFO into the token's layout
// with a total space derived by format_total_space, then formats and marks the device connected.
ULONG format_dev(DEVHANDLE h, const DEVINFO* info, const BYTE* key, ULONG key_len, ULONG param,
                 BYTE b1, BYTE b2) {
  gm_sc_dev* dev = known_dev(h);
  if (!dev) return SAR_INVALIDPARAMERR;
  // param must fit one byte, and the key must be non-empty.
  if (ULONG rv = require(ptr_ok(info), ptr_ok(key), key_len > 0, param <= 0xFF)) return rv;
  void* t = dev->get_transport();
  if (ULONG rv = open_transport(t)) return rv;
  uint32_t capacity = 0;
  if (ULONG rv = fs_capacity(t, &capacity)) return rv;

  unsigned char cos[k_cos_devinfo_size];
  Devinfo2cosDevinfo(info, cos);
  set_cos_total_space(cos, format_total_space(info->TotalSpace, capacity));
  if (ULONG rv = send_format(t, cos, key, key_len, param, b1, b2)) return rv;
  dev->set_connected(1);
  return SAR_OK;
}

// Reformats with the token's current device info, the default key (length excluding its
// terminator), the default parameter and the default byte. Unlike format_dev, it neither opens the
// transport nor reads the capacity.
ULONG skf_format_dev(DEVHANDLE h) {
  gm_sc_dev* dev = known_dev(h);
  if (!dev) return SAR_INVALIDPARAMERR;
  unsigned char cos[k_cos_devinfo_size] = {};
  if (ULONG rv = read_cos_devinfo(dev->get_transport(), cos)) return rv;
  return send_format(dev->get_transport(), cos,
                     reinterpret_cast<const BYTE*>(k_default_dev_auth_key),
                     sizeof k_default_dev_auth_key - 1, k_default_format_param,
                     k_default_format_byte, 0);
}

// One token of VKF_FormatAllDev: format, authenticate, OEM data.
ULONG format_one(void* t, unsigned char* cos, uint32_t requested, const BYTE* key, ULONG key_len,
                 ULONG param, BYTE b1, const unsigned char* oem) {
  // Order: open, read capacity, format, authenticate with the same key, write OEM data.
  if (ULONG rv = open_transport(t)) return rv;
  uint32_t capacity = 0;
  if (ULONG rv = fs_capacity(t, &capacity)) return rv;
  set_cos_total_space(cos, format_total_space(requested, capacity));
  if (ULONG rv = send_format(t, cos, key, key_len, param, b1, 0)) return rv;
  // A device object of its own (not listed) for the authentication.
  gm_sc_dev dev("", t);
  dev.set_connected(1);
  if (ULONG rv = dev_auth_with_key(&dev, key, key_len)) return rv;
  // Writes the 128-byte OEM block from offset 0, after authentication.
  return write_oem_pieces(t, 0, k_oem_block_size, oem);
}

// Formats every enumerated token in turn. The first failure stops the run and leaves earlier
// tokens formatted; *count is written only when all succeed.
ULONG format_all_dev(const DEVINFO* info, const BYTE* key, ULONG key_len, const char* oem_text,
                     ULONG param, BYTE b1, ULONG* count) {
  // The key must also authenticate afterwards (whole SM4 blocks): checked
  // before any token is formatted with it.
  if (ULONG rv = require(ptr_ok(info), ptr_ok(count), ptr_ok(key), key_len >= 16,
                         key_len % 16 == 0, key_len <= k_dev_auth_key_max, param <= 0xFF))
    return rv;
  // Built once and shared: format_one rewrites its total space for each token.
  unsigned char cos[k_cos_devinfo_size];
  Devinfo2cosDevinfo(info, cos);
  unsigned char oem[k_oem_block_size] = {};
  if (oem_text) std::memcpy(oem, oem_text, strnlen(oem_text, k_oem_text_max));

  const std::string criteria = device_criteria();
  // Unusable criteria fail before any token is touched.
  if (!criteria_usable(criteria)) return SAR_INVALIDPARAMERR;
  const int found = app_enum_device(criteria.c_str());
  if (found < 0) return SAR_FAIL;
  std::vector<void*> devices;
  void* t = nullptr;
  for (app_get_first_dev(&t, RX_DEV_STATE_INITIAL); t; app_get_next_dev(&t, RX_DEV_STATE_INITIAL))
    devices.push_back(t);
  for (void* d : devices)
    if (ULONG rv = format_one(d, cos, info->TotalSpace, key, key_len, param, b1, oem)) return rv;
  *count = static_cast<ULONG>(found);
  return SAR_OK;
}

// The token's status byte, widened to ULONG.
ULONG get_dev_format_status(DEVHANDLE h, ULONG* status) {
  gm_sc_dev* dev = known_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(status))) return rv;
  unsigned char s = 0;
  const int r = app_dev_get_dev_status(dev->get_transport(), &s);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  *status = s;
  return SAR_OK;
}

ULONG get_fs_max_cap(DEVHANDLE h, ULONG* capacity) {
  gm_sc_dev* dev = known_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(capacity))) return rv;
  uint32_t cap = 0;
  if (ULONG rv = fs_capacity(dev->get_transport(), &cap)) return rv;
  *capacity = cap;
  return SAR_OK;
}

}  // namespace

// Copies the key into the fixed field, cut to k_format_key_size; a shorter key leaves the rest
// zero.
ULONG send_format(void* t, const unsigned char* cos, const BYTE* key, ULONG key_len, ULONG param,
                  BYTE b1, BYTE b2) {
  wiped_field field;
  std::memcpy(field.b, key, key_len < k_format_key_size ? key_len : k_format_key_size);
  const int r = app_dev_format(t, cos, field.b, static_cast<int>(param), b1, b2);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_FormatDev(DEVHANDLE hDev, DEVINFO* pDevInfo, BYTE* pbKey, ULONG ulKeyLen,
                              ULONG ulParam, BYTE bParam1, BYTE bParam2) {
  return rx::skf::skf_call([&] {
    return rx::skf::format_dev(hDev, pDevInfo, pbKey, ulKeyLen, ulParam, bParam1, bParam2);
  });
}

// The reserved argument is ignored.
RX_EXPORT ULONG SKF_FormatDev(DEVHANDLE hDev, ULONG /*ulReserved*/) {
  return rx::skf::skf_call([&] { return rx::skf::skf_format_dev(hDev); });
}

RX_EXPORT ULONG VKF_FormatAllDev(DEVINFO* pDevInfo, BYTE* pbKey, ULONG ulKeyLen, LPSTR szOem,
                                 ULONG ulParam, BYTE bParam, ULONG* pulCount) {
  return rx::skf::skf_call([&] {
    return rx::skf::format_all_dev(pDevInfo, pbKey, ulKeyLen, szOem, ulParam, bParam, pulCount);
  });
}

RX_EXPORT ULONG VKF_GetDevFormatStatus(DEVHANDLE hDev, ULONG* pulStatus) {
  return rx::skf::skf_call([&] { return rx::skf::get_dev_format_status(hDev, pulStatus); });
}

RX_EXPORT ULONG VKF_GetFSMaxCap(DEVHANDLE hDev, ULONG* pulCapacity) {
  return rx::skf::skf_call([&] { return rx::skf::get_fs_max_cap(hDev, pulCapacity); });
}

}  // extern "C"
