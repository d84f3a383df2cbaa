// The ANSI X9.31 signature block: padding of a digest (with its trailer
// already appended by the caller, or raw data) to the key's size and the
// inverse.
#pragma once

#include <cstdint>
#include <vector>

#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

// Pads `d` to a k-byte block: 6B BB .. BB BA d CC, or 6A d CC when d fills
// the block; CKR_DATA_INVALID when it does not fit.
CK_RV x931_pad(const std::vector<uint8_t>& d, uint8_t* block, CK_ULONG k);
// The data of a padded block; false when the block is not of that form.
bool x931_unpad(const std::vector<uint8_t>& b, std::vector<uint8_t>* out);

}  // namespace p11
}  // namespace rx
