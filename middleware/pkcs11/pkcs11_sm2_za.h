// The SM2 signer's Z value (GM/T 0003.2, GM/T 0009) for the default user
// identity "1234567812345678".
#pragma once

#include <cstdint>

namespace rx {
namespace p11 {

// x and y: the 32-byte public key coordinates; z: 32 bytes out. False if
// the digest fails.
bool sm2_default_za(const uint8_t* x, const uint8_t* y, uint8_t* z);

}  // namespace p11
}  // namespace rx
