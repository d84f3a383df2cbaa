#include "commands/keypair_util.h"

#include "commands/card_fs_util.h"

namespace vtok {
namespace kputil {

uint16_t resolve(card_os& os, const command& cmd, bool user, target* t) {
  if (cmd.data.size() < 4) return sw::wrong_length;
  t->app = fsutil::open_app(os, cmd.data);
  if (!t->app) return sw::reference_not_found;
  t->cont = fsutil::container_at(*t->app, cmd.data);
  if (!t->cont) return sw::reference_not_found;
  if (user && !fsutil::has(os, t->app->id, fsutil::user_verified)) return sw::security_not_satisfied;
  return 0;
}

uint16_t key_of(target& t, int sel, uint8_t alg, key_pair_slot** slot) {
  key_pair_slot& s = t.cont->slot(sel == 2);
  if (!s.present() || s.alg != alg) return fsutil::key_not_found;
  *slot = &s;
  return 0;
}

}  // namespace kputil
}  // namespace vtok
