// Interactive signing: the token signs only once its button was pressed.
//   RSASignInteractive        C0 A0 sel any, value (2), app id, container
//                             id, data; user -> PKCS#1 v1.5 signature
//   ECCSignDataInteractive    C0 A2 mode any, value (2), app id, container
//                             id, then unless the mode is 2: ID length (4),
//                             ID; then the data; user -> r, s
//   ...Cancel                 C0 A0 / C0 A2 (case 1): forgets a press
// While the button has not been pressed the command answers 6F01 (waiting
// for the user); the host repeats it. A confirmation lets the next command
// sign, a refusal answers it 6985. The value (the host's timeout) is not
// used by the token.
#include "card_os.h"
#include "commands/asym_ops.h"
#include "commands/command_util.h"
#include "commands/keypair_util.h"

namespace vtok {

namespace kputil {

void press_button(card_os& os, bool confirm) {
  const uint8_t key = confirm ? 1 : 2;
  os.volatiles().sign_button = key;
  os.volatiles().last_key = key;  // what FC 13 AA answers
}

}  // namespace kputil

namespace {

using namespace kputil;
using asym::bytes;

constexpr uint16_t waiting_for_user = 0x6F01;

// The command without the leading 2-byte value, as the plain signing
// commands take it.
command plain_form(const command& cmd) {
  command c = cmd;
  c.data.erase(c.data.begin(), c.data.begin() + 2);
  return c;
}

// 0 to go on and sign; otherwise the status to answer.
uint16_t take_button(card_os& os) {
  uint8_t& b = os.volatiles().sign_button;
  const uint8_t v = b;
  if (v == 0) return waiting_for_user;
  b = 0;
  return v == 1 ? 0 : sw::conditions_not_satisfied;
}

response rsa_interactive(card_os& os, const command& cmd) {
  if (cmd.apdu_case == 1) {
    os.volatiles().sign_button = 0;
    return response::status(sw::ok);
  }
  const int sel = selector(cmd.p1);
  if (sel < 0) return response::status(sw::wrong_p1p2);
  if (cmd.data.size() <= 6) return response::status(sw::wrong_length);
  const command c = plain_form(cmd);
  target t;
  if (uint16_t s = resolve(os, c, true, &t)) return response::status(s);
  key_pair_slot* slot = nullptr;
  if (uint16_t s = key_of(t, sel, alg_rsa, &slot)) return response::status(s);
  if (uint16_t s = take_button(os)) return response::status(s);
  response r;
  const asym::ready_key_ptr key = os.volatiles().keys.of(*slot);
  if (!key || !asym::rsa_sign_pkcs1(*key, bytes(c.data.begin() + 4, c.data.end()), &r.data))
    return response::status(sw::wrong_data);
  return r;
}

response ecc_interactive(card_os& os, const command& cmd) {
  if (cmd.apdu_case == 1) {
    os.volatiles().sign_button = 0;
    return response::status(sw::ok);
  }
  if (cmd.data.size() < 6) return response::status(sw::wrong_length);
  const command c = plain_form(cmd);
  target t;
  if (uint16_t s = resolve(os, c, true, &t)) return response::status(s);
  key_pair_slot* slot = nullptr;
  if (uint16_t s = key_of(t, 2, alg_ecc, &slot)) return response::status(s);
  const auto& d = c.data;
  bytes id, data;
  if (cmd.p1 == 2) {
    data.assign(d.begin() + 4, d.end());
    if (data.size() != 32) return response::status(sw::wrong_length);
  } else {
    if (d.size() < 8) return response::status(sw::wrong_length);
    const uint32_t n = cmdutil::get_be32(d.data() + 4);
    if (n > d.size() - 8) return response::status(sw::wrong_length);
    id.assign(d.begin() + 8, d.begin() + 8 + n);
    data.assign(d.begin() + 8 + n, d.end());
    if (id.empty()) {
      const char def[] = "1234567812345678";
      id.assign(def, def + 16);
    }
  }
  if (uint16_t s = take_button(os)) return response::status(s);
  response r;
  const asym::ready_key_ptr key = os.volatiles().keys.of(*slot);
  const bool ok = key && (cmd.p1 == 2 ? asym::sm2_sign_digest(*key, data, &r.data)
                                      : asym::sm2_sign_message(*key, id, data, &r.data));
  if (!ok) return response::status(sw::wrong_data);
  return r;
}

}  // namespace

void register_interactive_sign_commands(card_os& os) {
  os.register_handler(0xC0, 0xA0, rsa_interactive);
  os.register_handler(0xC0, 0xA2, ecc_interactive);
}

}  // namespace vtok
