/*
 * Session-key slots sit in a two-level map, container first and key id second. add fills the
 * smallest free id, remove drops containers it empties, and the destructors wipe key bytes.
 */
#include "crypto/crypto_state.h"

#include <openssl/crypto.h>

namespace vtok {

agreement_state::~agreement_state() {
  if (!temp_private.empty()) OPENSSL_cleanse(temp_private.data(), temp_private.size());
}

session_key_slot::~session_key_slot() {
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

session_key_slot* crypto_state::find(uint16_t app, uint16_t cont, uint16_t key_id) {
  auto c = keys.find({app, cont});
  if (c == keys.end()) return nullptr;
  auto k = c->second.find(key_id);
  return k == c->second.end() ? nullptr : &k->second;
}

uint16_t crypto_state::add(uint16_t app, uint16_t cont, uint32_t alg, std::vector<uint8_t> key) {
  auto& slots = keys[{app, cont}];
  // With ids 1, 2 and 4 taken, this loop returns 3.
  for (uint16_t id = 1; id <= max_keys_per_container; ++id) {
    if (slots.count(id)) continue;
    session_key_slot& s = slots[id];
    s.alg_id = alg;
    s.key = std::move(key);
    return id;
  }
  // A full container still wipes the refused key before returning 0.
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  return 0;
}

bool crypto_state::remove(uint16_t app, uint16_t cont, uint16_t key_id) {
  auto c = keys.find({app, cont});
  if (c == keys.end() || !c->second.erase(key_id)) return false;
  // Erasing an emptied container keeps the outer map free of empty entries.
  if (c->second.empty()) keys.erase(c);
  return true;
}

void crypto_state::wipe() {
  keys.clear();
  digest = digest_context{};
}

}  // namespace vtok
