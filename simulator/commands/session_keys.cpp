// Session-key commands:
//   C0 10 00 00  generate: app, container, algorithm (4)          -> key id (2)
//   C0 12 00 00  set plain: app, container, algorithm (4), key (32) -> key id (2)
//   C0 12 01 00  from a file: app, container, algorithm, file app, name length, name;
//                the first key-size bytes of the file (file app 0: the same
//                application), under the file's read rights
//   80 C4 00 00  destroy: app, container, key id; FFFF FFFF 0000 destroys all
// A container holds at most 8 keys (ids 1 to 8, the smallest free first);
// a ninth answers 6A84. Unknown algorithm: 6A80.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "card_os.h"
#include "commands/commands.h"
#include "commands/crypto_util.h"
#include "commands/file_util.h"

namespace vtok {

namespace {

using namespace cryptocmd;

constexpr size_t file_name_max = 116;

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

// The key is the first key-size bytes of a file: the name is looked up in
// the application of the file app id (0: the command's application) and
// read under the file's read rights.
response key_from_file(card_os& os, const command& cmd) {
  const std::vector<uint8_t>& d = cmd.data;
  if (d.size() < 13) return response::status(sw::wrong_length);
  const size_t name_len = be16(d.data() + 10);
  if (name_len == 0 || name_len > file_name_max || name_len != d.size() - 12)
    return response::status(sw::wrong_length);
  const uint16_t app = be16(d.data()), cont = be16(d.data() + 2);
  const sym_alg* alg = find_sym_alg(be32(d.data() + 4));
  if (!alg) return response::status(sw::wrong_data);
  if (!container_known(os, app, cont)) return response::status(sw::reference_not_found);
  const uint16_t file_app = be16(d.data() + 8) == 0 ? app : be16(d.data() + 8);
  const std::string name(d.begin() + 12, d.end());
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t st = filecmd::find_file(os, file_app, name, &a, &f)) return response::status(st);
  if (!filecmd::allowed(os, *a, f->read_rights)) return response::status(sw::security_not_satisfied);
  if (filecmd::readable(*f, 0, alg->key_len) < alg->key_len) return response::status(sw::wrong_data);
  return store_key(os, app, cont, alg->id,
                   std::vector<uint8_t>(f->data.begin(), f->data.begin() + static_cast<long>(alg->key_len)));
}

response set_key(card_os& os, const command& cmd) {
  if (cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.p1 == 1) return key_from_file(os, cmd);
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
