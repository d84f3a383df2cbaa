// SM2 operations (docs/key-pairs.md).
//   ECCSignData    80 74 mode 00, app id, container id, then unless the
//                  mode is 2: ID length (4), ID; then the data; user ->
//                  r (32), s (32). Mode 2: the data is the 32-byte digest;
//                  otherwise the token signs SM3(Z || data), Z from the ID
//                  ("1234567812345678" when the ID is empty)
//   ECCSignDataEx  C0 2A mode any: as ECCSignData
//   ECCVerify      80 76 00 00, public key record (bits (4) = 256, X, Y),
//                  digest length (4) = 32, digest, r, s
//   ExECCEncrypt   80 7A 00 00, public key record, data length (4), data
//                  (1..1024 bytes) -> cipher record
//   ECCPriDecrypt  C0 28 sel 00, app id, container id, cipher length (4),
//                  cipher record; user -> plain text
// Cipher record: 256 (4), 04, X (32), Y (32), HASH (32), cipher length (4),
// cipher.
#include "card_os.h"
#include "commands/asym_ops.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/keypair_util.h"

namespace vtok {

namespace {

using namespace kputil;
using asym::bytes;

// The public key record is 68 bytes: bit length (4), X (32) and Y (32).
constexpr size_t record_len = 68;
// Everything of a cipher record before the cipher bytes: 256 (4) + 04 (1) + X (32) + Y (32) + HASH
// (32) + cipher length (4) = 105.
constexpr size_t cipher_head = 105;
constexpr size_t cipher_max = 1024;

// Accepts any data at least 68 bytes long whose first word is 256, so callers check the total size
// themselves; `pub` gets the 64 bytes X || Y without the bit length.
bool record_ok(const std::vector<uint8_t>& d, bytes* pub) {
  if (d.size() < record_len || cmdutil::get_be32(d.data()) != 256) return false;
  pub->assign(d.begin() + 4, d.begin() + record_len);
  return true;
}

// Copies `n` bytes starting at `from` with no bounds check, so every caller first checks that
// `from + n` fits in `d`.
bytes part(const std::vector<uint8_t>& d, size_t from, size_t n) {
  return bytes(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(from + n));
}

// Shared by ECCSignData and ECCSignDataEx; `any_p2` lets the Ex form accept any P2. The first 4
// data bytes are the application and container ids, so the mode-specific fields start at offset 4.
response sign(card_os& os, const command& cmd, bool any_p2) {
  if (!any_p2 && cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case < 3 || cmd.data.size() < 4) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  key_pair_slot* slot = nullptr;
  if (uint16_t s = key_of(t, 2, alg_ecc, &slot)) return response::status(s);
  const auto& d = cmd.data;
  bytes sig;
  bool ok = false;
  const asym::ready_key_ptr key = os.volatiles().keys.of(*slot);
  if (!key) return response::status(sw::wrong_data);
  // Mode 2 takes exactly the ids plus a 32-byte digest, which is signed as given.
  if (cmd.p1 == 2) {
    if (d.size() != 4 + 32) return response::status(sw::wrong_length);
    ok = asym::sm2_sign_digest(*key, part(d, 4, 32), &sig);
  } else {
    if (d.size() < 8) return response::status(sw::wrong_length);
    const uint32_t id_len = cmdutil::get_be32(d.data() + 4);
    // Comparing against `d.size() - 8` cannot overflow, because `d.size() >= 8` was checked just
    // before. `id_len` may take all the remaining bytes: with 24 bytes of data and an ID length of
    // 16, the message is empty.
    if (id_len > d.size() - 8) return response::status(sw::wrong_length);
    bytes id = part(d, 8, id_len);
    if (id.empty()) {
      const char def[] = "1234567812345678";
      id.assign(def, def + 16);
    }
    // The message is everything after the ID, and the token hashes it with the Z value of the key
    // and ID.
    ok = asym::sm2_sign_message(*key, id, part(d, 8 + id_len, d.size() - 8 - id_len), &sig);
  }
  if (!ok) return response::status(sw::wrong_data);
  response r;
  r.data = sig;
  return r;
}

response sign_plain(card_os& os, const command& cmd) { return sign(os, cmd, false); }
response sign_ex(card_os& os, const command& cmd) { return sign(os, cmd, true); }

response verify(card_os&, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  bytes pub;
  const auto& d = cmd.data;
  // The data must be exactly 68 + 4 + 32 + 64 = 168 bytes, and the digest length word must read
  // 32.
  if (cmd.apdu_case != 3 || !record_ok(d, &pub) || d.size() != record_len + 4 + 32 + 64 ||
      cmdutil::get_be32(d.data() + record_len) != 32)
    return response::status(sw::wrong_length);
  // Answers with a status word only: ok when the signature checks, otherwise `bad_signature`.
  return response::status(asym::sm2_verify_digest(pub, part(d, record_len + 4, 32),
                                                  part(d, record_len + 36, 64))
                              ? sw::ok
                              : bad_signature);
}

response encrypt(card_os&, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  bytes pub;
  const auto& d = cmd.data;
  if (cmd.apdu_case != 4 || !record_ok(d, &pub) || d.size() < record_len + 4)
    return response::status(sw::wrong_length);
  const uint32_t n = cmdutil::get_be32(d.data() + record_len);
  // The length must be 1..1024 and must match the rest of the data exactly; for example, 172 bytes
  // of data carry n = 100.
  if (n == 0 || n > cipher_max || n != d.size() - record_len - 4)
    return response::status(sw::wrong_length);
  bytes x, y, hash, cipher;
  if (!asym::sm2_encrypt(pub, part(d, record_len + 4, n), &x, &y, &hash, &cipher))
    return response::status(sw::wrong_data);
  response r;
  // Builds the record as 256 big-endian and 04, then X, Y and HASH, then a 4-byte gap; with
  // 32-byte X, Y and HASH that gap sits at offset 101, where the cipher length goes.
  r.data.assign(5, 0);
  cmdutil::put_be32(r.data, 0, 256);
  r.data[4] = 0x04;
  for (const bytes* b : {&x, &y, &hash}) r.data.insert(r.data.end(), b->begin(), b->end());
  r.data.resize(r.data.size() + 4);
  cmdutil::put_be32(r.data, cipher_head - 4, static_cast<uint32_t>(cipher.size()));
  r.data.insert(r.data.end(), cipher.begin(), cipher.end());
  return r;
}

response decrypt(card_os& os, const command& cmd) {
  // A negative value from `selector` refuses P1.
  const int sel = selector(cmd.p1);
  if (sel < 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  const auto& d = cmd.data;
  // The smallest data that can hold the ids (4), the length word (4) and a record head (105) is
  // 113 bytes; shorter data is rejected before any field is read.
  if (cmd.apdu_case < 3 || d.size() < 8 + cipher_head) return response::status(sw::wrong_length);
  target t;
  if (uint16_t s = resolve(os, cmd, true, &t)) return response::status(s);
  key_pair_slot* slot = nullptr;
  if (uint16_t s = key_of(t, sel, alg_ecc, &slot)) return response::status(s);
  const uint32_t total = cmdutil::get_be32(d.data() + 4);
  const size_t at = 8;
  // The length word must cover exactly the bytes that follow it.
  if (total != d.size() - at) return response::status(sw::wrong_length);
  const uint32_t n = cmdutil::get_be32(d.data() + at + cipher_head - 4);
  // The cipher length must equal `total - 105`, so the record carries no trailing bytes; because n
  // is at least 1, `total` is at least 106.
  if (cmdutil::get_be32(d.data() + at) != 256 || d[at + 4] != 0x04 || n == 0 ||
      n > cipher_max || n != total - cipher_head)
    return response::status(sw::wrong_data);
  bytes plain;
  const asym::ready_key_ptr key = os.volatiles().keys.of(*slot);
  // Inside the record, X is at +5, Y at +37, HASH at +69 and the cipher at +105.
  if (!key || !asym::sm2_decrypt(*key, part(d, at + 5, 32),
                         part(d, at + 37, 32), part(d, at + 69, 32),
                         part(d, at + cipher_head, n), &plain))
    return response::status(sw::wrong_data);
  response r;
  r.data = plain;
  return r;
}

}  // namespace

void register_ecc_commands(card_os& os) {
  os.register_handler(0x80, 0x74, sign_plain);
  os.register_handler(0xC0, 0x2A, sign_ex);
  os.register_handler(0x80, 0x76, verify);
  os.register_handler(0x80, 0x7A, encrypt);
  os.register_handler(0xC0, 0x28, decrypt);
}

}  // namespace vtok
