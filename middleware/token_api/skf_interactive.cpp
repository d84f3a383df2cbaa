// Interactive signing: the token signs once the user pressed its button.
// The command is repeated about once a second while the token answers
// 0x6F01 (waiting for the user); the process lock is released between
// attempts, and each attempt resolves the container handle again, so a
// handle closed meanwhile by another thread ends the wait with
// SAR_INVALIDHANDLEERR instead of being used.
#include <cstring>
#include <vector>

#include "apdu/apdu_settings.h"
#include "rx7100_app.h"
#include "rx7100_asym.h"
#include "skf_asym.h"
#include "token_api/blob_convert.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_keypair_util.h"
#include "transport/platform.h"

namespace rx {
namespace skf {

namespace {

// Timeouts are read as signed 32-bit values, so a caller passing 0xFFFFFFFB as a ULONG gets this
// no-wait case.
constexpr int32_t k_no_wait = -5;     // the answer is zeros, nothing is signed
constexpr int32_t k_timeout_max = 0xFFFF;
// Added to the timeout to give the attempt count. A timeout of 10 gives 15 attempts with 14
// one-second pauses between them.
constexpr int k_extra_attempts = 5;
constexpr unsigned k_pause_ms = 1000;
constexpr int k_sw_waiting = 0x6F01;
// Length of the all-zero answer that rsa_interactive returns for k_no_wait, whatever the key size.
constexpr size_t k_rsa_no_wait_len = 1024;
// Size of the RSA result buffer. Only answers of 128 or 256 bytes are accepted into it.
constexpr size_t k_rsa_max = 256;
constexpr ULONG k_rsa_data_max = 245;
// The ECC form accepts exactly this many bytes of hash and refuses any other length.
constexpr size_t k_sm2_digest = 32;

using send_fn = std::function<int(const cont_target&)>;

// One command under the process lock with the container resolved again.
ULONG attempt(HCONTAINER h, ULONG login_err, const send_fn& send, bool* waiting) {
  *waiting = false;
  // Each attempt takes the process lock only for its own duration, so the pause in wait_and_sign
  // runs without it.
  return skf_call([&]() -> ULONG {
    cont_target c;
    // A container closed since the last attempt fails here with waiting still false, so the loop
    // ends with that error.
    if (ULONG rv = resolve_container(h, login_err, &c)) return rv;
    const int r = send(c);
    // Only a rejection carrying the waiting status word asks for another attempt. Every other
    // failure ends the loop.
    if (r == RX_APP_OK) return SAR_OK;
    *waiting = r == RX_APP_STATUS_REJECTED && g_last_sw == k_sw_waiting;
    return app_result_to_sar(r);
  });
}

// Sends the signing command up to timeout + 5 times while the token waits.
ULONG wait_and_sign(HCONTAINER h, ULONG login_err, int32_t timeout, const send_fn& send) {
  // The timeout is 0 to 0xFFFF here, so the sum fits in int. A timeout of 0 still gives 5
  // attempts.
  const int attempts = timeout + k_extra_attempts;
  ULONG rv = SAR_FAIL;
  for (int i = 0; i < attempts; ++i) {
    // There is no pause before the first attempt. Later attempts sleep one second outside the
    // lock.
    if (i > 0) rx::plat::get().sleep_ms(k_pause_ms);
    bool waiting = false;
    rv = attempt(h, login_err, send, &waiting);
    if (!waiting) return rv;
  }
  // If every attempt answered "waiting", the last mapped error is returned.
  return rv;
}

// Accepts k_no_wait or 0 to k_timeout_max. The signed comparison makes large ULONG values
// negative, so they fail.
ULONG check_timeout(ULONG timeout) {
  const int32_t t = static_cast<int32_t>(timeout);
  return t == k_no_wait || (t >= 0 && t <= k_timeout_max) ? SAR_OK : SAR_INVALIDPARAMERR;
}

// Works in two stages: a locked check and cancel, then either a zeroed signature (k_no_wait) or
// the retry loop.
ULONG ecc_interactive(HCONTAINER h, ULONG alg, ULONG timeout, const BYTE* hash, ULONG len,
                      ECCSIGNATUREBLOB* sig) {
  ULONG rv = skf_call([&]() -> ULONG {
    cont_target c;
    if (ULONG r = resolve_container(h, SAR_OK, &c)) return r;
    // The container is resolved before the arguments are checked, so handle errors win over length
    // and pointer errors.
    if (len != k_sm2_digest) return SAR_INDATALENERR;
    if (ULONG r = require(ptr_ok(hash), ptr_ok(sig), check_timeout(timeout) == SAR_OK)) return r;
    // Any interactive signing still pending for the signing key is cancelled before a new one
    // starts or the no-wait answer is given.
    const int r = app_ecc_sign_data_interactive_cancel(c.t, k_sel_sign, 0);
    return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
  });
  if (rv != SAR_OK) return rv;
  // With k_no_wait, nothing beyond the cancel reaches the token, and the caller gets r and s
  // zeroed.
  if (static_cast<int32_t>(timeout) == k_no_wait) {
    std::memset(sig->r, 0, sizeof sig->r);
    std::memset(sig->s, 0, sizeof sig->s);
    return SAR_OK;
  }
  // The loop works on its own copy of the hash, which stays valid across the unlocked pauses.
  const std::vector<unsigned char> digest(hash, hash + len);
  std::vector<unsigned char> rs(64);
  rv = wait_and_sign(h, SAR_OK, static_cast<int32_t>(timeout), [&](const cont_target& c) {
    // n is set to the buffer size on every attempt and comes back as the answer length.
    int n = static_cast<int>(rs.size());
    const int r = app_ecc_sign_data_interactive(c.t, static_cast<int>(timeout), c.app_id, c.cont_id,
                                                2, static_cast<int>(alg & 0xFF), nullptr, 0,
                                                digest.data(), static_cast<int>(digest.size()),
                                                rs.data(), &n);
    // A success of the wrong length sets the decode-failure status and reports an exchange
    // failure. That is not the waiting case, so the loop stops.
    if (r == RX_APP_OK && n != 64) {
      g_last_sw = SW_DECODE_FAILED;
      return RX_APP_EXCHANGE_FAILED;
    }
    return r;
  });
  if (rv != SAR_OK) return rv;
  // The whole blob is cleared before r and s are filled from the 64 answer bytes.
  std::memset(sig, 0, sizeof *sig);
  blob::ecc_signature_from(rs.data(), rs.size(), sig);
  return SAR_OK;
}

// Same two stages as ecc_interactive, but the data must be 1 to k_rsa_data_max bytes and the login
// error passed on is SAR_USER_NOT_LOGGED_IN.
ULONG rsa_interactive(HCONTAINER h, ULONG key_type, ULONG alg, const BYTE* data, ULONG len,
                      ULONG timeout, BYTE* out, ULONG* out_len) {
  // The key type picks the selector used by both the cancel and the signing command.
  const int sel = key_selector(key_type);
  ULONG rv = skf_call([&]() -> ULONG {
    cont_target c;
    if (ULONG r = resolve_container(h, SAR_USER_NOT_LOGGED_IN, &c)) return r;
    if (ULONG r = require(ptr_ok(data), len_in(len, 1, k_rsa_data_max), ptr_ok(out_len),
                          check_timeout(timeout) == SAR_OK))
      return r;
    const int r = app_rsa_sign_data_interactive_cancel(c.t, sel, 0);
    return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
  });
  if (rv != SAR_OK) return rv;
  // The no-wait answer goes out through output like a real signature, so the caller's length
  // handling is the same.
  if (static_cast<int32_t>(timeout) == k_no_wait)
    return output(std::vector<unsigned char>(k_rsa_no_wait_len, 0), out, out_len);
  const std::vector<unsigned char> in(data, data + len);
  std::vector<unsigned char> result(k_rsa_max);
  int n = 0;
  rv = wait_and_sign(h, SAR_USER_NOT_LOGGED_IN, static_cast<int32_t>(timeout),
                     [&](const cont_target& c) {
                       // n is reset on each attempt because the previous answer may have changed
                       // it.
                       n = static_cast<int>(result.size());
                       const int r = app_rsa_sign_data_interactive(
                           c.t, static_cast<int>(timeout), c.app_id, c.cont_id, sel,
                           static_cast<int>(alg & 0xFF), in.data(), static_cast<int>(in.size()),
                           result.data(), &n);
                       // A too-small buffer, or a length other than 128 or 256, becomes an
                       // exchange failure and ends the wait.
                       if (r == RX_APP_BUFFER_TOO_SMALL || (r == RX_APP_OK && n != 128 && n != 256)) {
                         g_last_sw = SW_DECODE_FAILED;
                         return RX_APP_EXCHANGE_FAILED;
                       }
                       return r;
                     });
  if (rv != SAR_OK) return rv;
  // The 256-byte buffer is cut to the answer length, for example to 128 bytes for a 1024-bit key.
  result.resize(static_cast<size_t>(n));
  return output(result, out, out_len);
}

// RSA and ECC differ in the login error passed to resolve_container and in the key: RSA derives it
// from key_type, ECC uses k_sel_sign.
ULONG cancel(HCONTAINER h, bool rsa, ULONG key_type) {
  cont_target c;
  if (ULONG rv = resolve_container(h, rsa ? SAR_USER_NOT_LOGGED_IN : SAR_OK, &c)) return rv;
  const int r = rsa ? app_rsa_sign_data_interactive_cancel(c.t, key_selector(key_type), 0)
                    : app_ecc_sign_data_interactive_cancel(c.t, k_sel_sign, 0);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

}  // namespace

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

// The outer call holds no process lock; rsa_interactive takes it step by step through skf_call.
RX_EXPORT ULONG SKF_RSASignDataInteractive(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulAlgId,
                                           BYTE* pbData, ULONG ulDataLen, ULONG ulTimeOut,
                                           BYTE* pbSignature, ULONG* pulSignLen) {
  return skf_call_unlocked([&] {
    return rsa_interactive(hContainer, ulKeyType, ulAlgId, pbData, ulDataLen, ulTimeOut,
                           pbSignature, pulSignLen);
  });
}

RX_EXPORT ULONG SKF_ECCSignDataInteractive(HCONTAINER hContainer, ULONG ulAlgId, ULONG ulTimeOut,
                                           BYTE* pbData, ULONG ulDataLen,
                                           ECCSIGNATUREBLOB* pSignature) {
  // Like the RSA entry: no lock outside, and a lock taken per step inside.
  return skf_call_unlocked([&] {
    return ecc_interactive(hContainer, ulAlgId, ulTimeOut, pbData, ulDataLen, pSignature);
  });
}

RX_EXPORT ULONG SKF_RSASignDataInteractiveCancel(HCONTAINER hContainer, ULONG ulKeyType) {
  // A cancel runs under the lock in one step, so it can fall between the attempts of a thread that
  // is signing.
  return skf_call([&] { return cancel(hContainer, true, ulKeyType); });
}

RX_EXPORT ULONG SKF_ECCSignDataInteractiveCancel(HCONTAINER hContainer) {
  return skf_call([&] { return cancel(hContainer, false, 0); });
}

}  // extern "C"
