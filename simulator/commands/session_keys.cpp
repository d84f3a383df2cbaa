// Session-key commands:
//   C0 10 00 00  generate: app, container, algorithm (4)          -> key id (2)
//   C0 12 00 00  set plain: app, container, algorithm (4), key (32) -> key id (2)
//   C0 12 01 00  from a file: app, container, algorithm, file app, name length, name
//   80 C4 00 00  destroy: app, container, key id; FFFF FFFF 0000 destroys all
// A container holds at most 8 keys (ids 1 to 8, the smallest free first);
// a ninth answers 6A84. Unknown algorithm: 6A80.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "card_os.h"
#include "commands/commands.h"
#include "commands/crypto_util.h"

namespace vtok {

namespace {

using namespace cryptocmd;

response key_id_answer(uint16_t id) {
  response r;
  r.data = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  return r;
}

response store_key(card_os& os, uint16_t app, uint16_t cont, uint32_t alg,
                   std::vector<uint8_t> key) {
  const uint16_t id = os.volatiles().crypto.add(app, cont, alg, std::move(key));
  if (id == 0) return response::status(sw_no_room);
  return key_id_answer(id);
}

response gen_key(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.data.size() != 8) return response::status(sw::wrong_length);
  const uint8_t* d = cmd.data.data();
  const uint16_t app = be16(d), cont = be16(d + 2);
  const sym_alg* alg = find_sym_alg(be32(d + 4));
  if (!alg) return response::status(sw::wrong_data);
  if (!container_known(os, app, cont)) return response::status(sw::reference_not_found);
  std::vector<uint8_t> key(alg->key_len);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return response::status(sw::no_diagnosis);
  return store_key(os, app, cont, alg->id, std::move(key));
}

response set_key(card_os& os, const command& cmd) {
  if (cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.p1 == 1) {
    // The card file system keeps no key files.
    if (cmd.data.size() < 14) return response::status(sw::wrong_length);
    if (!find_sym_alg(be32(cmd.data.data() + 4))) return response::status(sw::wrong_data);
    return response::status(sw_file_not_found);
  }
  if (cmd.p1 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.data.size() != 40) return response::status(sw::wrong_length);
  const uint8_t* d = cmd.data.data();
  const uint16_t app = be16(d), cont = be16(d + 2);
  const sym_alg* alg = find_sym_alg(be32(d + 4));
  if (!alg) return response::status(sw::wrong_data);
  if (!container_known(os, app, cont)) return response::status(sw::reference_not_found);
  return store_key(os, app, cont, alg->id, std::vector<uint8_t>(d + 8, d + 8 + alg->key_len));
}

response destroy_key(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.data.size() != 6) return response::status(sw::wrong_length);
  const uint8_t* d = cmd.data.data();
  const uint16_t app = be16(d), cont = be16(d + 2), key = be16(d + 4);
  crypto_state& c = os.volatiles().crypto;
  if (app == 0xFFFF && cont == 0xFFFF && key == 0) {
    c.keys.clear();
    return response{};
  }
  if (!container_known(os, app, cont)) return response::status(sw::reference_not_found);
  return c.remove(app, cont, key) ? response{} : response::status(sw_key_not_found);
}

}  // namespace

void register_session_key_commands(card_os& os) {
  os.register_handler(0xC0, 0x10, gen_key);
  os.register_handler(0xC0, 0x12, set_key);
  os.register_handler(0x80, 0xC4, destroy_key);
}

}  // namespace vtok
