/*
 * The prompt window on its own X connection, with the pictures drawn from finger_images. open()
 * sets the locale, builds the images and a font set, and creates the centred main window with a
 * child button window in its top-right corner. process_events drains Xlib's queue into handle.
 * handle redraws on exposure, tracks hover over the button, reports a left click on it and moves
 * the main window by left-button drag. The show/set calls update parts of the picture, and close()
 * frees everything in reverse and restores the locale.
 */
#include "finger_window.h"

#include <X11/Xatom.h>
#include <X11/Xlocale.h>
#include <X11/Xutil.h>

#include <clocale>
#include <cstdio>

namespace touch_notice {
namespace {

// The close button is a kButtonSize square flush with the top-right corner.
constexpr int kButtonX = kWinWidth - kButtonSize;
constexpr int kCountdownX = 10, kCountdownY = 20;
// With kImagePosX 54 and a 280-pixel window the attempts text starts at x 44, baseline 240.
constexpr int kRetriesX = kImagePosX - 10, kRetriesY = kWinHeight - 40;

// Tried in order by create_font_set; the first that yields a font set is kept.
const char* const kFontPatterns[] = {
    "-misc-fixed-*-*-*-*-15-*-*-*-*-*-*-*,-*-fangsong ti-*-*-*-*-16-*-*-*-*-*-gb2312.1980-*",
    "-*-*-*-R-Normal--*-140-80-80-*-*",
    "-dt-interface system-medium-r-normal-s*utf*",
    "-*-*-*-*-*-*-14-*-*-*-*-*-*-*",
};

// Flushed at once so each message shows up in order even when stdout is a pipe or file.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The background colour as a pixel of the default visual: through the
// channel masks on true-colour screens, from the colour map otherwise.
unsigned long background_pixel(Display* dpy, int screen) {
  Visual* v = DefaultVisual(dpy, screen);
  if (v->c_class == TrueColor || v->c_class == DirectColor) {
    return rgb_to_pixel((kBackgroundRgb >> 16) & 0xFF, (kBackgroundRgb >> 8) & 0xFF, kBackgroundRgb & 0xFF,
                        v->red_mask, v->green_mask, v->blue_mask);
  }
  XColor c{};
  // Multiplying by 257 spreads 0..255 over XColor's 16-bit range, for example 0xFF * 257 = 0xFFFF.
  c.red = ((kBackgroundRgb >> 16) & 0xFF) * 257;
  c.green = ((kBackgroundRgb >> 8) & 0xFF) * 257;
  c.blue = (kBackgroundRgb & 0xFF) * 257;
  c.flags = DoRed | DoGreen | DoBlue;
  // When the colour cannot be allocated the background falls back to white.
  if (XAllocColor(dpy, DefaultColormap(dpy, screen), &c)) return c.pixel;
  return WhitePixel(dpy, screen);
}

void set_atom_property(Display* dpy, Window w, const char* property, const char* value) {
  Atom prop = XInternAtom(dpy, property, False);
  Atom val = XInternAtom(dpy, value, False);
  XChangeProperty(dpy, w, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&val), 1);
}

}  // namespace

bool finger_window::open(const std::string& countdown_text, const std::string& retries_text) {
  close();
  countdown_text_ = countdown_text;
  retries_text_ = retries_text;
  status_ = -1;
  frame_ = 0;
  hovered_ = false;
  dragging_ = false;

  // The returned string may be overwritten by the next setlocale, so it is copied before the
  // locale is changed.
  const char* current = std::setlocale(LC_ALL, nullptr);
  saved_locale_ = current ? current : "C";
  // saved_locale_ is put back by close() only when this call succeeded.
  if (!std::setlocale(LC_ALL, "")) {
    say("setlocale fail----\n");
  } else {
    locale_changed_ = true;
  }
  // These checks only print a message; open goes on either way.
  if (!XSupportsLocale()) say("XSupportsLocale fail----\n");
  if (!XSetLocaleModifiers("")) say("XSetLocaleModifiers fail----\n");

  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) {
    // close() here also restores the locale changed above.
    close();
    return false;
  }
  screen_ = DefaultScreen(dpy_);
  // A failed build is not fatal: every image stays null and put() draws nothing.
  if (!images_.build(dpy_, screen_))
    say("This program does not support displays with a depth less than 15.\n");
  create_font_set();

  const Window root = RootWindow(dpy_, screen_);
  const unsigned long bg = background_pixel(dpy_, screen_);
  const unsigned long black = BlackPixel(dpy_, screen_);
  // Centred on the screen, for example (1920 - 200) / 2 = 860 and (1080 - 280) / 2 = 400 on a 1920
  // x 1080 screen.
  const int x = (DisplayWidth(dpy_, screen_) - kWinWidth) / 2;
  const int y = (DisplayHeight(dpy_, screen_) - kWinHeight) / 2;
  win_ = XCreateSimpleWindow(dpy_, root, x, y, kWinWidth, kWinHeight, 0, black, bg);
  button_win_ = XCreateSimpleWindow(dpy_, win_, kButtonX, 0, kButtonSize, kButtonSize, 0, black, bg);

  XSetWindowAttributes attrs{};
  // Set before the window is mapped, so the window manager does not manage or decorate it when it
  // is mapped.
  attrs.override_redirect = True;
  XChangeWindowAttributes(dpy_, win_, CWOverrideRedirect, &attrs);
  set_atom_property(dpy_, win_, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
  set_atom_property(dpy_, win_, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_POPUP_MENU");
  set_atom_property(dpy_, win_, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR");

  // Only the button window asks for crossing events, so hover is tracked for the button alone.
  XSelectInput(dpy_, win_, ExposureMask | ButtonPressMask | ButtonReleaseMask);
  XSelectInput(dpy_, button_win_,
               ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask);
  XMapWindow(dpy_, win_);
  XMapWindow(dpy_, button_win_);
  XMoveResizeWindow(dpy_, win_, x, y, kWinWidth, kWinHeight);
  gc_ = XCreateGC(dpy_, win_, 0, nullptr);
  XSetForeground(dpy_, gc_, black);
  XSetBackground(dpy_, gc_, bg);
  // The caller waits with poll on the connection, not in Xlib, so queued requests must be sent
  // here.
  XFlush(dpy_);
  return true;
}

void finger_window::create_font_set() {
  static const char* const kFailures[] = {
      nullptr,
      "XCreateFontSet fail------R-Normal---140-80-80----\n",
      "XCreateFontSet fail---dt-interface system-medium-r-normal-sutf--\n",
      nullptr,
  };
  // fonts_ is null on entry because open() called close(); the loop stops at the first pattern
  // that works.
  for (int i = 0; i < 4 && !fonts_; ++i) {
    char** missing = nullptr;
    int missing_count = 0;
    char* def_string = nullptr;
    fonts_ = XCreateFontSet(dpy_, kFontPatterns[i], &missing, &missing_count, &def_string);
    // The list of missing charsets belongs to the caller whether or not a set was made.
    if (missing) XFreeStringList(missing);
    if (fonts_) break;
    // The first failure prints its pattern, the middle two print fixed messages, and the last
    // prints nothing.
    if (i == 0) {
      std::printf("XCreateFontSet fail--%s--\n", kFontPatterns[0]);
      std::fflush(stdout);
    } else if (kFailures[i]) {
      say(kFailures[i]);
    }
  }
}

int finger_window::connection_fd() const { return dpy_ ? ConnectionNumber(dpy_) : -1; }

// QueuedAlready neither reads nor flushes, so it sees only events Xlib has already buffered, which
// poll on the connection would not report.
bool finger_window::events_queued() const { return dpy_ && XEventsQueued(dpy_, QueuedAlready) > 0; }

void finger_window::keep_on_top() {
  if (!dpy_) return;
  // Passing True returns None when the atom does not exist yet; lookups are repeated on each call
  // until both are found, and nothing is sent before that.
  if (wm_state_ == None) wm_state_ = XInternAtom(dpy_, "_NET_WM_STATE", True);
  if (wm_state_above_ == None) wm_state_above_ = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", True);
  if (wm_state_ == None || wm_state_above_ == None) return;
  const Window root = RootWindow(dpy_, screen_);
  // Each request is a ClientMessage about win_ sent to the root window with the substructure
  // masks, which is how EWMH window managers take state and activation requests.
  auto send = [&](Atom type, long l0, long l1) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win_;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    XSendEvent(dpy_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
  };
  constexpr long kAdd = 1, kFromApplication = 1;
  send(wm_state_, kAdd, static_cast<long>(wm_state_above_));
  send(XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), kFromApplication, 0);
  send(wm_state_, kAdd, static_cast<long>(XInternAtom(dpy_, "_NET_WM_STATE_FOCUSED", False)));
}

bool finger_window::process_events() {
  if (!dpy_) return false;
  bool close_pressed = false;
  // XPending flushes and reads whatever is available without blocking; after a close press the
  // remaining events stay queued.
  while (!close_pressed && XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    handle(ev, close_pressed);
  }
  return close_pressed;
}

void finger_window::handle(XEvent& ev, bool& close_pressed) {
  switch (ev.type) {
    case Expose:
      // A non-zero count means more Expose events of the same series follow, so only the last one
      // redraws.
      if (ev.xexpose.count != 0) break;
      if (ev.xexpose.window == button_win_) {
        draw_button();
      } else {
        // Exposure of the main window repaints everything, including the button.
        redraw_all();
      }
      XFlush(dpy_);
      break;
    case EnterNotify:
    case LeaveNotify:
      if (ev.xcrossing.window == button_win_) {
        hovered_ = ev.type == EnterNotify;
        draw_button();
        XFlush(dpy_);
      }
      break;
    case ButtonPress:
      // Only the left button counts for both the close button and dragging.
      if (ev.xbutton.button != Button1) break;
      if (ev.xbutton.window == button_win_) {
        close_pressed = true;
      } else if (ev.xbutton.window == win_) {
        dragging_ = true;
        // The press point inside the window is kept as the grab offset.
        drag_dx_ = ev.xbutton.x;
        drag_dy_ = ev.xbutton.y;
      }
      break;
    case ButtonRelease:
      if (ev.xbutton.button == Button1 && ev.xbutton.window == win_ && dragging_) {
        dragging_ = false;
        // The window moves once, at release, so the grab offset sits under the pointer: pressed at
        // (30, 10) and released at root (500, 300), it moves to (470, 290).
        XMoveWindow(dpy_, win_, ev.xbutton.x_root - drag_dx_, ev.xbutton.y_root - drag_dy_);
        XFlush(dpy_);
      }
      break;
    default:
      break;
  }
}

void finger_window::put(XImage* img, Window w, int x, int y) {
  // Null images, from a failed build or an out-of-range index, are skipped.
  if (!img) return;
  XPutImage(dpy_, w, gc_, img, 0, 0, x, y, static_cast<unsigned>(img->width), static_cast<unsigned>(img->height));
}

void finger_window::draw_button() {
  put(hovered_ ? images_.button_hover() : images_.button(), button_win_, 0, 0);
}

void finger_window::draw_texts() {
  if (!fonts_) return;
  Xutf8DrawString(dpy_, win_, fonts_, gc_, kCountdownX, kCountdownY, countdown_text_.data(),
                  static_cast<int>(countdown_text_.size()));
  Xutf8DrawString(dpy_, win_, fonts_, gc_, kRetriesX, kRetriesY, retries_text_.data(),
                  static_cast<int>(retries_text_.size()));
}

void finger_window::redraw_all() {
  // While a status picture is shown, neither the fingerprint nor the texts are drawn.
  if (status_ >= 0) {
    put(images_.status(status_), win_, kImagePosX, kImagePosY);
  } else {
    put(images_.frame(frame_), win_, kImagePosX, kImagePosY);
    draw_texts();
  }
  draw_button();
}

// The text is stored even when not drawn, so a later exposure repaints it.
void finger_window::set_countdown_text(const std::string& text) {
  countdown_text_ = text;
  if (!dpy_ || status_ >= 0) return;
  // Only the top strip left of the button is cleared, where the countdown baseline at y 20 sits;
  // the attempts text below is left alone.
  XClearArea(dpy_, win_, 0, 0, kWinWidth - kButtonSize, kButtonSize, False);
  if (fonts_)
    Xutf8DrawString(dpy_, win_, fonts_, gc_, kCountdownX, kCountdownY, text.data(), static_cast<int>(text.size()));
  XFlush(dpy_);
}

void finger_window::show_frame(int i) {
  // Stored before the checks so redraw_all uses it later; an index outside the frames draws
  // nothing.
  frame_ = i;
  if (!dpy_ || status_ >= 0) return;
  put(images_.frame(i), win_, kImagePosX, kImagePosY);
  XFlush(dpy_);
}

void finger_window::show_status(int i) {
  // Repeating the shown status does nothing; otherwise the main window is cleared, which removes
  // the texts but not the button child window.
  if (status_ == i) return;
  status_ = i;
  if (!dpy_) return;
  XClearWindow(dpy_, win_);
  put(images_.status(i), win_, kImagePosX, kImagePosY);
  XFlush(dpy_);
}

void finger_window::close() {
  // Images, GC and font set go first, the button window before its parent, and the display last.
  if (dpy_) {
    images_.destroy();
    if (gc_) XFreeGC(dpy_, gc_);
    if (fonts_) XFreeFontSet(dpy_, fonts_);
    if (button_win_) XDestroyWindow(dpy_, button_win_);
    if (win_) XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  // Handles are reset either way, so a second call only restores the locale if open changed it
  // again.
  dpy_ = nullptr;
  gc_ = nullptr;
  fonts_ = nullptr;
  win_ = button_win_ = 0;
  wm_state_ = wm_state_above_ = None;
  if (locale_changed_) std::setlocale(LC_ALL, saved_locale_.c_str());
  locale_changed_ = false;
}

}  // namespace touch_notice
