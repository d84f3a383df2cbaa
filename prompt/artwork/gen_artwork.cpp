// Draws the prompt's pictures procedurally and writes them as C++ arrays.
//
//   touch_notice_artwork OUTPUT.cpp
//
// Every picture is a function from a point to a colour, sampled 4 x 4 times
// per pixel for smooth edges. The fingerprint is a synthetic whorl of ridges
// inside a fingertip outline; the scan frames colour the part above a moving
// scan line. The success and failure pictures are a tick and a cross in a
// disc; the close button is a cross, plain or on a red square when hovered.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "finger_artwork.h"

namespace {

using touch_notice::kButtonSize;
using touch_notice::kFingerFrames;
using touch_notice::kImageHeight;
using touch_notice::kImageWidth;

constexpr double kPi = 3.14159265358979323846;

struct rgb {
  double r, g, b;
};

rgb mix(rgb a, rgb b, double t) {
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

constexpr rgb hex(unsigned v) {
  return {double((v >> 16) & 0xFF), double((v >> 8) & 0xFF), double(v & 0xFF)};
}

// The window background, so the pictures blend into it.
constexpr rgb kBackground = hex(0xF0FAFA);
constexpr rgb kRidgeIdle = hex(0x9AA8B6);
constexpr rgb kRidgeScanned = hex(0x1F6FC8);
constexpr rgb kScanLine = hex(0x00C8E6);
constexpr rgb kCorner = hex(0x5A86B4);
constexpr rgb kSuccess = hex(0x2EA85A);
constexpr rgb kFailure = hex(0xD93F3F);
constexpr rgb kWhite = hex(0xFFFFFF);
constexpr rgb kCross = hex(0x6E7882);
constexpr rgb kHover = hex(0xE84A4A);

using shader = std::function<rgb(double x, double y)>;

std::vector<unsigned char> render(int w, int h, const shader& f) {
  constexpr int kSub = 4;
  std::vector<unsigned char> out;
  out.reserve(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      rgb acc{0, 0, 0};
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          rgb c = f(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub);
          acc.r += c.r;
          acc.g += c.g;
          acc.b += c.b;
        }
      }
      constexpr double n = kSub * kSub;
      out.push_back(static_cast<unsigned char>(std::lround(acc.r / n)));
      out.push_back(static_cast<unsigned char>(std::lround(acc.g / n)));
      out.push_back(static_cast<unsigned char>(std::lround(acc.b / n)));
    }
  }
  return out;
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy);
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

// --- fingerprint ----------------------------------------------------------

constexpr double kTipCx = 46, kTipCy = 57, kTipRx = 33, kTipRy = 43;
constexpr double kScanTop = kTipCy - kTipRy, kScanBottom = kTipCy + kTipRy;

// 1 inside the fingertip outline, 0 outside (an ellipse, flatter at the
// bottom where the finger continues).
bool inside_tip(double x, double y) {
  double u = (x - kTipCx) / kTipRx;
  double v = (y - kTipCy) / kTipRy;
  if (v > 0) v *= 0.92;
  return u * u + v * v <= 1.0;
}

// 1 on a ridge, 0 in a valley: a whorl around a core above the middle,
// slightly twisted so the rings do not look machine-drawn.
bool on_ridge(double x, double y) {
  double u = x - 46, v = (y - 50) * 0.82;
  double r = std::sqrt(u * u + v * v);
  double a = std::atan2(v, u);
  double phase = r / 4.3 + 0.55 * std::sin(a * 2 + r / 9.0) + 0.25 * std::sin(a * 3 - 0.6);
  double ridge = 0.5 + 0.5 * std::cos(2 * kPi * phase);
  return ridge > 0.55 && r > 1.5;
}

// Corner marks of a viewfinder around the fingertip.
bool on_corner(double x, double y) {
  constexpr double l = 4, t = 3, r = 88, b = 105, len = 12, w = 2.2;
  auto mark = [&](double cx, double cy, double dx, double dy) {
    bool horiz = std::fabs(y - cy) <= w / 2 && (x - cx) * dx >= -w / 2 && (x - cx) * dx <= len;
    bool vert = std::fabs(x - cx) <= w / 2 && (y - cy) * dy >= -w / 2 && (y - cy) * dy <= len;
    return horiz || vert;
  };
  return mark(l, t, 1, 1) || mark(r, t, -1, 1) || mark(l, b, 1, -1) || mark(r, b, -1, -1);
}

// Frame 0 shows nothing scanned; frame k (1..7) has scanned down to k/7 of
// the fingertip.
rgb finger_pixel(int frame, double x, double y) {
  double scan_y = kScanTop + (kScanBottom - kScanTop) * frame / double(kFingerFrames - 1);
  bool scanned = frame > 0 && y < scan_y;
  if (on_corner(x, y)) return kCorner;
  rgb c = kBackground;
  if (inside_tip(x, y) && on_ridge(x, y)) c = scanned ? kRidgeScanned : kRidgeIdle;
  if (frame > 0 && frame < kFingerFrames - 1) {
    double d = std::fabs(y - scan_y);
    if (d <= 1.2 && x > 8 && x < 84) return kScanLine;
    if (y < scan_y && d < 7 && x > 8 && x < 84) c = mix(c, kScanLine, 0.35 * (1 - d / 7));
  }
  return c;
}

// --- status pictures ---------------------------------------------------------

constexpr double kDiscCx = 46, kDiscCy = 54, kDiscR = 36, kStroke = 4.2;

rgb status_pixel(bool success, double x, double y) {
  double dx = x - kDiscCx, dy = y - kDiscCy;
  if (dx * dx + dy * dy > kDiscR * kDiscR) return kBackground;
  double d;
  if (success) {
    d = std::min(segment_distance(x, y, 28, 55, 41, 68), segment_distance(x, y, 41, 68, 66, 40));
  } else {
    d = std::min(segment_distance(x, y, 32, 40, 60, 68), segment_distance(x, y, 60, 40, 32, 68));
  }
  return d <= kStroke ? kWhite : (success ? kSuccess : kFailure);
}

// --- close button ---------------------------------------------------------------

rgb button_pixel(bool hover, double x, double y) {
  double d = std::min(segment_distance(x, y, 8, 8, 17, 17), segment_distance(x, y, 17, 8, 8, 17));
  if (hover) return d <= 1.3 ? kWhite : kHover;
  return d <= 1.1 ? kCross : kBackground;
}

// --- output ---------------------------------------------------------------------

void write_bytes(std::FILE* f, const std::vector<unsigned char>& bytes) {
  std::fputs("{", f);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) std::fputs("\n", f);
    std::fprintf(f, "%u,", bytes[i]);
  }
  std::fputs("\n}", f);
}

void write_array(std::FILE* f, const char* decl, const std::vector<std::vector<unsigned char>>& images) {
  std::fprintf(f, "%s = {", decl);
  for (std::size_t i = 0; i < images.size(); ++i) {
    write_bytes(f, images[i]);
    std::fputs(i + 1 < images.size() ? ",\n" : "\n", f);
  }
  std::fputs("};\n\n", f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<unsigned char>> frames;
  for (int k = 0; k < kFingerFrames; ++k) {
    frames.push_back(render(kImageWidth, kImageHeight, [k](double x, double y) { return finger_pixel(k, x, y); }));
  }
  std::vector<std::vector<unsigned char>> status = {
      render(kImageWidth, kImageHeight, [](double x, double y) { return status_pixel(true, x, y); }),
      render(kImageWidth, kImageHeight, [](double x, double y) { return status_pixel(false, x, y); })};
  auto plain = render(kButtonSize, kButtonSize, [](double x, double y) { return button_pixel(false, x, y); });
  auto hover = render(kButtonSize, kButtonSize, [](double x, double y) { return button_pixel(true, x, y); });

  std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fputs("// Generated by touch_notice_artwork from gen_artwork.cpp; do not edit.\n"
             "#include \"finger_artwork.h\"\n\nnamespace touch_notice {\n\n",
             f);
  write_array(f, "const unsigned char fingerPic[kFingerFrames][kImageBytes]", frames);
  write_array(f, "const unsigned char showStatuPic[kStatusPictures][kImageBytes]", status);
  std::fputs("const unsigned char button[kButtonBytes] = ", f);
  write_bytes(f, plain);
  std::fputs(";\n\nconst unsigned char buttonHover[kButtonBytes] = ", f);
  write_bytes(f, hover);
  std::fputs(";\n\n}  // namespace touch_notice\n", f);
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
