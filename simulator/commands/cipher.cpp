// Symmetric cipher commands (CLA 80):
//   A4 EncryptInit / AC DecryptInit: app, container, key, IV length (2), IV,
//      padding type (4: 0 none, 1 PKCS#5), feedback bit length (4)
//   A6 Encrypt, A8 EncryptUpdate, AA EncryptFinal,
//   AE Decrypt, B0 DecryptUpdate, B2 DecryptFinal: app, container, key, data
// The chaining state stays with the key between updates; Encrypt/Decrypt and
// the final steps end the operation (so does any failure). Data without an
// init of the same direction: 6985. Unaligned data without padding in ECB
// or CBC at the end: 6700; malformed padding on decryption: 6984.
#include "card_os.h"
#include "commands/commands.h"
#include "commands/crypto_util.h"

namespace vtok {

namespace {

using namespace cryptocmd;

response init(card_os& os, const command& cmd, bool encrypt) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  uint16_t s = 0;
  session_key_slot* key = key_of(os, cmd, &s);
  if (!key) return response::status(s);
  const std::vector<uint8_t>& d = cmd.data;
  if (d.size() < 8) return response::status(sw::wrong_length);
  const size_t iv_len = be16(d.data() + 6);
  if (iv_len > 32 || d.size() != 8 + iv_len + 8) return response::status(sw::wrong_length);
  const std::vector<uint8_t> iv(d.begin() + 8, d.begin() + 8 + static_cast<std::ptrdiff_t>(iv_len));
  const uint32_t padding = be32(d.data() + 8 + iv_len);
  const uint32_t feedback = be32(d.data() + 12 + iv_len);
  const sym_alg* alg = find_sym_alg(key->alg_id);
  key->cipher.reset();
  key->mac.reset();
  if (!alg) return response::status(sw::wrong_data);
  auto stream = std::make_shared<cipher_stream>();
  if (uint16_t r = stream->start(*alg, key->key, encrypt, iv, padding, feedback); r != symsw::ok)
    return response::status(r);
  key->cipher = std::move(stream);
  return response{};
}

enum class step { one_shot, update, final };

response data_step(card_os& os, const command& cmd, bool encrypt, step which) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  uint16_t s = 0;
  session_key_slot* key = key_of(os, cmd, &s);
  if (!key) return response::status(s);
  if (!key->cipher || key->cipher->encrypting() != encrypt)
    return response::status(sw_no_operation);
  const uint8_t* in = cmd.data.data() + 6;
  const size_t n = cmd.data.size() - 6;
  response r;
  uint16_t st = which == step::update ? key->cipher->update(in, n, &r.data)
                                      : key->cipher->finish(in, n, &r.data);
  if (which != step::update || st != symsw::ok) key->cipher.reset();
  if (st != symsw::ok) return response::status(st);
  return r;
}

void reg(card_os& os, uint8_t ins, bool encrypt, step which) {
  os.register_handler(0x80, ins, [encrypt, which](card_os& o, const command& c) {
    return data_step(o, c, encrypt, which);
  });
}

}  // namespace

void register_cipher_commands(card_os& os) {
  os.register_handler(0x80, 0xA4, [](card_os& o, const command& c) { return init(o, c, true); });
  os.register_handler(0x80, 0xAC, [](card_os& o, const command& c) { return init(o, c, false); });
  reg(os, 0xA6, true, step::one_shot);
  reg(os, 0xA8, true, step::update);
  reg(os, 0xAA, true, step::final);
  reg(os, 0xAE, false, step::one_shot);
  reg(os, 0xB0, false, step::update);
  reg(os, 0xB2, false, step::final);
}

}  // namespace vtok
