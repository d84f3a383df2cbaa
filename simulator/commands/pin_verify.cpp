// VerifyPin  80 18 00 type, app id (2) and a 16-byte PIN block: SM4-ECB
// under the PIN key of (08 00 | the first 8 bytes of the last challenge |
// 80 | 5 zero bytes). Type 0 administrator, 1 user.
//
// Every VerifyPin consumes the challenge, whatever its outcome; with fewer
// than 8 challenge bytes it answers 6985 and costs no try. A wrong block
// costs one try and clears the PIN's verified state: 63Cx with x tries left
// (63C0 for the last one); with no tries left every VerifyPin answers 6983.
// Success restores the tries and marks the PIN verified for the application
// until it is closed for the last time, its PINs are replaced, or the token
// is reset. An application without PINs (the hidden one) answers 6985.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "card_os.h"
#include "commands/card_fs_util.h"
#include "commands/commands.h"
#include "commands/sm4.h"

namespace vtok {

response run_verify_pin_ms(card_os& os, const command& cmd);

namespace {

using namespace fsutil;

constexpr size_t challenge_used = 8;
constexpr size_t data_size = 2 + sm4_block;

struct wiped_block {
  std::array<uint8_t, sm4_block> b{};
  ~wiped_block() { OPENSSL_cleanse(b.data(), b.size()); }
};

response verify_pin(card_os& os, const command& cmd) {
  if (cmd.p1 == 1) return run_verify_pin_ms(os, cmd);  // pin_commands.cpp
  std::vector<uint8_t> challenge = os.use_challenge();
  struct wipe_challenge {
    std::vector<uint8_t>& v;
    ~wipe_challenge() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe{challenge};

  if (cmd.p1 != 0 || cmd.p2 > 1) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() != data_size) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  pin_record& pin = a->pin(cmd.p2);
  if (!pin.set()) return response::status(sw::conditions_not_satisfied);
  if (pin.retries_left == 0) return response::status(sw::auth_blocked);
  if (challenge.size() < challenge_used) return response::status(sw::conditions_not_satisfied);

  wiped_block expected;
  expected.b[0] = static_cast<uint8_t>(challenge_used);
  std::copy(challenge.begin(), challenge.begin() + challenge_used, expected.b.begin() + 2);
  expected.b[2 + challenge_used] = 0x80;
  if (!sm4_ecb(true, pin.key.v.data(), expected.b.data(), sm4_block, expected.b.data()))
    return response::status(sw::no_diagnosis);
  auto& security = os.volatiles().security;
  if (CRYPTO_memcmp(expected.b.data(), cmd.data.data() + 2, sm4_block) != 0) {
    security[a->id] &= ~verified_bit(cmd.p2);
    --pin.retries_left;
    os.mark_persistent_changed();
    return response::status(static_cast<uint16_t>(sw::retries_left_base | pin.retries_left));
  }
  if (pin.retries_left != pin.max_retries) {
    pin.retries_left = pin.max_retries;
    os.mark_persistent_changed();
  }
  security[a->id] |= verified_bit(cmd.p2);
  return response::status(sw::ok);
}

}  // namespace

void register_pin_verify_commands(card_os& os) { os.register_handler(0x80, 0x18, verify_pin); }

}  // namespace vtok
