// Blocking fingerprint verification: VKF_VerifyFinger, the verification
// worker, SKF_VerifyFingerEx with and without the prompt window, and
// SKF_CancelVerifyFinger. None of them holds the process lock across a
// wait: each token call takes it for itself, so another thread can cancel.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "skf.h"
#include "token_api/skf_call.h"
#include "token_api/skf_finger.h"
#include "transport/platform.h"

namespace rx {
namespace skf {
namespace finger {

std::atomic<int32_t> g_bCancelVerify{0};
std::atomic<int32_t> g_bCancelVerifyWorker{0};

namespace {

constexpr char k_prompt_library[] = "libTouchNotice.so";
constexpr char k_prompt_symbol[] = "ShowVerifyFinger";
constexpr ULONG k_default_attempts = 3;
// The prompt window: open with a countdown, and the worker's reports.
constexpr int k_show_open = 0, k_show_success = 1, k_show_failure = 2;
constexpr int k_prompt_seconds = 10, k_report_seconds = 2;
// The window's results.
constexpr int k_win_success = 0, k_win_closed = 2, k_win_timeout = 3, k_win_bad_type = 4;
constexpr int k_report_no_window = 1;
// A report made before the window is up is repeated this often, 50 ms apart.
constexpr int k_report_tries = 40;

std::mutex g_prompt_mu;
std::string g_prompt_name = k_prompt_library;
show_verify_finger_fn g_show_verify_finger = nullptr;

// The directory of this library, from the address of one of its functions.
std::string own_directory() {
  Dl_info di{};
  if (dladdr(reinterpret_cast<void*>(&own_directory), &di) == 0 || !di.dli_fname) return {};
  std::string path = di.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

ULONG locked_step(HAPPLICATION h, ULONG type, ULONG* slot, ULONG* retry) {
  return skf_call([&] { return verify_step(h, type, slot, retry); });
}

ULONG locked_init(HAPPLICATION h, ULONG type) {
  return skf_call([&] { return verify_init(h, type); });
}

void locked_cancel_command(HAPPLICATION h) {
  skf_call([&] { return cancel_command(h); });
}

bool worker_cancelled() { return g_bCancelVerifyWorker.load() != 0; }

// Init, once more when the token answers "waiting".
ULONG worker_start(HAPPLICATION h, ULONG type) {
  ULONG rv = locked_init(h, type);
  if (rv == SAR_FINGER_WAITING) rv = locked_init(h, type);
  return rv;
}

}  // namespace

show_verify_finger_fn load_prompt() {
  std::lock_guard<std::mutex> guard(g_prompt_mu);
  if (g_show_verify_finger) return g_show_verify_finger;
  void* lib = dlopen(g_prompt_name.c_str(), RTLD_NOW);
  if (!lib && g_prompt_name.find('/') == std::string::npos) {
    const std::string beside = own_directory() + g_prompt_name;
    if (beside != g_prompt_name) lib = dlopen(beside.c_str(), RTLD_NOW);
  }
  if (!lib) return nullptr;
  void* sym = dlsym(lib, k_prompt_symbol);
  if (!sym) {
    dlclose(lib);
    return nullptr;
  }
  // The library stays loaded for the life of the process.
  g_show_verify_finger = reinterpret_cast<show_verify_finger_fn>(sym);
  return g_show_verify_finger;
}

void set_prompt_library(const char* name) {
  std::lock_guard<std::mutex> guard(g_prompt_mu);
  g_prompt_name = name ? name : k_prompt_library;
  g_show_verify_finger = nullptr;
}

ULONG verify_worker(HAPPLICATION h, ULONG type, ULONG* slot) {
  rx::plat::backend& clock = rx::plat::get();
  const uint64_t start = clock.monotonic_ms();
  ULONG rv = worker_start(h, type);
  if (rv != SAR_OK) return rv;
  bool budget_spent = false;
  for (;;) {
    ULONG found = 0;
    rv = locked_step(h, type, &found, nullptr);
    if (rv == SAR_OK) {
      if (slot) *slot = found;
      return SAR_OK;
    }
    if (rv != SAR_FINGER_CONTINUE && rv != SAR_FINGER_WAITING) break;
    if (worker_cancelled()) break;
    // Both answers spend the budget: a sensor that keeps restarting must
    // not keep the worker alive forever.
    clock.sleep_ms(k_poll_ms);
    if (clock.monotonic_ms() - start >= k_worker_budget_ms) {
      budget_spent = true;
      rv = SAR_FINGER_CONTINUE;
      break;
    }
    if (worker_cancelled()) break;
    if (rv == SAR_FINGER_WAITING) {
      rv = worker_start(h, type);
      if (rv != SAR_OK) break;
    }
  }
  locked_cancel_command(h);
  if (!budget_spent && worker_cancelled()) return SAR_FINGER_WAITING;
  return rv;
}

namespace {

ULONG vkf_verify_finger(HAPPLICATION h, ULONG type, ULONG* retry) {
  g_bCancelVerify.store(0);
  info i;
  if (ULONG rv = locked_read_info(h, type, &i)) return rv;
  if (i.retries == 0) {
    if (retry) *retry = 0;
    return SAR_PIN_LOCKED;
  }
  if (ULONG rv = locked_init(h, type)) return rv;
  ULONG result = SAR_OK;
  for (;;) {
    ULONG slot = 0;
    result = locked_step(h, type, &slot, nullptr);
    if (result == SAR_OK) return SAR_OK;
    if (result != SAR_FINGER_CONTINUE) break;
    rx::plat::get().sleep_ms(k_poll_ms);
    if (g_bCancelVerify.load() != 0) {
      result = SAR_FINGER_WAITING;
      break;
    }
  }
  if (ULONG rv = locked_read_info(h, type, &i)) return rv;
  if (retry) *retry = i.retries;
  return i.retries == 0 ? SAR_PIN_LOCKED : result;
}

// One prompted attempt: the worker on its own thread, the window on this
// one. The worker is cancelled and joined before this returns, so nothing
// writes into the caller's variables afterwards.
struct prompted_outcome {
  int window = 0;
  ULONG worker = SAR_FAIL;
  ULONG slot = 0;
};

prompted_outcome prompted_attempt(show_verify_finger_fn show, HAPPLICATION h, ULONG type,
                                  ULONG retries) {
  prompted_outcome out;
  std::atomic<bool> window_done{false};
  g_bCancelVerifyWorker.store(0);
  std::thread worker([&] {
    ULONG rv = SAR_FAIL;
    try {
      rv = verify_worker(h, type, &out.slot);
    } catch (...) {
      rv = SAR_FAIL;
    }
    out.worker = rv;
    const int kind = rv == SAR_OK ? k_show_success : k_show_failure;
    // The window may not be up yet: the report is repeated until it is, or
    // until the window has come and gone.
    for (int i = 0; i < k_report_tries && !window_done.load(); ++i) {
      if (show(kind, k_report_seconds, 0, 0) != k_report_no_window) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  out.window = show(k_show_open, k_prompt_seconds, static_cast<int>(retries), 0);
  window_done.store(true);
  if (out.window != k_win_success) g_bCancelVerifyWorker.store(1);
  worker.join();
  return out;
}

ULONG verify_finger_ex(HAPPLICATION h, ULONG type, ULONG* slot, ULONG* attempts_retry,
                       ULONG show_prompt) {
  show_verify_finger_fn show = nullptr;
  if (show_prompt == 1) {
    show = load_prompt();
    if (!show) return SAR_INVALIDPARAMERR;
  }
  const ULONG attempts = attempts_retry && *attempts_retry ? *attempts_retry : k_default_attempts;
  g_bCancelVerify.store(0);
  info i;
  if (ULONG rv = locked_read_info(h, type, &i)) return rv;
  if (!i.any_enrolled()) return SAR_FILE_NOT_EXIST;
  if (i.retries == 0) return SAR_PIN_LOCKED;

  // Every ending that is not a success reports the tries left.
  auto finish = [&](ULONG rv) {
    info last;
    if (locked_read_info(h, type, &last) == SAR_OK && attempts_retry) *attempts_retry = last.retries;
    return rv;
  };
  auto succeed = [&](ULONG found) {
    info last;
    if (locked_read_info(h, type, &last) == SAR_OK && attempts_retry) *attempts_retry = last.retries;
    if (slot) *slot = found;
    return SAR_OK;
  };

  ULONG result = SAR_FINGER_WAITING;
  ULONG retries = i.retries;
  for (ULONG n = 0; n < attempts; ++n) {
    if (show) {
      const prompted_outcome o = prompted_attempt(show, h, type, retries);
      if (o.worker == SAR_OK) return succeed(o.slot);
      if (o.window == k_win_bad_type) return finish(SAR_INVALIDPARAMERR);
      if (o.window == k_win_closed) return finish(SAR_FINGER_WAITING);
      // No match is never a success: a wrong finger counts as a wrong PIN,
      // a finger that never came (the window or the worker timed out, the
      // worker was stopped) as waiting.
      const bool no_finger = o.window == k_win_timeout || o.worker == SAR_FINGER_CONTINUE ||
                             o.worker == SAR_FINGER_WAITING;
      const ULONG attempt_result = no_finger ? SAR_FINGER_WAITING : SAR_PIN_INCORRECT;
      if (locked_read_info(h, type, &i) != SAR_OK) {
        if (locked_read_info(h, type, &i) != SAR_OK) return SAR_DEVICE_REMOVED;
        if (attempts_retry) *attempts_retry = i.retries;
        return i.retries == 0 ? SAR_PIN_LOCKED : attempt_result;
      }
      if (i.retries == 0) return finish(SAR_PIN_LOCKED);
      retries = i.retries;
      result = attempt_result;
      if (g_bCancelVerify.load() != 0) return finish(SAR_FINGER_WAITING);
    } else {
      g_bCancelVerifyWorker.store(0);
      ULONG found = 0;
      const ULONG rv = verify_worker(h, type, &found);
      if (rv == SAR_OK) return succeed(found);
      if (locked_read_info(h, type, &i) != SAR_OK) return SAR_DEVICE_REMOVED;
      if (i.retries == 0) return finish(SAR_PIN_LOCKED);
      result = rv;
      if (g_bCancelVerify.load() != 0) return finish(SAR_FINGER_WAITING);
    }
  }
  return finish(result);
}

ULONG cancel_verify(HAPPLICATION h) {
  g_bCancelVerify.store(1);
  g_bCancelVerifyWorker.store(1);
  locked_cancel_command(h);
  return SAR_OK;
}

}  // namespace
}  // namespace finger
}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_VerifyFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulRetryCount) {
  return rx::skf::skf_call_unlocked([&] {
    return rx::skf::finger::vkf_verify_finger(hApplication, ulUserType, pulRetryCount);
  });
}

RX_EXPORT ULONG SKF_VerifyFingerEx(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                   ULONG* pulRetryCount, ULONG ulShowPrompt) {
  return rx::skf::skf_call_unlocked([&] {
    return rx::skf::finger::verify_finger_ex(hApplication, ulUserType, pulFingerId, pulRetryCount,
                                             ulShowPrompt);
  });
}

RX_EXPORT ULONG SKF_CancelVerifyFinger(HAPPLICATION hApplication) {
  return rx::skf::skf_call_unlocked([&] { return rx::skf::finger::cancel_verify(hApplication); });
}

}  // extern "C"
