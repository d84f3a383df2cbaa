/*
 * Builds and strips X9.31 signature blocks: x931_pad frames the data between a 6A or a 6B BB..BA
 * header and a CC trailer so the block is exactly k bytes, and x931_unpad reverses that framing.
 */
#include "pkcs11/pkcs11_x931.h"

#include <cstddef>
#include <cstring>

namespace rx {
namespace p11 {

CK_RV x931_pad(const std::vector<uint8_t>& d, uint8_t* block, CK_ULONG k) {
  const size_t n = d.size();
  if (k < 2) return CKR_DATA_INVALID;
  // Data too long for the block is a data length, not invalid data.
  if (n > k - 2) return CKR_DATA_LEN_RANGE;
  // For example, k 8 and three data bytes give 6B BB BB BA d d d CC, while k 5 and three bytes
  // give 6A d d d CC.
  if (n + 2 == k) {
    block[0] = 0x6A;
  } else {
    block[0] = 0x6B;
    std::memset(block + 1, 0xBB, k - n - 3);
    block[k - n - 2] = 0xBA;
  }
  if (n != 0) std::memcpy(block + k - n - 1, d.data(), n);
  block[k - 1] = 0xCC;
  return CKR_OK;
}

bool x931_unpad(const std::vector<uint8_t>& b, std::vector<uint8_t>* out) {
  if (b.size() < 2 || b.back() != 0xCC) return false;
  size_t start = 0;
  if (b[0] == 0x6A) {
    start = 1;
  } else if (b[0] == 0x6B) {
    size_t i = 1;
    while (i < b.size() && b[i] == 0xBB) ++i;
    // The run of BB must end in BA before the trailer, and 6B BA CC yields empty data.
    if (i >= b.size() - 1 || b[i] != 0xBA) return false;
    start = i + 1;
  } else {
    return false;
  }
  out->assign(b.begin() + static_cast<std::ptrdiff_t>(start), b.end() - 1);
  return true;
}

}  // namespace p11
}  // namespace rx
