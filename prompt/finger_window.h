// The prompt window: a borderless, centred 200 x 280 window with the
// fingerprint picture, the countdown and attempts texts and a close button.
// Every call must come from the one thread that opened it.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "finger_images.h"

namespace touch_notice {

constexpr int kWinWidth = 200;
constexpr int kWinHeight = 280;
constexpr int kImagePosX = (kWinWidth - kImageWidth) / 2;    // 54
constexpr int kImagePosY = (kWinHeight - kImageHeight) / 2;  // 85
constexpr unsigned long kBackgroundRgb = 0xF0FAFA;

class finger_window {
 public:
  finger_window() = default;
  finger_window(const finger_window&) = delete;
  finger_window& operator=(const finger_window&) = delete;
  ~finger_window() { close(); }

  // Sets the locale from the environment, opens the default display and
  // shows the window. Returns false when no display can be opened.
  bool open(const std::string& countdown_text, const std::string& retries_text);
  bool is_open() const { return dpy_ != nullptr; }
  int connection_fd() const;

  // Asks the window manager, if there is one, to keep the window above the
  // others and focused.
  void keep_on_top();
  // Handles every event already received or readable without blocking.
  // Returns true when the close button was pressed.
  bool process_events();
  // True when events wait in the queue (so the caller must not block).
  bool events_queued() const;

  void set_countdown_text(const std::string& text);
  // Draws fingerprint frame i in the picture area.
  void show_frame(int i);
  // Clears the window and draws status picture i (0 success, 1 failure).
  void show_status(int i);

  // Frees every X resource, closes the display and restores the locale.
  void close();

 private:
  void create_font_set();
  void redraw_all();
  void draw_button();
  void draw_texts();
  void put(XImage* img, Window w, int x, int y);
  void handle(XEvent& ev, bool& close_pressed);

  Display* dpy_ = nullptr;
  int screen_ = 0;
  Window win_ = 0;
  Window button_win_ = 0;
  GC gc_ = nullptr;
  XFontSet fonts_ = nullptr;
  finger_images images_;
  std::string countdown_text_;
  std::string retries_text_;
  std::string saved_locale_;
  bool locale_changed_ = false;
  int status_ = -1;  // status picture shown, or -1 for the fingerprint
  int frame_ = 0;
  bool hovered_ = false;
  bool dragging_ = false;
  int drag_dx_ = 0, drag_dy_ = 0;
  Atom wm_state_ = None, wm_state_above_ = None;
};

}  // namespace touch_notice
