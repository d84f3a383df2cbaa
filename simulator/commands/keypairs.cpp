// Key-pair commands of a container (docs/key-pairs.md). Data starts with
// app id and container id unless a line says otherwise; "user" marks the
// commands that need the user verified in the application (else 6982).
//   GenRSAKeyPair        80 54 00 00, bits (2); user -> modulus, exponent (4)
//   GenRSAKeyPairEx      C0 26 sel 00, bits (2); user -> modulus, exponent (4)
//   GenECCKeyPair        80 70 00 00, bits (4) = 256; user -> X, Y
//   ExportPublicKey      80 88 sel 00 -> bits (4), then modulus, exponent (4)
//                        or X, Y
//   ImportExtRSAKeyPair  C0 20 sel 00 (chained), the 1164-byte private key
//                        structure in host (little-endian) order; user
//   ImportExtECCKeyPair  C0 2C sel 00, 132-byte public key structure, the
//                        64-byte private key field; user
// Selector (P1): 2 signature pair, 0 or 1 exchange pair; else 6A86.
#include <openssl/crypto.h>

#include "card_os.h"
#include "commands/asym_ops.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/commands.h"
#include "commands/keypair_util.h"

namespace vtok {

namespace {

using namespace fsutil;
using namespace kputil;

response store(card_os& os, key_pair_slot& slot, uint8_t alg, uint32_t bits, asym::bytes pub,
               asym::bytes priv) {
  store_pair(os, slot, alg, bits, pub, priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return response::status(sw::ok);
}

response gen_rsa(card_os& os, const command& cmd, bool extended) {
  int sel = 2;
  if (extended) {
    sel = selector(cmd.p1);
    if (sel < 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  } else if (cmd.p1 != 0 || cmd.p2 != 0) {
    return response::status(sw::wrong_p1p2);
  }
  if (cmd.apdu_case != 4 || cmd.data.size() != 6) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  const unsigned bits = static_cast<unsigned>(be16(cmd.data.data() + 4));
  if (bits != 1024 && bits != 2048) return response::status(sw::wrong_data);
  asym::bytes pub, priv;
  if (!asym::rsa_generate(bits, &pub, &priv)) return response::status(sw::no_diagnosis);
  response r = store(os, t.cont->slot(sel == 2), alg_rsa, bits, pub, priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  r.data = pub;
  return r;
}

response gen_rsa_plain(card_os& os, const command& cmd) { return gen_rsa(os, cmd, false); }
response gen_rsa_ex(card_os& os, const command& cmd) { return gen_rsa(os, cmd, true); }

response gen_ecc(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4 || cmd.data.size() != 8) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  if (cmdutil::get_be32(cmd.data.data() + 4) != 256) return response::status(sw::wrong_data);
  asym::bytes pub, priv;
  if (!asym::sm2_generate(&pub, &priv)) return response::status(sw::no_diagnosis);
  response r = store(os, t.cont->sign, alg_ecc, 256, pub, priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  r.data = pub;
  return r;
}

response export_public(card_os& os, const command& cmd) {
  const int sel = selector(cmd.p1);
  if (sel < 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4 || cmd.data.size() != 4) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, false, &t)) return response::status(s);
  const key_pair_slot& slot = t.cont->slot(sel == 2);
  if (!slot.present()) return response::status(key_not_found);
  response r;
  r.data.assign(4, 0);
  cmdutil::put_be32(r.data, 0, slot.bits);
  r.data.insert(r.data.end(), slot.public_key.begin(), slot.public_key.end());
  return r;
}

// The numbers of a 1164-byte private key structure: AlgID, BitLen (host
// order), modulus (256), exponent (4), private exponent (256), primes and
// CRT values (128 each), right-aligned.
response import_ext_rsa(card_os& os, const command& cmd) {
  const int sel = selector(cmd.p1);
  if (sel < 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  constexpr size_t blob = 1164;
  if (cmd.apdu_case != 3 || cmd.data.size() != 4 + blob) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  uint32_t bits = 0;
  asym::bytes pub, priv;
  if (uint16_t s = rsa_pair_from_blob(cmd.data.data() + 4, &bits, &pub, &priv))
    return response::status(s);
  return store(os, t.cont->slot(sel == 2), alg_rsa, bits, pub, priv);
}

response import_ext_ecc(card_os& os, const command& cmd) {
  const int sel = selector(cmd.p1);
  if (sel < 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() != 4 + 196) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  const uint8_t* b = cmd.data.data() + 4;
  asym::bytes pub(b + 4 + 32, b + 4 + 64);
  pub.insert(pub.end(), b + 68 + 32, b + 68 + 64);
  asym::bytes priv(b + 132 + 32, b + 196), derived;
  const bool ok = asym::sm2_public_of(priv, &derived) && derived == pub;
  if (!ok) {
    OPENSSL_cleanse(priv.data(), priv.size());
    return response::status(sw::wrong_data);
  }
  response r = store(os, t.cont->slot(sel == 2), alg_ecc, 256, pub, priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return r;
}

}  // namespace

void register_keypair_commands(card_os& os) {
  os.register_handler(0x80, 0x54, gen_rsa_plain);
  os.register_handler(0xC0, 0x26, gen_rsa_ex);
  os.register_handler(0x80, 0x70, gen_ecc);
  os.register_handler(0x80, 0x88, export_public);
  os.register_handler(0xC0, 0x20, import_ext_rsa);
  os.register_handler(0xC0, 0x2C, import_ext_ecc);
  register_rsa_commands(os);
  register_ecc_commands(os);
  register_interactive_sign_commands(os);
  register_ram_key_commands(os);
}

}  // namespace vtok
