// Everything the manager waits for, and the places it writes outside its
// installation root, in one spot: tests shorten the timers and point the log
// directory and the single-instance segment somewhere private.
#pragma once

#include <QString>

struct manager_timers {
  int watch_settle_ms = 800;         // pause after a device event before the tree is rebuilt
  int shm_poll_ms = 5;               // single-instance show channel poll
  int ps_timeout_ms = 30000;         // a process listing that does not finish
  int cert_reminder_delay_ms = 2000; // certificate reminder after a device event
  int cert_refresh_pause_ms = 200;   // certificate list refresh: pause between collapse and reload
  int kill_countdown_seconds = 30;   // browser-closing countdown
  int kill_tick_ms = 1000;           // one step of the countdown and of the delay timer
  int continue_ticks = 5;            // delay-timer ticks after "continue"
  // Algorithm self-check (initialisation and self-check pages):
  int self_check_min_ms = 11000;     // the self-check's result shows no earlier than this after its start
  int hex_blink_ms = 500;            // blink of the hex editor's current cell (file page)
};

// The one set of timers of the process (tests may change it before the
// objects that use it start).
manager_timers& timers();

// Directory of the log files, ending in "/": RX7100_MANAGER_LOG_DIR when
// set, otherwise "/var/tmp/".
QString log_dir();

// Prefix of the single-instance segment keys: RX7100_MANAGER_SHM_PREFIX when
// set, otherwise empty.
QString shm_key_prefix();
