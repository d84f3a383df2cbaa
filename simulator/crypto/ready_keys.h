// The private keys of the key-pair slots, kept parsed for the token's
// working memory: a slot's key is parsed on its first use and then serves
// every later operation until the key changes (a different key in the slot
// is recognised by its fingerprint and parsed anew) or the token loses
// power (volatile_state::wipe). Nothing here is ever stored.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "card_fs.h"
#include "commands/asym_ops.h"

namespace vtok {

class ready_keys {
 public:
  // Most slots kept at once; the least recently used goes first.
  static constexpr size_t max_keys = 16;

  // The ready key of `slot` (RSA or SM2 by the slot's algorithm); null when
  // the slot holds no usable private key.
  asym::ready_key_ptr of(const key_pair_slot& slot);
  // Forgets every key.
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  // Keys parsed so far (for tests).
  uint64_t parsed() const { return parsed_; }

 private:
  using fingerprint = std::array<uint8_t, 32>;
  struct entry {
    const key_pair_slot* slot;
    fingerprint print;
    asym::ready_key_ptr key;
    uint64_t used;
  };
  std::vector<entry> entries_;
  uint64_t clock_ = 0;
  uint64_t parsed_ = 0;
};

}  // namespace vtok
