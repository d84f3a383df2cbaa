// The PIN commands beside VerifyPin (pin_verify.cpp); docs/pin-commands.md
// gives the bytes and the answers.
//
//   80 18 01 t  VerifyPin_MS     app id, L, the PIN (L bytes)
//   84 16 00 t  ChangePin        app id, new PIN block under the PIN's block
//                                key, MAC; needs the PIN verified
//   84 16 01 t  ChangePin_ms     app id, L, the old PIN, the new PIN
//   84 1A 00 00 UnblockPin       app id, new user PIN block under the
//                                administrator PIN's block key, MAC
//   84 1A 00 01 UnblockPin_MS    app id, L, the administrator PIN, new PIN
//   84 1A 01 00 RemoteUnblockPin app id, the remote-unblock response
//   C4 34 00 00 ReloadPin        app id, new user PIN block under the
//                                challenge, MAC; needs the administrator
//   80 14 00 t  GetPinInfo       app id -> maximum, left, default flag
//   80 1C s 00  ClearSecureState app id
//
// Only a proof of a PIN costs a try: a wrong PIN, or a block that does not
// open under the key of a PIN that has not been verified (UnblockPin,
// RemoteUnblockPin: the administrator PIN). A wrong MAC (6988), a garbled
// block under a verified or challenge key (6A80) and a wrong length (6700)
// cost nothing.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "card_os.h"
#include "commands/card_fs_util.h"
#include "commands/commands.h"
#include "commands/pin_util.h"
#include "commands/sm4.h"

namespace vtok {

namespace {

using namespace fsutil;
using namespace pinutil;

struct wiped_iv {
  std::array<uint8_t, 16> b{};
  ~wiped_iv() { OPENSSL_cleanse(b.data(), b.size()); }
};

// The MAC at the end of a "block + MAC" command over the new PIN.
bool mac_matches(const uint8_t key[16], const uint8_t iv[16], const secret_bytes& pin,
                 const std::vector<uint8_t>& data, padding pad) {
  uint8_t mac[mac_size];
  if (!cbc_mac(key, iv, pin.v, pad, mac)) return false;
  const bool ok = CRYPTO_memcmp(mac, data.data() + data.size() - mac_size, mac_size) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

const uint8_t* block_of(const command& cmd) { return cmd.data.data() + 2; }
size_t block_len_of(const command& cmd) { return cmd.data.size() - 2 - mac_size; }

// An _MS PIN item after the app id: L, then L PIN bytes (1..64). Sets *next
// to the offset after it; false when it does not fit.
bool ms_pin_item(const std::vector<uint8_t>& d, secret_bytes* pin, size_t* next) {
  if (d.size() < 3) return false;
  const size_t n = d[2];
  if (n == 0 || n > pin_text_max || d.size() < 3 + n) return false;
  pin->v.assign(d.begin() + 3, d.begin() + 3 + static_cast<std::ptrdiff_t>(n));
  *next = 3 + n;
  return true;
}

// The new PIN at the end of an _MS command: 1..16 bytes, trailing zero
// bytes are padding, no inner zero byte.
bool ms_new_pin(const std::vector<uint8_t>& d, size_t from, secret_bytes* pin) {
  size_t end = d.size();
  while (end > from && d[end - 1] == 0) --end;
  if (end == from || end - from > 16 || d.size() - from > 16) return false;
  if (std::find(d.begin() + static_cast<std::ptrdiff_t>(from),
                d.begin() + static_cast<std::ptrdiff_t>(end), 0) !=
      d.begin() + static_cast<std::ptrdiff_t>(end))
    return false;
  pin->v.assign(d.begin() + static_cast<std::ptrdiff_t>(from),
                d.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

bool pin_matches(const pin_record& p, const secret_bytes& pin) {
  const secret_bytes k = verify_key_of(pin.v.data(), pin.v.size());
  return CRYPTO_memcmp(k.v.data(), p.key.v.data(), 16) == 0;
}

// The user PIN replaced after an administrator proof.
response unblocked(card_os& os, application_record& a, const secret_bytes& new_pin) {
  right_pin(os, a.admin_pin);
  set_pin(a.user_pin, new_pin.v.data(), new_pin.v.size());
  os.volatiles().security[a.id] &= ~user_verified;
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response verify_pin_ms(card_os& os, const command& cmd) {
  if (cmd.p2 > 1) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  secret_bytes pin;
  size_t next = 0;
  if (!ms_pin_item(cmd.data, &pin, &next) || next != cmd.data.size())
    return response::status(sw::wrong_length);
  pin_record& p = a->pin(cmd.p2);
  if (!p.set()) return response::status(sw::conditions_not_satisfied);
  if (p.retries_left == 0) return response::status(sw::auth_blocked);
  if (!pin_matches(p, pin)) return wrong_pin(os, *a, cmd.p2);
  right_pin(os, p);
  os.volatiles().security[a->id] |= verified_bit(cmd.p2);
  return response::status(sw::ok);
}

response change_pin_ms(card_os& os, const command& cmd) {
  if (cmd.p2 > 1) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  secret_bytes old_pin, new_pin;
  size_t next = 0;
  if (!ms_pin_item(cmd.data, &old_pin, &next)) return response::status(sw::wrong_length);
  if (!ms_new_pin(cmd.data, next, &new_pin)) return response::status(sw::wrong_data);
  pin_record& p = a->pin(cmd.p2);
  if (!p.set()) return response::status(sw::conditions_not_satisfied);
  if (p.retries_left == 0) return response::status(sw::auth_blocked);
  if (!pin_matches(p, old_pin)) return wrong_pin(os, *a, cmd.p2);
  set_pin(p, new_pin.v.data(), new_pin.v.size());
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response change_pin(card_os& os, const command& cmd) {
  if (cmd.p1 == 1) return change_pin_ms(os, cmd);
  std::vector<uint8_t> challenge = os.use_challenge();
  wiper wipe{challenge};
  if (cmd.p1 != 0 || cmd.p2 > 1) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || !block_and_mac_length_ok(cmd.data.size()))
    return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  pin_record& p = a->pin(cmd.p2);
  if (!p.set()) return response::status(sw::conditions_not_satisfied);
  if (p.retries_left == 0) return response::status(sw::auth_blocked);
  if (!has(os, a->id, verified_bit(cmd.p2))) return response::status(sw::security_not_satisfied);
  wiped_iv iv;
  if (!challenge_iv(challenge, iv.b.data())) return response::status(sw::conditions_not_satisfied);
  secret_bytes new_pin;
  const uint8_t* key = p.block_key().v.data();
  if (open_pin_block(key, block_of(cmd), block_len_of(cmd), &new_pin) != block_result::ok)
    return response::status(sw::wrong_data);
  if (!mac_matches(key, iv.b.data(), new_pin, cmd.data, padding::always))
    return response::status(sw_bad_mac);
  set_pin(p, new_pin.v.data(), new_pin.v.size());
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response unblock_pin_ms(card_os& os, const command& cmd) {
  if (cmd.apdu_case != 3) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  secret_bytes admin, new_pin;
  size_t next = 0;
  if (!ms_pin_item(cmd.data, &admin, &next)) return response::status(sw::wrong_length);
  if (!ms_new_pin(cmd.data, next, &new_pin)) return response::status(sw::wrong_data);
  if (!a->admin_pin.set() || !a->user_pin.set())
    return response::status(sw::conditions_not_satisfied);
  if (a->admin_pin.retries_left == 0) return response::status(sw::auth_blocked);
  if (!pin_matches(a->admin_pin, admin)) return wrong_pin(os, *a, 0);
  return unblocked(os, *a, new_pin);
}

// UnblockPin and RemoteUnblockPin: the block opens under the administrator
// PIN's block key or the administrator PIN is wrong.
response unblock_with_block(card_os& os, const command& cmd, const uint8_t iv[16], padding pad) {
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  if (!a->admin_pin.set() || !a->user_pin.set())
    return response::status(sw::conditions_not_satisfied);
  if (a->admin_pin.retries_left == 0) return response::status(sw::auth_blocked);
  if (!iv) return response::status(sw::conditions_not_satisfied);
  secret_bytes new_pin;
  const uint8_t* key = a->admin_pin.block_key().v.data();
  switch (open_pin_block(key, block_of(cmd), block_len_of(cmd), &new_pin)) {
    case block_result::garbled: return wrong_pin(os, *a, 0);
    case block_result::bad_pin: return response::status(sw::wrong_data);
    case block_result::ok: break;
  }
  if (!mac_matches(key, iv, new_pin, cmd.data, pad)) return response::status(sw_bad_mac);
  return unblocked(os, *a, new_pin);
}

response remote_unblock_pin(card_os& os, const command& cmd) {
  std::vector<uint8_t> request;
  request.swap(os.volatiles().remote_unblock_request);
  wiper wipe{request};
  if (cmd.apdu_case != 3 || !block_and_mac_length_ok(cmd.data.size()) ||
      cmd.data.size() > 2 + 126)
    return response::status(sw::wrong_length);
  wiped_iv iv;
  std::copy(request.begin(), request.begin() + std::min<std::ptrdiff_t>(16, request.size()),
            iv.b.begin());
  return unblock_with_block(os, cmd, request.empty() ? nullptr : iv.b.data(),
                            padding::when_unaligned);
}

response unblock_pin(card_os& os, const command& cmd) {
  if (cmd.p1 == 0 && cmd.p2 == 1) return unblock_pin_ms(os, cmd);
  if (cmd.p1 == 1 && cmd.p2 == 0) return remote_unblock_pin(os, cmd);
  std::vector<uint8_t> challenge = os.use_challenge();
  wiper wipe{challenge};
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || !block_and_mac_length_ok(cmd.data.size()))
    return response::status(sw::wrong_length);
  wiped_iv iv;
  const bool have = challenge_iv(challenge, iv.b.data());
  return unblock_with_block(os, cmd, have ? iv.b.data() : nullptr, padding::always);
}

response reload_pin(card_os& os, const command& cmd) {
  std::vector<uint8_t> challenge = os.use_challenge();
  wiper wipe{challenge};
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || !block_and_mac_length_ok(cmd.data.size()))
    return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  if (!a->user_pin.set()) return response::status(sw::conditions_not_satisfied);
  if (!has(os, a->id, admin_verified)) return response::status(sw::security_not_satisfied);
  wiped_iv key;
  if (!challenge_iv(challenge, key.b.data())) return response::status(sw::conditions_not_satisfied);
  secret_bytes new_pin;
  if (open_pin_block(key.b.data(), block_of(cmd), block_len_of(cmd), &new_pin) != block_result::ok)
    return response::status(sw::wrong_data);
  if (!mac_matches(key.b.data(), key.b.data(), new_pin, cmd.data, padding::always))
    return response::status(sw_bad_mac);
  set_pin(a->user_pin, new_pin.v.data(), new_pin.v.size());
  os.volatiles().security[a->id] &= ~user_verified;
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response get_pin_info(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 > 1) return response::status(sw::wrong_p1p2);
  if ((cmd.apdu_case != 3 && cmd.apdu_case != 4) || cmd.data.size() != 2 ||
      (cmd.has_le && cmd.le < 3))
    return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  const pin_record& p = a->pin(cmd.p2);
  if (!p.set()) return response::status(sw::conditions_not_satisfied);
  response r;
  r.data = {p.max_retries, p.retries_left, static_cast<uint8_t>(p.is_default ? 1 : 0)};
  return r;
}

response clear_secure_state(card_os& os, const command& cmd) {
  if (cmd.p1 > 3 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() != 2) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  const uint32_t bits = cmd.p1 == 1 ? admin_verified
                        : cmd.p1 == 2 ? user_verified
                                      : admin_verified | user_verified;
  os.volatiles().security[a->id] &= ~bits;
  return response::status(sw::ok);
}

}  // namespace

response run_verify_pin_ms(card_os& os, const command& cmd) { return verify_pin_ms(os, cmd); }

void register_pin_commands(card_os& os) {
  os.register_handler(0x84, 0x16, change_pin);
  os.register_handler(0x84, 0x1A, unblock_pin);
  os.register_handler(0xC4, 0x34, reload_pin);
  os.register_handler(0x80, 0x14, get_pin_info);
  os.register_handler(0x80, 0x1C, clear_secure_state);
}

}  // namespace vtok
