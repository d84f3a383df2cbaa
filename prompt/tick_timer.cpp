#include "tick_timer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace touch_notice {
namespace {

struct wake_pipe {
  int fds[2] = {-1, -1};
  wake_pipe() {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
};

// Made once and never closed, so a signal handler that is still running on
// another thread can never write into a descriptor that was reused.
wake_pipe& the_pipe() {
  static wake_pipe p;
  return p;
}

volatile sig_atomic_t g_wake_write_fd = -1;

void on_alarm(int) {
  int saved = errno;
  int fd = g_wake_write_fd;
  if (fd >= 0) {
    char c = kWakeTick;
    ssize_t n = write(fd, &c, 1);
    (void)n;
  }
  errno = saved;
}

itimerval interval_of(int ms) {
  itimerval t{};
  t.it_interval.tv_sec = ms / 1000;
  t.it_interval.tv_usec = (ms % 1000) * 1000;
  t.it_value = t.it_interval;
  return t;
}

long long elapsed_us(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000000LL + (now.tv_nsec - since.tv_nsec) / 1000;
}

}  // namespace

int wake_read_fd() {
  wake_pipe& p = the_pipe();
  g_wake_write_fd = p.fds[1];
  return p.fds[0];
}

void wake(wake_kind what) {
  int fd = g_wake_write_fd;
  if (fd < 0) return;
  char c = what;
  ssize_t n = write(fd, &c, 1);
  (void)n;
}

wake_counts drain_wake() {
  wake_counts counts;
  int fd = wake_read_fd();
  if (fd < 0) return counts;
  char buf[64];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kWakeTick) ++counts.ticks;
      if (buf[i] == kWakeReport) counts.report = true;
    }
  }
  return counts;
}

int tick_interval_ms() {
  const char* s = std::getenv("RX_TOUCHNOTICE_TICK_MS");
  if (!s || !*s) return 1000;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > 60000) return 1000;
  return static_cast<int>(v);
}

bool interval_timer::start(int interval_ms) {
  if (running_) return true;
  if (wake_read_fd() < 0) return false;
  interval_ms_ = interval_ms;
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &sa, &host_action_) != 0) return false;
  itimerval ours = interval_of(interval_ms_);
  clock_gettime(CLOCK_MONOTONIC, &started_);
  if (setitimer(ITIMER_REAL, &ours, &host_timer_) != 0) {
    sigaction(SIGALRM, &host_action_, nullptr);
    return false;
  }
  running_ = true;
  return true;
}

void interval_timer::rearm() {
  if (!running_) return;
  itimerval ours = interval_of(interval_ms_);
  setitimer(ITIMER_REAL, &ours, nullptr);
}

void interval_timer::stop() {
  if (!running_) return;
  running_ = false;
  itimerval zero{};
  setitimer(ITIMER_REAL, &zero, nullptr);

  // An alarm of ours can only be left pending when every thread blocks the
  // signal; take it here so the host's action never sees it.
  sigset_t alarm_set, old_mask;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_set, &old_mask);
  timespec no_wait{};
  while (sigtimedwait(&alarm_set, nullptr, &no_wait) == SIGALRM) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  sigaction(SIGALRM, &host_action_, nullptr);

  // The host's timer went on counting while ours stood in for it.
  const itimerval& h = host_timer_;
  if (h.it_value.tv_sec != 0 || h.it_value.tv_usec != 0) {
    long long left = h.it_value.tv_sec * 1000000LL + h.it_value.tv_usec - elapsed_us(started_);
    if (left < 1) left = 1;  // overdue: let it fire at once
    itimerval restored = h;
    restored.it_value.tv_sec = left / 1000000;
    restored.it_value.tv_usec = left % 1000000;
    setitimer(ITIMER_REAL, &restored, nullptr);
  }
}

}  // namespace touch_notice
