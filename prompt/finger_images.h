// The compiled-in pictures as X images of the screen's default visual.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "artwork/finger_artwork.h"

namespace touch_notice {

// One 24-bit colour as a pixel value of a visual with these channel masks:
// each channel times (mask / 255), truncated, and kept inside its mask.
unsigned long rgb_to_pixel(unsigned r, unsigned g, unsigned b, unsigned long red_mask,
                           unsigned long green_mask, unsigned long blue_mask);

// The prompt's pictures for one display. Screens of depth 24 and more get
// 32-bit pixels, depths 15 to 23 16-bit pixels; below depth 15 no image is
// made and every pointer stays null.
class finger_images {
 public:
  finger_images() = default;
  finger_images(const finger_images&) = delete;
  finger_images& operator=(const finger_images&) = delete;
  ~finger_images() { destroy(); }

  // Returns false (and makes nothing) when the depth is below 15.
  bool build(Display* dpy, int screen);
  void destroy();

  XImage* frame(int i) const { return (i >= 0 && i < kFingerFrames) ? frames_[i] : nullptr; }
  XImage* status(int i) const { return (i >= 0 && i < kStatusPictures) ? status_[i] : nullptr; }
  XImage* button() const { return button_; }
  XImage* button_hover() const { return hover_; }

 private:
  XImage* frames_[kFingerFrames] = {};
  XImage* status_[kStatusPictures] = {};
  XImage* button_ = nullptr;
  XImage* hover_ = nullptr;
};

}  // namespace touch_notice
