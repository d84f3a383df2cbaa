// Test harness for libTouchNotice: loads the plug-in with dlopen, runs the
// opening call on its own thread, and looks at the window through a second
// X connection (screenshots, synthetic events, properties).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace prompt_test {

using namespace std::chrono_literals;

constexpr int kWinWidth = 200, kWinHeight = 280;
constexpr int kPicX = 54, kPicY = 85, kPicW = 92, kPicH = 109;
constexpr int kButtonX = 175, kButtonSize = 25;
constexpr int kRetriesY = 240;

// The plug-in's export, loaded once per process.
int show(int type, int value, int retries, int keep);

// Environment the plug-in reads: display, locale, length of a countdown step.
void use_display(const std::string& name);
void use_no_display();
void set_tick_ms(int ms);

// Polls f every 10 ms until it returns true or the limit passes.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s);

// ShowVerifyFinger(0, value, retries, 0) running on its own thread.
class opened_prompt {
 public:
  opened_prompt(int value, int retries);
  ~opened_prompt();
  // The opening call's result; if it does not return within the limit the
  // window is closed (type 3) and -1 returned.
  int result(std::chrono::milliseconds limit = 15s);
  bool finished() const;
  // From the opening call to its return.
  std::chrono::milliseconds elapsed() const;
  std::chrono::steady_clock::time_point ended() const { return ended_; }

 private:
  void close_now();

  std::future<int> future_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point ended_{};
};

// A rectangle of screen pixels as the server's pixel values.
struct shot {
  int w = 0, h = 0;
  std::vector<unsigned long> px;
  unsigned long at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
  // Number of pixels that differ from other in the rectangle (x, y, w, h) of
  // this shot against other's (0, 0, w, h).
  int mismatches(const shot& other, int x, int y) const;
  int count_not(unsigned long value, int x, int y, int w, int h) const;
};

class x_client {
 public:
  explicit x_client(const std::string& display);
  ~x_client();
  Display* dpy() const { return dpy_; }
  int depth() const;

  // The mapped prompt window (override-redirect, 200 x 280), or 0.
  Window find_prompt() const;
  Window wait_for_prompt(std::chrono::milliseconds limit = 10s) const;
  Window close_button(Window prompt) const;
  bool position(Window w, int& x, int& y) const;

  shot grab(int x, int y, int w, int h) const;
  shot grab_window(Window w) const;

  // The 24-bit colour as a pixel of the default visual (true-colour only).
  unsigned long pixel_of(unsigned rgb) const;
  // An RGB picture (3 bytes per pixel) as the window would show it.
  shot picture(const unsigned char* rgb, int w, int h) const;
  // text drawn in black at (x, y) with the prompt's first font pattern on a
  // w x h area of colour bg, as the window draws it.
  shot text(const std::string& s, int x, int y, int w, int h, unsigned long bg) const;
  // Charsets the prompt's first font pattern lacks in the current locale.
  std::vector<std::string> missing_charsets() const;

  void send_button(Window w, int type, int x, int y, int x_root, int y_root) const;
  void send_crossing(Window w, int type) const;

 private:
  Display* dpy_ = nullptr;
};

// xprop's output for a window's property.
std::string xprop(const std::string& display, Window w, const char* property);

}  // namespace prompt_test
