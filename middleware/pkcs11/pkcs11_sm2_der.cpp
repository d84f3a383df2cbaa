// The DER form of SM2 cipher texts on the PKCS#11 side (GM/T 0009):
// SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING (32), cipher OCTET
// STRING }.
#include <cstring>

#include "pkcs11/pkcs11_handlers.h"

namespace rx {
namespace p11 {

namespace {

constexpr size_t k_max_cipher = 1024;

size_t length_size(size_t n) { return n < 128 ? 1 : n < 256 ? 2 : 3; }

uint8_t* put_length(uint8_t* p, size_t n) {
  if (n < 128) {
    *p++ = static_cast<uint8_t>(n);
  } else if (n < 256) {
    *p++ = 0x81;
    *p++ = static_cast<uint8_t>(n);
  } else {
    *p++ = 0x82;
    *p++ = static_cast<uint8_t>(n >> 8);
    *p++ = static_cast<uint8_t>(n);
  }
  return p;
}

// Reads a definite length in the one-byte, 0x81 or 0x82 form.
bool get_length(const uint8_t*& p, const uint8_t* end, size_t* n) {
  if (p >= end) return false;
  const uint8_t b = *p++;
  if (b < 0x80) {
    *n = b;
    return true;
  }
  const size_t count = b & 0x7F;
  if (count < 1 || count > 2 || static_cast<size_t>(end - p) < count) return false;
  size_t v = 0;
  for (size_t i = 0; i < count; ++i) v = (v << 8) | *p++;
  *n = v;
  return true;
}

// One element of tag `tag`; its value's place and length, checked against
// the rest of the input.
bool element(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t** value,
             size_t* n) {
  if (p >= end || *p++ != tag) return false;
  if (!get_length(p, end, n)) return false;
  if (*n > static_cast<size_t>(end - p)) return false;
  *value = p;
  p += *n;
  return true;
}

// An INTEGER of at most 33 bytes right-aligned in a 64-byte field (a
// leading zero byte beyond 32 is dropped).
bool integer(const uint8_t*& p, const uint8_t* end, uint8_t* field) {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!element(p, end, 0x02, &v, &n) || n == 0 || n > 33) return false;
  if (n == 33) {
    if (v[0] != 0) return false;
    ++v;
    --n;
  }
  std::memset(field, 0, 64);
  std::memcpy(field + 64 - n, v, n);
  return true;
}

}  // namespace

bool ECCCIPHERBLOB_Der(const ECCCIPHERBLOB* blob, uint8_t* out, size_t* out_len) {
  const size_t c = blob->CipherLen;
  if (c > k_max_cipher) return false;
  const size_t content = c + 106 + (length_size(c) - 1);
  const size_t total = 1 + length_size(content) + content;
  if (out == nullptr) {
    *out_len = total;
    return true;
  }
  if (*out_len < total) {
    *out_len = total;
    return false;
  }
  uint8_t* p = out;
  *p++ = 0x30;
  p = put_length(p, content);
  for (const uint8_t* f : {blob->XCoordinate, blob->YCoordinate}) {
    *p++ = 0x02;
    *p++ = 0x21;
    *p++ = 0x00;
    std::memcpy(p, f + 32, 32);
    p += 32;
  }
  *p++ = 0x04;
  *p++ = 0x20;
  std::memcpy(p, blob->HASH, 32);
  p += 32;
  *p++ = 0x04;
  p = put_length(p, c);
  if (c != 0) std::memcpy(p, blob->Cipher, c);
  p += c;
  *out_len = static_cast<size_t>(p - out);
  return true;
}

bool ECCCIPHERBLOB_FromDer(const uint8_t* der, size_t len, ECCCIPHERBLOB* blob,
                           size_t cipher_room) {
  if (der == nullptr || len < 2) return false;
  const uint8_t* p = der;
  const uint8_t* end = der + len;
  if (*p++ != 0x30) return false;
  size_t outer = 0;
  if (!get_length(p, end, &outer)) return false;
  if (outer != static_cast<size_t>(end - p)) return false;
  if (!integer(p, end, blob->XCoordinate) || !integer(p, end, blob->YCoordinate)) return false;
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!element(p, end, 0x04, &v, &n) || n != 32) return false;
  std::memcpy(blob->HASH, v, 32);
  if (!element(p, end, 0x04, &v, &n) || n == 0 || n > k_max_cipher || n > cipher_room) return false;
  if (p != end) return false;
  blob->CipherLen = static_cast<ULONG>(n);
  std::memcpy(blob->Cipher, v, n);
  return true;
}

}  // namespace p11
}  // namespace rx
