// PIN management of a token: PIN information and the PIN-state flags,
// changing, setting and unblocking PINs.
#include <cstring>

#include "pkcs11/pkcs11_token.h"
#include "skf.h"

namespace rx {
namespace p11 {

namespace {

// Longer caller data would not survive the token API's 32-bit length.
constexpr CK_ULONG k_max_data_len = 0xFFFFFFFFu;

// The four user PIN-state bits, which are cleared before fresh ones are set. Other user flags,
// such as CKF_USER_PIN_INITIALIZED, are outside this mask and survive a refresh.
constexpr CK_FLAGS k_user_pin_flags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
// The SO counterpart of the user mask. Keeping the two masks apart lets get_user_info rewrite one
// PIN's bits without touching the other PIN's bits.
constexpr CK_FLAGS k_so_pin_flags =
    CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;

// A PIN handed to the token API: a zeroed 64-byte copy, wiped on the way out.
class pin_copy {
 public:
  // A PIN is copied only when it is shorter than the buffer, so at least the last byte stays zero
  // and the token API always gets a terminated text. A null or overlong PIN leaves the whole
  // buffer zeroed.
  pin_copy(const CK_UTF8CHAR* pin, CK_ULONG len) {
    if (pin != nullptr && len < sizeof buf_) std::memcpy(buf_, pin, len);
  }
  // The wipe runs however the enclosing function returns, because it is tied to the object's
  // lifetime.
  ~pin_copy() { secure_wipe(buf_, sizeof buf_); }
  // Copying is deleted so that no second, unwiped copy of the PIN bytes can exist.
  pin_copy(const pin_copy&) = delete;
  pin_copy& operator=(const pin_copy&) = delete;
  char* get() { return buf_; }

 private:
  char buf_[64] = {};
};

// A null PIN is rejected before its length is looked at. The allowed range is k_pin_min to
// k_pin_max inclusive.
CK_RV check_pin(const CK_UTF8CHAR* pin, CK_ULONG len) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  if (len < k_pin_min || len > k_pin_max) return CKR_PIN_LEN_RANGE;
  return CKR_OK;
}

// The PIN-state flags of one PIN from its counters.
CK_FLAGS pin_state_flags(bool user, ULONG max, ULONG remaining, BOOL is_default) {
  // For example, max 10 with remaining 1 gives COUNT_LOW and FINAL_TRY, and remaining 0 gives
  // COUNT_LOW and LOCKED. When remaining equals max, no count flag is set. `user` picks the USER
  // or the SO bits.
  CK_FLAGS f = 0;
  if (remaining < max) f |= user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
  if (remaining == 1)
    f |= user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
  else if (remaining == 0)
    f |= user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
  if (is_default) f |= user ? CKF_USER_PIN_TO_BE_CHANGED : CKF_SO_PIN_TO_BE_CHANGED;
  return f;
}

}  // namespace

// CKU_SO maps to PIN type 0 and every other user type maps to 1. The outputs are zeroed only after
// the handle is obtained, so they stay untouched if that step fails. Any token failure is reported
// as CKR_DEVICE_ERROR.
CK_RV pkcs11_token::get_pin_info(CK_USER_TYPE type, ULONG* max, ULONG* remaining, BOOL* is_default) {
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  *max = *remaining = 0;
  *is_default = FALSE;
  if (SKF_GetPINInfo(app, type == CKU_SO ? 0 : 1, max, remaining, is_default) != SAR_OK)
    return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// The user PIN is queried first, then the SO PIN. If either query fails, both PINs' bits stay
// cleared and pin_flags_valid_ stays false. CKR_TOKEN_NOT_RECOGNIZED passes through, and every
// other failure becomes CKR_DEVICE_ERROR.
CK_RV pkcs11_token::refresh_pin_flags() {
  // Cleared first: a good login or an unblock takes FINAL_TRY and LOCKED
  // away again.
  info_.flags &= ~(k_user_pin_flags | k_so_pin_flags);
  for (CK_USER_TYPE type : {CKU_USER, CKU_SO}) {
    ULONG max = 0, remaining = 0;
    BOOL is_default = FALSE;
    if (CK_RV rv = get_pin_info(type, &max, &remaining, &is_default))
      return rv == CKR_TOKEN_NOT_RECOGNIZED ? rv : CKR_DEVICE_ERROR;
    info_.flags |= pin_state_flags(type == CKU_USER, max, remaining, is_default);
  }
  pin_flags_valid_ = true;
  return CKR_OK;
}

// The counts are reported to the caller and copied into info_, but only for the one PIN asked
// about. pin_flags_valid_ is left as it was.
CK_RV pkcs11_token::get_user_info(CK_USER_TYPE type, V_USER_INFO* info) {
  ULONG max = 0, remaining = 0;
  BOOL is_default = FALSE;
  if (CK_RV rv = get_pin_info(type, &max, &remaining, &is_default)) return rv;
  info->ulRemainRetries = remaining;
  info->ulMaxRetries = max;
  info->bCountLow = remaining < max;
  info->bFinalTry = remaining == 1;
  info->bLocked = remaining == 0;
  info->bDefaultPin = is_default ? 1 : 0;
  // The token information follows the same fresh counts.
  const bool user = type == CKU_USER;
  info_.flags &= ~(user ? k_user_pin_flags : k_so_pin_flags);
  info_.flags |= pin_state_flags(user, max, remaining, is_default);
  return CKR_OK;
}

// Both PINs are checked before the token is touched. Type 0 is the SO PIN and 1 the user PIN. The
// flags are marked stale whatever the result, since a failed try uses up a retry. pin_result turns
// an incorrect PIN with 0 retries left into CKR_PIN_LOCKED.
CK_RV pkcs11_token::change_pin(ULONG type, const CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                               const CK_UTF8CHAR* new_pin, CK_ULONG new_len) {
  if (CK_RV rv = check_pin(old_pin, old_len)) return rv;
  if (CK_RV rv = check_pin(new_pin, new_len)) return rv;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  pin_copy o(old_pin, old_len), n(new_pin, new_len);
  ULONG retries = 0;
  const ULONG rv = SKF_ChangePIN(app, type, o.get(), n.get(), &retries);
  pin_flags_valid_ = false;
  return pin_result(rv, retries);
}

CK_RV pkcs11_token::set_user_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                                 const CK_UTF8CHAR* new_pin, CK_ULONG new_len) {
  return change_pin(1, old_pin, old_len, new_pin, new_len);
}

CK_RV pkcs11_token::set_so_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                               const CK_UTF8CHAR* new_pin, CK_ULONG new_len) {
  const CK_RV rv = change_pin(0, old_pin, old_len, new_pin, new_len);
  // A successful SO PIN change leaves the token counted as logged in by the SO.
  if (rv == CKR_OK) user_type_ = CKU_SO;
  return rv;
}

CK_RV pkcs11_token::init_pin(const CK_UTF8CHAR* pin, CK_ULONG len) {
  // The same range as a PIN change: the token keeps at most 16 bytes.
  if (CK_RV rv = check_pin(pin, len)) return rv;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  pin_copy p(pin, len);
  // The token's code is returned unmapped on failure.
  const ULONG rv = SKF_UnloadUPIN(app, p.get());
  pin_flags_valid_ = false;
  if (rv != SAR_OK) return rv;
  // The user PIN mark is written only after the token accepted the PIN. CKF_USER_PIN_INITIALIZED
  // is set only when that write succeeds too.
  if (CK_RV mark = write_user_pin_mark(1)) return mark;
  info_.flags |= CKF_USER_PIN_INITIALIZED;
  return CKR_OK;
}

CK_RV pkcs11_token::unblock_pin(const CK_UTF8CHAR* so_pin, CK_ULONG so_len,
                                const CK_UTF8CHAR* new_pin, CK_ULONG new_len) {
  // Only the upper length bound is enforced here, not check_pin's lower one.
  if (so_pin == nullptr || new_pin == nullptr) return CKR_ARGUMENTS_BAD;
  // The SO PIN is taken by its length, never read beyond it.
  if (so_len > k_pin_max || new_len > k_pin_max) return CKR_PIN_LEN_RANGE;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  pin_copy so(so_pin, so_len), n(new_pin, new_len);
  ULONG retries = 0;
  const ULONG rv = SKF_UnblockPIN(app, so.get(), n.get(), &retries);
  pin_flags_valid_ = false;
  return pin_result(rv, retries);
}

CK_RV pkcs11_token::remote_unblock_pin(const CK_BYTE* data, CK_ULONG len) {
  // The length limit keeps the ULONG cast below from dropping high bits.
  if (data == nullptr || len > k_max_data_len) return CKR_ARGUMENTS_BAD;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  ULONG retries = 0;
  const ULONG rv = SKF_RemoteUnblockPIN(app, const_cast<BYTE*>(data), static_cast<ULONG>(len), &retries);
  pin_flags_valid_ = false;
  return pin_result(rv, retries);
}

CK_RV pkcs11_token::remote_unblock_pin_ms(const CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                                          CK_ULONG* retries) {
  if (data == nullptr || len > k_max_data_len) return CKR_ARGUMENTS_BAD;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  ULONG count = 0;
  const ULONG rv = SKF_UnblockPinMS(app, const_cast<BYTE*>(data), static_cast<ULONG>(len),
                                    reinterpret_cast<LPSTR>(out), &count);
  pin_flags_valid_ = false;
  // The retry count reaches the caller only on success and only when the caller asked for it.
  // pin_result still sees the count on failure.
  if (rv == SAR_OK && retries != nullptr) *retries = count;
  return pin_result(rv, count);
}

}  // namespace p11
}  // namespace rx
