// The thin vendor functions: one command (or pass-through block) for a
// known device, its failure mapped. Serial number, card OS lock, boot
// loader, USB identity, reader and CD-ROM settings, inquiry text and HID
// bubble, buttons, display, template, LEDs and the Bluetooth module.
#include <openssl/crypto.h>

#include <cstring>
#include <functional>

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

// Interface type values as compared against gm_sc_dev::get_interface_type().
constexpr int k_type_scsi = 0;
constexpr int k_type_hid = 1;
constexpr ULONG k_serial_max = 32;
constexpr size_t k_serial_field = 64;
constexpr ULONG k_bubble_max = 64;
constexpr size_t k_inquiry_vendor = 8;
constexpr size_t k_inquiry_product = 16;
constexpr ULONG k_ble_name_max = 16;
// Upper bound for every caller length passed through with_data and reader settings, so the int
// cast that follows cannot go negative.
constexpr ULONG k_data_max = 65535;  // what one command can carry at most

// Runs one command function on the device's transport: SAR_OK or the
// mapped failure.
ULONG on_dev(DEVHANDLE h, const std::function<int(void*)>& cmd) {
  // Each call looks the handle up again, so a helper that already checked known_dev still gets
  // SAR_INVALIDPARAMERR here if the lookup fails. A nonzero command result is mapped through
  // app_result_to_sar.
  gm_sc_dev* dev = known_dev(h);
  if (!dev) return SAR_INVALIDPARAMERR;
  const int r = cmd(dev->get_transport());
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// A command with the caller's data (checked before the device is asked).
ULONG with_data(DEVHANDLE h, const BYTE* data, ULONG len,
                const std::function<int(void*, const unsigned char*, int)>& cmd) {
  // The handle is checked before the argument checks, so an unknown handle reports
  // SAR_INVALIDPARAMERR even when the data is also bad. A zero length is refused.
  if (!known_dev(h)) return SAR_INVALIDPARAMERR;
  if (ULONG rv = require(ptr_ok(data), len > 0, len <= k_data_max)) return rv;
  return on_dev(h, [&](void* t) { return cmd(t, data, static_cast<int>(len)); });
}

// The device's interface type must be `want`; SAR_INVALIDPARAMERR (nothing
// sent) otherwise.
ULONG require_type(DEVHANDLE h, int want) {
  gm_sc_dev* dev = known_dev(h);
  if (!dev || dev->get_interface_type() != want) return SAR_INVALIDPARAMERR;
  return SAR_OK;
}

// The length is not validated. At most 32 bytes are copied into a zeroed 65-byte field, so the
// string handed to the command is always terminated; len 0 sends an empty string, and len 40 sends
// the first 32 bytes.
ULONG set_serial_number(DEVHANDLE h, const BYTE* data, ULONG len) {
  if (!known_dev(h)) return SAR_INVALIDPARAMERR;
  if (ULONG rv = require(ptr_ok(data))) return rv;
  char field[k_serial_field + 1] = {};
  std::memcpy(field, data, len < k_serial_max ? len : k_serial_max);
  return on_dev(h, [&](void* t) { return app_set_serial_number(t, field); });
}

ULONG set_usb_vid_pid(DEVHANDLE h, ULONG vid, ULONG pid) {
  if (!known_dev(h)) return SAR_INVALIDPARAMERR;
  // Both values must fit 16 bits: 0x10000 is refused before anything is sent.
  if (ULONG rv = require(vid <= 0xFFFF, pid <= 0xFFFF)) return rv;
  return on_dev(h, [&](void* t) {
    return app_dev_set_vidpid(t, static_cast<unsigned short>(vid), static_cast<unsigned short>(pid));
  });
}

// Three commands in a fixed order: USB name, then ATR, then (only if disable_cd is nonzero) CD-ROM
// disable. The first failure stops the rest, and the earlier settings stay applied on the token.
ULONG set_reader_settings(DEVHANDLE h, const BYTE* name, ULONG name_len, const BYTE* atr,
                          ULONG atr_len, ULONG disable_cd) {
  if (!known_dev(h)) return SAR_INVALIDPARAMERR;
  if (ULONG rv = require(ptr_ok(name), ptr_ok(atr), name_len > 0, atr_len > 0,
                         name_len <= k_data_max, atr_len <= k_data_max))
    return rv;
  if (ULONG rv = on_dev(h, [&](void* t) { return app_set_usb_name(t, name, static_cast<int>(name_len)); }))
    return rv;
  if (ULONG rv = on_dev(h, [&](void* t) { return app_ccid_set_ATR(t, atr, static_cast<int>(atr_len)); }))
    return rv;
  if (disable_cd != 0) return on_dev(h, app_disable_cd);
  return SAR_OK;
}

// No interface type check here. The length is clamped to 64 before with_data, so a 100-byte name
// sends 64 bytes, while len 0 is still refused.
ULONG set_cd_hid_bubble(DEVHANDLE h, const BYTE* name, ULONG len) {
  return with_data(h, name, len < k_bubble_max ? len : k_bubble_max, app_set_usb_name);
}

// HID tokens only. The text goes through the inquiry command, clamped to 64 bytes like the CD
// bubble.
ULONG set_hid_bubble(DEVHANDLE h, const BYTE* text, ULONG len) {
  if (ULONG rv = require_type(h, k_type_hid)) return rv;
  return with_data(h, text, len < k_bubble_max ? len : k_bubble_max, app_dev_set_inquiry);
}

// SCSI tokens only. The 24-byte field is space-padded: 8 vendor bytes then 16 product bytes, with
// no terminator. Longer strings are cut by strnlen and a null string leaves its part blank. For
// example, vendor "AB" fills "AB" plus 6 spaces.
ULONG set_inquiry_string(DEVHANDLE h, const char* vendor, const char* product) {
  if (ULONG rv = require_type(h, k_type_scsi)) return rv;
  unsigned char text[k_inquiry_vendor + k_inquiry_product];
  std::memset(text, ' ', sizeof text);
  if (vendor) std::memcpy(text, vendor, strnlen(vendor, k_inquiry_vendor));
  if (product)
    std::memcpy(text + k_inquiry_vendor, product, strnlen(product, k_inquiry_product));
  return on_dev(h, [&](void* t) { return app_dev_set_inquiry(t, text, sizeof text); });
}

// *rw is written only on success. Any device value other than 1 is reported as 0.
ULONG get_rw_cd(DEVHANDLE h, ULONG* rw) {
  if (ULONG rv = require(known_dev(h) != nullptr, ptr_ok(rw))) return rv;
  int v = 0;
  if (ULONG rv = on_dev(h, [&](void* t) { return app_dev_get_rw_cd(t, &v); })) return rv;
  *rw = v == 1 ? 1 : 0;
  return SAR_OK;
}

ULONG set_rw_cd(DEVHANDLE h, ULONG value) {
  // Any nonzero caller value is sent as 1.
  return on_dev(h, [&](void* t) { return app_dev_set_rw_cd(t, value == 0 ? 0 : 1); });
}

// The key byte is widened into *key only after the command succeeds.
ULONG get_latest_btn(DEVHANDLE h, ULONG* key) {
  if (ULONG rv = require(known_dev(h) != nullptr, ptr_ok(key))) return rv;
  unsigned char k = 0;
  if (ULONG rv = on_dev(h, [&](void* t) { return app_dev_btn_get_last_key(t, &k); })) return rv;
  *key = k;
  return SAR_OK;
}

// Same length protocol as the raw serial: a null buf only reports the size, and a short *len gets
// SAR_BUFFER_TOO_SMALL with the need. The reply is staged in an RX_MAX_RESPONSE buffer first.
ULONG get_template(DEVHANDLE h, BYTE* buf, ULONG* len) {
  if (ULONG rv = require(known_dev(h) != nullptr, ptr_ok(len))) return rv;
  unsigned char tmp[RX_MAX_RESPONSE];
  int n = static_cast<int>(sizeof tmp);
  if (ULONG rv = on_dev(h, [&](void* t) { return app_dev_get_template(t, tmp, &n); })) return rv;
  if (n < 0 || static_cast<size_t>(n) > sizeof tmp) return SAR_FAIL;
  const ULONG need = static_cast<ULONG>(n);
  if (!buf) {
    *len = need;
    return SAR_OK;
  }
  if (*len < need) {
    *len = need;
    return SAR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buf, tmp, need);
  *len = need;
  return SAR_OK;
}

ULONG led_control(DEVHANDLE h, ULONG selector, ULONG value) {
  if (!known_dev(h)) return SAR_INVALIDPARAMERR;
  // The selector must fit one byte. The value is passed through unchecked.
  if (ULONG rv = require(selector <= 0xFF)) return rv;
  return on_dev(h, [&](void* t) {
    return app_sys_led_control(t, static_cast<int>(selector), static_cast<unsigned int>(value));
  });
}

ULONG ble_set_auth_code(DEVHANDLE h, const BYTE* code, ULONG len) {
  if (!known_dev(h)) return SAR_INVALIDPARAMERR;
  // The code must be 1 to 32 bytes.
  if (ULONG rv = require(ptr_ok(code), len > 0, len <= 32)) return rv;
  return on_dev(h, [&](void* t) { return app_ble_set_auth_code(t, code, static_cast<int>(len)); });
}

// The whole RX_BLE_NAME_BUF bytes are copied out, so the caller's buffer must hold that many. The
// staging buffer is zeroed, so the bytes after the name are zero.
ULONG ble_get_broadcast_name(DEVHANDLE h, char* name) {
  if (ULONG rv = require(known_dev(h) != nullptr, ptr_ok(name))) return rv;
  char tmp[RX_BLE_NAME_BUF] = {};
  if (ULONG rv = on_dev(h, [&](void* t) { return app_ble_get_broadcast_name(t, tmp); })) return rv;
  std::memcpy(name, tmp, sizeof tmp);
  return SAR_OK;
}

// The name must be 1 to 16 bytes with no zero byte inside. For example, len 5 with "ab\0cd" gives
// strlen 2, which is not 5, so it is refused. The extra byte of `name` keeps it terminated.
ULONG ble_set_broadcast_name(DEVHANDLE h, const BYTE* data, ULONG len) {
  if (!known_dev(h)) return SAR_INVALIDPARAMERR;
  if (ULONG rv = require(ptr_ok(data), len > 0, len <= k_ble_name_max)) return rv;
  char name[k_ble_name_max + 1] = {};
  std::memcpy(name, data, len);
  if (std::strlen(name) != len) return SAR_INVALIDPARAMERR;  // a zero byte inside
  return on_dev(h, [&](void* t) { return app_ble_set_broadcast_name(t, name, 0); });
}

}  // namespace

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

RX_EXPORT ULONG VKF_SetSerialNumber(DEVHANDLE hDev, BYTE* pbSerial, ULONG ulLen) {
  return skf_call([&] { return set_serial_number(hDev, pbSerial, ulLen); });
}

// The caller's bytes go to the card OS lock command through with_data, so a null pointer, a zero
// length or more than 65535 bytes are refused first.
RX_EXPORT ULONG VKF_LockDev(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen) {
  return skf_call([&] { return with_data(hDev, pbData, ulLen, app_dev_lock_cos); });
}

// A bare command with no arguments: only the handle is checked.
RX_EXPORT ULONG VKF_EraseFirmware(DEVHANDLE hDev) {
  return skf_call([&] { return on_dev(hDev, app_dev_erase_firmware); });
}

RX_EXPORT ULONG VKF_SetUSBVIDPID(DEVHANDLE hDev, ULONG ulVid, ULONG ulPid) {
  return skf_call([&] { return set_usb_vid_pid(hDev, ulVid, ulPid); });
}

RX_EXPORT ULONG VKF_SetUSBVendor(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen) {
  return skf_call([&] { return with_data(hDev, pbData, ulLen, app_dev_set_usbvendor); });
}

RX_EXPORT ULONG VKF_SetReaderSettings(DEVHANDLE hDev, BYTE* pbName, ULONG ulNameLen, BYTE* pbATR,
                                      ULONG ulATRLen, ULONG ulDisableCD) {
  return skf_call(
      [&] { return set_reader_settings(hDev, pbName, ulNameLen, pbATR, ulATRLen, ulDisableCD); });
}

RX_EXPORT ULONG VKF_SetCDHIDBubble(DEVHANDLE hDev, BYTE* pbName, ULONG ulLen) {
  return skf_call([&] { return set_cd_hid_bubble(hDev, pbName, ulLen); });
}

RX_EXPORT ULONG VKF_SetHIDBubble(DEVHANDLE hDev, BYTE* pbText, ULONG ulLen) {
  return skf_call([&] { return set_hid_bubble(hDev, pbText, ulLen); });
}

RX_EXPORT ULONG VKF_SetInquiryString(DEVHANDLE hDev, LPSTR szVendor, LPSTR szProduct) {
  return skf_call([&] { return set_inquiry_string(hDev, szVendor, szProduct); });
}

// Same command the reader settings send when their disable flag is set.
RX_EXPORT ULONG VKF_DisableCDROM(DEVHANDLE hDev) {
  return skf_call([&] { return on_dev(hDev, app_disable_cd); });
}

RX_EXPORT ULONG VKF_Get_RW_CD(DEVHANDLE hDev, ULONG* pulRW) {
  return skf_call([&] { return get_rw_cd(hDev, pulRW); });
}

RX_EXPORT ULONG VKF_Set_RW_CD(DEVHANDLE hDev, ULONG ulRW) {
  return skf_call([&] { return set_rw_cd(hDev, ulRW); });
}

RX_EXPORT ULONG VKF_GetLatestBtn(DEVHANDLE hDev, ULONG* pulKey) {
  return skf_call([&] { return get_latest_btn(hDev, pulKey); });
}

RX_EXPORT ULONG VKF_LCDTest(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen) {
  return skf_call([&] { return with_data(hDev, pbData, ulLen, app_dev_lcd_show); });
}

RX_EXPORT ULONG VKF_GetTemplate(DEVHANDLE hDev, BYTE* pbData, ULONG* pulLen) {
  return skf_call([&] { return get_template(hDev, pbData, pulLen); });
}

RX_EXPORT ULONG VKF_SetTemplate(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen) {
  return skf_call([&] { return with_data(hDev, pbData, ulLen, app_dev_set_template); });
}

RX_EXPORT ULONG VKF_LedControl(DEVHANDLE hDev, ULONG ulSelector, ULONG ulValue) {
  return skf_call([&] { return led_control(hDev, ulSelector, ulValue); });
}

RX_EXPORT ULONG VKF_Ble_DisableSleep(DEVHANDLE hDev, ULONG ulValue) {
  return skf_call([&] {
    // Only the low byte of ulValue is sent: 0x1FF becomes 0xFF.
    return on_dev(hDev, [&](void* t) { return app_ble_disable_sleep(t, static_cast<int>(ulValue & 0xFF)); });
  });
}

RX_EXPORT ULONG VKF_Ble_SetLogo(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen) {
  return skf_call([&] { return with_data(hDev, pbData, ulLen, app_ble_set_logo); });
}

RX_EXPORT ULONG VKF_Ble_SetAuthCode(DEVHANDLE hDev, BYTE* pbCode, ULONG ulLen) {
  return skf_call([&] { return ble_set_auth_code(hDev, pbCode, ulLen); });
}

RX_EXPORT ULONG VKF_Ble_GetBroadcastName(DEVHANDLE hDev, LPSTR szName) {
  return skf_call([&] { return ble_get_broadcast_name(hDev, szName); });
}

RX_EXPORT ULONG VKF_Ble_SetBroadcastName(DEVHANDLE hDev, BYTE* pbName, ULONG ulLen) {
  return skf_call([&] { return ble_set_broadcast_name(hDev, pbName, ulLen); });
}

}  // extern "C"
