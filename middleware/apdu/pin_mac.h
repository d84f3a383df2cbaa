// The SM4 CBC-MAC of the PIN commands and of the remote-unblock response,
// computed with an explicit padding rule (never the MAC module's
// process-wide mode, which another thread may change at any time).
#pragma once

namespace rx {
namespace pin {

enum class mac_padding {
  always,           // 80 then zero bytes to the next block; a whole block when already aligned
  when_unaligned,   // the same, but nothing when the data fills its blocks
};

// The first 4 bytes of the last SM4-CBC block of the padded data under the
// 16-byte key from the 16-byte initial value. `len` 0..4096. False on a bad
// argument or a cipher failure.
bool sm4_cbc_mac(const unsigned char key[16], const unsigned char iv[16],
                 const unsigned char* data, int len, mac_padding padding, unsigned char mac[4]);

}  // namespace pin
}  // namespace rx
