// Key transport commands (docs/key-transport.md). Data starts with app id
// and container id; "user" marks the commands that need the user verified
// in the application (else 6982).
//   ImportRSAKeyPair       80 56 00 00 (chained): symmetric algorithm (4),
//                          wrapped length (4), wrapped key (PKCS#1 v1.5
//                          under the exchange RSA key), target pair (4: 0/1
//                          exchange, 2 signature), encrypted length (4),
//                          the 1164-byte private key structure padded to a
//                          whole number of blocks, encrypted (ECB, or CBC
//                          with a zero IV); user
//   ImportECCKeyPair       80 72 00 00: the enveloped key record; the
//                          symmetric key is SM2-decrypted with the
//                          signature key, the private key decrypted with it
//                          and stored as the exchange pair; user
//   RSAExportSessionKey    80 5A 00 00: algorithm (4), RSA public key
//                          record -> key id (2), wrapped key
//   RSAExportSessionKeyEx  80 5C 00 00: key id (2), RSA public key record
//                          -> wrapped key
//   ECCExportSessionKey    80 78 00 00: SM2 public key record (68),
//                          algorithm (4) -> SM2 cipher record, key id (2)
//   ECCExportSessionKeyEx  80 80 00|01 00: key id (2), SM2 public key record
//                          -> SM2 cipher record
//   ImportSessionKey       80 A0 sel 00: algorithm (4), length (4), the key
//                          wrapped under the selected pair (RSA: PKCS#1
//                          v1.5 block; SM2: cipher record); user -> key id (2)
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "card_os.h"
#include "commands/asym_ops.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/commands.h"
#include "commands/crypto_util.h"
#include "commands/keypair_util.h"

namespace vtok {

namespace {

using namespace kputil;
using asym::bytes;
using cryptocmd::be16;
using cryptocmd::be32;

constexpr size_t rsa_blob_len = 1164;
constexpr size_t ecc_record_len = 68;
constexpr size_t cipher_head = 105;
constexpr size_t enveloped_fixed = 217;
constexpr size_t enveloped_cipher_max = 64;

// Bytes wiped when they go (unwrapped keys, decrypted key pairs).
struct wiped {
  bytes v;
  ~wiped() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

bytes part(const std::vector<uint8_t>& d, size_t from, size_t n) {
  return bytes(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(from + n));
}

// RSA public key record: bits (4; 1024 or 2048), modulus, exponent (4).
// The stored public form (modulus || exponent) when the record is exactly
// that long.
bool rsa_record(const uint8_t* p, size_t n, bytes* pub) {
  if (n < 4) return false;
  const uint32_t bits = be32(p);
  if ((bits != 1024 && bits != 2048) || n != 4 + bits / 8 + 4) return false;
  pub->assign(p + 4, p + n);
  return true;
}

// SM2 public key record: 256 (4), X, Y.
bool ecc_record(const uint8_t* p, size_t n, bytes* pub) {
  if (n != ecc_record_len || be32(p) != 256) return false;
  pub->assign(p + 4, p + n);
  return true;
}

// The SM2 cipher record of X, Y, HASH and the cipher text.
bytes cipher_record(const bytes& x, const bytes& y, const bytes& hash, const bytes& c) {
  bytes r(5, 0);
  cmdutil::put_be32(r, 0, 256);
  r[4] = 0x04;
  for (const bytes* b : {&x, &y, &hash}) r.insert(r.end(), b->begin(), b->end());
  r.resize(r.size() + 4);
  cmdutil::put_be32(r, cipher_head - 4, static_cast<uint32_t>(c.size()));
  r.insert(r.end(), c.begin(), c.end());
  return r;
}

// Decrypts a cipher record (exactly `n` bytes) with an SM2 key pair.
bool sm2_open(const key_pair_slot& slot, const uint8_t* rec, size_t n, bytes* plain) {
  if (n <= cipher_head || be32(rec) != 256 || rec[4] != 0x04 ||
      be32(rec + cipher_head - 4) != n - cipher_head)
    return false;
  return asym::sm2_decrypt(slot.private_key.v, slot.public_key, bytes(rec + 5, rec + 37),
                           bytes(rec + 37, rec + 69), bytes(rec + 69, rec + 101),
                           bytes(rec + cipher_head, rec + n), plain);
}

// Decryption of whole blocks without padding under a session key: ECB, or
// CBC with a zero IV. Other modes 6A80; unaligned data 6700.
uint16_t block_decrypt(const sym_alg& alg, const bytes& key, const uint8_t* in, size_t n,
                       bytes* out) {
  if (alg.mode != sym_mode::ecb && alg.mode != sym_mode::cbc) return sw::wrong_data;
  if (n == 0 || n % alg.block != 0) return sw::wrong_length;
  cipher_stream s;
  const bytes iv(alg.mode == sym_mode::cbc ? alg.block : 0, 0);
  if (uint16_t r = s.start(alg, key, false, iv, 0, 0); r != symsw::ok) return r;
  return s.finish(in, n, out);
}

response key_id_answer(uint16_t id) {
  response r;
  r.data = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  return r;
}

// A new random session key of `alg` in the container (6A84 when full).
uint16_t new_key(card_os& os, const target& t, const sym_alg& alg, wiped* key, uint16_t* id) {
  if (!cryptocmd::container_known(os, t.app->id, t.cont->id)) return sw::reference_not_found;
  key->v.assign(alg.key_len, 0);
  if (RAND_bytes(key->v.data(), static_cast<int>(key->v.size())) != 1) return sw::no_diagnosis;
  *id = os.volatiles().crypto.add(t.app->id, t.cont->id, alg.id, key->v);
  return *id ? 0 : cryptocmd::sw_no_room;
}

// A session key of the container that can be exported (not an agreement).
uint16_t existing_key(card_os& os, const target& t, uint16_t key_id, const session_key_slot** k) {
  cryptocmd::container_known(os, t.app->id, t.cont->id);
  const session_key_slot* s = os.volatiles().crypto.find(t.app->id, t.cont->id, key_id);
  if (!s || s->key.empty()) return cryptocmd::sw_key_not_found;
  *k = s;
  return 0;
}

response import_rsa(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  const auto& d = cmd.data;
  if (cmd.apdu_case != 3 || d.size() < 12) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  const sym_alg* alg = find_sym_alg(be32(d.data() + 4));
  const uint32_t wlen = be32(d.data() + 8);
  if (wlen > d.size() - 12 || d.size() - 12 - wlen < 8) return response::status(sw::wrong_length);
  const size_t at = 12 + wlen;
  const uint32_t pair = be32(d.data() + at);
  const uint32_t elen = be32(d.data() + at + 4);
  if (elen != d.size() - at - 8) return response::status(sw::wrong_length);
  if (!alg || pair > 2 || elen < rsa_blob_len) return response::status(sw::wrong_data);
  key_pair_slot* xchg = nullptr;
  if (uint16_t s = key_of(t, 1, alg_rsa, &xchg)) return response::status(s);
  wiped key, plain;
  if (!asym::rsa_decrypt_pkcs1(xchg->private_key.v, part(d, 12, wlen), &key.v) ||
      key.v.size() != alg->key_len)
    return response::status(sw::wrong_data);
  if (uint16_t s = block_decrypt(*alg, key.v, d.data() + at + 8, elen, &plain.v); s != symsw::ok)
    return response::status(s);
  if (plain.v.size() < rsa_blob_len) return response::status(sw::wrong_data);
  uint32_t bits = 0;
  wiped pub, priv;
  if (uint16_t s = rsa_pair_from_blob(plain.v.data(), &bits, &pub.v, &priv.v))
    return response::status(s);
  store_pair(os, t.cont->slot(pair == 2), alg_rsa, bits, pub.v, priv.v);
  return response{};
}

response import_ecc(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  const auto& d = cmd.data;
  if (cmd.apdu_case != 3 || d.size() < 4 + enveloped_fixed) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  const uint8_t* r = d.data() + 4;
  const size_t n = d.size() - 4;
  const uint32_t l = be32(r + 109);
  if (l == 0 || l > enveloped_cipher_max || n != enveloped_fixed + l)
    return response::status(sw::wrong_length);
  const uint8_t* tail = r + 113 + l;  // bits, X, Y, bits/8, encrypted private key
  if (r[0] != 0 || r[1] != 2 || r[2] != 4 || r[3] != 0 || r[12] != 0x04 || be32(r + 8) != 256 ||
      be32(tail) != 256 || be32(tail + 68) != 32)
    return response::status(sw::wrong_data);
  const sym_alg* alg = find_sym_alg(be32(r + 4));
  if (!alg) return response::status(sw::wrong_data);
  key_pair_slot* sign = nullptr;
  if (uint16_t s = key_of(t, 2, alg_ecc, &sign)) return response::status(s);
  // The cipher record: 256, then 04, X, Y, HASH, L and the cipher as sent.
  bytes rec(4, 0);
  cmdutil::put_be32(rec, 0, 256);
  rec.insert(rec.end(), r + 12, r + 113 + l);
  wiped key, priv;
  if (!sm2_open(*sign, rec.data(), rec.size(), &key.v) || key.v.size() != alg->key_len)
    return response::status(sw::wrong_data);
  if (uint16_t s = block_decrypt(*alg, key.v, tail + 72, 32, &priv.v); s != symsw::ok)
    return response::status(s);
  const bytes pub(tail + 4, tail + 68);
  bytes derived;
  if (!asym::sm2_public_of(priv.v, &derived) || derived != pub)
    return response::status(sw::wrong_data);
  store_pair(os, t.cont->exchange, alg_ecc, 256, pub, priv.v);
  return response{};
}

response rsa_export(card_os& os, const command& cmd, bool existing) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  const auto& d = cmd.data;
  const size_t head = existing ? 6 : 8;
  if (cmd.apdu_case != 4 || d.size() < head) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, false, &t)) return response::status(s);
  bytes pub;
  if (!rsa_record(d.data() + head, d.size() - head, &pub)) return response::status(sw::wrong_data);
  wiped key;
  uint16_t id = 0;
  if (existing) {
    const session_key_slot* k = nullptr;
    if (uint16_t s = existing_key(os, t, be16(d.data() + 4), &k)) return response::status(s);
    key.v = k->key;
  } else {
    const sym_alg* alg = find_sym_alg(be32(d.data() + 4));
    if (!alg) return response::status(sw::wrong_data);
    if (uint16_t s = new_key(os, t, *alg, &key, &id)) return response::status(s);
  }
  bytes wrapped;
  if (!asym::rsa_encrypt_pkcs1(pub, key.v, &wrapped)) {
    if (!existing) os.volatiles().crypto.remove(t.app->id, t.cont->id, id);
    return response::status(sw::wrong_data);
  }
  response r;
  if (!existing) r.data = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  r.data.insert(r.data.end(), wrapped.begin(), wrapped.end());
  return r;
}

response ecc_export(card_os& os, const command& cmd, bool existing) {
  if ((existing ? cmd.p1 > 1 : cmd.p1 != 0) || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  const auto& d = cmd.data;
  const size_t need = existing ? 6 + ecc_record_len : 4 + ecc_record_len + 4;
  if (cmd.apdu_case != 4 || d.size() != need) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, false, &t)) return response::status(s);
  bytes pub;
  if (!ecc_record(d.data() + (existing ? 6 : 4), ecc_record_len, &pub))
    return response::status(sw::wrong_data);
  wiped key;
  uint16_t id = 0;
  if (existing) {
    const session_key_slot* k = nullptr;
    if (uint16_t s = existing_key(os, t, be16(d.data() + 4), &k)) return response::status(s);
    key.v = k->key;
  } else {
    const sym_alg* alg = find_sym_alg(be32(d.data() + 4 + ecc_record_len));
    if (!alg) return response::status(sw::wrong_data);
    if (uint16_t s = new_key(os, t, *alg, &key, &id)) return response::status(s);
  }
  bytes x, y, hash, c;
  if (!asym::sm2_encrypt(pub, key.v, &x, &y, &hash, &c)) {
    if (!existing) os.volatiles().crypto.remove(t.app->id, t.cont->id, id);
    return response::status(sw::wrong_data);
  }
  response r;
  r.data = cipher_record(x, y, hash, c);
  if (!existing) {
    r.data.push_back(static_cast<uint8_t>(id >> 8));
    r.data.push_back(static_cast<uint8_t>(id & 0xFF));
  }
  return r;
}

response import_session_key(card_os& os, const command& cmd) {
  const int sel = selector(cmd.p1);
  if (sel < 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  const auto& d = cmd.data;
  if (cmd.apdu_case != 4 || d.size() < 12) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  const uint32_t n = be32(d.data() + 8);
  if (n == 0 || n != d.size() - 12) return response::status(sw::wrong_length);
  const sym_alg* alg = find_sym_alg(be32(d.data() + 4));
  if (!alg) return response::status(sw::wrong_data);
  key_pair_slot& slot = t.cont->slot(sel == 2);
  if (!slot.present()) return response::status(fsutil::key_not_found);
  wiped key;
  const bool ok = slot.alg == alg_rsa
                      ? asym::rsa_decrypt_pkcs1(slot.private_key.v, part(d, 12, n), &key.v)
                      : sm2_open(slot, d.data() + 12, n, &key.v);
  if (!ok || key.v.size() != alg->key_len) return response::status(sw::wrong_data);
  if (!cryptocmd::container_known(os, t.app->id, t.cont->id))
    return response::status(sw::reference_not_found);
  const uint16_t id = os.volatiles().crypto.add(t.app->id, t.cont->id, alg->id, key.v);
  if (id == 0) return response::status(cryptocmd::sw_no_room);
  return key_id_answer(id);
}

}  // namespace

void register_key_transport_commands(card_os& os) {
  os.register_handler(0x80, 0x56, import_rsa);
  os.register_handler(0x80, 0x72, import_ecc);
  os.register_handler(0x80, 0x5A, [](card_os& o, const command& c) { return rsa_export(o, c, false); });
  os.register_handler(0x80, 0x5C, [](card_os& o, const command& c) { return rsa_export(o, c, true); });
  os.register_handler(0x80, 0x78, [](card_os& o, const command& c) { return ecc_export(o, c, false); });
  os.register_handler(0x80, 0x80, [](card_os& o, const command& c) { return ecc_export(o, c, true); });
  os.register_handler(0x80, 0xA0, import_session_key);
}

}  // namespace vtok
