// The prompt window as it appears on 24-bit and 16-bit screens: geometry,
// colours, pictures, texts, the close button, dragging, window-manager hints.
#include "prompt_fixture.h"

#include <algorithm>
#include <set>
#include <thread>

namespace prompt_test {
namespace {

// Runs every test below once per screen depth. Each instance sets up its own screen of GetParam()
// bits before the test body runs.
class PromptWindow : public PromptOnScreen, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    PromptOnScreen::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_screen(GetParam()));
  }
};

// The name generator turns the parameter into the suffix, so instances are named "24bit" and
// "16bit".
INSTANTIATE_TEST_SUITE_P(Depths, PromptWindow, ::testing::Values(24, 16),
                         [](const auto& info) { return std::to_string(info.param) + "bit"; });

TEST_P(PromptWindow, OpensCentredWithBackgroundPictureTextsAndButton) {
  ASSERT_EQ(client_->depth(), GetParam());
  const std::vector<std::string> missing = client_->missing_charsets();
  // Without a font for this charset, the Chinese countdown and tries texts could not be drawn to
  // match the reference strips.
  EXPECT_TRUE(std::find(missing.begin(), missing.end(), "GB2312.1980-0") == missing.end())
      << "no font for the Chinese texts";

  opened_prompt prompt(7, 3);
  Window win = client_->wait_for_prompt();
  ASSERT_NE(win, 0u);
  int x = -1, y = -1;
  client_->position(win, x, y);
  // The expected position assumes a 640 x 480 screen, the default size in xvfb_server::start. For
  // example, a window 200 wide sits at x = (640 - 200) / 2 = 220.
  EXPECT_EQ(x, (640 - kWinWidth) / 2);
  EXPECT_EQ(y, (480 - kWinHeight) / 2);

  const shot countdown = countdown_strip("倒计时(7)");
  const shot retries = retries_strip("剩余校验次数:3");
  const shot button = client_->picture(touch_notice::button, kButtonSize, kButtonSize);
  shot s;
  // The prompt draws on its own thread, so the window is grabbed again until all four regions
  // match. The failure message counts the pixels that still differ.
  EXPECT_TRUE(eventually([&] {
    s = client_->grab_window(win);
    return s.mismatches(frame(0), kPicX, kPicY) == 0 && s.mismatches(countdown, 0, 0) == 0 &&
           s.mismatches(retries, 0, kPicY + kPicH) == 0 && s.mismatches(button, kButtonX, 0) == 0;
  })) << "picture " << s.mismatches(frame(0), kPicX, kPicY) << ", countdown " << s.mismatches(countdown, 0, 0)
      << ", attempts " << s.mismatches(retries, 0, kPicY + kPicH) << ", button "
      << s.mismatches(button, kButtonX, 0) << " pixels differ";

  // The background: the window's colour in this depth, everywhere between
  // the texts and the picture.
  const unsigned long bg = client_->pixel_of(kBackground);
  EXPECT_EQ(bg, GetParam() == 24 ? 0xF0FAFAul : 0xEFBEul);
  // The strip from y = 30 down to the top of the picture must be pure background, as must the
  // column to the left of the picture.
  EXPECT_EQ(s.count_not(bg, 0, 30, kWinWidth, kPicY - 30), 0);
  EXPECT_EQ(s.count_not(bg, 0, kPicY, kPicX, kPicH), 0);
  // The texts are really there (the reference is not an empty strip).
  EXPECT_GT(countdown.count_not(bg, 10, 5, 60, 18), 40);
  EXPECT_GT(retries.count_not(bg, kPicX - 10, 25, 100, 20), 60);

  // A type 3 call closes the window; the opening call returns 2 and the window is gone.
  EXPECT_EQ(show(3, 0, 0, 0), 0);
  EXPECT_EQ(prompt.result(), 2);
  EXPECT_EQ(client_->find_prompt(), 0u);
}

TEST_P(PromptWindow, CloseButtonHoverImageAndClick) {
  opened_prompt prompt(10, 2);
  Window win = client_->wait_for_prompt();
  ASSERT_NE(win, 0u);
  Window button = client_->close_button(win);
  ASSERT_NE(button, 0u);
  const shot normal = client_->picture(touch_notice::button, kButtonSize, kButtonSize);
  const shot hover = client_->picture(touch_notice::buttonHover, kButtonSize, kButtonSize);
  ASSERT_TRUE(eventually([&] { return client_->grab_window(win).mismatches(normal, kButtonX, 0) == 0; }));

  client_->send_crossing(button, EnterNotify);
  EXPECT_TRUE(eventually([&] { return client_->grab_window(win).mismatches(hover, kButtonX, 0) == 0; }));
  client_->send_crossing(button, LeaveNotify);
  EXPECT_TRUE(eventually([&] { return client_->grab_window(win).mismatches(normal, kButtonX, 0) == 0; }));

  // A press with another button does nothing; button 1 closes.
  XEvent ev{};
  ev.xbutton.type = ButtonPress;
  ev.xbutton.window = button;
  ev.xbutton.button = Button3;
  ev.xbutton.same_screen = True;
  XSendEvent(client_->dpy(), button, False, ButtonPressMask, &ev);
  XFlush(client_->dpy());
  client_->send_button(button, ButtonPress, 5, 5, 0, 0);
  EXPECT_EQ(prompt.result(), 2);
}

TEST_P(PromptWindow, CountdownTextAndAnimationAdvanceUntilTimeout) {
  // With a 200 ms step and a countdown of 3, the texts "3", "2", "1" and "0" can each be seen
  // before the timeout.
  set_tick_ms(200);
  opened_prompt prompt(3, 1);
  Window win = client_->wait_for_prompt();
  ASSERT_NE(win, 0u);

  std::vector<shot> texts;
  for (int k = 0; k <= 3; ++k) texts.push_back(countdown_strip("倒计时(" + std::to_string(k) + ")"));
  std::vector<int> seen_counts;
  std::set<int> seen_frames;
  while (!prompt.finished()) {
    shot s = client_->grab_window(win);
    // The window can close between the loop test and the grab; checking again keeps a grab of a
    // vanished window out of the record.
    if (prompt.finished()) break;
    int shown = -1;
    for (int k = 0; k <= 3; ++k)
      if (s.mismatches(texts[k], 0, 0) == 0) shown = k;
    int f = frame_shown(s);
    if (shown < 0 || f < 0) continue;  // caught halfway through a redraw
    // Only changes are recorded, so a run that sees 3, 3, 2, 2, 1 stores 3, 2, 1.
    if (seen_counts.empty() || seen_counts.back() != shown) seen_counts.push_back(shown);
    seen_frames.insert(f);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(prompt.result(), 3);
  // The texts seen between redraws only went down.
  ASSERT_GE(seen_counts.size(), 2u) << "the countdown text did not change";
  // Sorted in reverse means the recorded values never increase from one entry to the next.
  EXPECT_TRUE(std::is_sorted(seen_counts.rbegin(), seen_counts.rend())) << "the countdown went up";
  EXPECT_GE(seen_frames.size(), 2u) << "the fingerprint did not animate";
}

TEST_P(PromptWindow, KeptResultShowsItsPictureWithoutTexts) {
  struct kept {
    int type, picture, result;
  };
  for (kept k : {kept{1, 0, 0}, kept{2, 1, 1}}) {
    SCOPED_TRACE(k.type);
    set_tick_ms(100);
    opened_prompt prompt(50, 3);
    Window win = client_->wait_for_prompt();
    ASSERT_NE(win, 0u);
    // The report is sent only after a frame has been drawn, so the kept picture replaces a window
    // that is already painted.
    ASSERT_TRUE(eventually([&] { return frame_shown(client_->grab_window(win)) >= 0; }));
    const auto reported = std::chrono::steady_clock::now();
    // The value 3 with keep 1 keeps the result for three steps. At 100 ms per step the prompt
    // should end at least 300 ms after the report.
    ASSERT_EQ(show(k.type, 3, 0, 1), 0);
    const unsigned long bg = client_->pixel_of(kBackground);
    shot s;
    EXPECT_TRUE(eventually([&] {
      s = client_->grab_window(win);
      return s.mismatches(status(k.picture), kPicX, kPicY) == 0;
    }));
    // The text areas are checked only while the prompt is still open; a grab taken after closing
    // says nothing about them.
    if (!prompt.finished()) {
      // The width stops short of the close button, which stays drawn in the top right corner.
      EXPECT_EQ(s.count_not(bg, 0, 0, kWinWidth - kButtonSize, kPicY), 0) << "countdown text left standing";
      EXPECT_EQ(s.count_not(bg, 0, kPicY + kPicH, kWinWidth, kWinHeight - kPicY - kPicH), 0);
    }
    EXPECT_EQ(prompt.result(), k.result);
    // Shown for three countdown steps from the report.
    EXPECT_GE(prompt.ended() - reported, 300ms);
  }
}

TEST_P(PromptWindow, DragMovesTheWindowKeepingThePointerOffset) {
  opened_prompt prompt(10, 3);
  Window win = client_->wait_for_prompt();
  ASSERT_NE(win, 0u);
  int x0 = 0, y0 = 0;
  client_->position(win, x0, y0);
  // The root coordinates are the window origin plus the local point. The press at (30,40) and
  // release at (80,60) move the pointer by (50,20), and the window must move by the same amount.
  client_->send_button(win, ButtonPress, 30, 40, x0 + 30, y0 + 40);
  client_->send_button(win, ButtonRelease, 80, 60, x0 + 80, y0 + 60);
  int x = 0, y = 0;
  EXPECT_TRUE(eventually([&] {
    client_->position(win, x, y);
    return x == x0 + 50 && y == y0 + 20;
  })) << "window at " << x << "," << y;
  EXPECT_EQ(show(3, 0, 0, 0), 0);
  EXPECT_EQ(prompt.result(), 2);
}

TEST_P(PromptWindow, WindowTypeStateAndOverrideRedirect) {
  opened_prompt prompt(10, 3);
  Window win = client_->wait_for_prompt();
  ASSERT_NE(win, 0u);
  EXPECT_EQ(xprop(server_->name(), win, "_NET_WM_WINDOW_TYPE"),
            "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_POPUP_MENU\n");
  EXPECT_EQ(xprop(server_->name(), win, "_NET_WM_STATE"), "_NET_WM_STATE(ATOM) = _NET_WM_STATE_SKIP_TASKBAR\n");
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(client_->dpy(), win, &a));
  // With override_redirect set, a window manager does not reparent or decorate the window. The
  // border check confirms that no frame was added.
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.border_width, 0);
  EXPECT_EQ(show(3, 0, 0, 0), 0);
  EXPECT_EQ(prompt.result(), 2);
}

// With a window manager's atoms present the prompt asks to be kept above and
// focused, through client messages to the root window.
TEST_P(PromptWindow, AsksTheWindowManagerToKeepItAboveAndFocused) {
  Display* d = client_->dpy();
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  const Atom focused = XInternAtom(d, "_NET_WM_STATE_FOCUSED", False);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // Selecting SubstructureNotify on the root lets this client receive the client messages the
  // prompt sends to the root window.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // XSync makes the selection take effect before the prompt opens, so no early message is missed.
  XSync(d, False);

  opened_prompt prompt(10, 3);
  Window win = client_->wait_for_prompt();
  ASSERT_NE(win, 0u);
  bool got_above = false, got_active = false, got_focused = false;
  EXPECT_TRUE(eventually([&] {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      // Only events sent through XSendEvent about the prompt window count; other root activity is
      // skipped.
      if (ev.type != ClientMessage || ev.xclient.window != win || !ev.xany.send_event) continue;
      const long* l = ev.xclient.data.l;
      // In the EWMH _NET_WM_STATE message, l[0] == 1 means add, and l[1] names the state being
      // added.
      if (ev.xclient.message_type == state && l[0] == 1 && Atom(l[1]) == above) got_above = true;
      if (ev.xclient.message_type == state && l[0] == 1 && Atom(l[1]) == focused) got_focused = true;
      if (ev.xclient.message_type == active && l[0] == 1) got_active = true;
    }
    return got_above && got_active && got_focused;
  })) << got_above << got_active << got_focused;
  // Selecting no events on the root stops the shared client from collecting root events for later
  // tests.
  XSelectInput(d, DefaultRootWindow(d), NoEventMask);
  EXPECT_EQ(show(3, 0, 0, 0), 0);
  EXPECT_EQ(prompt.result(), 2);
}

}  // namespace
}  // namespace prompt_test
