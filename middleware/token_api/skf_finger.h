// The internal functions behind the fingerprint shells (skf_call.h): the
// fingerprint information, the verification steps, the process-wide cancel
// flags and the prompt plug-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "skf_types.h"

namespace rx {
namespace skf {
namespace finger {

// The fingerprint information: three values as the token gives them, the
// tries left and the enrolment map (at most k_map_max bytes; a longer
// answer is refused with SAR_FAIL).
constexpr int k_map_max = 512;
struct info {
  ULONG value1 = 0, value2 = 0, value3 = 0, retries = 0;
  std::vector<unsigned char> map;
  bool any_enrolled() const;
};

// Under the process lock.
ULONG read_info(HAPPLICATION h, ULONG type, info* out);
ULONG verify_init(HAPPLICATION h, ULONG type);
ULONG verify_step(HAPPLICATION h, ULONG type, ULONG* slot, ULONG* retry);
// Sends the cancel command (its result is returned).
ULONG cancel_command(HAPPLICATION h);

// Each of these takes the process lock for the one call.
ULONG locked_read_info(HAPPLICATION h, ULONG type, info* out);

// The cancel flags: g_bCancelVerify stops VKF_VerifyFinger, the worker's
// flag the verification worker of SKF_VerifyFingerEx. SKF_CancelVerifyFinger
// sets both.
extern std::atomic<int32_t> g_bCancelVerify;
extern std::atomic<int32_t> g_bCancelVerifyWorker;

// The verification worker: starts a verification and polls it every 200 ms
// until a match (SAR_OK, *slot set), a failure, a cancel (SAR_FINGER_WAITING)
// or a budget of 10 seconds of the backend's clock spent on "call again"
// and "waiting" answers (SAR_FINGER_CONTINUE); a worker that does not
// succeed cancels the token's operation.
constexpr uint64_t k_worker_budget_ms = 10000;
constexpr unsigned k_poll_ms = 200;
ULONG verify_worker(HAPPLICATION h, ULONG type, ULONG* slot);

// The prompt plug-in's entry point, loaded on first use ("libTouchNotice.so"
// by file name, then beside this library); null when it cannot be found.
using show_verify_finger_fn = int (*)(int type, int value, int retries, int keep);
show_verify_finger_fn load_prompt();
// Tests: loads the plug-in from `name` (a file name or a path; null: the
// usual name) from now on, forgetting an entry point loaded before.
void set_prompt_library(const char* name);

}  // namespace finger
}  // namespace skf
}  // namespace rx
