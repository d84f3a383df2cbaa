#include "sm4_keys.h"

#include <openssl/crypto.h>

namespace {

// Each key is kept as digit values and turned into its ASCII text only in
// the caller's buffer.
void digitsToText(const unsigned char (&digits)[sm4_key_text::size], sm4_key_text& out) {
  for (std::size_t i = 0; i < sm4_key_text::size; ++i) out.data()[i] = static_cast<unsigned char>('0' + digits[i] % 10);
}

}  // namespace

sm4_key_text::~sm4_key_text() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

void makeDeviceAuthKey(sm4_key_text& out) {
  static const unsigned char digits[sm4_key_text::size] = {5, 0, 9, 3, 8, 1, 7, 2, 4, 6, 0, 5, 9, 3, 8, 1};
  digitsToText(digits, out);
}

void makeSelfCheckKey(sm4_key_text& out) {
  static const unsigned char digits[sm4_key_text::size] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
  digitsToText(digits, out);
}

void makeSelfCheckIv(sm4_key_text& out) {
  static const unsigned char digits[sm4_key_text::size] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  digitsToText(digits, out);
}
