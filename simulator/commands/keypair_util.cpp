/*
 * Helpers shared by the key-pair and key-transport commands. resolve finds the application and
 * container named at the start of the command data. key_of and store_pair read and write one of
 * the container's pair slots. rsa_pair_from_blob turns the 1164-byte private key structure into
 * the stored public and private forms.
 */
#include "commands/keypair_util.h"

#include <openssl/crypto.h>

#include "commands/card_fs_util.h"
#include "commands/command_util.h"

namespace vtok {
namespace kputil {

uint16_t resolve(card_os& os, const command& cmd, bool user, target* t) {
  // The app id and container id take the first 4 bytes.
  if (cmd.data.size() < 4) return sw::wrong_length;
  t->app = fsutil::open_app(os, cmd.data);
  if (!t->app) return sw::reference_not_found;
  t->cont = fsutil::container_at(*t->app, cmd.data);
  if (!t->cont) return sw::reference_not_found;
  // This runs after both lookups, so an unknown container answers 6A88 even when the user is not
  // verified.
  if (user && !fsutil::has(os, t->app->id, fsutil::user_verified)) return sw::security_not_satisfied;
  return 0;
}

uint16_t key_of(target& t, int sel, uint8_t alg, key_pair_slot** slot) {
  key_pair_slot& s = t.cont->slot(sel == 2);
  if (!s.present() || s.alg != alg) return fsutil::key_not_found;
  *slot = &s;
  return 0;
}

void store_pair(card_os& os, key_pair_slot& slot, uint8_t alg, uint32_t bits,
                const asym::bytes& pub, const asym::bytes& priv) {
  slot.alg = alg;
  slot.bits = bits;
  slot.public_key = pub;
  slot.private_key = secret_bytes(asym::bytes(priv));
  os.mark_persistent_changed();
}

uint16_t rsa_pair_from_blob(const uint8_t* b, uint32_t* bits_out, asym::bytes* pub,
                            asym::bytes* priv) {
  // BitLen is little-endian (host order): bytes 00 04 00 00 give 1024.
  const uint32_t bits = static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 |
                        static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 24;
  if (bits != 1024 && bits != 2048) return sw::wrong_data;
  const size_t k = bits / 8, h = k / 2;
  // Numbers are right-aligned in their fields, so only the last `used` bytes are taken. For 1024
  // bits the modulus is bytes 136..263.
  auto field = [&](size_t off, size_t size, size_t used) {
    return asym::bytes(b + off + size - used, b + off + size);
  };
  asym::bytes n = field(8, 256, k), d = field(268, 256, k);
  asym::bytes p = field(524, 128, h), q = field(652, 128, h), dp = field(780, 128, h),
              dq = field(908, 128, h), qi = field(1036, 128, h);
  // Unlike BitLen, the exponent is read big-endian.
  const uint32_t e = cmdutil::get_be32(b + 264);
  const bool ok = asym::rsa_from_numbers(n, e, d, p, q, dp, dq, qi, pub, priv);
  for (asym::bytes* s : {&d, &p, &q, &dp, &dq, &qi}) OPENSSL_cleanse(s->data(), s->size());
  // A valid public form is the modulus plus a 4-byte exponent, k + 4 bytes.
  if (!ok || pub->size() != k + 4) {
    if (!priv->empty()) OPENSSL_cleanse(priv->data(), priv->size());
    return sw::wrong_data;
  }
  *bits_out = bits;
  return 0;
}

}  // namespace kputil
}  // namespace vtok
