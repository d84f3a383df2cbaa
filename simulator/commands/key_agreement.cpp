// SM2 key agreement (GM/T 0003.3) with the container's signature key pair
// and temporary key pairs (docs/key-transport.md). Data starts with app id
// and container id; all three commands need the user verified (else 6982)
// and an SM2 signature pair (else 6A8C).
//   GenerateAgreementDataWithECC        80 82 00 00: algorithm (4), ID
//       length (4), ID -> temporary X, Y (32 each), agreement handle (4)
//   GenerateAgreementDataAndKeyWithECC  80 84 00|01 00: algorithm (4), the
//       sponsor's public key record (68), the sponsor's temporary public
//       key record (68), ID length (4), ID, sponsor ID length (4), sponsor
//       ID -> temporary X, Y, key id (4)
//   GenerateKeyWithECC                  80 86 00|01 00: agreement handle
//       (4), the responder's public key record, its temporary public key
//       record, ID length (4), responder ID -> key id (4)
// The sponsor is user A of the standard, the responder user B. An empty ID
// stands for "1234567812345678". The agreement handle is a key slot of the
// container that holds the sponsor's state until it is destroyed.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "card_os.h"
#include "commands/asym_ops.h"
#include "commands/command_util.h"
#include "commands/commands.h"
#include "commands/crypto_util.h"
#include "commands/keypair_util.h"

namespace vtok {

namespace {

using namespace kputil;
using asym::bytes;
using cryptocmd::be32;

constexpr size_t ecc_record_len = 68;
constexpr size_t max_id_len = 8191;  // ENTL counts the ID's bits in 16 bits
constexpr size_t coord = 32;

struct wiped {
  bytes v;
  ~wiped() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

struct group_del { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct point_del { void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); } };
struct bn_del { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct bnctx_del { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using group_ptr = std::unique_ptr<EC_GROUP, group_del>;
using point_ptr = std::unique_ptr<EC_POINT, point_del>;
using bn_ptr = std::unique_ptr<BIGNUM, bn_del>;

bn_ptr bn_of(const uint8_t* p, size_t n) {
  return bn_ptr(BN_bin2bn(p, static_cast<int>(n), nullptr));
}

bool put32(const BIGNUM* v, bytes* out) {
  uint8_t b[coord];
  if (BN_bn2binpad(v, b, sizeof b) != static_cast<int>(coord)) return false;
  out->insert(out->end(), b, b + coord);
  return true;
}

// A point X || Y of the curve; null when it is not on it.
point_ptr point_of(const EC_GROUP* g, const bytes& xy, BN_CTX* ctx) {
  point_ptr p(EC_POINT_new(g));
  bn_ptr x = bn_of(xy.data(), coord), y = bn_of(xy.data() + coord, coord);
  if (!p || !x || !y || EC_POINT_set_affine_coordinates(g, p.get(), x.get(), y.get(), ctx) != 1 ||
      EC_POINT_is_on_curve(g, p.get(), ctx) != 1)
    return nullptr;
  return p;
}

// x-bar = 2^w + (x mod 2^w), w = 127 for the 256-bit order.
bn_ptr x_bar(const bytes& xy) {
  bn_ptr x = bn_of(xy.data(), coord);
  if (!x || BN_mask_bits(x.get(), 127) != 1 || BN_set_bit(x.get(), 127) != 1) {
    // BN_mask_bits fails when x is already shorter than 127 bits: keep it.
    if (!x) return nullptr;
    if (BN_set_bit(x.get(), 127) != 1) return nullptr;
  }
  return x;
}

bool sm3(const bytes& in, bytes* out) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SM3", nullptr),
                                                     EVP_MD_free);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md || EVP_Digest(in.data(), in.size(), d, &n, md.get(), nullptr) != 1 || n != coord)
    return false;
  out->assign(d, d + n);
  return true;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y).
bool z_value(const EC_GROUP* g, const bytes& id, const bytes& pub, BN_CTX* ctx, bytes* z) {
  bn_ptr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  if (!p || !a || !b || !gx || !gy) return false;
  bytes in;
  const uint32_t entl = static_cast<uint32_t>(id.size() * 8);
  in.push_back(static_cast<uint8_t>(entl >> 8));
  in.push_back(static_cast<uint8_t>(entl & 0xFF));
  in.insert(in.end(), id.begin(), id.end());
  if (EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx) != 1 ||
      EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), ctx) != 1 ||
      !put32(a.get(), &in) || !put32(b.get(), &in) || !put32(gx.get(), &in) ||
      !put32(gy.get(), &in))
    return false;
  in.insert(in.end(), pub.begin(), pub.end());
  return sm3(in, z);
}

// The key derivation function of the standard over SM3.
bool kdf(const bytes& z, size_t klen, bytes* out) {
  out->clear();
  for (uint32_t ct = 1; out->size() < klen; ++ct) {
    bytes in = z;
    for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<uint8_t>(ct >> s));
    bytes h;
    const bool ok = sm3(in, &h);
    OPENSSL_cleanse(in.data(), in.size());
    if (!ok) return false;
    out->insert(out->end(), h.begin(), h.end());
  }
  out->resize(klen);
  return true;
}

struct party {
  bytes id;   // never empty here
  bytes pub;  // static public X || Y
};

// One side's key: own static private d, own temporary pair (r, R), the
// peer's static and temporary public keys. K = KDF(xU || yU || ZA || ZB).
bool agree(const bytes& d, const bytes& r, const bytes& own_temp, const bytes& peer_pub,
           const bytes& peer_temp, const party& a, const party& b, size_t klen, bytes* key) {
  group_ptr g(EC_GROUP_new_by_curve_name(NID_sm2));
  std::unique_ptr<BN_CTX, bnctx_del> ctx(BN_CTX_new());
  if (!g || !ctx) return false;
  point_ptr pp = point_of(g.get(), peer_pub, ctx.get());
  point_ptr rp = point_of(g.get(), peer_temp, ctx.get());
  if (!pp || !rp) return false;
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  bn_ptr bd = bn_of(d.data(), d.size()), br = bn_of(r.data(), r.size());
  bn_ptr x1 = x_bar(own_temp), x2 = x_bar(peer_temp), t(BN_new());
  point_ptr u(EC_POINT_new(g.get()));
  if (!bd || !br || !x1 || !x2 || !t || !u) return false;
  // t = (d + x1 * r) mod n
  if (BN_mod_mul(t.get(), x1.get(), br.get(), n, ctx.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), bd.get(), n, ctx.get()) != 1)
    return false;
  // U = t * (P + x2 * R)
  if (EC_POINT_mul(g.get(), u.get(), nullptr, rp.get(), x2.get(), ctx.get()) != 1 ||
      EC_POINT_add(g.get(), u.get(), u.get(), pp.get(), ctx.get()) != 1 ||
      EC_POINT_mul(g.get(), u.get(), nullptr, u.get(), t.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g.get(), u.get()) == 1)
    return false;
  bn_ptr ux(BN_new()), uy(BN_new());
  wiped z;
  bytes za, zb;
  if (!ux || !uy ||
      EC_POINT_get_affine_coordinates(g.get(), u.get(), ux.get(), uy.get(), ctx.get()) != 1 ||
      !put32(ux.get(), &z.v) || !put32(uy.get(), &z.v) ||
      !z_value(g.get(), a.id, a.pub, ctx.get(), &za) ||
      !z_value(g.get(), b.id, b.pub, ctx.get(), &zb))
    return false;
  z.v.insert(z.v.end(), za.begin(), za.end());
  z.v.insert(z.v.end(), zb.begin(), zb.end());
  return kdf(z.v, klen, key);
}

// Reads fields front to back; any read past the end fails the reader.
struct reader {
  const std::vector<uint8_t>& d;
  size_t at;
  bool ok = true;
  size_t left() const { return at <= d.size() ? d.size() - at : 0; }
  uint32_t u32() {
    if (!ok || left() < 4) return ok = false, 0;
    const uint32_t v = be32(d.data() + at);
    at += 4;
    return v;
  }
  bytes take(size_t n) {
    if (!ok || left() < n) return ok = false, bytes();
    bytes v(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
    at += n;
    return v;
  }
  // An SM2 public key record: X || Y.
  bytes record() {
    bytes r = take(ecc_record_len);
    if (!ok || be32(r.data()) != 256) return ok = false, bytes();
    return bytes(r.begin() + 4, r.end());
  }
  bytes id() {
    const uint32_t n = u32();
    if (n > max_id_len) return ok = false, bytes();
    bytes v = take(n);
    if (ok && v.empty()) {
      const char def[] = "1234567812345678";
      v.assign(def, def + 16);
    }
    return v;
  }
  bool done() const { return ok && at == d.size(); }
};

response number_answer(const bytes& head, uint32_t v) {
  response r;
  r.data = head;
  for (int s = 24; s >= 0; s -= 8) r.data.push_back(static_cast<uint8_t>(v >> s));
  return r;
}

// The command's container with its SM2 signature pair.
uint16_t sponsor_or_responder(card_os& os, const command& cmd, target* t, key_pair_slot** sign) {
  if (uint16_t s = resolve(os, cmd, true, t)) return s;
  if (uint16_t s = key_of(*t, 2, alg_ecc, sign)) return s;
  if (!cryptocmd::container_known(os, t->app->id, t->cont->id)) return sw::reference_not_found;
  return 0;
}

response gen_agreement_data(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4) return response::status(sw::wrong_length);
  reader rd{cmd.data, 4};
  const uint32_t alg_id = rd.u32();
  bytes id = rd.id();
  if (!rd.done()) return response::status(sw::wrong_length);
  target t;
  key_pair_slot* sign = nullptr;
  if (uint16_t s = sponsor_or_responder(os, cmd, &t, &sign)) return response::status(s);
  const sym_alg* alg = find_sym_alg(alg_id);
  if (!alg) return response::status(sw::wrong_data);
  auto st = std::make_shared<agreement_state>();
  if (!asym::sm2_generate(&st->temp_public, &st->temp_private))
    return response::status(sw::no_diagnosis);
  st->alg_id = alg->id;
  st->id = std::move(id);
  crypto_state& c = os.volatiles().crypto;
  const uint16_t handle = c.add(t.app->id, t.cont->id, alg->id, {});
  if (handle == 0) return response::status(cryptocmd::sw_no_room);
  c.find(t.app->id, t.cont->id, handle)->agreement = st;
  return number_answer(st->temp_public, handle);
}

response gen_agreement_data_and_key(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4) return response::status(sw::wrong_length);
  reader rd{cmd.data, 4};
  const uint32_t alg_id = rd.u32();
  const bytes sponsor_pub = rd.record(), sponsor_temp = rd.record();
  bytes own_id = rd.id(), sponsor_id = rd.id();
  if (!rd.done()) return response::status(rd.ok ? sw::wrong_length : sw::wrong_data);
  target t;
  key_pair_slot* sign = nullptr;
  if (uint16_t s = sponsor_or_responder(os, cmd, &t, &sign)) return response::status(s);
  const sym_alg* alg = find_sym_alg(alg_id);
  if (!alg) return response::status(sw::wrong_data);
  bytes temp_pub;
  wiped temp_priv, key;
  if (!asym::sm2_generate(&temp_pub, &temp_priv.v)) return response::status(sw::no_diagnosis);
  const party a{sponsor_id, sponsor_pub}, b{own_id, sign->public_key};
  if (!agree(sign->private_key.v, temp_priv.v, temp_pub, sponsor_pub, sponsor_temp, a, b,
             alg->key_len, &key.v))
    return response::status(sw::wrong_data);
  const uint16_t id = os.volatiles().crypto.add(t.app->id, t.cont->id, alg->id, key.v);
  if (id == 0) return response::status(cryptocmd::sw_no_room);
  return number_answer(temp_pub, id);
}

response gen_key(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4) return response::status(sw::wrong_length);
  reader rd{cmd.data, 4};
  const uint32_t handle = rd.u32();
  const bytes peer_pub = rd.record(), peer_temp = rd.record();
  bytes peer_id = rd.id();
  if (!rd.done()) return response::status(rd.ok ? sw::wrong_length : sw::wrong_data);
  target t;
  key_pair_slot* sign = nullptr;
  if (uint16_t s = sponsor_or_responder(os, cmd, &t, &sign)) return response::status(s);
  crypto_state& c = os.volatiles().crypto;
  session_key_slot* slot =
      handle <= 0xFFFF ? c.find(t.app->id, t.cont->id, static_cast<uint16_t>(handle)) : nullptr;
  if (!slot || !slot->agreement) return response::status(cryptocmd::sw_key_not_found);
  const std::shared_ptr<agreement_state> st = slot->agreement;
  const sym_alg* alg = find_sym_alg(st->alg_id);
  if (!alg) return response::status(sw::wrong_data);
  wiped key;
  const party a{st->id, sign->public_key}, b{peer_id, peer_pub};
  if (!agree(sign->private_key.v, st->temp_private, st->temp_public, peer_pub, peer_temp, a, b,
             alg->key_len, &key.v))
    return response::status(sw::wrong_data);
  const uint16_t id = c.add(t.app->id, t.cont->id, alg->id, key.v);
  if (id == 0) return response::status(cryptocmd::sw_no_room);
  return number_answer({}, id);
}

}  // namespace

void register_key_agreement_commands(card_os& os) {
  os.register_handler(0x80, 0x82, gen_agreement_data);
  os.register_handler(0x80, 0x84, gen_agreement_data_and_key);
  os.register_handler(0x80, 0x86, gen_key);
}

}  // namespace vtok
