// Sealing of the secrets in the virtual token's saved state: PIN keys,
// private keys and the device authentication key are written as
// AES-256-GCM boxes under one per-install state key, never in clear.
//
// The state key comes from a key file (the service's DIR/state.key, 32
// random bytes, mode 0600, created on first use) or, when no file was
// named, from a random key made once per process (in-process tokens, whose
// saved states only live as long as the process).
//
// Box layout, written as hex: nonce (12 bytes) ‖ ciphertext ‖ tag (16),
// with the field's label as additional data, so a box cannot be moved to
// another field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtok {
namespace seal {

constexpr size_t state_key_size = 32;

// Takes the state key from `path`: an existing file must be a regular file
// (not a link) of this user, readable by nobody else, of exactly 32 bytes;
// a missing one is created with fresh random bytes, mode 0600. On failure
// the current key is kept and *error says why.
bool use_key_file(const std::string& path, std::string* error);

// Back to a random per-process key (tests).
void use_process_key();

// Seals `plain` for the field `label`; hex of nonce ‖ ciphertext ‖ tag.
std::string seal_hex(const std::string& label, const std::vector<uint8_t>& plain);

// Opens a box made by seal_hex for the same label under the current key.
// Throws std::invalid_argument when the box is malformed, made under
// another key or for another field, or its plain text is longer than max.
std::vector<uint8_t> open_hex(const std::string& label, const std::string& box, size_t max);

}  // namespace seal
}  // namespace vtok
