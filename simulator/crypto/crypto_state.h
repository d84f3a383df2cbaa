// The virtual token's volatile cryptographic state: session-key slots per
// container, each with the operation running on it, and the one digest
// context. Lost on unplug and reset like the rest of the volatile state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "crypto/sym_cipher.h"

namespace vtok {

// The sponsor's side of an SM2 key agreement between its two steps: the
// algorithm of the key to agree, the sponsor's ID and its temporary key
// pair. Lives in a key slot (the agreement handle is the slot's id) until
// the host destroys it.
struct agreement_state {
  uint32_t alg_id = 0;
  std::vector<uint8_t> id;
  std::vector<uint8_t> temp_public;   // X || Y
  std::vector<uint8_t> temp_private;  // d
  ~agreement_state();
};

struct session_key_slot {
  uint32_t alg_id = 0;
  std::vector<uint8_t> key;  // empty in an agreement slot
  std::shared_ptr<agreement_state> agreement;
  // At most one operation at a time; a new init replaces it.
  std::shared_ptr<cipher_stream> cipher;
  std::shared_ptr<mac_stream> mac;

  ~session_key_slot();
  session_key_slot() = default;
  session_key_slot(const session_key_slot&) = default;
  session_key_slot& operator=(const session_key_slot&) = default;
};

struct digest_context {
  uint8_t alg = 0;              // the token's identifier; 0: none started
  std::vector<uint8_t> prefix;  // Z, fed first after every (re)start
  std::shared_ptr<EVP_MD_CTX> ctx;
};

struct crypto_state {
  // Keys per container; ids 1..max_keys_per_container, the smallest free
  // one first.
  static constexpr uint16_t max_keys_per_container = 8;

  using container_ref = std::pair<uint16_t, uint16_t>;  // app id, container id
  std::map<container_ref, std::map<uint16_t, session_key_slot>> keys;
  digest_context digest;

  session_key_slot* find(uint16_t app, uint16_t cont, uint16_t key_id);
  // The id of a new slot, 0 when the container is full.
  uint16_t add(uint16_t app, uint16_t cont, uint32_t alg, std::vector<uint8_t> key);
  bool remove(uint16_t app, uint16_t cont, uint16_t key_id);
  // Drops every key of the containers for which `gone` answers true.
  template <class Pred>
  void prune(Pred gone) {
    for (auto it = keys.begin(); it != keys.end();)
      it = gone(it->first.first, it->first.second) ? keys.erase(it) : std::next(it);
  }
  void wipe();
};

}  // namespace vtok
