// Changing, unblocking and reloading PINs, PIN information, the security
// state, the _MS forms and remote unblocking on the token.
//
// A PIN command that depends on the token's challenge is sent right after
// the GenRandom that fetched it, under the same hold of the process lock.
#include <openssl/crypto.h>

#include <cstring>

#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "rx7100_objects.h"
#include "rx7100_pin.h"
#include "skf.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_objects.h"
#include "token_api/skf_pin.h"

namespace rx {
namespace skf {

namespace {

// Number of random bytes requested from the token. They fill the first half of challenge_buf, and
// the other 8 bytes stay zero.
constexpr int k_challenge_len = 8;

// The challenge buffer: 8 bytes from the token, then 8 zero bytes (the MAC
// initial value of the PIN commands, and the ReloadPin key).
struct challenge_buf {
  // Zero-initialised, so bytes 8 to 15 stay zero after fetch_challenge writes only bytes 0 to 7.
  unsigned char b[16] = {};
  // Runs on every exit path, including the early returns after a failed command, so no challenge
  // outlives its call.
  ~challenge_buf() { OPENSSL_cleanse(b, sizeof b); }
};

// Asks the token for k_challenge_len random bytes into c->b. A command-layer result other than
// RX_APP_OK is mapped to a SAR code, so a zero return means the challenge is ready to use.
ULONG fetch_challenge(gm_sc_dev* dev, challenge_buf* c) {
  const int r = app_gen_random(dev->get_transport(), c->b, k_challenge_len);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// The PIN failure translation without resetting the count first: a 63Cx
// status sets it, anything else leaves it as it was.
ULONG pin_failure_keep(int result, ULONG* retry) {
  // Snapshot of the caller's count, taken before pin_failure can write it. It is 0 and unused when
  // retry is null.
  ULONG kept = retry ? *retry : 0;
  const ULONG rv = pin_failure(result, retry);
  const unsigned int sw = static_cast<unsigned int>(get_last_sw());
  // Example: result 2 with a last status word of 0x63C2 masks to 0x63C0, so the count pin_failure
  // wrote stands. A status of 0x6983 masks to 0x6980, so the snapshot is written back.
  if (retry && !(result == 2 && (sw & 0xFFF0) == 0x63C0)) *retry = kept;
  return rv;
}

// A PIN text must be non-null and non-empty.
bool pin_text_ok(const char* p) { return p != nullptr && p[0] != '\0'; }

}  // namespace

// Makes two token round trips, each with a fresh challenge. The old PIN is verified first, then
// the change command carries both the old and the new PIN.
ULONG change_pin(HAPPLICATION h, ULONG type, const char* old_pin, const char* new_pin,
                 ULONG* retry) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  // Only type 0 or 1 is accepted. Any non-zero code from require ends the call before the token is
  // touched.
  if (ULONG rv = require(type < 2, pin_text_ok(old_pin), pin_text_ok(new_pin))) return rv;
  void* t = dev->get_transport();
  const int pin_type = static_cast<int>(type);
  {
    // Scoped so the verify challenge is wiped before the second challenge is fetched.
    challenge_buf c;
    if (ULONG rv = fetch_challenge(dev, &c)) return rv;
    const int r = app_verify_pin(t, c.b, pin_type, app->get_app_id(), old_pin);
    // A failed verify uses the keeping translation, so *retry changes only on a 63Cx status.
    if (r != RX_APP_OK) return pin_failure_keep(r, retry);
  }
  // Set for either PIN type.
  app->set_user_logged_in(1);
  // The change command needs its own challenge; the one consumed by the verify is not reused. If
  // the change fails, the logged-in flag set above stays set.
  challenge_buf c;
  if (ULONG rv = fetch_challenge(dev, &c)) return rv;
  const int r = app_change_pin_ex(dev->get_handle(), t, c.b, pin_type,
                                  app->get_app_id(), old_pin, new_pin);
  // Here the plain pin_failure is used, not the keeping form.
  if (r != RX_APP_OK) return pin_failure(r, retry);
  return SAR_OK;
}

// Fetches one challenge and sends the unblock command with the administrator PIN and the new user
// PIN. No separate verify is sent first.
ULONG unblock_pin(HAPPLICATION h, const char* admin_pin, const char* new_pin, ULONG* retry) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(pin_text_ok(admin_pin), pin_text_ok(new_pin))) return rv;
  challenge_buf c;
  if (ULONG rv = fetch_challenge(dev, &c)) return rv;
  const int r = app_unblock_pin_ex(dev->get_handle(), dev->get_transport(),
                                   c.b, app->get_app_id(), admin_pin, new_pin);
  return r == RX_APP_OK ? SAR_OK : pin_failure(r, retry);
}

// max_retries and remaining are required and is_default is optional. No output is written unless
// the token answers RX_APP_OK.
ULONG get_pin_info(HAPPLICATION h, ULONG type, ULONG* max_retries, ULONG* remaining,
                   BOOL* is_default) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(type < 2, ptr_ok(max_retries), ptr_ok(remaining))) return rv;
  unsigned int m = 0, left = 0, def = 0;
  const int r = app_get_pin_info(dev->get_transport(), static_cast<int>(type), app->get_app_id(),
                                 &m, &left, &def);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  *max_retries = m;
  *remaining = left;
  // The token's value is stored as it is, with no normalising to 0 or 1.
  if (is_default) *is_default = static_cast<BOOL>(def);
  return SAR_OK;
}

// The local logged-in flag is cleared only after the token accepts the command, so a failed clear
// leaves the flag as it was.
ULONG clear_secure_state(HAPPLICATION h) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  const int r = app_clear_secure_state(dev->get_transport(), app->get_app_id());
  if (r != RX_APP_OK) return app_result_to_sar(r);
  app->set_user_logged_in(0);
  return SAR_OK;
}

// Raw PIN bytes, 1 to k_ms_verify_max (254) long, go to the token without a challenge. Success
// marks the application logged in.
ULONG verify_pin_ms(HAPPLICATION h, ULONG type, const BYTE* data, ULONG len, ULONG* retry) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(type < 2, ptr_ok(data), len_in(len, 1, k_ms_verify_max))) return rv;
  const int r = app_verify_pin_ms(dev->get_transport(), app->get_app_id(), static_cast<int>(type),
                                  data, static_cast<int>(len));
  if (r != RX_APP_OK) return pin_failure(r, retry);
  // Set for either PIN type.
  app->set_user_logged_in(1);
  return SAR_OK;
}

// Old data is limited to k_ms_bytes_max (126) bytes and new data to 65535 bytes. No challenge is
// fetched, and the logged-in flag is not touched.
ULONG change_pin_ms(HAPPLICATION h, ULONG type, const BYTE* old_data, ULONG old_len,
                    const BYTE* new_data, ULONG new_len, ULONG* retry) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(type < 2, ptr_ok(old_data), len_in(old_len, 1, k_ms_bytes_max),
                         ptr_ok(new_data), len_in(new_len, 1, 65535)))
    return rv;
  const int r = app_change_pin_ms(dev->get_transport(), app->get_app_id(), static_cast<int>(type),
                                  old_data, static_cast<int>(old_len), new_data,
                                  static_cast<int>(new_len));
  return r == RX_APP_OK ? SAR_OK : pin_failure(r, retry);
}

// Takes 1 to 126 bytes of unblock data plus a non-empty text PIN. Failures go through pin_failure,
// so *retry may be set.
ULONG unblock_pin_ms(HAPPLICATION h, const BYTE* data, ULONG len, const char* new_pin,
                     ULONG* retry) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(data), len_in(len, 1, k_ms_bytes_max), pin_text_ok(new_pin)))
    return rv;
  const int r = app_unblock_pin_ms(dev->get_transport(), app->get_app_id(), data,
                                   static_cast<int>(len), new_pin);
  return r == RX_APP_OK ? SAR_OK : pin_failure(r, retry);
}

// len is both the number of request bytes asked of the token and the number copied to buf. It may
// be at most k_remote_request_max (31).
ULONG gen_remote_unblock_request(HAPPLICATION h, BYTE* buf, ULONG len) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(buf), len_in(len, 1, k_remote_request_max))) return rv;
  // Staging buffer, so that buf is written only when the token succeeds.
  unsigned char request[k_remote_request_max] = {};
  const int r = app_gen_remote_unlock_request(dev->get_transport(), request, static_cast<int>(len));
  if (r == RX_APP_OK) std::memcpy(buf, request, len);
  // The staging buffer is wiped on success and on failure alike.
  OPENSSL_cleanse(request, sizeof request);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// Takes a response of 1 to 126 bytes. No challenge is fetched on this path.
ULONG remote_unblock_pin(HAPPLICATION h, const BYTE* response, ULONG len, ULONG* retry) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(response), len_in(len, 1, k_ms_bytes_max))) return rv;
  const int r = app_remote_unblock_pin(dev->get_transport(), app->get_app_id(), response,
                                       static_cast<int>(len));
  return r == RX_APP_OK ? SAR_OK : pin_failure(r, retry);
}

// Fetches a challenge and sends app_reload_pin_ex with it and the PIN. A failure is mapped by
// app_result_to_sar rather than pin_failure, since there is no retry count to fill.
ULONG unload_upin(HAPPLICATION h, const char* pin) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(pin_text_ok(pin))) return rv;
  challenge_buf c;
  if (ULONG rv = fetch_challenge(dev, &c)) return rv;
  const int r = app_reload_pin_ex(dev->get_handle(), dev->get_transport(),
                                  c.b, app->get_app_id(), pin);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                              LPSTR szNewPin, ULONG* pulRetryCount) {
  // The whole body runs inside one skf_call, so each challenge and the PIN command that uses it
  // stay under the same hold of the process lock.
  return rx::skf::skf_call([&] {
    return rx::skf::change_pin(hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount);
  });
}

// The plain unblock with a new user PIN. SKF_UnblockPIN forwards here whenever a new PIN is given.
RX_EXPORT ULONG VKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                               ULONG* pulRetryCount) {
  return rx::skf::skf_call([&] {
    return rx::skf::unblock_pin(hApplication, szAdminPIN, szNewUserPIN, pulRetryCount);
  });
}

// An empty new PIN asks to unblock the user's fingerprint: the
// administrator PIN, when given, is verified first.
RX_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                               ULONG* pulRetryCount) {
  // A non-null, non-empty new PIN takes the ordinary unblock path, and the administrator PIN goes
  // with it.
  if (szNewUserPIN && szNewUserPIN[0] != '\0')
    return VKF_UnblockPIN(hApplication, szAdminPIN, szNewUserPIN, pulRetryCount);
  // A null or empty administrator PIN skips verification and goes straight to the fingerprint
  // unblock.
  if (szAdminPIN && szAdminPIN[0] != '\0') {
    // A failed verify returns its own code, with any retry count it reported, and the fingerprint
    // is left blocked.
    const ULONG rv = VKF_VerifyPIN(hApplication, ADMIN_TYPE, szAdminPIN, pulRetryCount);
    if (rv != SAR_OK) return rv;
  }
  return SKF_UnblockFinger(hApplication, USER_TYPE);
}

// Argument checks happen inside get_pin_info, under skf_call.
RX_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                               ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return rx::skf::skf_call([&] {
    return rx::skf::get_pin_info(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount,
                                 pbDefaultPin);
  });
}

// On success this also drops the local logged-in flag.
RX_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  return rx::skf::skf_call([&] { return rx::skf::clear_secure_state(hApplication); });
}

// Whether the token reports the user PIN verified for the application
// (1 or 0, not a result code).
RX_EXPORT ULONG SKF_IsVerifyPIN(HAPPLICATION hApplication, ULONG ulPINType) {
  // Any PIN type other than USER_TYPE gives 0 without asking the token.
  if (ulPINType != USER_TYPE) return 0;
  // Only the last out-parameter is examined; the four bytes are filled but not read.
  BYTE b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  ULONG value = 0;
  // A failed query reads as not verified, so the caller sees 0 either way.
  if (SKF_GetApplicationInfoEx(hApplication, &b1, &b2, &b3, &b4, &value) != SAR_OK) return 0;
  // Exactly three values count as verified; any other value gives 0.
  return (value == 0x10000000 || value == 0x10 || value == 0x11) ? 1 : 0;
}

// The PIN data is raw bytes with an explicit length, not a text string.
RX_EXPORT ULONG SKF_VerifyPinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbPinData,
                                ULONG ulPinLen, ULONG* pulRetryCount) {
  return rx::skf::skf_call([&] {
    return rx::skf::verify_pin_ms(hApplication, ulPINType, pbPinData, ulPinLen, pulRetryCount);
  });
}

RX_EXPORT ULONG SKF_ChangePinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbOldPin,
                                ULONG ulOldPinLen, BYTE* pbNewPin, ULONG ulNewPinLen,
                                ULONG* pulRetryCount) {
  return rx::skf::skf_call([&] {
    return rx::skf::change_pin_ms(hApplication, ulPINType, pbOldPin, ulOldPinLen, pbNewPin,
                                  ulNewPinLen, pulRetryCount);
  });
}

RX_EXPORT ULONG SKF_UnblockPinMS(HAPPLICATION hApplication, BYTE* pbUnblockData, ULONG ulLen,
                                 LPSTR szNewPin, ULONG* pulRetryCount) {
  return rx::skf::skf_call([&] {
    return rx::skf::unblock_pin_ms(hApplication, pbUnblockData, ulLen, szNewPin, pulRetryCount);
  });
}

// On success pbRequest receives exactly ulLen bytes; on failure it is left untouched.
RX_EXPORT ULONG SKF_GenRemoteUnblockRequest(HAPPLICATION hApplication, BYTE* pbRequest,
                                            ULONG ulLen) {
  return rx::skf::skf_call(
      [&] { return rx::skf::gen_remote_unblock_request(hApplication, pbRequest, ulLen); });
}

RX_EXPORT ULONG SKF_RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbResponse, ULONG ulLen,
                                     ULONG* pulRetryCount) {
  return rx::skf::skf_call([&] {
    return rx::skf::remote_unblock_pin(hApplication, pbResponse, ulLen, pulRetryCount);
  });
}

// Sends szPIN with a fresh challenge through the reload command.
RX_EXPORT ULONG SKF_UnloadUPIN(HAPPLICATION hApplication, LPSTR szPIN) {
  return rx::skf::skf_call([&] { return rx::skf::unload_upin(hApplication, szPIN); });
}

}  // extern "C"
