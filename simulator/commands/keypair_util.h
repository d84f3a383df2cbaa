// Helpers of the key-pair commands: the key selector and the container the
// command data addresses, with the security check.
#pragma once

#include <cstdint>

#include "card_fs.h"
#include "card_os.h"

namespace vtok {

void register_rsa_commands(card_os& os);  // commands/rsa_commands.cpp
void register_ecc_commands(card_os& os);  // commands/ecc_commands.cpp
void register_interactive_sign_commands(card_os& os);  // commands/interactive_sign.cpp
void register_ram_key_commands(card_os& os);  // commands/ram_keys.cpp

namespace kputil {

constexpr uint8_t alg_rsa = 1;
constexpr uint8_t alg_ecc = 2;
// A signature that does not verify.
constexpr uint16_t bad_signature = 0x6A98;

// 2 signature pair, 1 exchange pair (P1 0 or 1); -1 for anything else.
inline int selector(uint8_t p1) { return p1 == 2 ? 2 : (p1 <= 1 ? 1 : -1); }

struct target {
  application_record* app = nullptr;
  container_record* cont = nullptr;
};

// Resolves app id and container id at the start of the data (6A88 when
// unknown or not open); with `user`, 6982 unless the user is verified.
// 0 when resolved.
uint16_t resolve(card_os& os, const command& cmd, bool user, target* t);

// The key pair a command addresses: present and of the algorithm
// (6A8C otherwise).
uint16_t key_of(target& t, int sel, uint8_t alg, key_pair_slot** slot);

// The user presses the token's button: confirm (true) or refuse the
// interactive signature the host is waiting for. The press is also the last
// button pressed (1 confirm, 2 refuse). Call under the bus lock.
void press_button(card_os& os, bool confirm);

}  // namespace kputil
}  // namespace vtok
