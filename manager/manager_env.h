// Everything the manager waits for, and the places it writes outside its
// installation root, in one spot: tests shorten the timers and point the log
// directory and the single-instance segment somewhere private.
#pragma once

#include <QString>

struct manager_timers {
  int watch_settle_ms = 100;         // pause after a device event before the tree is rebuilt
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

  // Fingerprint pages (9, 10) and fingerprint login (pages 3, 8).
  int finger_enrol_poll_ms = 400;    // enrolment and test polls
  int finger_learn_poll_ms = 500;    // learning polls, login retries
  int finger_pause_ms = 100;         // the short pauses between reports
  int finger_result_pause_ms = 300;  // pause before "录入成功" and the login dialog's close
  int finger_learn_delay_ms = 500;   // from "录入成功" to learning
  int finger_quit_tick_ms = 1000;    // one step of the vein login dialog's quit countdown
  int finger_quit_count = 10;        // steps of that countdown
};

// The one set of timers of the process (tests may change it before the
// objects that use it start).
manager_timers& timers();

// Directory of the log files, ending in "/": RX7100_MANAGER_LOG_DIR when
// set, otherwise "/var/tmp/".
QString log_dir();

// Whether the desktop shows tray icons (QSystemTrayIcon's answer unless a
// test sets another): without one, closing the window quits the program.
extern bool (*tray_available)();

// Prefix of the single-instance segment keys: RX7100_MANAGER_SHM_PREFIX when
// set, otherwise empty.
QString shm_key_prefix();
