// Slot events: the monitor thread that follows device insertions and
// removals, C_WaitForSlotEvent, and stopping both when the module is
// finalised or unloaded.
#include <cstdlib>

#include <unistd.h>

#include "pkcs11/pkcs11_core.h"
#include "skf.h"
#include "transport/os_thread.h"

namespace rx {
namespace p11 {

namespace {

constexpr int64_t k_default_poll_ms = 300;
std::atomic<int64_t> g_poll_ms{k_default_poll_ms};

// A monitor still running when the process exits or the library is
// unloaded without C_Finalize is stopped before the objects it uses go.
// Registered after the token API's objects exist (the first monitor starts
// after a device listing), so it runs before their destructors.
void stop_monitor_at_exit() { g_pkcs11_core.stop_slot_events(); }

}  // namespace

void Pkcs11Core::set_slot_event_poll(std::chrono::milliseconds interval) {
  g_poll_ms = interval.count() > 0 ? interval.count() : k_default_poll_ms;
}

bool Pkcs11Core::stopping() {
  std::lock_guard<std::mutex> g(monitor_mutex_);
  return stop_;
}

bool Pkcs11Core::monitor_failed_locked() const {
  return monitor_ != nullptr && monitor_done_ && monitor_result_ != SAR_NOT_EVENTERR;
}

bool Pkcs11Core::monitor_failed() {
  std::lock_guard<std::mutex> g(monitor_mutex_);
  return monitor_failed_locked();
}

bool Pkcs11Core::monitor_running() {
  std::lock_guard<std::mutex> g(monitor_mutex_);
  return monitor_ != nullptr && !monitor_done_;
}

CK_RV Pkcs11Core::waitfor_slot_event(ULONG* event) {
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    if (stop_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    ++device_waits_;
  }
  CK_RV rv;
  try {
    rv = tokens_.waitfor_dev_event(event);
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  std::lock_guard<std::mutex> g(monitor_mutex_);
  --device_waits_;
  return rv;
}

void* Pkcs11Core::slot_monitor_thread(void* arg) {
  static_cast<Pkcs11Core*>(arg)->monitor_loop();
  return nullptr;
}

void Pkcs11Core::monitor_loop() {
  CK_RV rv = CKR_OK;
  for (;;) {
    ULONG event = 0;
    rv = waitfor_slot_event(&event);
    // A wait that saw a change nobody could name (1) is no reason to stop
    // following the devices; a failed or cancelled wait is.
    if (rv != CKR_OK && rv != 1) break;
  }
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    monitor_done_ = true;
    monitor_result_ = rv;
  }
  // A blocking C_WaitForSlotEvent learns at once that no events will come.
  tokens_.wake_waiters();
}

void Pkcs11Core::start_monitor_thread() {
  if (no_threads_) return;
  os_thread* ended = nullptr;
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    if (stop_ || (monitor_ != nullptr && !monitor_done_)) return;
    ended = monitor_;
    monitor_ = nullptr;
  }
  if (ended != nullptr) thread_terminate(ended);  // its loop is over: joins at once
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(stop_monitor_at_exit); });
  std::lock_guard<std::mutex> g(monitor_mutex_);
  if (stop_ || monitor_ != nullptr) return;  // another caller was quicker
  monitor_done_ = false;
  monitor_result_ = CKR_OK;
  monitor_ = thread_create(&Pkcs11Core::slot_monitor_thread, this);
}

void Pkcs11Core::stop_slot_events() {
  os_thread* t = nullptr;
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    if (owner_pid_ != ::getpid()) {
      // A forked child (its exit hook, or a finalisation): the monitor
      // thread and the device waits counted are the parent's and do not
      // exist here. Nothing to cancel, nothing to join.
      if (monitor_ != nullptr) inherited_monitor_ = monitor_;
      monitor_ = nullptr;
      device_waits_ = 0;
      stop_ = true;
      return;
    }
    stop_ = true;
    t = monitor_;
    monitor_ = nullptr;
  }
  tokens_.wake_waiters();
  // A cancel that comes before a wait has begun is lost, so cancel until no
  // wait is left. Nothing waits: nothing to cancel, no time spent.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(monitor_mutex_);
      if (device_waits_ == 0) break;
    }
    tokens_.cancel_dev_event();
  }
  if (t != nullptr) thread_terminate(t);
}

CK_RV Pkcs11Core::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
  if (stopping()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_SLOT_ID s = k_no_slot;
  if (flags & CKF_DONT_BLOCK) {
    start_monitor_thread();
    s = tokens_.take_changed_slot();
    if (s == k_no_slot) return CKR_NO_EVENT;
  } else if (g_mondev_with_thread == 1 && !no_threads_) {
    start_monitor_thread();
    for (;;) {
      s = tokens_.wait_changed_slot(std::chrono::milliseconds(g_poll_ms.load()),
                                    [this] { return stopping() || monitor_failed(); });
      if (s != k_no_slot) break;
      if (stopping()) return CKR_CRYPTOKI_NOT_INITIALIZED;
      {
        // A monitor that failed would leave this wait without events for
        // good: its failure is the answer. A cancelled one is restarted.
        std::lock_guard<std::mutex> g(monitor_mutex_);
        if (monitor_failed_locked()) return monitor_result_;
      }
      start_monitor_thread();
    }
  } else {
    // No monitor: this thread waits on the devices itself until a slot
    // changed (a change an earlier pass already reported is no answer).
    for (;;) {
      ULONG event = 0;
      const CK_RV rv = waitfor_slot_event(&event);
      if (stopping()) return CKR_CRYPTOKI_NOT_INITIALIZED;
      s = tokens_.take_changed_slot();
      if (s != k_no_slot) break;
      if (rv != CKR_OK && rv != 1) return rv;
    }
  }
  *slot = s;
  last_reported_slot_ = k_no_slot;
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
