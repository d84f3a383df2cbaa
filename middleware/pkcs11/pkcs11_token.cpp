// Token connection, application and token information.
#include "pkcs11/pkcs11_token.h"

#include <atomic>
#include <cstring>

#include "pkcs11/pkcs11_login_mark.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "skf.h"
#include "skf_objects.h"
#include "vkf_ext.h"

namespace rx {
namespace p11 {

namespace {

std::atomic<uint64_t> g_next_instance{1};

constexpr ULONG k_app_ext_attr = 0x80002001;

// PKCS#11 texts are blank padded without a terminator: every byte from the
// first NUL on (and any trailing NUL) becomes a blank.
void blank_pad(CK_UTF8CHAR* field, size_t size) {
  const size_t n = strnlen(reinterpret_cast<const char*>(field), size);
  std::memset(field + n, ' ', size - n);
}

// Copies the text of a device-information field (NUL-terminated within
// `in_size` bytes) into a blank-padded field of `size` bytes.
void copy_field(CK_UTF8CHAR* out, size_t size, const char* in, size_t in_size) {
  const size_t n = strnlen(in, in_size < size ? in_size : size);
  std::memcpy(out, in, n);
  std::memset(out + n, ' ', size - n);
}

}  // namespace

pkcs11_token::pkcs11_token(const std::string& device_name, CK_SLOT_ID slot)
    : device_name_(device_name), slot_id_(slot), instance_(g_next_instance++) {
  info_ = g_oem_token_info;
  blank_pad(info_.label, sizeof info_.label);
  blank_pad(info_.manufacturerID, sizeof info_.manufacturerID);
  blank_pad(info_.model, sizeof info_.model);
  blank_pad(info_.serialNumber, sizeof info_.serialNumber);
  info_.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS;
  info_.ulMaxSessionCount = info_.ulSessionCount = 0;
  info_.ulMaxRwSessionCount = info_.ulRwSessionCount = 0;
  info_.ulMaxPinLen = k_pin_max;
  info_.ulMinPinLen = k_pin_min;
  info_.ulTotalPublicMemory = info_.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info_.ulTotalPrivateMemory = info_.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info_.hardwareVersion = {1, 0};
  info_.firmwareVersion = {1, 0};
  // No clock on the token: the time is blanks rather than zero bytes.
  std::memset(info_.utcTime, ' ', sizeof info_.utcTime);
}

pkcs11_token::~pkcs11_token() { (void)disconnect(); }

bool pkcs11_token::is_exist() {
  if (device_ == nullptr) return true;
  BYTE sn[128];
  ULONG len = sizeof sn;
  return VKF_GetRawHWSN(device_, sn, &len) == SAR_OK;
}

CK_RV pkcs11_token::connect() {
  if (device_ == nullptr || !is_exist()) {
    if (device_ != nullptr) (void)disconnect();
    std::string name = device_name_;
    DEVHANDLE h = nullptr;
    ULONG rv = SKF_ConnectDev(name.data(), &h);
    if (rv != SAR_OK) return rv;
    device_ = h;
  }
  info_valid_ = false;
  feature_valid_ = false;
  return CKR_OK;
}

CK_RV pkcs11_token::disconnect() {
  if (device_ == nullptr) return CKR_OK;
  if (store_) store_->release();
  if (application_ != nullptr) {
    (void)SKF_CloseApplication(application_);
    application_ = nullptr;
  }
  const ULONG rv = SKF_DisConnectDev(device_);
  // The handle is dropped either way: a device that refuses to disconnect
  // is gone, and its handle must not be used again.
  device_ = nullptr;
  info_valid_ = false;
  feature_valid_ = false;
  return rv == SAR_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV pkcs11_token::get_token_handle(DEVHANDLE* out) {
  if (device_ == nullptr) {
    if (CK_RV rv = connect()) return rv;
  }
  *out = device_;
  return CKR_OK;
}

CK_RV pkcs11_token::open_application() {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  char list[1024] = {};
  ULONG size = sizeof list;
  if (ULONG rv = SKF_EnumApplication(dev, list, &size)) return rv;
  std::vector<std::string> names = split_name_list(list, size < sizeof list ? size : sizeof list);
  if (names.empty()) return CKR_TOKEN_NOT_RECOGNIZED;
  std::string chosen = names.front();
  const std::string preferred(g_pkcs11_app_name, strnlen(g_pkcs11_app_name, sizeof g_pkcs11_app_name));
  for (const std::string& n : names)
    if (n == preferred) chosen = n;
  HAPPLICATION app = nullptr;
  if (ULONG rv = SKF_OpenApplication(dev, chosen.data(), &app)) return rv;
  if (application_ != nullptr) (void)SKF_CloseApplication(application_);
  application_ = app;
  app_name_ = chosen;
  // The module checks PINs itself (login state per token): the token API's
  // own PIN-check flag is cleared for this handle.
  (void)VKF_SetApplicationExtAtttr(app, k_app_ext_attr);
  return CKR_OK;
}

CK_RV pkcs11_token::get_application_handle(HAPPLICATION* out) {
  if (application_ == nullptr) {
    if (CK_RV rv = open_application()) return rv;
  }
  *out = application_;
  return CKR_OK;
}

bool pkcs11_token::is_token_inited(bool* user_pin_inited) {
  // With the initialised mark not checked, the user PIN counts as set.
  *user_pin_inited = true;
  if (g_check_pin_inited_flag != 0) {
    unsigned char oem[k_oem_settings_size];
    if (read_oem_settings(oem) != CKR_OK) return false;
    *user_pin_inited = oem[1] == 1;
  }
  HAPPLICATION app = nullptr;
  return get_application_handle(&app) != CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV pkcs11_token::update_token_info_flags() {
  bool user_pin_inited = false;
  if (!is_token_inited(&user_pin_inited)) {
    info_.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED);
    return CKR_OK;
  }
  info_.flags |= CKF_TOKEN_INITIALIZED;
  if (user_pin_inited) info_.flags |= CKF_USER_PIN_INITIALIZED;
  return refresh_pin_flags();
}

CK_RV pkcs11_token::update_token_info(bool with_pin_flags) {
  if (info_valid_ && is_exist()) {
    // Only the PIN counters changed since the last read.
    if (with_pin_flags && !pin_flags_valid_ && (info_.flags & CKF_TOKEN_INITIALIZED))
      return refresh_pin_flags();
    return CKR_OK;
  }
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  // One read of the device information serves the fields and the feature
  // word.
  DEVINFO di{};
  ULONG caps = 0, feature = 0;
  if (ULONG rv = VKF_GetDeviceCaps(dev, &di, &caps, &feature)) return rv;
  feature_ = feature;
  feature_valid_ = true;
  copy_field(info_.label, sizeof info_.label, di.Label, sizeof di.Label);
  copy_field(info_.manufacturerID, sizeof info_.manufacturerID, di.Manufacturer,
             sizeof di.Manufacturer);
  copy_field(info_.serialNumber, sizeof info_.serialNumber, di.SerialNumber,
             sizeof di.SerialNumber);
  info_.hardwareVersion = {di.HWVersion.major, di.HWVersion.minor};
  info_.firmwareVersion = {di.FirmwareVersion.major, di.FirmwareVersion.minor};
  info_.ulTotalPublicMemory = info_.ulTotalPrivateMemory = di.TotalSpace;
  info_.ulFreePublicMemory = info_.ulFreePrivateMemory = di.FreeSpace;
  if (CK_RV rv = update_token_info_flags()) return rv;
  info_.flags &= ~static_cast<CK_FLAGS>(CKF_PROTECTED_AUTHENTICATION_PATH);
  if ((feature & k_feature_fingerprint) && application_ != nullptr) {
    // Login by finger when the user has fingerprints and the sensor is on.
    ULONG enabled = 0, slots = 0, max_tries = 0, tries = 0;
    BYTE map[SKF_FINGER_MAP_MAX] = {};
    ULONG map_len = sizeof map;
    if (SKF_GetFingerInfo(application_, 1, &enabled, &slots, &max_tries, &tries, map, &map_len) ==
            SAR_OK &&
        enabled == 1) {
      for (ULONG i = 0; i < map_len && i < sizeof map; ++i) {
        if (map[i] != 0) {
          info_.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
          break;
        }
      }
    }
  }
  if (info_.flags & CKF_TOKEN_INITIALIZED) {
    BYTE b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    ULONG state = 0;
    if (ULONG rv = SKF_GetApplicationInfoEx(application_, &b0, &b1, &b2, &b3, &state)) return rv;
    // An application made without the extension bytes answers zeros: the
    // built-in range stays then.
    if (b1 != 0) {
      info_.ulMinPinLen = b0;
      info_.ulMaxPinLen = b1;
    }
  }
  info_valid_ = true;
  return CKR_OK;
}

CK_RV pkcs11_token::get_token_info(CK_TOKEN_INFO* out) {
  const CK_RV rv = update_token_info();
  *out = info_;
  return rv;
}

void pkcs11_token::update_device_user_type() {
  if (application_ == nullptr) return;
  BYTE b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  ULONG state = 0;
  if (SKF_GetApplicationInfoEx(application_, &b0, &b1, &b2, &b3, &state) == SAR_OK && state == 0)
    user_type_ = k_nobody;
}

CK_RV pkcs11_token::open_session(CK_FLAGS flags) {
  ++info_.ulSessionCount;
  if (flags & CKF_RW_SESSION) ++info_.ulRwSessionCount;
  return CKR_OK;
}

void pkcs11_token::close_session(bool read_only) {
  if (info_.ulSessionCount > 0) --info_.ulSessionCount;
  if (!read_only && info_.ulRwSessionCount > 0) --info_.ulRwSessionCount;
  // The last session ends the login, on the token too.
  if (info_.ulSessionCount == 0 && user_type_ != k_nobody) (void)end_login();
}

}  // namespace p11
}  // namespace rx
