// MAC commands (CLA 80):
//   BC MacInit: app, container, key, IV length (2), IV (one block), padding
//      type (4: 0 = 0x80 then zero bytes, always; 1 = PKCS#5), feedback (4)
//   C0 MacUpdate: app, container, key, data
//   BE Mac: app, container, key, data -> MAC (ends the operation)
//   C2 MacFinal: app, container, key, data -> MAC (ends the operation)
// The MAC is 4 bytes: the first 4 of the last CBC block under the key's
// block cipher. An Le other than 4 or 0000 (any length) is answered 6C04 and
// the operation stays as it was, so the command can be repeated with Le 4.
#include "card_os.h"
#include "commands/commands.h"
#include "commands/crypto_util.h"

namespace vtok {

namespace {

using namespace cryptocmd;

constexpr uint16_t sw_mac_length = 0x6C00 | mac_stream::mac_len;

response mac_init(card_os& os, const command& cmd) {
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
  key->cipher.reset();
  key->mac.reset();
  const sym_alg* alg = find_sym_alg(key->alg_id);
  if (!alg) return response::status(sw::wrong_data);
  auto m = std::make_shared<mac_stream>();
  if (uint16_t r = m->start(*alg, key->key, iv, padding); r != symsw::ok)
    return response::status(r);
  key->mac = std::move(m);
  return response{};
}

response mac_data(card_os& os, const command& cmd, bool final) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  uint16_t s = 0;
  session_key_slot* key = key_of(os, cmd, &s);
  if (!key) return response::status(s);
  if (!key->mac) return response::status(sw_no_operation);
  if (final && cmd.has_le && cmd.le != mac_stream::mac_len && cmd.le != 65536)
    return response::status(sw_mac_length);
  const uint8_t* in = cmd.data.data() + 6;
  const size_t n = cmd.data.size() - 6;
  if (uint16_t r = key->mac->update(in, n); r != symsw::ok) {
    key->mac.reset();
    return response::status(r);
  }
  if (!final) return response{};
  response out;
  const uint16_t r = key->mac->finish(&out.data);
  key->mac.reset();
  if (r != symsw::ok) return response::status(r);
  return out;
}

}  // namespace

void register_mac_commands(card_os& os) {
  os.register_handler(0x80, 0xBC, mac_init);
  os.register_handler(0x80, 0xC0, [](card_os& o, const command& c) { return mac_data(o, c, false); });
  os.register_handler(0x80, 0xBE, [](card_os& o, const command& c) { return mac_data(o, c, true); });
  os.register_handler(0x80, 0xC2, [](card_os& o, const command& c) { return mac_data(o, c, true); });
}

}  // namespace vtok
