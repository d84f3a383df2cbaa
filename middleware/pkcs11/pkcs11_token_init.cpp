// Token initialisation: C_InitToken and V_FormatToken (format, device
// authentication, the module's application), the label and the OEM
// settings record that carries the user-PIN-initialised mark.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token.h"
#include "skf.h"
#include "skf_objects.h"
#include "vkf_ext.h"

namespace rx {
namespace p11 {

namespace {

constexpr size_t k_label_size = 32;
constexpr ULONG k_dev_auth_alg_sm4_ecb = 0x401;
constexpr ULONG k_create_file_rights = 255;

// Length of a NUL-terminated text in a fixed-size field.
size_t field_len(const unsigned char* f, size_t size) {
  return strnlen(reinterpret_cast<const char*>(f), size);
}

// The label's text: at most 32 bytes, up to a NUL, without trailing blanks.
size_t label_len(const CK_UTF8CHAR* label) {
  size_t n = strnlen(reinterpret_cast<const char*>(label), k_label_size);
  while (n > 0 && label[n - 1] == ' ') --n;
  return n;
}

// The token stores labels of 1 to 31 bytes.
bool label_fits(const CK_UTF8CHAR* label) {
  const size_t n = label_len(label);
  return n >= 1 && n < k_label_size;
}

// A PIN text the application is created with before its real PIN goes in
// through a PIN command: `len` random hexadecimal characters.
bool placeholder_pin(char* out, size_t len) {
  unsigned char r[16];
  if (len == 0 || len > sizeof r || RAND_bytes(r, static_cast<int>(len)) != 1) return false;
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) out[i] = digits[r[i] & 0x0F];
  out[len] = '\0';
  secure_wipe(r, sizeof r);
  return true;
}

// Fixed-size PIN texts wiped when they go.
struct pin_text {
  char v[33] = {};
  ~pin_text() { secure_wipe(v, sizeof v); }
};

}  // namespace

CK_RV pkcs11_token::read_oem_settings(unsigned char* out) {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  std::memset(out, 0, k_oem_settings_size);
  ULONG len = k_oem_settings_size;
  // A token that holds fewer bytes leaves the rest zero.
  return VKF_ReadOemInfo(dev, 0, k_oem_settings_size, out, &len);
}

CK_RV pkcs11_token::write_oem_settings(const unsigned char* in) {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  unsigned char copy[k_oem_settings_size];
  std::memcpy(copy, in, sizeof copy);
  return VKF_WriteOemInfo(dev, 0, sizeof copy, copy);
}

CK_RV pkcs11_token::format_device(DEVINFO* info, unsigned char* key) {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  return VKF_FormatDev(dev, info, key, 16, 8, 8, 0);
}

CK_RV pkcs11_token::write_user_pin_mark(unsigned char mark) {
  unsigned char oem[k_oem_settings_size];
  if (CK_RV rv = read_oem_settings(oem)) return rv;
  oem[1] = mark;
  return write_oem_settings(oem);
}

void pkcs11_token::close_application() {
  // The objects read from the application go with it: their handles
  // answer as invalid from now on.
  if (store_) store_->release();
  if (application_ != nullptr) {
    (void)SKF_CloseApplication(application_);
    application_ = nullptr;
  }
  app_name_.clear();
}

CK_RV pkcs11_token::set_label(const CK_UTF8CHAR* label) {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  char text[k_label_size + 1] = {};
  std::memcpy(text, label, label_len(label));
  const ULONG rv = SKF_SetLabel(dev, text);
  info_valid_ = false;
  return rv;
}

CK_RV pkcs11_token::device_auth(const unsigned char* key) {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  // The token API encrypts (8 random bytes || 8 zero bytes) under the key
  // with SM4-ECB and sends it.
  unsigned char k[16];
  std::memcpy(k, key, sizeof k);
  const ULONG rv = VKF_DevAuth(dev, k, sizeof k);
  secure_wipe(k, sizeof k);
  // A refused key answers the tries left (1 to 15), not an error code.
  if (rv != SAR_OK && rv < 16) return CKR_DEVICE_ERROR;
  return rv;
}

CK_RV pkcs11_token::format(const CK_TOKEN_INIT_PARAM& param) {
  const size_t so_len = field_len(param.soPin, sizeof param.soPin);
  const size_t user_len = field_len(param.userPin, sizeof param.userPin);
  if (so_len < param.soPinMinLen || so_len > param.soPinMaxLen || user_len < param.userPinMinLen ||
      user_len > param.userPinMaxLen)
    return CKR_PIN_LEN_RANGE;
  // The record's PINs go to the token API as terminated texts.
  if (so_len >= sizeof param.soPin || user_len >= sizeof param.userPin) return CKR_PIN_LEN_RANGE;

  close_application();
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  unsigned char oem[k_oem_settings_size];
  if (CK_RV rv = read_oem_settings(oem)) return rv;

  unsigned char key[32] = {};
  std::memcpy(key, g_dev_auth_key, 16);
  const CK_RV opened = open_application();
  close_application();
  if (opened != CKR_TOKEN_NOT_RECOGNIZED) {
    // The token carries applications: a new card file system first.
    DEVINFO di{};
    if (ULONG rv = SKF_GetDevInfo(dev, &di)) return rv;
    std::memcpy(di.Manufacturer, param.manufacturer, sizeof param.manufacturer);
    std::memcpy(di.Issuer, param.issuer, sizeof param.issuer);
    std::memcpy(di.Label, param.label, sizeof param.label);
    di.DevAuthAlgId = k_dev_auth_alg_sm4_ecb;
    if (CK_RV rv = format_device(&di, key)) return rv;
  }
  info_valid_ = false;
  pin_flags_valid_ = false;
  if (CK_RV rv = device_auth(key)) return rv;

  char name[sizeof g_pkcs11_app_name + 1] = {};
  std::memcpy(name, g_pkcs11_app_name, strnlen(g_pkcs11_app_name, sizeof g_pkcs11_app_name));
  // The application record carries its PINs in clear, so the caller's PINs
  // do not go in it: the application is made with a random administrator
  // PIN, which a ChangePin then replaces (block and MAC under the random
  // PIN's key). The user PIN goes in the record only when it is the
  // built-in default, which the module publishes anyway and which the token
  // must remember as a default to be changed; any other user PIN follows in
  // an UnblockPin under the new SO PIN's key.
  pin_text so, user, placeholder_so, placeholder_user;
  std::memcpy(so.v, param.soPin, so_len);
  std::memcpy(user.v, param.userPin, user_len);
  const bool default_user =
      user_len == field_len(g_device_init_param.userPin, sizeof g_device_init_param.userPin) &&
      std::memcmp(user.v, g_device_init_param.userPin, user_len) == 0;
  const size_t so_placeholder_len = std::max<size_t>(
      {1, param.soPinMinLen, std::min<size_t>(param.soPinMaxLen, 16)});
  const size_t user_placeholder_len = std::max<size_t>(
      {1, param.userPinMinLen, std::min<size_t>(param.userPinMaxLen, 16)});
  if (!placeholder_pin(placeholder_so.v, so_placeholder_len) ||
      (!default_user && !placeholder_pin(placeholder_user.v, user_placeholder_len)))
    return CKR_FUNCTION_FAILED;
  HAPPLICATION app = nullptr;
  const ULONG created = SKF_CreateApplicationEx(
      dev, name, placeholder_so.v, param.soPinRetry, default_user ? user.v : placeholder_user.v,
      param.userPinRetry, k_create_file_rights, param.userPinMinLen, param.userPinMaxLen,
      param.soPinMinLen, param.soPinMaxLen, &app);
  if (created != SAR_OK) return created;
  ULONG retries = 0;
  ULONG set = SKF_ChangePIN(app, 0, placeholder_so.v, so.v, &retries);
  if (set == SAR_OK && !default_user) set = SKF_UnblockPIN(app, so.v, user.v, &retries);
  // What the PIN commands left verified goes; the caller logs in itself.
  if (set == SAR_OK) set = SKF_ClearSecureState(app);
  if (set != SAR_OK) {
    // An application whose PINs nobody knows would lock the token for
    // C_InitToken: it goes again, and the token reads as not initialised.
    (void)SKF_CloseApplication(app);
    (void)SKF_DeleteApplication(dev, name);
    return CKR_DEVICE_ERROR;
  }
  application_ = app;
  app_name_ = name;
  // A fresh fingerprint record (a token without a sensor refuses both).
  (void)SKF_CleanAllFingers(dev);
  (void)SKF_InitializeFinger(app, 10, 10, 1, 1);

  // The user PIN of a fresh application still has to be set (C_InitPIN).
  oem[1] = 0;
  if (CK_RV rv = write_oem_settings(oem)) return rv;
  info_.flags |= CKF_TOKEN_INITIALIZED;
  info_valid_ = false;
  // The new application starts with its change counter, so that other
  // processes see that everything they had read is gone.
  return store().create_cache_file();
}

CK_RV pkcs11_token::init_token(const CK_UTF8CHAR* so_pin, CK_ULONG so_len, const CK_UTF8CHAR* label) {
  if (info_.ulSessionCount != 0) return CKR_SESSION_EXISTS;
  // Everything that can be refused is refused before the token is wiped.
  if (!label_fits(label)) return CKR_ARGUMENTS_BAD;
  if (so_pin == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_TOKEN_INIT_PARAM& defaults = g_device_init_param;
  if (so_len < defaults.soPinMinLen || so_len > defaults.soPinMaxLen ||
      so_len >= sizeof defaults.soPin)
    return CKR_PIN_LEN_RANGE;

  char so[sizeof defaults.soPin + 1] = {};
  std::memcpy(so, so_pin, so_len);
  bool user_pin_inited = false;
  if (is_token_inited(&user_pin_inited)) {
    HAPPLICATION app = nullptr;
    CK_RV rv = get_application_handle(&app);
    if (rv == CKR_OK) {
      ULONG retries = 0;
      const ULONG verified = SKF_VerifyPIN(app, 0, so, &retries);
      rv = pin_result(verified, retries);
      pin_flags_valid_ = false;
    }
    if (rv != CKR_OK) {
      secure_wipe(so, sizeof so);
      return rv;
    }
  }

  CK_TOKEN_INIT_PARAM param = defaults;
  std::memset(param.label, 0, sizeof param.label);
  std::memcpy(param.label, label, label_len(label));
  std::memset(param.soPin, 0, sizeof param.soPin);
  std::memcpy(param.soPin, so_pin, so_len);
  CK_RV rv = format(param);
  secure_wipe(&param, sizeof param);
  if (rv == CKR_OK) {
    HAPPLICATION app = nullptr;
    rv = get_application_handle(&app);
    ULONG retries = 0;
    if (rv == CKR_OK) rv = SKF_VerifyPIN(app, 0, so, &retries);
  }
  secure_wipe(so, sizeof so);
  if (rv != CKR_OK) return rv;
  return set_label(label);
}

}  // namespace p11
}  // namespace rx
