/*
 * Shared PIN helpers for the PIN command handlers: deriving a PIN's verify key, decrypting a PIN
 * block, computing the truncated SM4 CBC-MAC, checking command lengths and moving try counters. A
 * handler typically checks the length, opens the block under a key, recomputes the MAC over the
 * recovered PIN from a challenge-based initial value, then calls set_pin. wiper clears temporary
 * buffers when their scope ends.
 */
#include "commands/pin_util.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "commands/card_fs_util.h"
#include "commands/sm4.h"

namespace vtok {
namespace pinutil {

namespace {
// This is the least number of bytes hashed for a verify key, and set_pin also derives a change key
// only for PINs longer than this.
constexpr size_t min_hashed = 16;
}

wiper::~wiper() {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

secret_bytes verify_key_of(const uint8_t* pin, size_t n) {
  std::array<uint8_t, verify_hashed_max> buf{};
  const size_t used = std::min(n, verify_hashed_max);
  std::copy(pin, pin + used, buf.begin());
  uint8_t digest[SHA_DIGEST_LENGTH];
  // The zero-filled buffer is hashed over max(used, 16) bytes: a 6-byte PIN hashes 16 bytes (the
  // PIN, then 10 zeros), while a 40-byte PIN hashes only its first 32.
  SHA1(buf.data(), std::max(used, min_hashed), digest);
  secret_bytes k(std::vector<uint8_t>(digest, digest + 16));
  OPENSSL_cleanse(buf.data(), buf.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return k;
}

void set_pin(pin_record& p, const uint8_t* pin, size_t n) {
  p.key = verify_key_of(pin, n);
  // A PIN of 16 bytes or fewer gets an empty change key.
  p.change_key = n > min_hashed ? pin_key_of(pin, n) : secret_bytes();
  p.retries_left = p.max_retries;
  p.is_default = false;
}

block_result open_pin_block(const uint8_t key[16], const uint8_t* block, size_t len,
                            secret_bytes* pin) {
  // Rejecting short or ragged lengths before decrypting also ensures that plain[0] and plain[1]
  // exist.
  if (len < sm4_block || len % sm4_block != 0) return block_result::garbled;
  std::vector<uint8_t> plain(len);
  wiper w{plain};
  if (!sm4_ecb(false, key, block, len, plain.data())) return block_result::garbled;
  const size_t n = static_cast<size_t>(plain[0]) | static_cast<size_t>(plain[1]) << 8;
  // The length must match exactly. For example, n = 6 needs 16 bytes, but n = 14 needs 32 because
  // 2 + 14 + 1 = 17 spills into a second block. The length always exceeds n + 2, so plain[2 + n]
  // is in range.
  if (len != ((n + 2) / 16) * 16 + 16) return block_result::garbled;
  if (plain[2 + n] != 0x80) return block_result::garbled;
  if (std::any_of(plain.begin() + static_cast<std::ptrdiff_t>(3 + n), plain.end(),
                  [](uint8_t b) { return b != 0; }))
    return block_result::garbled;
  const auto text = plain.begin() + 2;
  const auto end = text + static_cast<std::ptrdiff_t>(n);
  // A block that passes every layout check but holds unusable PIN text is reported as bad_pin, not
  // garbled.
  if (n == 0 || n > pin_text_max || std::find(text, end, 0) != end) return block_result::bad_pin;
  pin->v.assign(text, end);
  return block_result::ok;
}

bool cbc_mac(const uint8_t key[16], const uint8_t iv[16], const std::vector<uint8_t>& data,
             padding pad, uint8_t out[4]) {
  std::vector<uint8_t> m(data);
  wiper w{m};
  // With always, aligned data still gains a whole block, so 16 bytes become 32. With
  // when_unaligned, 16 bytes stay as they are.
  if (pad == padding::always || m.size() % sm4_block != 0) {
    m.push_back(0x80);
    while (m.size() % sm4_block != 0) m.push_back(0);
  }
  std::array<uint8_t, sm4_block> state;
  std::copy(iv, iv + sm4_block, state.begin());
  for (size_t off = 0; off < m.size(); off += sm4_block) {
    for (size_t i = 0; i < sm4_block; ++i) state[i] ^= m[off + i];
    if (!sm4_ecb(true, key, state.data(), sm4_block, state.data())) return false;
  }
  std::copy(state.begin(), state.begin() + mac_size, out);
  OPENSSL_cleanse(state.data(), state.size());
  return true;
}

bool challenge_iv(const std::vector<uint8_t>& challenge, uint8_t iv[16]) {
  if (challenge.size() < 8) return false;
  std::fill(iv, iv + 16, 0);
  std::copy(challenge.begin(), challenge.begin() + 8, iv);
  return true;
}

bool block_and_mac_length_ok(size_t n) {
  // The smallest accepted size is 22 bytes (app id, one block, MAC); 38 bytes carries two blocks.
  return n >= 2 + sm4_block + mac_size && n <= pin_cmd_data_max &&
         (n - 2 - mac_size) % sm4_block == 0;
}

response wrong_pin(card_os& os, application_record& a, uint8_t type) {
  pin_record& p = a.pin(type);
  os.volatiles().security[a.id] &= ~fsutil::verified_bit(type);
  // The count stops at zero, and the 63Cx status carries whatever count remains.
  if (p.retries_left > 0) --p.retries_left;
  os.mark_persistent_changed();
  return response::status(static_cast<uint16_t>(sw::retries_left_base | p.retries_left));
}

void right_pin(card_os& os, pin_record& p) {
  // The state is changed and marked persistent only when the count actually differs.
  if (p.retries_left != p.max_retries) {
    p.retries_left = p.max_retries;
    os.mark_persistent_changed();
  }
}

}  // namespace pinutil
}  // namespace vtok
