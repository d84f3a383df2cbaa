/*
 * Turns the compiled-in RGB pictures into client-side XImages in the pixel format of one screen's
 * default visual. build() frees any earlier set and checks the depth. It then makes every
 * fingerprint frame, every status picture and both button states, filling each zeroed buffer pixel
 * by pixel through rgb_to_pixel. destroy() frees them all and leaves every slot null.
 */
#include "finger_images.h"

#include <cstdlib>

namespace touch_notice {
namespace {

XImage* make_image(Display* dpy, Visual* visual, int depth, const unsigned char* rgb, int w, int h) {
  // bytes_per_line 0 below lets XCreateImage work out the row length from this pad.
  const int pad = depth >= 24 ? 32 : 16;
  const int bytes_per_pixel = pad / 8;
  char* data = static_cast<char*>(std::calloc(std::size_t(w) * h, bytes_per_pixel));
  if (!data) return nullptr;
  XImage* img = XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0, data,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), pad, 0);
  // Once created, the image owns data and XDestroyImage frees it; here it is still ours to free.
  if (!img) {
    std::free(data);
    return nullptr;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The source is packed RGB, three bytes per pixel, row by row.
      const unsigned char* p = rgb + (std::size_t(y) * w + x) * 3;
      XPutPixel(img, x, y, rgb_to_pixel(p[0], p[1], p[2], visual->red_mask, visual->green_mask, visual->blue_mask));
    }
  }
  return img;
}

}  // namespace

unsigned long rgb_to_pixel(unsigned r, unsigned g, unsigned b, unsigned long red_mask,
                           unsigned long green_mask, unsigned long blue_mask) {
  // Example with a 5-6-5 red mask 0xF800: 240 * (63488 / 255) is 59753.4, truncated to 0xE969,
  // masked to 0xE800.
  auto channel = [](unsigned v, unsigned long mask) {
    return static_cast<unsigned long>(v * (static_cast<double>(mask) / 255.0)) & mask;
  };
  return channel(r, red_mask) | channel(g, green_mask) | channel(b, blue_mask);
}

bool finger_images::build(Display* dpy, int screen) {
  destroy();
  const int depth = DefaultDepth(dpy, screen);
  if (depth < 15) return false;
  Visual* visual = DefaultVisual(dpy, screen);
  // A failed make_image leaves that slot null, and build still returns true.
  for (int i = 0; i < kFingerFrames; ++i)
    frames_[i] = make_image(dpy, visual, depth, fingerPic[i], kImageWidth, kImageHeight);
  for (int i = 0; i < kStatusPictures; ++i)
    status_[i] = make_image(dpy, visual, depth, showStatuPic[i], kImageWidth, kImageHeight);
  button_ = make_image(dpy, visual, depth, touch_notice::button, kButtonSize, kButtonSize);
  hover_ = make_image(dpy, visual, depth, buttonHover, kButtonSize, kButtonSize);
  return true;
}

void finger_images::destroy() {
  // Resetting to null lets a second call, or the destructor, do nothing.
  auto drop = [](XImage*& img) {
    if (img) XDestroyImage(img);
    img = nullptr;
  };
  for (auto& img : frames_) drop(img);
  for (auto& img : status_) drop(img);
  drop(button_);
  drop(hover_);
}

}  // namespace touch_notice
