// The prompt's time base and its wake-up pipe.
//
// A one-second real-time interval timer raises SIGALRM; the handler only
// writes a byte into a pipe that lives as long as the process. Report calls
// from other threads write into the same pipe. The window's own thread waits
// on the pipe (and on its X connection) and does all drawing and closing.
#pragma once

#include <signal.h>
#include <sys/time.h>
#include <time.h>

namespace touch_notice {

enum wake_kind : char { kWakeTick = 'T', kWakeReport = 'R' };

// Read end of the wake-up pipe (non-blocking), or -1 when it cannot be made.
int wake_read_fd();
// Writes one wake-up byte; safe in a signal handler and from any thread.
void wake(wake_kind what);

struct wake_counts {
  int ticks = 0;
  bool report = false;
};
// Reads every byte pending in the pipe without blocking.
wake_counts drain_wake();

// Length of one countdown step in milliseconds: 1000, unless the environment
// variable RX_TOUCHNOTICE_TICK_MS holds a whole number from 1 to 60000 (used
// by the tests to run the countdown fast).
int tick_interval_ms();

// The SIGALRM interval timer. start() keeps the host's SIGALRM action and
// timer; stop() restores both, the host's timer less the time that passed.
class interval_timer {
 public:
  interval_timer() = default;
  interval_timer(const interval_timer&) = delete;
  interval_timer& operator=(const interval_timer&) = delete;
  ~interval_timer() { stop(); }

  bool start(int interval_ms);
  // Starts the period again from now (the next tick comes one interval later).
  void rearm();
  void stop();

 private:
  struct sigaction host_action_ {};
  itimerval host_timer_{};
  timespec started_{};
  int interval_ms_ = 1000;
  bool running_ = false;
};

}  // namespace touch_notice
