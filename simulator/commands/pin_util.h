// The virtual token's PIN arithmetic: keys, PIN blocks and the 4-byte
// CBC-MAC of the PIN commands (docs/pin-commands.md). Written from the
// wire format alone; shares nothing with the host library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "card_fs.h"
#include "card_os.h"

namespace vtok {
namespace pinutil {

constexpr size_t pin_text_max = 64;     // a new PIN
constexpr size_t verify_hashed_max = 32;
constexpr size_t mac_size = 4;
constexpr size_t pin_cmd_data_max = 128;
constexpr uint16_t sw_bad_mac = 0x6988;

// The verify key: SHA-1 over the PIN's first 32 bytes at most, zero-padded
// to at least 16 bytes; the first 16 bytes of the digest.
secret_bytes verify_key_of(const uint8_t* pin, size_t n);

// Replaces the PIN: both keys, tries restored, no longer the default PIN.
void set_pin(pin_record& p, const uint8_t* pin, size_t n);

// Decrypts a PIN block under `key`. Its layout: length n (2 bytes
// little-endian), n bytes, 80, zero bytes, ((n + 2) / 16) * 16 + 16 bytes
// in all; anything else is `garbled` (the block was made under another
// key). A block of that layout whose PIN is empty, longer than 64 bytes or
// holds a zero byte is `bad_pin`.
enum class block_result { ok, garbled, bad_pin };
block_result open_pin_block(const uint8_t key[16], const uint8_t* block, size_t len,
                            secret_bytes* pin);

enum class padding { always, when_unaligned };
// The first 4 bytes of the SM4 CBC-MAC of `data` under key from iv.
bool cbc_mac(const uint8_t key[16], const uint8_t iv[16], const std::vector<uint8_t>& data,
             padding pad, uint8_t out[4]);

// The 16-byte initial value of a PIN command's MAC: the first 8 bytes of
// the challenge, then 8 zero bytes. False when the challenge is shorter.
bool challenge_iv(const std::vector<uint8_t>& challenge, uint8_t iv[16]);

// Length check of a "block + MAC" command: app id, whole blocks, 4 bytes.
bool block_and_mac_length_ok(size_t data_size);

// A wrong PIN proof: one try less, the PIN's verified state dropped;
// answers 63Cx.
response wrong_pin(card_os& os, application_record& a, uint8_t type);
// A proof that succeeded: tries restored.
void right_pin(card_os& os, pin_record& p);

// Wipes a vector of secret bytes on leaving a scope.
struct wiper {
  std::vector<uint8_t>& v;
  ~wiper();
};

}  // namespace pinutil
}  // namespace vtok
