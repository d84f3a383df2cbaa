// The prompt's state machine: every return code of every call type, the
// countdown, kept results, concurrent callers, the host's SIGALRM, and what
// happens on a screen of low depth and with no display at all.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "prompt_fixture.h"

namespace prompt_test {
namespace {

constexpr int kTickMs = 20;

// Reports until the opening call has set up its state (a report that comes
// earlier is answered "no window": 1 for types 1 and 2, 5 for type 3).
int report_when_open(int type, int value, int keep) {
  const int no_window = type == 3 ? 5 : 1;
  int r = no_window;
  eventually([&] { return (r = show(type, value, 0, keep)) != no_window; }, 10s);
  return r;
}

TEST_F(PromptTest, CallsWithoutAWindow) {
  struct call {
    int type, value, keep, expected;
  };
  for (call c : {call{1, 2, 0, 1}, call{2, 2, 0, 1}, call{1, 5, 1, 1}, call{3, 0, 0, 5}, call{4, 0, 0, 4},
                 call{99, 1, 1, 4}, call{-1, 0, 0, 4}}) {
    EXPECT_EQ(show(c.type, c.value, 0, c.keep), c.expected) << "type " << c.type;
  }
}

class PromptStates : public PromptOnScreen {
 protected:
  void SetUp() override {
    PromptOnScreen::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_screen(24));
  }
};

TEST_F(PromptStates, ResultOfEveryEnding) {
  struct ending {
    const char* what;
    int value;        // countdown of the opening
    int report_type;  // 0: no report
    int report_value, keep;
    int expected;
    int min_steps;  // countdown steps that must pass before it returns
  };
  const ending endings[] = {
      {"success reported", 10, 1, 2, 0, 0, 0},
      {"failure reported", 10, 2, 2, 0, 1, 0},
      {"closed by type 3", 10, 3, 0, 0, 2, 0},
      {"success kept for 0 s closes at once", 10, 1, 0, 1, 0, 0},
      {"failure kept for -4 s closes at once", 10, 2, -4, 1, 1, 0},
      {"timed out", 2, 0, 0, 0, 3, 3},
      {"countdown 0 counts from 5", 0, 0, 0, 0, 3, 6},
      {"negative countdown expires", -3, 0, 0, 0, 3, 1},
  };
  set_tick_ms(kTickMs);
  for (const ending& e : endings) {
    SCOPED_TRACE(e.what);
    opened_prompt prompt(e.value, 3);
    if (e.report_type != 0) {
      ASSERT_NE(client_->wait_for_prompt(), 0u);
      EXPECT_EQ(show(e.report_type, e.report_value, 0, e.keep), 0);
    }
    EXPECT_EQ(prompt.result(), e.expected);
    EXPECT_GE(prompt.elapsed().count(), e.min_steps * kTickMs);
    EXPECT_EQ(client_->find_prompt(), 0u);
  }
}

TEST_F(PromptStates, CountdownOfZeroShowsFive) {
  opened_prompt prompt(0, 1);
  Window win = client_->wait_for_prompt();
  ASSERT_NE(win, 0u);
  const shot five = countdown_strip("倒计时(5)");
  EXPECT_TRUE(eventually([&] { return client_->grab_window(win).mismatches(five, 0, 0) == 0; }));
  EXPECT_EQ(show(3, 0, 0, 0), 0);
  EXPECT_EQ(prompt.result(), 2);
}

// A second opening while a window is open answers 5 at once and does not
// disturb the open window, not even its reported result.
TEST_F(PromptStates, SecondOpeningIsBusyAndLeavesTheFirstAlone) {
  set_tick_ms(100);
  opened_prompt first(20, 3);
  ASSERT_NE(client_->wait_for_prompt(), 0u);
  ASSERT_EQ(show(1, 2, 0, 1), 0);
  EXPECT_EQ(show(0, 10, 3, 0), 5);
  EXPECT_EQ(first.result(), 0);
}

// Reports fired from another thread as early as possible, racing the
// opening: whatever gets through before the display is open must be kept
// and acted on, without touching a display that is not there yet.
TEST_F(PromptStates, ReportRacingTheOpening) {
  struct race {
    int type, expected;
  };
  for (race r : {race{1, 0}, race{2, 1}, race{3, 2}}) {
    SCOPED_TRACE(r.type);
    std::atomic<bool> go{false};
    std::thread reporter([&] {
      while (!go) {
      }
      EXPECT_EQ(report_when_open(r.type, 0, 0), 0);
    });
    go = true;
    opened_prompt prompt(10, 3);
    EXPECT_EQ(prompt.result(), r.expected);
    reporter.join();
  }
}

int g_host_alarms = 0;
void host_alarm(int) { ++g_host_alarms; }

TEST_F(PromptStates, HostsAlarmActionAndTimerComeBack) {
  struct sigaction mine {}, before {}, after {};
  mine.sa_handler = host_alarm;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &mine, &before), 0);
  itimerval host{};
  host.it_value.tv_sec = 100;
  host.it_interval.tv_sec = 7;
  ASSERT_EQ(setitimer(ITIMER_REAL, &host, nullptr), 0);

  set_tick_ms(kTickMs);
  opened_prompt prompt(2, 3);
  EXPECT_EQ(prompt.result(), 3);

  itimerval now{};
  getitimer(ITIMER_REAL, &now);
  ASSERT_EQ(sigaction(SIGALRM, &before, &after), 0);
  itimerval zero{};
  setitimer(ITIMER_REAL, &zero, nullptr);
  EXPECT_EQ(after.sa_handler, host_alarm);
  EXPECT_EQ(g_host_alarms, 0);
  EXPECT_EQ(now.it_interval.tv_sec, 7);
  EXPECT_LE(now.it_value.tv_sec, 99);  // less the time the prompt took
  EXPECT_GE(now.it_value.tv_sec, 80);
}

// A host that blocks SIGALRM in every thread: the prompt still counts down
// and expires, and leaves no alarm of its own pending behind it (with the
// default action a pending alarm would end the process when unblocked).
TEST_F(PromptTest, ExpiresWhenEveryThreadBlocksTheAlarm) {
  use_no_display();
  set_tick_ms(kTickMs);
  testing::internal::CaptureStderr();
  sigset_t alarm_set, old_mask;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_set, &old_mask), 0);
  struct sigaction dfl {}, before {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGALRM, &dfl, &before);
  {
    opened_prompt prompt(1, 3);  // its thread inherits the blocked signal
    EXPECT_EQ(prompt.result(), 3);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGALRM));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(PromptTest, LowDepthScreenShowsNoPicturesAndStillWorks) {
  xvfb_server* server = shared_server(8);
  ASSERT_NE(server, nullptr);
  use_display(server->name());
  x_client client(server->name());
  ASSERT_EQ(client.depth(), 8);
  set_tick_ms(50);

  testing::internal::CaptureStdout();
  opened_prompt prompt(10, 3);
  Window win = client.wait_for_prompt();
  EXPECT_NE(win, 0u);
  if (win) {
    // Give it time to draw what it draws, then look: the picture area is
    // one plain colour, the window's background.
    std::this_thread::sleep_for(200ms);
    shot s = client.grab_window(win);
    ASSERT_EQ(s.w, kWinWidth);
    EXPECT_EQ(s.count_not(s.at(kPicX - 1, kPicY), kPicX, kPicY, kPicW, kPicH), 0);
  }
  EXPECT_EQ(report_when_open(1, 2, 1), 0);  // the success picture is missing too
  EXPECT_EQ(prompt.result(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("This program does not support displays with a depth less than 15.\n"), std::string::npos)
      << out;
}

TEST_F(PromptTest, WithoutADisplayTheSameStateMachineRuns) {
  use_no_display();
  set_tick_ms(kTickMs);
  struct ending {
    int report_type, report_value, keep, expected;
  };
  for (ending e : {ending{0, 0, 0, 3}, ending{1, 0, 0, 0}, ending{2, 0, 0, 1}, ending{3, 0, 0, 2},
                   ending{1, 3, 1, 0}, ending{2, 3, 1, 1}}) {
    SCOPED_TRACE(e.report_type);
    testing::internal::CaptureStderr();
    opened_prompt prompt(2, 3);
    if (e.report_type != 0) {
      EXPECT_EQ(report_when_open(e.report_type, e.report_value, e.keep), 0);
    }
    EXPECT_EQ(prompt.result(), e.expected);
    if (e.keep) {
      EXPECT_GE(prompt.elapsed().count(), e.report_value * kTickMs);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("libTouchNotice: no X display could be opened; the prompt runs without a window\n"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace prompt_test
