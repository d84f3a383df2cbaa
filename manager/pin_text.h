// PIN text as the token API takes it, and the hexadecimal form of the
// remote-unblock challenge and response.
#pragma once

#include <QByteArray>
#include <QString>

// Name of the code page PINs are converted to ("GB18030"). Tests point it at
// a codec that does not exist to see a missing codec refused.
extern const char* g_pinCodecName;

// The bytes of one PIN, wiped when it goes out of scope.
class pin_bytes {
 public:
  pin_bytes() = default;
  ~pin_bytes() { wipe(); }
  pin_bytes(const pin_bytes&) = delete;
  pin_bytes& operator=(const pin_bytes&) = delete;

  // Converts `pin` to the PIN code page. False (and nothing kept) when the
  // codec is missing or the text gives no bytes: an empty PIN means a
  // fingerprint verification to the token API and is never passed on.
  bool set(const QString& pin);
  // UTF-8 bytes instead, cut to `max` bytes (the response generator's fields).
  bool setUtf8(const QString& pin, int max);
  char* data() { return bytes_.data(); }
  int size() const { return bytes_.size(); }
  void wipe();

 private:
  QByteArray bytes_;
};

// Two hexadecimal digits per byte, upper case.
QString hexUpper(const unsigned char* data, int len);
// Decodes pairs of hexadecimal digits (either case) into `out` until the
// first pair that is not hexadecimal or until `cap` bytes; the rest of `out`
// is left as it is. Returns the bytes decoded.
int hexDecode(const QByteArray& text, unsigned char* out, int cap);
// Swaps the case of every letter.
QString swapLetterCase(const QString& text);
