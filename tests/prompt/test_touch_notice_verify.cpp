// SKF_VerifyFingerEx with the prompt window: the real plug-in on a private
// Xvfb server, the in-process virtual token with a sensor, and the
// middleware waiting on the real clock (the worker and the window run side
// by side in real time; the window's countdown step is shortened).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// gtest before Xlib, whose macros (None, Bool) it would trip on.
#include "skf_finger_test_env.h"
#include "clock.h"
#include "token_api/skf_finger.h"
#include "prompt_fixture.h"

namespace {

using namespace prompt_test;
using namespace std::chrono_literals;

// With RX_PROMPT_SHOT_DIR set, a screenshot goes there as a PPM file for a
// person to look at.
void keep_shot(const shot& s, const char* name) {
  const char* dir = std::getenv("RX_PROMPT_SHOT_DIR");
  if (!dir || s.w == 0) return;
  const std::string path = std::string(dir) + "/" + name + ".ppm";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", s.w, s.h);
  for (unsigned long px : s.px) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16), static_cast<unsigned char>(px >> 8),
                                  static_cast<unsigned char>(px)};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
}

class PromptedVerify : public SkfFingerTest {
 protected:
  void SetUp() override {
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    set_tick_ms(60000);
    server_ = shared_server(24);
    ASSERT_NE(server_, nullptr);
    use_display(server_->name());
    client_ = std::make_unique<x_client>(server_->name());
    ASSERT_NE(client_->dpy(), nullptr);
    rx::skf::finger::set_prompt_library(TOUCH_NOTICE_PATH);
    SkfFingerTest::SetUp();
    ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 7));
  }
  void TearDown() override {
    SkfFingerTest::TearDown();
    rx::skf::finger::set_prompt_library(nullptr);
    client_.reset();
  }
  vtok::clock_source& middleware_clock() override { return real_clock_; }

  // Runs `user` on its own thread once the prompt is on the screen.
  void when_prompt_shows(std::function<void(Window)> user) {
    user_ = std::thread([this, user] {
      const Window w = client_->wait_for_prompt(10s);
      shown_ = w != 0;
      if (w) user(w);
    });
  }
  void join_user() {
    if (user_.joinable()) user_.join();
  }

  vtok::real_clock real_clock_;
  xvfb_server* server_ = nullptr;
  std::unique_ptr<x_client> client_;
  std::thread user_;
  std::atomic<bool> shown_{false};
};

TEST_F(PromptedVerify, TheRightFingerWhileThePromptShows) {
  shot seen;
  when_prompt_shows([&](Window w) {
    // Once drawn: the countdown text at the top and the close button.
    const unsigned long bg = client_->pixel_of(kBackground);
    eventually([&] {
      seen = client_->grab_window(w);
      return seen.w == kWinWidth && seen.count_not(bg, 0, 0, kButtonX, kButtonSize) > 0 &&
             seen.count_not(bg, kButtonX, 0, kButtonSize, kButtonSize) > 0;
    }, 5s);
    place(7);
  });
  ULONG slot = 0, tries = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SAR_OK, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 1));
  join_user();
  EXPECT_TRUE(shown_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the success report closes the window";
  EXPECT_EQ(1u, slot);
  EXPECT_EQ(5u, tries);
  EXPECT_TRUE(token_verified(USER_TYPE));
  keep_shot(seen, "verify-prompt");
  // The window as it asked: 200 x 280, background around the picture.
  ASSERT_EQ(kWinWidth, seen.w);
  ASSERT_EQ(kWinHeight, seen.h);
  EXPECT_EQ(client_->pixel_of(kBackground), seen.at(5, kWinHeight - 5));
  const unsigned long bg = client_->pixel_of(kBackground);
  EXPECT_GT(seen.count_not(bg, kPicX, kPicY, kPicW, kPicH), 100) << "the fingerprint picture";
  EXPECT_GT(seen.count_not(bg, 0, 0, kButtonX, kButtonSize), 0) << "the countdown text";
  EXPECT_GT(seen.count_not(bg, kButtonX, 0, kButtonSize, kButtonSize), 0) << "the close button";
  EXPECT_GT(seen.count_not(bg, 0, kRetriesY - 20, kWinWidth, 30), 0) << "the tries left";
  EXPECT_EQ(0u, client_->find_prompt()) << "closed";
}

TEST_F(PromptedVerify, AWrongFingerClosesThePromptWithOneTryLess) {
  when_prompt_shows([&](Window) { wrong(); });
  ULONG slot = 0, tries = 1;
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 1));
  join_user();
  EXPECT_EQ(4u, tries);
  EXPECT_FALSE(token_verified(USER_TYPE));
}

TEST_F(PromptedVerify, ClosingThePromptEndsTheVerification) {
  when_prompt_shows([&](Window w) {
    Window button = client_->close_button(w);
    client_->send_button(button, ButtonPress, 5, 5, 0, 0);
  });
  ULONG slot = 0, tries = 3;
  EXPECT_EQ(SAR_FINGER_WAITING, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 1));
  join_user();
  EXPECT_EQ(5u, tries);
  // The worker was joined: nothing reaches the token afterwards.
  token_->clear_record();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(cmdtest::apdus_seen(*token_).empty());
}

// Real time: nobody touches the sensor and the window counts down (steps
// of 100 ms); the attempt ends with the window, long before the worker's
// own ten seconds.
TEST_F(PromptedVerify, APromptThatTimesOutGivesWaiting) {
  set_tick_ms(100);
  ULONG slot = 0, tries = 1;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SAR_FINGER_WAITING, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 1));
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(spent, 900ms);
  EXPECT_LT(spent, 8s);
  EXPECT_EQ(5u, tries);
  token_->clear_record();
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(cmdtest::apdus_seen(*token_).empty()) << "the worker is gone";
}

}  // namespace
