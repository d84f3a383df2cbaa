// The key pair in the token's working memory (docs/key-pairs.md). It is
// volatile: a power cycle forgets it. No verification is needed.
//   GenExtRSAKeyPair        C0 80 01 01, bits (2) -> the private part (896
//                           bytes: d in 256, p, q, dp, dq, qinv in 128
//                           each, right-aligned)
//   ExportExtRSAPubKey      C0 82 01 00 (2E) -> AlgID 0x10000 (4), bits (4),
//                           modulus (256, right-aligned), exponent (4)
//   ImportExtRsaKeyPairToRam C0 84 01 00, the 1164-byte private key
//                           structure in host order, or its first 268
//                           bytes and then, in the next command, the
//                           other 896
//   RSAOperation            C0 86 mode 00, block -> raw private (mode 1) or
//                           public (mode 0) operation
//   GenExtSM2KeyPair        C0 80 02 01, 256 (2) -> d (32)
//   ExportExtSM2PubKey      C0 82 02 00 (2E) -> X, Y
//   ImportExtECCKeyPairToRam C0 84 02 00, 200 bytes: 0x20100 (4), bits (4)
//                           (host order), the 64-byte private key field,
//                           zeros
//   ECCOperation            C0 88 mode 00: mode 0 signs a 32-byte digest
//                           (-> r, s); mode 1: cipher record length (4),
//                           cipher record -> plain text
#include <openssl/crypto.h>

#include "card_os.h"
#include "commands/asym_ops.h"
#include "commands/command_util.h"
#include "commands/keypair_util.h"

namespace vtok {

namespace {

using namespace kputil;
using asym::bytes;

constexpr size_t rsa_blob = 1164;
constexpr size_t rsa_private_part = 896;
constexpr size_t rsa_public_part = rsa_blob - rsa_private_part;
// ram_alg while the public part of an RSA key waits for its private part.
constexpr uint8_t pending_public = 0xFF;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void keep(card_os& os, uint8_t alg, uint32_t bits, bytes pub, bytes& priv) {
  volatile_state& v = os.volatiles();
  if (!v.ram_private.empty()) OPENSSL_cleanse(v.ram_private.data(), v.ram_private.size());
  v.ram_alg = alg;
  v.ram_bits = bits;
  v.ram_public = std::move(pub);
  v.ram_private = priv;
  OPENSSL_cleanse(priv.data(), priv.size());
}

// Widens big-endian numbers of `n` bytes each into fields of `field` bytes.
void widen(const bytes& in, size_t at, size_t n, size_t field, bytes* out) {
  out->insert(out->end(), field - n, 0);
  out->insert(out->end(), in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
}

response gen(card_os& os, const command& cmd) {
  if (cmd.p2 != 1 || (cmd.p1 != 1 && cmd.p1 != 2)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4 || cmd.data.size() != 2) return response::status(sw::wrong_length);
  const unsigned bits = static_cast<unsigned>(cmd.data[0] << 8 | cmd.data[1]);
  bytes pub, priv;
  response r;
  if (cmd.p1 == 1) {
    if (bits != 1024 && bits != 2048) return response::status(sw::wrong_data);
    bytes nums;
    if (!asym::rsa_generate(bits, &pub, &priv) || !asym::rsa_private_numbers(priv, bits, &nums))
      return response::status(sw::no_diagnosis);
    const size_t k = bits / 8, h = k / 2;
    widen(nums, 0, k, 256, &r.data);
    for (size_t i = 0; i < 5; ++i) widen(nums, k + i * h, h, 128, &r.data);
    OPENSSL_cleanse(nums.data(), nums.size());
    keep(os, alg_rsa, bits, pub, priv);
  } else {
    if (bits != 256) return response::status(sw::wrong_data);
    if (!asym::sm2_generate(&pub, &priv)) return response::status(sw::no_diagnosis);
    r.data = priv;
    keep(os, alg_ecc, 256, pub, priv);
  }
  return r;
}

response export_public(card_os& os, const command& cmd) {
  if (cmd.p2 != 0 || (cmd.p1 != 1 && cmd.p1 != 2)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 2 && cmd.apdu_case != 1) return response::status(sw::wrong_length);
  const volatile_state& v = os.volatiles();
  if (v.ram_alg != cmd.p1) return response::status(0x6A8C);
  response r;
  if (v.ram_alg == alg_ecc) {
    r.data = v.ram_public;
    return r;
  }
  const size_t k = v.ram_bits / 8;
  r.data.assign(8, 0);
  cmdutil::put_be32(r.data, 0, 0x10000);
  cmdutil::put_be32(r.data, 4, v.ram_bits);
  r.data.insert(r.data.end(), 256 - k, 0);
  r.data.insert(r.data.end(), v.ram_public.begin(), v.ram_public.end());
  return r;
}

response import_ram(card_os& os, const command& cmd) {
  if (cmd.p2 != 0 || (cmd.p1 != 1 && cmd.p1 != 2)) return response::status(sw::wrong_p1p2);
  const auto& d = cmd.data;
  bytes pub, priv;
  if (cmd.p1 == 2) {
    if (cmd.apdu_case != 3 || d.size() != 200) return response::status(sw::wrong_length);
    if (le32(d.data() + 4) != 256) return response::status(sw::wrong_data);
    priv.assign(d.begin() + 8 + 32, d.begin() + 8 + 64);
    if (!asym::sm2_public_of(priv, &pub)) {
      OPENSSL_cleanse(priv.data(), priv.size());
      return response::status(sw::wrong_data);
    }
    keep(os, alg_ecc, 256, pub, priv);
    return response::status(sw::ok);
  }
  if (cmd.apdu_case != 3) return response::status(sw::wrong_length);
  volatile_state& v = os.volatiles();
  bytes whole;
  if (d.size() == rsa_public_part) {
    // The public part first; the private part follows in the next command.
    keep(os, pending_public, 0, d, priv);
    return response::status(sw::ok);
  }
  if (d.size() == rsa_private_part) {
    if (v.ram_alg != pending_public) return response::status(sw::conditions_not_satisfied);
    whole = v.ram_public;
    whole.insert(whole.end(), d.begin(), d.end());
  } else if (d.size() == rsa_blob) {
    whole = d;
  } else {
    return response::status(sw::wrong_length);
  }
  const uint8_t* b = whole.data();
  const uint32_t bits = le32(b + 4);
  if (bits != 1024 && bits != 2048) return response::status(sw::wrong_data);
  const size_t k = bits / 8, h = k / 2;
  auto field = [&](size_t off, size_t size, size_t used) {
    return bytes(b + off + size - used, b + off + size);
  };
  bytes n = field(8, 256, k), dd = field(268, 256, k), p = field(524, 128, h), q = field(652, 128, h),
        dp = field(780, 128, h), dq = field(908, 128, h), qi = field(1036, 128, h);
  const bool ok = asym::rsa_from_numbers(n, cmdutil::get_be32(b + 264), dd, p, q, dp, dq, qi, &pub, &priv);
  for (bytes* s : {&dd, &p, &q, &dp, &dq, &qi, &whole}) OPENSSL_cleanse(s->data(), s->size());
  if (!ok) return response::status(sw::wrong_data);
  keep(os, alg_rsa, bits, pub, priv);
  return response::status(sw::ok);
}

response rsa_op(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4 || cmd.data.empty()) return response::status(sw::wrong_length);
  const volatile_state& v = os.volatiles();
  if (v.ram_alg != alg_rsa) return response::status(0x6A8C);
  response r;
  const bool ok = cmd.p1 == 1 ? asym::rsa_raw_private(v.ram_private, cmd.data, &r.data)
                              : asym::rsa_raw_public(v.ram_public, cmd.data, &r.data);
  if (!ok) return response::status(sw::wrong_data);
  return r;
}

response ecc_op(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4) return response::status(sw::wrong_length);
  const volatile_state& v = os.volatiles();
  if (v.ram_alg != alg_ecc) return response::status(0x6A8C);
  const auto& d = cmd.data;
  response r;
  if (cmd.p1 == 0) {
    if (d.size() != 32) return response::status(sw::wrong_length);
    if (!asym::sm2_sign_digest(v.ram_private, v.ram_public, d, &r.data))
      return response::status(sw::wrong_data);
    return r;
  }
  constexpr size_t head = 105;
  if (d.size() < 4 + head || cmdutil::get_be32(d.data()) != d.size() - 4)
    return response::status(sw::wrong_length);
  const uint8_t* c = d.data() + 4;
  const uint32_t n = cmdutil::get_be32(c + head - 4);
  if (cmdutil::get_be32(c) != 256 || c[4] != 0x04 || n == 0 || n > 1024 || n != d.size() - 4 - head)
    return response::status(sw::wrong_data);
  if (!asym::sm2_decrypt(v.ram_private, v.ram_public, bytes(c + 5, c + 37), bytes(c + 37, c + 69),
                         bytes(c + 69, c + 101), bytes(c + head, c + head + n), &r.data))
    return response::status(sw::wrong_data);
  return r;
}

}  // namespace

void register_ram_key_commands(card_os& os) {
  os.register_handler(0xC0, 0x80, gen);
  os.register_handler(0xC0, 0x82, export_public);
  os.register_handler(0xC0, 0x84, import_ram);
  os.register_handler(0xC0, 0x86, rsa_op);
  os.register_handler(0xC0, 0x88, ecc_op);
}

}  // namespace vtok
