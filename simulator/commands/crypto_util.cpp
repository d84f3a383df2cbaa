#include "commands/crypto_util.h"

#include "commands/card_fs_util.h"

namespace vtok {
namespace cryptocmd {

bool container_known(card_os& os, uint16_t app, uint16_t cont) {
  card_fs& fs = os.persistent().fs;
  // Keys of containers deleted since (or of applications gone) go first,
  // so a container that takes a freed id starts empty.
  os.volatiles().crypto.prune([&fs](uint16_t a, uint16_t c) {
    application_record* r = fs.find(a);
    return !r || !r->find_container(c);
  });
  const std::vector<uint8_t> head = {static_cast<uint8_t>(app >> 8), static_cast<uint8_t>(app & 0xFF)};
  application_record* a = fsutil::open_app(os, head);
  return a && a->find_container(cont);
}

session_key_slot* key_of(card_os& os, const command& cmd, uint16_t* sw) {
  if (cmd.data.size() < 6) {
    *sw = sw::wrong_length;
    return nullptr;
  }
  const uint16_t app = be16(cmd.data.data()), cont = be16(cmd.data.data() + 2);
  if (!container_known(os, app, cont)) {
    *sw = sw::reference_not_found;
    return nullptr;
  }
  session_key_slot* s = os.volatiles().crypto.find(app, cont, be16(cmd.data.data() + 4));
  // An agreement in progress holds no key yet.
  if (s && s->agreement) s = nullptr;
  if (!s) *sw = sw_key_not_found;
  return s;
}

}  // namespace cryptocmd
}  // namespace vtok
