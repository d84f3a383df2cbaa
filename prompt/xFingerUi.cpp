// ShowVerifyFinger: the prompt's state machine.
//
// The opening call (type 0) runs everything on its own thread: the window,
// the countdown driven by the SIGALRM interval timer, the result pictures and
// the closing. Reports (types 1 to 3) come from other threads; they only
// record the outcome and wake the opening thread through the wake-up pipe,
// so no X call is ever made off the window's thread or from a signal handler.
// Without a display the same state machine runs without a window.
#include <errno.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "TouchNotice.h"
#include "finger_window.h"
#include "tick_timer.h"

namespace touch_notice {
namespace {

enum result_code : int {
  kResultSuccess = 0,
  kResultFailure = 1,
  kResultClosed = 2,
  kResultTimedOut = 3,
  kResultBadType = 4,
  kResultBusy = 5,
};

enum report_kind : std::uint32_t { kReportNone = 0, kReportSuccess = 1, kReportFailure = 2, kReportClose = 3 };

constexpr int kDefaultCountdown = 5;
constexpr int kDefaultUserCountdown = 2;
constexpr int kLastFrame = kFingerFrames - 1;

// One window per process: held for the whole life of a window.
std::mutex g_mtx;
// Guards g_UI_Run and the outcome flags against concurrent reporters.
std::mutex g_mtx_UI_Run;
bool g_UI_Run = false;
unsigned char isTimeout = 0, isSucess = 0, isError = 0;

// The latest report for the open window, packed so that the window's thread
// reads it in one load: sequence number (bits 40..63), kind (32..39) and the
// seconds to keep the result picture (0..31).
std::atomic<std::uint64_t> g_report{0};

std::uint64_t pack_report(std::uint64_t seq, report_kind kind, std::uint32_t keep) {
  return (seq << 40) | (std::uint64_t(kind) << 32) | keep;
}
std::uint64_t report_seq(std::uint64_t r) { return r >> 40; }
report_kind report_kind_of(std::uint64_t r) { return static_cast<report_kind>((r >> 32) & 0xFF); }
int report_keep(std::uint64_t r) { return static_cast<int>(r & 0x7FFFFFFF); }

std::string format_text(const char* fmt, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

std::string countdown_text(int n) { return format_text("倒计时(%d)", n); }

// One opening of the prompt, from the moment the window lock is held.
class prompt_session {
 public:
  prompt_session(int value, int retries)
      : countdown_(value == 0 ? kDefaultCountdown : value), retries_text_(format_text("剩余校验次数:%d", retries)) {}

  int run() {
    drain_wake();
    {
      std::lock_guard<std::mutex> lock(g_mtx_UI_Run);
      isTimeout = isSucess = isError = 0;
      seen_seq_ = report_seq(g_report.load());
      g_UI_Run = true;
    }
    if (wake_read_fd() < 0) {
      std::fputs("libTouchNotice: cannot create the wake-up pipe; the prompt times out at once\n", stderr);
      return finish(true);
    }
    if (!window_.open(countdown_text(countdown_), retries_text_)) {
      std::fputs("libTouchNotice: no X display could be opened; the prompt runs without a window\n", stderr);
    }
    interval_ = std::chrono::milliseconds(tick_interval_ms());
    restart_schedule();
    if (!timer_.start(static_cast<int>(interval_.count()))) {
      std::fputs("libTouchNotice: cannot start the countdown timer; the prompt times out at once\n", stderr);
      return finish(true);
    }

    for (;;) {
      if (window_.is_open()) {
        window_.keep_on_top();
        if (window_.process_events()) return finish(false);
        if (window_.events_queued()) continue;
      }
      if (check_report() == kCloseNow) return finish(false);

      pollfd fds[2] = {{wake_read_fd(), POLLIN, 0}, {window_.connection_fd(), POLLIN, 0}};
      int n = poll(fds, window_.is_open() ? 2 : 1, poll_timeout_ms());
      if (n < 0 && errno != EINTR) return finish(true);  // cannot wait: give up as timed out

      wake_counts wakes = drain_wake();
      report_action action = check_report();
      if (action == kCloseNow) return finish(false);
      if (action == kRestarted) continue;  // ticks read with it came before the restart
      const int steps = steps_due(wakes.ticks);
      for (int i = 0; i < steps; ++i) {
        if (on_tick()) return finish(timed_out_);
      }
    }
  }

 private:
  using clock = std::chrono::steady_clock;

  // The steps are counted against the timer's schedule (one every interval
  // from the last start), never beyond it: an alarm whose handler ran late
  // on another thread, after the period was restarted, is not a step.
  // Taken before the timer is armed, so a step is never due later than its
  // alarm comes.
  void restart_schedule() {
    epoch_ = clock::now();
    counted_ = 0;
  }

  long long steps_elapsed() const {
    return (clock::now() - epoch_ + std::chrono::milliseconds(1)) / interval_;
  }

  // When no alarm comes more than one period (and 50 ms) after a step was
  // due, the signal is blocked in every thread or taken by another handler:
  // the step is counted anyway so the prompt still expires.
  clock::time_point overdue_at() const {
    return epoch_ + (counted_ + 2) * interval_ + std::chrono::milliseconds(50);
  }

  int steps_due(int alarms) {
    const long long allowed = steps_elapsed() - counted_;
    long long steps = alarms < allowed ? alarms : allowed;
    if (alarms == 0 && clock::now() >= overdue_at()) steps = 1;
    if (steps < 0) steps = 0;
    counted_ += steps;
    return static_cast<int>(steps);
  }

  int poll_timeout_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overdue_at() - clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
  }

  enum report_action { kNothing, kCloseNow, kRestarted };

  // Acts on a report newer than the last one seen.
  report_action check_report() {
    std::uint64_t r = g_report.load(std::memory_order_acquire);
    if (report_seq(r) == seen_seq_) return kNothing;
    seen_seq_ = report_seq(r);
    switch (report_kind_of(r)) {
      case kReportClose:
        return kCloseNow;
      case kReportSuccess:
      case kReportFailure:
        if (report_keep(r) <= 0) return kCloseNow;
        status_ = report_kind_of(r) == kReportSuccess ? 0 : 1;
        user_countdown_ = report_keep(r);
        window_.show_status(status_);
        // The picture stays for whole seconds from now: restart the period and
        // drop ticks that came before (a report among them is seen by its
        // sequence number on the next pass).
        restart_schedule();
        timer_.rearm();
        drain_wake();
        return kRestarted;
      default:
        return kNothing;
    }
  }

  // One second has passed. Returns true when the window must close.
  bool on_tick() {
    if (status_ >= 0) {
      if (user_countdown_ <= 1) return true;
      --user_countdown_;
      return false;
    }
    if (countdown_ <= 0) {
      timed_out_ = true;
      return true;
    }
    --countdown_;
    window_.set_countdown_text(countdown_text(countdown_));
    window_.show_frame(frame_);
    frame_ = frame_ >= kLastFrame ? 1 : frame_ + 1;
    return false;
  }

  int finish(bool timed_out) {
    int result;
    {
      std::lock_guard<std::mutex> lock(g_mtx_UI_Run);
      if (timed_out) isTimeout = 1;
      g_UI_Run = false;
      result = isTimeout ? kResultTimedOut : isSucess ? kResultSuccess : isError ? kResultFailure : kResultClosed;
      isTimeout = isSucess = isError = 0;
    }
    timer_.stop();
    window_.close();
    return result;
  }

  int countdown_;
  std::string retries_text_;
  int user_countdown_ = kDefaultUserCountdown;
  int frame_ = 1;
  int status_ = -1;
  bool timed_out_ = false;
  std::uint64_t seen_seq_ = 0;
  std::chrono::milliseconds interval_{1000};
  clock::time_point epoch_{};
  long long counted_ = 0;  // steps counted since epoch_
  interval_timer timer_;
  finger_window window_;
};

int open_prompt(int value, int retries) {
  std::unique_lock<std::mutex> window_lock(g_mtx, std::try_to_lock);
  if (!window_lock.owns_lock()) return kResultBusy;
  prompt_session session(value, retries);
  return session.run();
}

int report(report_kind kind, int value, bool keep) {
  std::unique_lock<std::mutex> lock(g_mtx_UI_Run, std::try_to_lock);
  if (!lock.owns_lock()) return kResultBusy;
  if (!g_UI_Run) return kind == kReportClose ? kResultBusy : kResultFailure;
  isTimeout = isSucess = isError = 0;
  if (kind == kReportSuccess) isSucess = 1;
  if (kind == kReportFailure) isError = 1;
  const std::uint32_t keep_seconds = (keep && value > 0) ? static_cast<std::uint32_t>(value) : 0;
  const std::uint64_t seq = report_seq(g_report.load()) + 1;
  g_report.store(pack_report(seq, kind, keep_seconds), std::memory_order_release);
  wake(kWakeReport);
  return kResultSuccess;
}

}  // namespace
}  // namespace touch_notice

extern "C" __attribute__((visibility("default"))) int ShowVerifyFinger(int type, int value, int retries, int keep) {
  using namespace touch_notice;
  switch (type) {
    case 0:
      return open_prompt(value, retries);
    case 1:
      return report(kReportSuccess, value, keep != 0);
    case 2:
      return report(kReportFailure, value, keep != 0);
    case 3:
      return report(kReportClose, 0, false);
    default:
      return kResultBadType;
  }
}
