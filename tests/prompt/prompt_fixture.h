// Fixtures for the prompt tests: the Chinese locale, a private Xvfb server
// of the wanted depth and the test's own connection to it.
#pragma once

#include <clocale>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "finger_artwork.h"
#include "prompt_harness.h"
#include "xvfb_server.h"

namespace prompt_test {

constexpr unsigned kBackground = 0xF0FAFA;

class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr)
        << "the zh_CN.UTF-8 locale is missing; tools/install-deps.sh generates it";
    set_tick_ms(60000);  // no countdown step unless a test asks for one
  }
};

// A server of the given depth with the prompt's display set to it.
class PromptOnScreen : public PromptTest {
 protected:
  void start_screen(int depth) {
    server_ = shared_server(depth);
    ASSERT_NE(server_, nullptr);
    use_display(server_->name());
    client_ = std::make_unique<x_client>(server_->name());
    ASSERT_NE(client_->dpy(), nullptr);
  }

  // The countdown strip as the window draws it for this text.
  shot countdown_strip(const std::string& s) const {
    return client_->text(s, 10, 20, kWinWidth - kButtonSize, kButtonSize, client_->pixel_of(kBackground));
  }
  // The area under the picture with the attempts text.
  shot retries_strip(const std::string& s) const {
    return client_->text(s, kPicX - 10, kRetriesY - (kPicY + kPicH), kWinWidth, kWinHeight - (kPicY + kPicH),
                         client_->pixel_of(kBackground));
  }
  const shot& frame(int i) const {
    if (frames_.empty()) {
      for (int k = 0; k < touch_notice::kFingerFrames; ++k)
        frames_.push_back(
            client_->picture(touch_notice::fingerPic[k], touch_notice::kImageWidth, touch_notice::kImageHeight));
    }
    return frames_[static_cast<size_t>(i)];
  }
  shot status(int i) const {
    return client_->picture(touch_notice::showStatuPic[i], touch_notice::kImageWidth, touch_notice::kImageHeight);
  }
  // Index of the fingerprint frame shown in the picture area, or -1.
  int frame_shown(const shot& win) const {
    for (int i = 0; i < touch_notice::kFingerFrames; ++i)
      if (win.mismatches(frame(i), kPicX, kPicY) == 0) return i;
    return -1;
  }

  xvfb_server* server_ = nullptr;
  std::unique_ptr<x_client> client_;
  mutable std::vector<shot> frames_;  // the fingerprint frames in this depth
};

}  // namespace prompt_test
