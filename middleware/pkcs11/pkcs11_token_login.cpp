// Login and logout of a token.
#include <cstring>

#include "pkcs11/pkcs11_login_mark.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/p11_lock.h"
#include "pkcs11/pkcs11_token.h"
#include "skf.h"
#include "skf_objects.h"
#include "transport/os_thread.h"

namespace rx {
namespace p11 {

namespace {

// A finger is asked for every 200 ms, for at most 10 seconds.
constexpr int k_finger_poll_ms = 200;
constexpr int k_finger_polls = 50;

}  // namespace

CK_RV pin_result(ULONG rv, ULONG retries) {
  switch (rv) {
    case SAR_OK:
      return CKR_OK;
    case SAR_PIN_INCORRECT:
      return retries == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    case SAR_PIN_LOCKED:
      return CKR_PIN_LOCKED;
    case SAR_PIN_INVALID:
      return CKR_PIN_INCORRECT;
    case SAR_PIN_LEN_RANGE:
      return CKR_PIN_LEN_RANGE;
    default:
      return rv;
  }
}

CK_RV pkcs11_token::validate_login(CK_USER_TYPE user) {
  if ((user == CKU_SO || user == CKU_USER) && user_type_ == user) return CKR_USER_ALREADY_LOGGED_IN;
  if (user == CKU_SO) {
    if (info_.ulRwSessionCount != info_.ulSessionCount) return CKR_SESSION_READ_ONLY_EXISTS;
    if (user_type_ == CKU_USER) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  } else if (user == CKU_USER) {
    if (CK_RV rv = update_token_info(false)) return rv;
    if (!(info_.flags & CKF_USER_PIN_INITIALIZED)) return CKR_USER_PIN_NOT_INITIALIZED;
    if (user_type_ == CKU_SO) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  }
  return CKR_OK;
}

CK_RV pkcs11_token::pin_login(CK_USER_TYPE user, const char* pin) {
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  char copy[64] = {};
  std::strncpy(copy, pin, sizeof copy - 1);
  ULONG retries = 0;
  const ULONG rv = SKF_VerifyPIN(app, user == CKU_SO ? 0 : 1, copy, &retries);
  secure_wipe(copy, sizeof copy);
  pin_flags_valid_ = false;  // the PIN counters changed
  return pin_result(rv, retries);
}

CK_RV pkcs11_token::finger_login(CK_USER_TYPE user) {
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  const ULONG type = user == CKU_SO ? 0 : 1;
  ULONG rv = SKF_VerifyFingerInit(app, type);
  if (rv != SAR_OK) return rv;
  ULONG retries = 0;
  for (int poll = 1;; ++poll) {
    ULONG slot = 0;
    retries = 0;
    rv = SKF_VerifyFinger(app, type, &slot, &retries);
    if (rv != SAR_FINGER_CONTINUE) break;
    if (poll >= k_finger_polls) {
      // Nobody touched the sensor: the token stops waiting too.
      (void)SKF_CancelVerifyFinger(app);
      return CKR_FUNCTION_CANCELED;
    }
    // Other processes may use the tokens while this one waits for a finger.
    cross_process_lock_released released;
    thread_sleep(k_finger_poll_ms);
  }
  pin_flags_valid_ = false;
  return pin_result(rv, retries);
}

CK_RV pkcs11_token::login(CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG pin_len) {
  if (pin_len != 0 && pin == nullptr) return CKR_ARGUMENTS_BAD;
  if (pin_len > k_pin_max) return CKR_PIN_LEN_RANGE;
  // The token compares PINs as texts: a NUL would end the PIN early and
  // let a longer, wrong PIN pass for its prefix. No PIN holds one.
  if (pin_len != 0 && std::memchr(pin, 0, pin_len) != nullptr) return CKR_PIN_INCORRECT;
  if (CK_RV rv = validate_login(user)) return rv;
  if (user == k_nobody) {
    user_type_ = user;
    return CKR_OK;
  }
  char buf[256] = {};
  if (pin_len != 0) std::memcpy(buf, pin, pin_len);
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) {
    secure_wipe(buf, sizeof buf);
    return rv;
  }
  // The feature word does not change while the device stays connected.
  ULONG feature = feature_;
  if (!feature_valid_) {
    DEVINFO di{};
    ULONG caps = 0;
    if (VKF_GetDeviceCaps(dev, &di, &caps, &feature) != SAR_OK) {
      secure_wipe(buf, sizeof buf);
      return CKR_DEVICE_ERROR;
    }
  }
  // The mark comes before the verification: a process clearing the token
  // meanwhile holds the file exclusively, so it either sees this login or
  // finishes before the PIN is verified.
  if (!login_mark_) login_mark_ = std::make_unique<login_mark>(device_name_);
  const bool marked_before = login_mark_->held();
  (void)login_mark_->hold();
  CK_RV rv;
  if (pin_len == 0 && (feature & k_feature_fingerprint)) {
    rv = finger_login(user);
  } else {
    rv = pin_login(user, buf);
  }
  secure_wipe(buf, sizeof buf);
  if (rv == CKR_OK) {
    user_type_ = user;
  } else if (!marked_before) {
    login_mark_->release();
  }
  return rv;
}

void pkcs11_token::logout() {
  user_type_ = k_nobody;
  if (store_) store_->unload_private_objects();
}

CK_RV pkcs11_token::end_login() {
  logout();
  if (!login_mark_) login_mark_ = std::make_unique<login_mark>(device_name_);
  if (!login_mark_->nobody_else()) return CKR_OK;  // another process's login stands
  CK_RV rv = CKR_OK;
  if (application_ != nullptr) rv = SKF_ClearSecureState(application_);
  login_mark_->done_clearing();
  return rv;
}

void pkcs11_token::clear_stale_login() {
  if (stale_login_checked_) return;
  stale_login_checked_ = true;
  if (user_type_ != k_nobody) return;
  if (!login_mark_) login_mark_ = std::make_unique<login_mark>(device_name_);
  if (!login_mark_->nobody_else()) return;
  HAPPLICATION app = nullptr;
  // A token without the module's application has nothing verified in it.
  if (get_application_handle(&app) == CKR_OK) (void)SKF_ClearSecureState(app);
  login_mark_->done_clearing();
}

void pkcs11_token::end_module_life() {
  logout();
  (void)disconnect();
  info_.ulSessionCount = 0;
  info_.ulRwSessionCount = 0;
  stale_login_checked_ = false;
}

CK_RV pkcs11_token::force_logout() {
  logout();
  if (login_mark_) login_mark_->release();
  if (application_ == nullptr) return CKR_OK;  // nothing was verified through it
  return SKF_ClearSecureState(application_);
}

}  // namespace p11
}  // namespace rx
