// Draws the manager's pictures at build time: the tree icons, the window
// icon, the banner and the fingerprint images. Usage: draw_artwork OUTDIR
// Writes OUTDIR/Token_/..., OUTDIR/image/... and OUTDIR/artwork.qrc.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cstdio>
#include <vector>

#include <gif_lib.h>
#include <functional>

namespace {

// Output root from the command line; every relative picture path is joined to it with a slash.
QString g_out;
// Relative paths of the pictures that go into artwork.qrc, in the order they were written.
QStringList g_resources;

using draw_fn = std::function<void(QPainter&, int)>;

// Renders one picture and writes it under g_out. The draw function gets only the width, so every
// caller that passes the same number for w and h treats the picture as square, while banner uses
// its own fixed height. A false resource keeps the file out of the qrc list. The result is false
// when the file cannot be written.
bool save(const QString& rel, int w, int h, const draw_fn& draw, bool resource = true, bool opaque = false) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // Opaque pictures start on white, the others on a transparent background that PNG keeps.
  img.fill(opaque ? Qt::white : Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, w);
  }
  const QString path = g_out + "/" + rel;
  // Creates missing folders such as Token_/Finger before the write.
  QDir().mkpath(QFileInfo(path).absolutePath());
  // The file extension picks the format: a name ending in .bmp is written as BMP, any other as
  // PNG.
  const char* fmt = rel.endsWith(".bmp") ? "BMP" : "PNG";
  // BMP has no alpha, so the image is converted to RGB32. Fully transparent premultiplied pixels
  // would come out black, which is why every .bmp call passes opaque true.
  QImage outImg = (fmt[0] == 'B') ? img.convertToFormat(QImage::Format_RGB32) : img;
  if (!outImg.save(path, fmt)) {
    std::fprintf(stderr, "draw_artwork: cannot write %s\n", qPrintable(path));
    return false;
  }
  if (resource) g_resources << rel;
  return true;
}

// Builds a colour from a "#rrggbb" text.
QColor c(const char* name) { return QColor(QLatin1String(name)); }

// A token: a rounded body with a USB plug and a light.
void token(QPainter& p, int s) {
  // Every icon is laid out on a 32-unit grid scaled to the picture: u is 1 at 32 pixels and 4 at
  // 128.
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#1c3d6e"), 1.5 * u));
  p.setBrush(c("#3a7bd5"));
  p.drawRoundedRect(QRectF(4 * u, 9 * u, 20 * u, 14 * u), 4 * u, 4 * u);
  p.setBrush(c("#c9ced6"));
  p.drawRect(QRectF(24 * u, 12 * u, 6 * u, 8 * u));
  p.setPen(Qt::NoPen);
  p.setBrush(c("#7CFC6A"));
  p.drawEllipse(QPointF(10 * u, 16 * u), 2.5 * u, 2.5 * u);
}

void flashDrive(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#4a4a4a"), 1.5 * u));
  p.setBrush(c("#8e9aab"));
  p.drawRoundedRect(QRectF(6 * u, 8 * u, 16 * u, 18 * u), 3 * u, 3 * u);
  p.setBrush(c("#e8b04a"));
  p.drawRect(QRectF(10 * u, 3 * u, 8 * u, 5 * u));
  p.setPen(QPen(Qt::white, 2 * u));
  p.drawLine(QPointF(10 * u, 14 * u), QPointF(18 * u, 14 * u));
  p.drawLine(QPointF(10 * u, 19 * u), QPointF(16 * u, 19 * u));
}

void yellowTag(QPainter& p, int s) {
  const qreal u = s / 32.0;
  QPainterPath tag;
  tag.moveTo(4 * u, 6 * u);
  tag.lineTo(18 * u, 6 * u);
  tag.lineTo(28 * u, 16 * u);
  tag.lineTo(18 * u, 26 * u);
  tag.lineTo(4 * u, 26 * u);
  tag.closeSubpath();
  p.setPen(QPen(c("#a07800"), 1.5 * u));
  p.setBrush(c("#f5c518"));
  p.drawPath(tag);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(19 * u, 16 * u), 2.5 * u, 2.5 * u);
}

void keyIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#8a6d00"), 1.5 * u));
  p.setBrush(c("#f0c419"));
  p.drawEllipse(QPointF(10 * u, 16 * u), 7 * u, 7 * u);
  p.drawRect(QRectF(16 * u, 14 * u, 13 * u, 4 * u));
  p.drawRect(QRectF(24 * u, 18 * u, 3 * u, 5 * u));
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(9 * u, 16 * u), 2.5 * u, 2.5 * u);
}

void certIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#5b5b5b"), 1.5 * u));
  p.setBrush(c("#fbfbf4"));
  p.drawRect(QRectF(3 * u, 5 * u, 26 * u, 19 * u));
  p.setPen(QPen(c("#7a8aa0"), 1.5 * u));
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(7 * u, (10 + 4 * i) * u), QPointF(19 * u, (10 + 4 * i) * u));
  p.setPen(Qt::NoPen);
  p.setBrush(c("#d0312d"));
  p.drawEllipse(QPointF(23 * u, 21 * u), 5 * u, 5 * u);
  p.drawRect(QRectF(20 * u, 24 * u, 2.5 * u, 6 * u));
  p.drawRect(QRectF(23.5 * u, 24 * u, 2.5 * u, 6 * u));
}

// A container of the certificate list: a box with a lid and a key hole.
void containerIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#6b4a1b"), 1.5 * u));
  p.setBrush(c("#e0b15a"));
  p.drawRect(QRectF(4 * u, 12 * u, 24 * u, 16 * u));
  p.setBrush(c("#c98f2e"));
  p.drawRect(QRectF(3 * u, 6 * u, 26 * u, 6 * u));
  p.setPen(Qt::NoPen);
  p.setBrush(c("#4a3500"));
  p.drawEllipse(QPointF(16 * u, 18 * u), 2 * u, 2 * u);
  p.drawRect(QRectF(15.2 * u, 19 * u, 1.6 * u, 5 * u));
}

void lockIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#5a5a5a"), 3 * u));
  p.setBrush(Qt::NoBrush);
  // Qt arc angles are in sixteenths of a degree: a start of 0 and a span of 180 * 16 draw the
  // upper half of the ellipse as the shackle.
  p.drawArc(QRectF(9 * u, 4 * u, 14 * u, 16 * u), 0, 180 * 16);
  p.setPen(QPen(c("#7a5a00"), 1.5 * u));
  p.setBrush(c("#e2a91c"));
  p.drawRoundedRect(QRectF(6 * u, 13 * u, 20 * u, 15 * u), 2 * u, 2 * u);
  p.setBrush(c("#4a3500"));
  p.drawEllipse(QPointF(16 * u, 20 * u), 2 * u, 2 * u);
}

// Concentric ridges of a fingertip.
void fingerprint(QPainter& p, int s, const QColor& ridge, const QColor& badge, bool ok) {
  const qreal u = s / 32.0;
  p.setPen(QPen(ridge, 1.6 * u, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  for (int r = 3; r <= 12; r += 3)
    p.drawArc(QRectF((15 - r) * u, (15 - r * 1.2) * u, 2 * r * u, 2.4 * r * u), 20 * 16, 300 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(badge);
  // Badge circle of radius 6.5 units in the lower right corner; ok selects a tick, otherwise a
  // cross.
  p.drawEllipse(QPointF(24 * u, 24 * u), 6.5 * u, 6.5 * u);
  p.setPen(QPen(Qt::white, 2 * u, Qt::SolidLine, Qt::RoundCap));
  if (ok) {
    p.drawLine(QPointF(21 * u, 24 * u), QPointF(23.5 * u, 26.5 * u));
    p.drawLine(QPointF(23.5 * u, 26.5 * u), QPointF(27.5 * u, 21.5 * u));
  } else {
    p.drawLine(QPointF(21.5 * u, 21.5 * u), QPointF(26.5 * u, 26.5 * u));
    p.drawLine(QPointF(26.5 * u, 21.5 * u), QPointF(21.5 * u, 26.5 * u));
  }
}

// Ridges of a fingerprint without a badge.
void ridges(QPainter& p, int s, const QColor& ridge) {
  const qreal u = s / 32.0;
  p.setPen(QPen(ridge, 1.8 * u, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Five arcs for r = 2, 5, 8, 11, 14 around (16, 16) units; the 330-degree span leaves a
  // 30-degree gap facing right.
  for (int r = 2; r <= 14; r += 3)
    p.drawArc(QRectF((16 - r) * u, (16 - r * 1.1) * u, 2 * r * u, 2.2 * r * u), 15 * 16, 330 * 16);
}

// A finger seen from above with its veins.
void vein(QPainter& p, int s, const QColor& veins) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#b07a5a"), 1.2 * u));
  p.setBrush(c("#f3d2bd"));
  p.drawRoundedRect(QRectF(9 * u, 2 * u, 14 * u, 28 * u), 7 * u, 7 * u);
  p.setPen(QPen(veins, 1.6 * u, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  QPainterPath a;
  a.moveTo(14 * u, 29 * u);
  a.cubicTo(12 * u, 20 * u, 18 * u, 14 * u, 15 * u, 6 * u);
  p.drawPath(a);
  QPainterPath b;
  b.moveTo(19 * u, 29 * u);
  b.cubicTo(20 * u, 22 * u, 15 * u, 17 * u, 17 * u, 10 * u);
  p.drawPath(b);
  p.drawLine(QPointF(15.5 * u, 17 * u), QPointF(19.5 * u, 21 * u));
}

// The same badge as in fingerprint, drawn over a picture that has no badge of its own.
void badge(QPainter& p, int s, const QColor& colour, bool ok) {
  const qreal u = s / 32.0;
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QPointF(24 * u, 24 * u), 6.5 * u, 6.5 * u);
  p.setPen(QPen(Qt::white, 2 * u, Qt::SolidLine, Qt::RoundCap));
  if (ok) {
    p.drawLine(QPointF(21 * u, 24 * u), QPointF(23.5 * u, 26.5 * u));
    p.drawLine(QPointF(23.5 * u, 26.5 * u), QPointF(27.5 * u, 21.5 * u));
  } else {
    p.drawLine(QPointF(21.5 * u, 21.5 * u), QPointF(26.5 * u, 26.5 * u));
    p.drawLine(QPointF(26.5 * u, 21.5 * u), QPointF(21.5 * u, 26.5 * u));
  }
}

using frame_fn = std::function<void(QPainter&, int, int)>;

// An animated GIF of `frames` pictures, 120 ms each, looping, drawn on
// white and reduced to a fixed palette.
bool saveGif(const QString& rel, int s, int frames, const frame_fn& draw) {
  // Fixed palette: a 6 x 6 x 6 colour cube with levels 0, 51, .., 255 gives 216 entries, with
  // black at index 0.
  QVector<QRgb> table;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) table << qRgb(r * 51, g * 51, b * 51);
  // Grey entries fill the table up to 256: 40 greys, i = 0..39, from 8 to 8 + 39 * 6 = 242.
  for (int i = 0; table.size() < 256; ++i) table << qRgb(i * 6 + 8, i * 6 + 8, i * 6 + 8);
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i)
    colours[i] = GifColorType{static_cast<GifByteType>(qRed(table[i])), static_cast<GifByteType>(qGreen(table[i])),
                              static_cast<GifByteType>(qBlue(table[i]))};
  const QString path = g_out + "/" + rel;
  QDir().mkpath(QFileInfo(path).absolutePath());
  int err = 0;
  // A false existence test lets giflib overwrite a file from an earlier run.
  GifFileType* gif = EGifOpenFileName(QFile::encodeName(path).constData(), false, &err);
  if (!gif) {
    std::fprintf(stderr, "draw_artwork: cannot write %s (gif error %d)\n", qPrintable(path), err);
    return false;
  }
  // Requests GIF89, which the graphics-control and application extensions need.
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  // Colour resolution 8 and background index 0, which is black in the table.
  bool ok = map && EGifPutScreenDesc(gif, s, s, 8, 0, map) == GIF_OK;
  // Loop for ever (the application extension browsers and Qt read).
  static const GifByteType loop[] = {1, 0, 0};
  // Application extension: the 11-byte identifier block, then the 3-byte block whose sub-block id
  // is 1 and whose 16-bit repeat count is 0.
  ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
       EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK && EGifPutExtensionBlock(gif, 3, loop) == GIF_OK &&
       EGifPutExtensionTrailer(gif) == GIF_OK;
  // The loop stops at the first frame whose write fails.
  for (int f = 0; ok && f < frames; ++f) {
    QImage img(s, s, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      draw(p, s, f);
    }
    // Maps each pixel to the nearest table entry with no dithering, so every frame uses the same
    // palette as the screen descriptor.
    const QImage idx = img.convertToFormat(QImage::Format_Indexed8, table, Qt::ThresholdDither);
    // Disposal to background, no user input, a delay of 12 hundredths of a second (120 ms), and no
    // transparent index.
    GraphicsControlBlock gcb{DISPOSE_BACKGROUND, false, 12, NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK &&
         EGifPutImageDesc(gif, 0, 0, s, s, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> row(static_cast<size_t>(s));
    for (int y = 0; ok && y < s; ++y) {
      const uchar* line = idx.constScanLine(y);
      // Copies exactly s index bytes of each scan line into the buffer passed to giflib.
      for (int x = 0; x < s; ++x) row[static_cast<size_t>(x)] = line[x];
      ok = EGifPutLine(gif, row.data(), s) == GIF_OK;
    }
  }
  // The file is closed even after a failed write, and a failing close also marks the picture as
  // failed.
  if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
  GifFreeMapObject(map);
  if (!ok) {
    std::fprintf(stderr, "draw_artwork: cannot write %s\n", qPrintable(path));
    return false;
  }
  // Only a fully written GIF is listed in the qrc.
  g_resources << rel;
  return true;
}

// A light bar sweeping over the picture, as the sensor scans.
void scanFrame(QPainter& p, int s, int f, int frames, bool isVein) {
  if (isVein)
    vein(p, s, c("#2b4fa8"));
  else
    ridges(p, s, c("#3a5f8a"));
  // The bar moves from 0.1 s down to 0.9 s: with s = 128 and 12 frames, frame 0 is at y 12.8,
  // frame 5 at 128 * (0.1 + 0.8 * 5 / 11) ≈ 59.3, and frame 11 at 115.2.
  const qreal y = s * (0.1 + 0.8 * f / (frames - 1));
  // Pen width grows with the picture: 128 / 40 + 1 = 4.2 pixels.
  p.setPen(QPen(c("#2e8b57"), s / 40.0 + 1));
  p.drawLine(QPointF(s * 0.1, y), QPointF(s * 0.9, y));
}

// A finger coming down onto the sensor and going up again.
void moveFrame(QPainter& p, int s, int f, int frames) {
  const qreal u = s / 32.0;
  p.setPen(Qt::NoPen);
  p.setBrush(c("#4a4a4a"));
  p.drawRoundedRect(QRectF(8 * u, 25 * u, 16 * u, 4 * u), 1.5 * u, 1.5 * u);
  // t rises from 0 to 1 over the first half and falls back after it: with 12 frames, half is 6, t
  // is 0 at frame 0, 1 at frame 6 and 1/6 at frame 11.
  const int half = frames / 2;
  const qreal t = f <= half ? qreal(f) / half : qreal(frames - f) / half;
  p.save();
  // At t = 0 the finger is lifted 8 units (32 pixels at s = 128); at t = 1 its bottom edge at 25
  // units touches the top of the sensor.
  p.translate(0, (1 - t) * -8 * u);
  p.setPen(QPen(c("#b07a5a"), 1.2 * u));
  p.setBrush(c("#f3d2bd"));
  p.drawRoundedRect(QRectF(11 * u, 4 * u, 10 * u, 21 * u), 5 * u, 5 * u);
  p.restore();
}

void bossIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(Qt::NoPen);
  p.setBrush(c("#2f4f7f"));
  p.drawEllipse(QPointF(16 * u, 10 * u), 6 * u, 6 * u);
  p.drawRoundedRect(QRectF(5 * u, 17 * u, 22 * u, 13 * u), 6 * u, 6 * u);
  p.setBrush(c("#d0312d"));
  QPainterPath tie;
  tie.moveTo(16 * u, 17 * u);
  tie.lineTo(18 * u, 22 * u);
  tie.lineTo(16 * u, 28 * u);
  tie.lineTo(14 * u, 22 * u);
  tie.closeSubpath();
  p.drawPath(tie);
}

void syncIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#2e8b57"), 3 * u, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(6 * u, 6 * u, 20 * u, 20 * u), 30 * 16, 150 * 16);
  p.drawArc(QRectF(6 * u, 6 * u, 20 * u, 20 * u), 210 * 16, 150 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(c("#2e8b57"));
  p.drawPolygon(QPolygonF({QPointF(22 * u, 3 * u), QPointF(28 * u, 10 * u), QPointF(19 * u, 12 * u)}));
  p.drawPolygon(QPolygonF({QPointF(10 * u, 29 * u), QPointF(4 * u, 22 * u), QPointF(13 * u, 20 * u)}));
}

void undoIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(QPen(c("#1f6fb2"), 3.5 * u, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // The arc starts at -90 degrees (bottom) and runs 240 degrees counter-clockwise; the arrowhead
  // below marks its open end.
  p.drawArc(QRectF(8 * u, 8 * u, 18 * u, 18 * u), -90 * 16, 240 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(c("#1f6fb2"));
  p.drawPolygon(QPolygonF({QPointF(3 * u, 12 * u), QPointF(12 * u, 6 * u), QPointF(12 * u, 17 * u)}));
}

void fileIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  QPainterPath page;
  page.moveTo(7 * u, 3 * u);
  page.lineTo(20 * u, 3 * u);
  page.lineTo(26 * u, 9 * u);
  page.lineTo(26 * u, 29 * u);
  page.lineTo(7 * u, 29 * u);
  page.closeSubpath();
  p.setPen(QPen(c("#555555"), 1.5 * u));
  p.setBrush(Qt::white);
  p.drawPath(page);
  p.setBrush(c("#cfd8e3"));
  p.drawPolygon(QPolygonF({QPointF(20 * u, 3 * u), QPointF(20 * u, 9 * u), QPointF(26 * u, 9 * u)}));
  p.setPen(QPen(c("#3a7bd5"), 1.5 * u));
  for (int i = 0; i < 4; ++i) p.drawLine(QPointF(10 * u, (13 + 4 * i) * u), QPointF(23 * u, (13 + 4 * i) * u));
}

void infoIcon(QPainter& p, int s) {
  const qreal u = s / 32.0;
  p.setPen(Qt::NoPen);
  p.setBrush(c("#1f6fb2"));
  p.drawEllipse(QPointF(16 * u, 16 * u), 13 * u, 13 * u);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(16 * u, 9.5 * u), 2.2 * u, 2.2 * u);
  p.drawRoundedRect(QRectF(14 * u, 14 * u, 4 * u, 11 * u), 1.5 * u, 1.5 * u);
}

void appIcon(QPainter& p, int s) {
  // The app icon uses a 64-unit grid, so u is 1 at 64 pixels.
  const qreal u = s / 64.0;
  QLinearGradient g(0, 0, 0, s);
  g.setColorAt(0, c("#2f80ed"));
  g.setColorAt(1, c("#173f7a"));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(2 * u, 2 * u, 60 * u, 60 * u), 12 * u, 12 * u);
  p.save();
  p.translate(8 * u, 14 * u);
  p.scale(1.5, 1.5);
  // The token is drawn on its 32-unit grid at 32 * u pixels, then enlarged by the 1.5 scale to 48
  // pixels at s = 64 and offset by (8, 14) units.
  token(p, static_cast<int>(32 * u));
  p.restore();
}

void banner(QPainter& p, int w) {
  // Fixed height that matches the 80 passed for the banner in main; only the width comes from the
  // caller.
  const int h = 80;
  QLinearGradient g(0, 0, w, 0);
  g.setColorAt(0, c("#0f3460"));
  g.setColorAt(0.6, c("#16539a"));
  g.setColorAt(1, c("#2f80ed"));
  p.fillRect(QRect(0, 0, w, h), g);
  // Circuit lines on the right.
  p.setPen(QPen(QColor(255, 255, 255, 60), 2));
  for (int i = 0; i < 6; ++i) {
    const int y = 10 + i * 12;
    p.drawLine(w - 260 + i * 15, y, w - 40, y);
    p.drawEllipse(QPointF(w - 40, y), 3, 3);
  }
  p.save();
  // The token is drawn at twice its 32-pixel size, so it covers 64 pixels starting at (20, 8).
  p.translate(20, 8);
  p.scale(2.0, 2.0);
  token(p, 32);
  p.restore();
  // Qt falls back to another font when this family is not installed, which changes the look of the
  // text.
  QFont f(QStringLiteral("WenQuanYi Zen Hei"));
  f.setPixelSize(30);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  // Title bottom-aligned in the top 52 pixels, right of the 96-pixel token area; the subtitle goes
  // in the 22 pixels below it.
  p.drawText(QRect(96, 0, w - 96, 52), Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("USB Key 管理工具"));
  f.setPixelSize(14);
  f.setBold(false);
  p.setFont(f);
  p.setPen(QColor(220, 232, 255));
  p.drawText(QRect(98, 54, w - 98, 22), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("RX7100 证书与口令管理"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_artwork OUTDIR\n");
    return 2;
  }
  // The offscreen platform must be set before QGuiApplication is built, so the tool runs without a
  // display; the application object is needed for font and text rendering.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  g_out = QString::fromLocal8Bit(argv[1]);
  // Failures are collected with &= so every picture is still attempted after one fails, and the
  // exit code reports any failure.
  bool ok = true;
  ok &= save("Token_/cart16.png", 32, 32, token);
  ok &= save("Token_/Flash drive.png", 32, 32, flashDrive);
  ok &= save("Token_/Yellow tag.png", 32, 32, yellowTag);
  ok &= save("Token_/key.png", 32, 32, keyIcon);
  ok &= save("Token_/cert.png", 32, 32, certIcon);
  ok &= save("Token_/Application.bmp", 32, 32, containerIcon, true, true);
  ok &= save("Token_/lock16.png", 32, 32, lockIcon);
  ok &= save("Token_/Boss.bmp", 32, 32, bossIcon, true, true);
  ok &= save("Token_/Sync.bmp", 32, 32, syncIcon, true, true);
  ok &= save("Token_/Undo.bmp", 32, 32, undoIcon, true, true);
  ok &= save("Token_/file.png", 32, 32, fileIcon);
  ok &= save("Token_/Info.png", 32, 32, infoIcon);
  ok &= save("Token_/Finger/FingerOK.png", 32, 32,
             [](QPainter& p, int s) { fingerprint(p, s, c("#3a5f8a"), c("#2e8b57"), true); });
  ok &= save("Token_/Finger/FingerFail.png", 32, 32,
             [](QPainter& p, int s) { fingerprint(p, s, c("#3a5f8a"), c("#d0312d"), false); });
  ok &= save("Token_/Finger/FingerBig.png", 128, 128,
             [](QPainter& p, int s) { fingerprint(p, s, c("#3a5f8a"), c("#2e8b57"), true); });
  // Fingerprint pages and dialogs.
  ok &= save("Token_/Finger/finger_print.bmp", 40, 40, [](QPainter& p, int s) { ridges(p, s, c("#1f4e8c")); }, true,
             true);
  ok &= save("Token_/Finger/test.png", 40, 40, [](QPainter& p, int s) {
    p.setPen(Qt::NoPen);
    p.setBrush(c("#ffd6d6"));
    p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
    ridges(p, s, c("#e01010"));
  });
  ok &= save("Token_/Finger/FingerError.png", 128, 128, [](QPainter& p, int s) {
    ridges(p, s, c("#3a5f8a"));
    badge(p, s, c("#d0312d"), false);
  });
  ok &= save("Token_/FingerVein/F1.bmp", 40, 40, [](QPainter& p, int s) { vein(p, s, c("#2b4fa8")); }, true, true);
  ok &= save("Token_/FingerVein/FingerOK.png", 128, 128, [](QPainter& p, int s) {
    vein(p, s, c("#2b4fa8"));
    badge(p, s, c("#2e8b57"), true);
  });
  ok &= save("Token_/FingerVein/FingerError.png", 128, 128, [](QPainter& p, int s) {
    vein(p, s, c("#2b4fa8"));
    badge(p, s, c("#d0312d"), false);
  });
  ok &= saveGif("Token_/Finger/FingerDemo.gif", 128, 12,
                [](QPainter& p, int s, int f) { scanFrame(p, s, f, 12, false); });
  ok &= saveGif("Token_/FingerVein/FingerDemo.gif", 128, 12,
                [](QPainter& p, int s, int f) { scanFrame(p, s, f, 12, true); });
  ok &= saveGif("Token_/Finger/fingermove.gif", 128, 12, [](QPainter& p, int s, int f) { moveFrame(p, s, f, 12); });
  // The window icon and the banner are written without an entry in artwork.qrc.
  ok &= save("image/app.png", 64, 64, appIcon, false);
  ok &= save("image/banner.png", 698, 80, banner, false, true);

  QFile qrc(g_out + "/artwork.qrc");
  // Without the qrc file the tool stops at once with status 1.
  if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  QTextStream out(&qrc);
  out << "<RCC>\n  <qresource prefix=\"/\">\n";
  // Paths are relative to OUTDIR, where artwork.qrc itself lies, under the "/" prefix.
  for (const QString& r : g_resources) out << "    <file>" << r << "</file>\n";
  out << "  </qresource>\n</RCC>\n";
  return ok ? 0 : 1;
}
