// Digest commands (CLA 80), one digest context per token:
//   B4 DigestInit: P1 display flag (0/1), P2 algorithm (1 SM3, 2 SHA-1,
//      3 SHA-256, 0x81 MD5, 0x82 SHA-384, 0x83 SHA-512). Header only, or
//      for SM3 with data: the signer's key block (bit length (4), X (32),
//      Y (32)), ID length (4), ID; the token then hashes the GM/T 0009 Z
//      value of that key and ID first.
//   B8 DigestUpdate (P1 display flag): data
//   B6 Digest: data -> digest;  BA DigestFinal: optional data -> digest
// After a digest the context starts again with the same algorithm (and Z).
// Without an init: 6985; unknown algorithm: 6A86; malformed data: 6700.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "card_os.h"
#include "commands/commands.h"
#include "commands/crypto_util.h"

namespace vtok {

namespace {

using namespace cryptocmd;

constexpr size_t key_block_len = 68;
constexpr size_t max_id_len = 8191;  // ENTL is the ID length in bits, 16 bits

const char* md_name(uint8_t alg) {
  switch (alg) {
    case 1: return "SM3";
    case 2: return "SHA1";
    case 3: return "SHA256";
    case 0x81: return "MD5";
    case 0x82: return "SHA384";
    case 0x83: return "SHA512";
    default: return nullptr;
  }
}

bool restart(digest_context& d) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, md_name(d.alg), nullptr),
                                                     EVP_MD_free);
  std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) return false;
  if (!d.prefix.empty() && EVP_DigestUpdate(ctx.get(), d.prefix.data(), d.prefix.size()) != 1)
    return false;
  d.ctx = std::move(ctx);
  return true;
}

bool put_bn(const BIGNUM* v, std::vector<uint8_t>* out) {
  uint8_t b[32];
  if (BN_bn2binpad(v, b, sizeof b) != 32) return false;
  out->insert(out->end(), b, b + 32);
  return true;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), the curve
// parameters taken from OpenSSL's SM2 group.
bool compute_z(const uint8_t* x, const uint8_t* y, const uint8_t* id, size_t id_len,
               std::vector<uint8_t>* z) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g(EC_GROUP_new_by_curve_name(NID_sm2),
                                                         EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn(BN_CTX_new(), BN_CTX_free);
  if (!g || !bn) return false;
  BN_CTX_start(bn.get());
  BIGNUM* p = BN_CTX_get(bn.get());
  BIGNUM* a = BN_CTX_get(bn.get());
  BIGNUM* b = BN_CTX_get(bn.get());
  BIGNUM* gx = BN_CTX_get(bn.get());
  BIGNUM* gy = BN_CTX_get(bn.get());
  std::vector<uint8_t> in;
  const uint32_t entl = static_cast<uint32_t>(id_len * 8);
  in.push_back(static_cast<uint8_t>(entl >> 8));
  in.push_back(static_cast<uint8_t>(entl & 0xFF));
  in.insert(in.end(), id, id + id_len);
  bool ok = gy && EC_GROUP_get_curve(g.get(), p, a, b, bn.get()) == 1 &&
            EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx, gy,
                                            bn.get()) == 1 &&
            put_bn(a, &in) && put_bn(b, &in) && put_bn(gx, &in) && put_bn(gy, &in);
  BN_CTX_end(bn.get());
  if (!ok) return false;
  in.insert(in.end(), x, x + 32);
  in.insert(in.end(), y, y + 32);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sm3(EVP_MD_fetch(nullptr, "SM3", nullptr),
                                                      EVP_MD_free);
  if (!sm3 || EVP_Digest(in.data(), in.size(), md, &n, sm3.get(), nullptr) != 1 || n != 32)
    return false;
  z->assign(md, md + 32);
  return true;
}

response digest_init(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || !md_name(cmd.p2)) return response::status(sw::wrong_p1p2);
  digest_context d;
  d.alg = cmd.p2;
  if (!cmd.data.empty()) {
    const std::vector<uint8_t>& v = cmd.data;
    if (d.alg != 1) return response::status(sw::wrong_data);
    if (v.size() < key_block_len + 4) return response::status(sw::wrong_length);
    const size_t id_len = be32(v.data() + key_block_len);
    if (id_len == 0 || id_len > max_id_len || v.size() != key_block_len + 4 + id_len)
      return response::status(sw::wrong_length);
    if (!compute_z(v.data() + 4, v.data() + 36, v.data() + key_block_len + 4, id_len, &d.prefix))
      return response::status(sw::no_diagnosis);
  }
  if (!restart(d)) return response::status(sw::no_diagnosis);
  os.volatiles().crypto.digest = std::move(d);
  return response{};
}

response digest_data(card_os& os, const command& cmd, bool final) {
  if ((final && cmd.p1 != 0) || cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  digest_context& d = os.volatiles().crypto.digest;
  if (d.alg == 0 || !d.ctx) return response::status(sw_no_operation);
  if (!cmd.data.empty() && EVP_DigestUpdate(d.ctx.get(), cmd.data.data(), cmd.data.size()) != 1)
    return response::status(sw::no_diagnosis);
  if (!final) return response{};
  response r;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(d.ctx.get(), md, &n) != 1) return response::status(sw::no_diagnosis);
  r.data.assign(md, md + n);
  if (!restart(d)) d = digest_context{};
  return r;
}

}  // namespace

void register_digest_commands(card_os& os) {
  os.register_handler(0x80, 0xB4, digest_init);
  os.register_handler(0x80, 0xB8, [](card_os& o, const command& c) { return digest_data(o, c, false); });
  os.register_handler(0x80, 0xB6, [](card_os& o, const command& c) { return digest_data(o, c, true); });
  os.register_handler(0x80, 0xBA, [](card_os& o, const command& c) { return digest_data(o, c, true); });
}

}  // namespace vtok
