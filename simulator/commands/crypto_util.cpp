#include "commands/crypto_util.h"

namespace vtok {
namespace cryptocmd {

bool container_known(card_os& os, uint16_t app, uint16_t cont) {
  (void)os;
  (void)app;
  (void)cont;
  return true;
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
  if (!s) *sw = sw_key_not_found;
  return s;
}

}  // namespace cryptocmd
}  // namespace vtok
