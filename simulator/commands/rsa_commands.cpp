// RSA operations (docs/key-pairs.md). Container commands carry app id and
// container id first; "user" marks those that need the user verified.
//   RSASignData   80 58 sel mode, data; user -> PKCS#1 v1.5 signature
//   RSASignEx     C0 1C sel mode, data; user -> signature
//   RSAVerifyEx   C0 1E sel mode, data length (4), data, signature
//   RSAEncrypt    C0 18 sel 00, data -> PKCS#1 v1.5 cipher text
//   RSADecrypt    C0 1A sel 00, cipher text; user -> plain text
//   RSAPublic     C0 14 sel 00, block -> raw public operation
//   RSAPrivate    C0 16 sel 00, block; user -> raw private operation
// With a public key record (bits (4), modulus, exponent (4)) instead:
//   RSAVerify     80 5E sel mode, record, data length (4), data,
//                 signature length (2), signature
//   ExRSAPubKey.. 80 60 00|01 00, record, data length (4), data -> raw
//                 (P1 0) or PKCS#1 v1.5 encrypted (P1 1)
// Mode 0x80 (and 0): the data is signed as given (block type 1 padding
// only); others 6A86. A signature that does not verify: 6A98.
#include <openssl/crypto.h>

#include "card_os.h"
#include "commands/asym_ops.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/keypair_util.h"

namespace vtok {

namespace {

using namespace kputil;
using asym::bytes;

bool mode_ok(uint8_t m) { return m == 0x80 || m == 0x00; }

bytes tail(const command& cmd, size_t from) {
  return bytes(cmd.data.begin() + static_cast<long>(from), cmd.data.end());
}

response answer(bool ok, bytes out, uint16_t fail = sw::wrong_data) {
  if (!ok) return response::status(fail);
  response r;
  r.data = std::move(out);
  return r;
}

// A public key record at `at`: its length in *used.
bool record_at(const std::vector<uint8_t>& d, size_t at, bytes* pub, size_t* used) {
  if (d.size() < at + 4) return false;
  const uint32_t bits = cmdutil::get_be32(d.data() + at);
  if (bits != 1024 && bits != 2048) return false;
  const size_t n = bits / 8 + 4;
  if (d.size() < at + 4 + n) return false;
  pub->assign(d.begin() + static_cast<long>(at + 4), d.begin() + static_cast<long>(at + 4 + n));
  *used = 4 + n;
  return true;
}

enum class kind { sign, encrypt, decrypt, raw_public, raw_private };

response container_op(card_os& os, const command& cmd, kind k) {
  const int sel = selector(cmd.p1);
  const bool sign = k == kind::sign;
  if (sel < 0 || (sign ? !mode_ok(cmd.p2) : cmd.p2 != 0)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case < 3 || cmd.data.size() <= 4) return response::status(sw::wrong_length);
  const bool user = k == kind::sign || k == kind::decrypt || k == kind::raw_private;
  target t;
  if (uint16_t s = resolve(os, cmd, user, &t)) return response::status(s);
  key_pair_slot* slot = nullptr;
  if (uint16_t s = key_of(t, sel, alg_rsa, &slot)) return response::status(s);
  const bytes in = tail(cmd, 4);
  bytes out;
  bool ok = false;
  asym::ready_key_ptr key;
  if (user) {
    key = os.volatiles().keys.of(*slot);
    if (!key) return response::status(sw::wrong_data);
  }
  switch (k) {
    case kind::sign: ok = asym::rsa_sign_pkcs1(*key, in, &out); break;
    case kind::encrypt: ok = asym::rsa_encrypt_pkcs1(slot->public_key, in, &out); break;
    case kind::decrypt: ok = asym::rsa_decrypt_pkcs1(*key, in, &out); break;
    case kind::raw_public: ok = asym::rsa_raw_public(slot->public_key, in, &out); break;
    case kind::raw_private: ok = asym::rsa_raw_private(*key, in, &out); break;
  }
  return answer(ok, std::move(out));
}

response sign(card_os& os, const command& cmd) { return container_op(os, cmd, kind::sign); }
response encrypt(card_os& os, const command& cmd) { return container_op(os, cmd, kind::encrypt); }
response decrypt(card_os& os, const command& cmd) { return container_op(os, cmd, kind::decrypt); }
response raw_public(card_os& os, const command& cmd) { return container_op(os, cmd, kind::raw_public); }
response raw_private(card_os& os, const command& cmd) {
  return container_op(os, cmd, kind::raw_private);
}

response verify_ex(card_os& os, const command& cmd) {
  const int sel = selector(cmd.p1);
  if (sel < 0 || !mode_ok(cmd.p2)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() < 8) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, false, &t)) return response::status(s);
  key_pair_slot* slot = nullptr;
  if (uint16_t s = key_of(t, sel, alg_rsa, &slot)) return response::status(s);
  const uint32_t n = cmdutil::get_be32(cmd.data.data() + 4);
  if (n > cmd.data.size() - 8) return response::status(sw::wrong_length);
  const bytes data(cmd.data.begin() + 8, cmd.data.begin() + 8 + n);
  const bytes sig = tail(cmd, 8 + n);
  return response::status(asym::rsa_verify_pkcs1(slot->public_key, data, sig) ? sw::ok
                                                                               : bad_signature);
}

response verify(card_os&, const command& cmd) {
  if (cmd.p1 > 2 || !mode_ok(cmd.p2)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3) return response::status(sw::wrong_length);
  bytes pub;
  size_t at = 0;
  if (!record_at(cmd.data, 0, &pub, &at)) return response::status(sw::wrong_length);
  const auto& d = cmd.data;
  if (d.size() < at + 4) return response::status(sw::wrong_length);
  const uint32_t n = cmdutil::get_be32(d.data() + at);
  at += 4;
  if (n > d.size() - at || d.size() - at - n < 2) return response::status(sw::wrong_length);
  const bytes data(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
  at += n;
  const size_t sig_len = fsutil::be16(d.data() + at);
  at += 2;
  if (sig_len != d.size() - at) return response::status(sw::wrong_length);
  return response::status(asym::rsa_verify_pkcs1(pub, data, tail(cmd, at)) ? sw::ok
                                                                             : bad_signature);
}

response ext_public(card_os&, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4) return response::status(sw::wrong_length);
  bytes pub;
  size_t at = 0;
  if (!record_at(cmd.data, 0, &pub, &at) || cmd.data.size() < at + 4)
    return response::status(sw::wrong_length);
  const uint32_t n = cmdutil::get_be32(cmd.data.data() + at);
  if (n != cmd.data.size() - at - 4) return response::status(sw::wrong_length);
  const bytes in = tail(cmd, at + 4);
  bytes out;
  const bool ok = cmd.p1 == 1 ? asym::rsa_encrypt_pkcs1(pub, in, &out)
                              : asym::rsa_raw_public(pub, in, &out);
  return answer(ok, std::move(out));
}

}  // namespace

void register_rsa_commands(card_os& os) {
  os.register_handler(0x80, 0x58, sign);
  os.register_handler(0xC0, 0x1C, sign);
  os.register_handler(0xC0, 0x1E, verify_ex);
  os.register_handler(0x80, 0x5E, verify);
  os.register_handler(0xC0, 0x18, encrypt);
  os.register_handler(0xC0, 0x1A, decrypt);
  os.register_handler(0xC0, 0x14, raw_public);
  os.register_handler(0xC0, 0x16, raw_private);
  os.register_handler(0x80, 0x60, ext_public);
}

}  // namespace vtok
