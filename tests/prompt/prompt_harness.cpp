// gtest before Xlib, whose macros (None, Bool) clash with gtest names.
#include <gtest/gtest.h>

#include "prompt_harness.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <X11/Xutil.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace prompt_test {

namespace {

// Two base font name patterns joined by a comma, the list form XCreateFontSet takes; text() and
// missing_charsets() both build their font set from it.
const char kFirstFontPattern[] =
    "-misc-fixed-*-*-*-*-15-*-*-*-*-*-*-*,-*-fangsong ti-*-*-*-*-16-*-*-*-*-*-gb2312.1980-*";

using show_fn = int (*)(int, int, int, int);

show_fn load() {
  // The function-local static is initialised once, even when several threads call load() first, so
  // dlopen and dlsym run a single time per process and the library stays open to the end.
  static show_fn fn = [] {
    // RTLD_NOW resolves every symbol at load, so a broken library fails here rather than inside a
    // later call.
    void* lib = dlopen(TOUCH_NOTICE_PATH, RTLD_NOW);
    if (!lib) {
      std::fprintf(stderr, "dlopen %s: %s\n", TOUCH_NOTICE_PATH, dlerror());
      // Aborts instead of failing the test, because no later call could work without the export.
      std::abort();
    }
    auto f = reinterpret_cast<show_fn>(dlsym(lib, "ShowVerifyFinger"));
    if (!f) std::abort();
    return f;
  }();
  return fn;
}

}  // namespace

// After the first call, load() only reads the cached pointer.
int show(int type, int value, int retries, int keep) { return load()(type, value, retries, keep); }

void use_display(const std::string& name) { setenv("DISPLAY", name.c_str(), 1); }
void use_no_display() { unsetenv("DISPLAY"); }
// For example, 60000 makes one countdown step last a minute.
void set_tick_ms(int ms) { setenv("RX_TOUCHNOTICE_TICK_MS", std::to_string(ms).c_str(), 1); }

// Checks f before the deadline, so f runs at least once even with a zero limit; a 10 s limit gives
// about a thousand polls.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// --- opened_prompt ----------------------------------------------------------

opened_prompt::opened_prompt(int value, int retries) : started_(std::chrono::steady_clock::now()) {
  // Loads on the calling thread before the worker starts, so a missing library aborts here and the
  // worker only calls the loaded function.
  load();
  // launch::async forces a new thread, and the opening call blocks there until the window closes.
  future_ = std::async(std::launch::async, [value, retries] { return show(0, value, retries, 0); });
}

opened_prompt::~opened_prompt() {
  // get() in result() leaves the future invalid, so the window is closed here only when no result
  // was taken.
  if (future_.valid()) close_now();
}

void opened_prompt::close_now() {
  // Repeats the closing call (type 3) every 10 ms for up to 5 s, until it returns 0 or the opening
  // call has returned on its own; the wait below has no limit.
  eventually([this] { return finished() || show(3, 0, 0, 0) == 0; }, 5s);
  future_.wait();
}

int opened_prompt::result(std::chrono::milliseconds limit) {
  // On a timeout ended_ stays unset, so elapsed() means something only after a normal return.
  if (future_.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the prompt did not close within " << limit.count() << " ms";
    close_now();
    // Taking the value invalidates the future, so the destructor does not close a second time.
    future_.get();
    return -1;
  }
  ended_ = std::chrono::steady_clock::now();
  return future_.get();
}

// Zero-length wait polls without blocking; callable only while the future still holds its value.
bool opened_prompt::finished() const { return future_.wait_for(0s) == std::future_status::ready; }

std::chrono::milliseconds opened_prompt::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
}

// --- shot ---------------------------------------------------------------------

int shot::mismatches(const shot& other, int x, int y) const {
  // A shot that failed (the window went away meanwhile) matches nothing.
  if (x < 0 || y < 0 || x + other.w > w || y + other.h > h) return other.w * other.h + 1;
  // Pixel-by-pixel count; frame_shown() treats 0 as an exact match.
  int n = 0;
  for (int j = 0; j < other.h; ++j)
    for (int i = 0; i < other.w; ++i)
      if (at(x + i, y + j) != other.at(i, j)) ++n;
  return n;
}

int shot::count_not(unsigned long value, int x, int y, int cw, int ch) const {
  // Same out-of-range rule as mismatches(): a failed grab with w and h of 0 yields cw * ch + 1,
  // never a count of 0.
  if (x < 0 || y < 0 || x + cw > w || y + ch > h) return cw * ch + 1;
  int n = 0;
  for (int j = y; j < y + ch; ++j)
    for (int i = x; i < x + cw; ++i)
      if (at(i, j) != value) ++n;
  return n;
}

// --- x_client -----------------------------------------------------------------

namespace {

// The test's own connections, under a mutex because the handler can run on the plug-in's thread
// while tests open or close connections.
std::mutex g_clients_mutex;
std::set<Display*> g_clients;

// The prompt may close its window while a test looks at it: errors on the
// test's own connections are expected. An error on the plug-in's connection
// is a fault and ends the test program.
int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    if (g_clients.count(d)) return 0;
  }
  char text[128];
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X error on the plug-in's connection: %s (request %d)\n", text, e->request_code);
  std::abort();
}

}  // namespace

x_client::x_client(const std::string& display) {
  // The handler is process-wide, so it also sees errors on the plug-in's connection in this
  // process.
  XSetErrorHandler(on_x_error);
  dpy_ = XOpenDisplay(display.c_str());
  if (dpy_) {
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    g_clients.insert(dpy_);
  }
  // A failed open only records a failure; callers check dpy() for null.
  if (!dpy_) ADD_FAILURE() << "cannot open " << display;
}

x_client::~x_client() {
  if (!dpy_) return;
  {
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    g_clients.erase(dpy_);
  }
  XCloseDisplay(dpy_);
}

int x_client::depth() const { return DefaultDepth(dpy_, DefaultScreen(dpy_)); }

Window x_client::find_prompt() const {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  Window found = 0;
  // Looks only at direct children of the root and returns the first that is viewable,
  // override-redirect and exactly kWinWidth x kWinHeight.
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && a.override_redirect &&
        a.width == kWinWidth && a.height == kWinHeight)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

Window x_client::wait_for_prompt(std::chrono::milliseconds limit) const {
  Window w = 0;
  // w is set inside the lambda and stays 0 if the limit passes.
  eventually([&] { return (w = find_prompt()) != 0; }, limit);
  return w;
}

Window x_client::close_button(Window prompt) const {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  Window found = 0;
  // The prompt must have exactly one child for it to count as the button; otherwise 0.
  if (XQueryTree(dpy_, prompt, &root_ret, &parent, &children, &n) && n == 1) found = children[0];
  if (children) XFree(children);
  return found;
}

bool x_client::position(Window w, int& x, int& y) const {
  XWindowAttributes a;
  // For a child of the root, a.x and a.y are screen coordinates, which grab() needs.
  if (!XGetWindowAttributes(dpy_, w, &a)) return false;
  x = a.x;
  y = a.y;
  return true;
}

shot x_client::grab(int x, int y, int w, int h) const {
  shot s;
  // Reading the root gives what is on screen, including anything covering the window; XGetImage
  // returns null when the rectangle falls off screen, leaving an empty shot.
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                          AllPlanes, ZPixmap);
  if (!img) return s;
  s.w = w;
  s.h = h;
  s.px.resize(static_cast<size_t>(w) * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) s.px[static_cast<size_t>(j) * w + i] = XGetPixel(img, i, j);
  XDestroyImage(img);
  return s;
}

shot x_client::grab_window(Window w) const {
  int x = 0, y = 0;
  if (!position(w, x, y)) return shot{};
  return grab(x, y, kWinWidth, kWinHeight);
}

// For a 24-bit visual with red_mask 0xFF0000, red 0xF0 gives 240 * 65536 = 0xF00000.
unsigned long x_client::pixel_of(unsigned rgb) const {
  const Visual* v = DefaultVisual(dpy_, DefaultScreen(dpy_));
  auto channel = [](unsigned c, unsigned long mask) {
    // The channel value spread over the mask: c * mask / 255, cut to the mask.
    return static_cast<unsigned long>(c * (double(mask) / 255.0)) & mask;
  };
  return channel((rgb >> 16) & 0xFF, v->red_mask) | channel((rgb >> 8) & 0xFF, v->green_mask) |
         channel(rgb & 0xFF, v->blue_mask);
}

shot x_client::picture(const unsigned char* rgb, int w, int h) const {
  shot s;
  s.w = w;
  s.h = h;
  for (int i = 0; i < w * h; ++i) {
    // Three bytes per pixel in R, G, B order; rgb must hold w * h * 3 bytes.
    const unsigned char* p = rgb + i * 3;
    s.px.push_back(pixel_of((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]));
  }
  return s;
}

shot x_client::text(const std::string& str, int x, int y, int w, int h, unsigned long bg) const {
  char** missing = nullptr;
  int count = 0;
  char* def = nullptr;
  XFontSet fs = XCreateFontSet(dpy_, kFirstFontPattern, &missing, &count, &def);
  // The list of missing charsets is dropped here; a null font set yields an empty shot.
  if (missing) XFreeStringList(missing);
  shot s;
  if (!fs) return s;
  const int screen = DefaultScreen(dpy_);
  // An offscreen pixmap of the screen's depth gives the same pixel values the window would have.
  Pixmap pm = XCreatePixmap(dpy_, DefaultRootWindow(dpy_), static_cast<unsigned>(w), static_cast<unsigned>(h),
                            static_cast<unsigned>(depth()));
  GC gc = XCreateGC(dpy_, pm, 0, nullptr);
  XSetForeground(dpy_, gc, bg);
  XFillRectangle(dpy_, pm, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSetForeground(dpy_, gc, BlackPixel(dpy_, screen));
  // (x, y) is the text's baseline origin, drawn after the background fill.
  Xutf8DrawString(dpy_, pm, fs, gc, x, y, str.data(), static_cast<int>(str.size()));
  XImage* img = XGetImage(dpy_, pm, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (img) {
    s.w = w;
    s.h = h;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) s.px.push_back(XGetPixel(img, i, j));
    XDestroyImage(img);
  }
  XFreeGC(dpy_, gc);
  XFreePixmap(dpy_, pm);
  XFreeFontSet(dpy_, fs);
  return s;
}

std::vector<std::string> x_client::missing_charsets() const {
  char** missing = nullptr;
  int count = 0;
  char* def = nullptr;
  std::vector<std::string> out;
  XFontSet fs = XCreateFontSet(dpy_, kFirstFontPattern, &missing, &count, &def);
  // An empty result means the font set covers every charset of the locale.
  for (int i = 0; i < count; ++i) out.emplace_back(missing[i]);
  if (missing) XFreeStringList(missing);
  if (fs) XFreeFontSet(dpy_, fs);
  else out.emplace_back("(no font set)");
  return out;
}

void x_client::send_button(Window w, int type, int x, int y, int x_root, int y_root) const {
  XEvent ev{};
  ev.xbutton.type = type;
  ev.xbutton.display = dpy_;
  ev.xbutton.window = w;
  ev.xbutton.root = DefaultRootWindow(dpy_);
  ev.xbutton.x = x;
  ev.xbutton.y = y;
  ev.xbutton.x_root = x_root;
  ev.xbutton.y_root = y_root;
  ev.xbutton.button = Button1;
  ev.xbutton.same_screen = True;
  // Not propagated; the mask follows the event type, and XFlush sends at once since no reply is
  // awaited.
  XSendEvent(dpy_, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
  XFlush(dpy_);
}

void x_client::send_crossing(Window w, int type) const {
  XEvent ev{};
  ev.xcrossing.type = type;
  ev.xcrossing.display = dpy_;
  ev.xcrossing.window = w;
  ev.xcrossing.root = DefaultRootWindow(dpy_);
  ev.xcrossing.mode = NotifyNormal;
  ev.xcrossing.detail = NotifyAncestor;
  ev.xcrossing.same_screen = True;
  // Same pattern as send_button(), for enter or leave.
  XSendEvent(dpy_, w, False, type == EnterNotify ? EnterWindowMask : LeaveWindowMask, &ev);
  XFlush(dpy_);
}

std::string xprop(const std::string& display, Window w, const char* property) {
  char cmd[256];
  // 2>&1 puts xprop's error messages into the returned text; the window id goes in as hex.
  std::snprintf(cmd, sizeof cmd, "xprop -display %s -id 0x%lx %s 2>&1", display.c_str(), w, property);
  std::string out;
  FILE* p = popen(cmd, "r");
  // An empty string when the command cannot be started.
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace prompt_test
