// Shared steps of the session-key, cipher and MAC commands: reading the
// app id / container id / key id head and finding the key slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card_os.h"
#include "crypto/crypto_state.h"

namespace vtok {
namespace cryptocmd {

constexpr uint16_t sw_key_not_found = 0x6A8C;
constexpr uint16_t sw_no_room = 0x6A84;
constexpr uint16_t sw_file_not_found = 0x6A93;
constexpr uint16_t sw_no_operation = 0x6985;  // no init before the data

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Whether the container exists in the application. Keys of containers
// that are gone are dropped first.
bool container_known(card_os& os, uint16_t app, uint16_t cont);

// The ids at the head of the data (6 bytes: app, container, key): the slot,
// or null with *sw set (6700 short data, 6A88 unknown container, 6A8C no
// such key).
session_key_slot* key_of(card_os& os, const command& cmd, uint16_t* sw);

}  // namespace cryptocmd
}  // namespace vtok
