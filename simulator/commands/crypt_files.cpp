// Encrypted file commands (docs/files.md, "Encrypted reads and writes"):
//   CryptReadFile   C0 54 last 00, app id, offset, length, name length, name,
//                   app id, container id, key id -> the decrypted bytes from
//                   offset (fewer at the end of the file); the read rights
//   CryptWriteFile  C0 56 last 00, app id, offset, name length, name, data
//                   length, app id, container id, key id, data; the write
//                   rights
// Byte p of a file is stored as the plain byte XOR byte p mod b of block
// floor(p / b) of a keystream: E_key(N XOR i) with N the first b bytes of
// SM3 over the file name. Pieces stand alone, so any split of the data
// stores the same bytes.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "card_os.h"
#include "commands/commands.h"
#include "commands/file_util.h"
#include "crypto/sym_cipher.h"

namespace vtok {

namespace {

using namespace filecmd;

constexpr size_t key_ids_size = 6;
constexpr uint16_t key_not_found = 0x6A8C;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct cipher_deleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// XORs `n` bytes at `data` with the keystream of the file from `offset` on.
// False when the key's cipher cannot be set up.
bool apply_keystream(const session_key_slot& key, const std::string& file_name, size_t offset,
                     uint8_t* data, size_t n) {
  const sym_alg* alg = find_sym_alg(key.alg_id);
  if (!alg) return false;
  std::string name;
  std::vector<uint8_t> k;
  if (!evp_setup(*alg, sym_mode::ecb, key.key, &name, &k)) return false;
  std::unique_ptr<EVP_CIPHER, cipher_deleter> cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx(EVP_CIPHER_CTX_new());
  bool ok = cipher && ctx &&
            EVP_EncryptInit_ex2(ctx.get(), cipher.get(), k.data(), nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  if (!k.empty()) OPENSSL_cleanse(k.data(), k.size());
  const size_t b = alg->block;
  unsigned char nonce[EVP_MAX_MD_SIZE];
  unsigned int nonce_len = 0;
  ok = ok && b <= 16 &&
       EVP_Digest(file_name.data(), file_name.size(), nonce, &nonce_len, EVP_sm3(), nullptr) == 1 &&
       nonce_len >= b;
  uint8_t counter[16], stream[16];
  for (size_t done = 0; ok && done < n;) {
    const uint64_t block = (offset + done) / b;
    const size_t skip = (offset + done) % b;
    for (size_t i = 0; i < b; ++i) {
      const size_t shift = 8 * (b - 1 - i);
      counter[i] = static_cast<uint8_t>(nonce[i] ^ (shift < 64 ? (block >> shift) & 0xFF : 0));
    }
    int out = 0;
    ok = EVP_EncryptUpdate(ctx.get(), stream, &out, counter, static_cast<int>(b)) == 1 &&
         out == static_cast<int>(b);
    const size_t take = std::min(b - skip, n - done);
    for (size_t i = 0; ok && i < take; ++i) data[done + i] ^= stream[skip + i];
    done += take;
  }
  OPENSSL_cleanse(stream, sizeof stream);
  return ok;
}

// The session key named by the 6 bytes at `p`.
session_key_slot* key_at(card_os& os, const uint8_t* p) {
  session_key_slot* s = os.volatiles().crypto.find(be16(p), be16(p + 2), be16(p + 4));
  return s && !s->agreement ? s : nullptr;
}

response crypt_read_file(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  read_head h;
  if (cmd.apdu_case != 4 || !parse_read_head(cmd.data.data(), cmd.data.size(), &h) ||
      cmd.data.size() != h.used + key_ids_size || cmd.le < h.length)
    return response::status(sw::wrong_length);
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t s = find_file(os, h.app_id, h.name, &a, &f)) return response::status(s);
  if (!allowed(os, *a, f->read_rights)) return response::status(sw::security_not_satisfied);
  session_key_slot* key = key_at(os, cmd.data.data() + h.used);
  if (!key) return response::status(key_not_found);
  const size_t n = readable(*f, h.offset, h.length);
  response r;
  if (n == 0) return r;
  r.data.assign(f->data.begin() + h.offset, f->data.begin() + h.offset + n);
  if (!apply_keystream(*key, f->name, h.offset, r.data.data(), n)) {
    OPENSSL_cleanse(r.data.data(), r.data.size());
    return response::status(sw::wrong_data);
  }
  return r;
}

response crypt_write_file(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  write_head h;
  if (cmd.apdu_case != 3 || !parse_write_head(cmd.data.data(), cmd.data.size(), &h) ||
      cmd.data.size() != h.used + key_ids_size + h.data_length)
    return response::status(sw::wrong_length);
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t s = find_file(os, h.app_id, h.name, &a, &f)) return response::status(s);
  if (!allowed(os, *a, f->write_rights)) return response::status(sw::security_not_satisfied);
  session_key_slot* key = key_at(os, cmd.data.data() + h.used);
  if (!key) return response::status(key_not_found);
  if (!writable(*f, h.offset, h.data_length)) return response::status(no_room);
  if (h.data_length == 0) return response::status(sw::ok);
  std::vector<uint8_t> piece(cmd.data.begin() + static_cast<long>(h.used + key_ids_size),
                             cmd.data.end());
  const bool ok = apply_keystream(*key, f->name, h.offset, piece.data(), piece.size());
  if (ok) std::copy(piece.begin(), piece.end(), f->data.begin() + h.offset);
  OPENSSL_cleanse(piece.data(), piece.size());
  if (!ok) return response::status(sw::wrong_data);
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

}  // namespace

void register_crypt_file_commands(card_os& os) {
  os.register_handler(0xC0, 0x54, crypt_read_file);
  os.register_handler(0xC0, 0x56, crypt_write_file);
}

}  // namespace vtok
