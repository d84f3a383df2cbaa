/*
 * Parsed private keys are cached by slot address together with a SHA-256 fingerprint of the slot's
 * key material. A hit needs both the same slot and the same fingerprint. A miss parses the key
 * again and replaces that slot's entry. A logical clock stamps each use, so that at the limit the
 * least recently used entry is evicted.
 */
#include "crypto/ready_keys.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vtok {

namespace {

// SHA-256 over the algorithm, the bit size, the private and the public key:
// a changed key in the same slot never matches the old entry.
bool print_of(const key_pair_slot& s, std::array<uint8_t, 32>* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  const uint8_t head[5] = {s.alg, static_cast<uint8_t>(s.bits >> 24), static_cast<uint8_t>(s.bits >> 16),
                           static_cast<uint8_t>(s.bits >> 8), static_cast<uint8_t>(s.bits)};
  // Only the first two bytes carry the private key length, big-endian, and the other six stay
  // zero. The prefix fixes where the private key ends and the public key begins.
  const uint8_t sep[8] = {static_cast<uint8_t>(s.private_key.v.size() >> 8),
                          static_cast<uint8_t>(s.private_key.v.size())};
  unsigned n = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, head, sizeof head) == 1 &&
                  EVP_DigestUpdate(ctx, sep, sizeof sep) == 1 &&
                  EVP_DigestUpdate(ctx, s.private_key.v.data(), s.private_key.v.size()) == 1 &&
                  EVP_DigestUpdate(ctx, s.public_key.data(), s.public_key.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out->data(), &n) == 1 && n == out->size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

asym::ready_key_ptr ready_keys::of(const key_pair_slot& slot) {
  if (!slot.present() || slot.private_key.v.empty()) return nullptr;
  fingerprint print;
  if (!print_of(slot, &print)) return nullptr;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.slot == &slot; });
  if (it != entries_.end() && it->print == print) {
    it->used = ++clock_;
    return it->key;
  }
  asym::ready_key_ptr key;
  if (slot.alg == 1) key = asym::rsa_ready(slot.private_key.v);
  if (slot.alg == 2) key = asym::sm2_ready(slot.private_key.v, slot.public_key);
  // Counts every parse attempt, including failed ones.
  ++parsed_;
  // The stale entry is removed even when parsing fails, so a slot never has two entries and a
  // failed key is parsed again on the next call.
  if (it != entries_.end()) entries_.erase(it);
  if (!key) return nullptr;
  if (entries_.size() >= max_keys) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const entry& a, const entry& b) { return a.used < b.used; });
    entries_.erase(oldest);
  }
  entries_.push_back(entry{&slot, print, key, ++clock_});
  return key;
}

}  // namespace vtok
