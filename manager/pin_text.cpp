/*
 * Turns PIN text into the bytes the token API takes, wiping them on every replacement, failure and
 * destruction, and converts between bytes and hexadecimal text. set and setUtf8 always wipe what
 * they held before converting, and both refuse a result that is empty or holds a NUL.
 */
#include "pin_text.h"

#include <openssl/crypto.h>

#include <QDebug>
#include <QTextCodec>

const char* g_pinCodecName = "GB18030";

void pin_bytes::wipe() {
  if (!bytes_.isEmpty()) OPENSSL_cleanse(bytes_.data(), static_cast<size_t>(bytes_.size()));
  bytes_.clear();
}

bool pin_bytes::set(const QString& pin) {
  wipe();
  // The codec is looked up by name on each call, so a changed g_pinCodecName takes effect at the
  // next set.
  QTextCodec* codec = QTextCodec::codecForName(g_pinCodecName);
  if (!codec) {
    qDebug() << "conver1 error";
    return false;
  }
  bytes_ = codec->fromUnicode(pin);
  // A NUL inside would cut the PIN short at the token API.
  if (bytes_.isEmpty() || bytes_.contains('\0')) {
    wipe();
    return false;
  }
  return true;
}

bool pin_bytes::setUtf8(const QString& pin, int max) {
  wipe();
  bytes_ = pin.toUtf8();
  if (bytes_.size() > max) {
    // The bytes past `max` are zeroed before truncate so the cut-off part is not left in freed
    // memory.
    OPENSSL_cleanse(bytes_.data() + max, static_cast<size_t>(bytes_.size() - max));
    bytes_.truncate(max);
  }
  if (bytes_.isEmpty() || bytes_.contains('\0')) {
    wipe();
    return false;
  }
  return true;
}

QString hexUpper(const unsigned char* data, int len) {
  // Lower-case digits with the case of every letter swapped.
  const QByteArray lower = QByteArray(reinterpret_cast<const char*>(data), len).toHex();
  return swapLetterCase(QString::fromLatin1(lower));
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int hexDecode(const QByteArray& text, unsigned char* out, int cap) {
  if (!out || cap <= 0) return 0;
  int n = 0;
  // A lone last character is ignored. For example "0a1G" writes 0x0A, stops at "1G" and returns 1.
  for (int i = 0; i + 1 < text.size() && n < cap; i += 2) {
    const int hi = hexValue(text.at(i));
    const int lo = hexValue(text.at(i + 1));
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return n;
}

QString swapLetterCase(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (c.isUpper())
      c = c.toLower();
    else if (c.isLower())
      c = c.toUpper();
  }
  return out;
}
