// The prompt's pictures as raw 24-bit RGB pixel arrays (3 bytes per pixel,
// red first, rows top to bottom). The arrays are drawn procedurally by
// gen_artwork.cpp at build time.
#pragma once

#include <cstddef>

namespace touch_notice {

constexpr int kImageWidth = 92;
constexpr int kImageHeight = 109;
constexpr std::size_t kImageBytes = std::size_t(kImageWidth) * kImageHeight * 3;  // 30084
constexpr int kFingerFrames = 8;
constexpr int kStatusPictures = 2;  // success, failure
constexpr int kButtonSize = 25;
constexpr std::size_t kButtonBytes = std::size_t(kButtonSize) * kButtonSize * 3;

// Frame 0 is the idle fingerprint; frames 1 to 7 show it being scanned.
extern const unsigned char fingerPic[kFingerFrames][kImageBytes];
// [0] the success picture, [1] the failure picture.
extern const unsigned char showStatuPic[kStatusPictures][kImageBytes];
// The close button, normal and hovered.
extern const unsigned char button[kButtonBytes];
extern const unsigned char buttonHover[kButtonBytes];

}  // namespace touch_notice
