// The virtual token's card file system: applications with their PIN
// records, containers with key pairs, certificates and tagged extension
// data. Part of the persistent state (docs/applications.md has the rules
// and the saved form).
//
// Identifiers are stable for the life of an object: an application keeps
// its 16-bit id, a container its id within the application, from creation
// to deletion (and across restarts of the token). Ids are the smallest free
// values from 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "card_files.h"

namespace vtok {

// Bytes overwritten when they are released (PIN keys, private keys).
struct secret_bytes {
  std::vector<uint8_t> v;

  secret_bytes() = default;
  explicit secret_bytes(std::vector<uint8_t> bytes) : v(std::move(bytes)) {}
  secret_bytes(const secret_bytes&) = default;
  secret_bytes(secret_bytes&&) = default;
  secret_bytes& operator=(const secret_bytes& o);
  secret_bytes& operator=(secret_bytes&& o) noexcept;
  ~secret_bytes();
  void wipe();
};

// One PIN of an application. The PIN itself is not kept: `key` is the
// 16-byte PIN key (the first 16 bytes of SHA-1 over the PIN zero-padded to
// 16 bytes), which is what the PIN commands are checked against. A PIN
// longer than 16 bytes has two keys: `key` over its first 32 bytes checks
// VerifyPin, `change_key` over its first 16 the blocks that the PIN
// protects (ChangePin, UnblockPin).
struct pin_record {
  static constexpr uint8_t max_retries_limit = 15;  // a 63Cx status carries 4 bits
  secret_bytes key;          // 16 bytes; empty: no PIN (nothing verifies)
  secret_bytes change_key;   // 16 bytes; empty: the same as `key`
  uint8_t max_retries = 0;   // 1..15
  uint8_t retries_left = 0;  // 0 = locked
  bool is_default = true;    // still the PIN set at creation

  bool set() const { return key.v.size() == 16; }
  const secret_bytes& block_key() const { return change_key.v.empty() ? key : change_key; }
};

// PIN key of a PIN text (at most 16 bytes are used by the record).
secret_bytes pin_key_of(const uint8_t* pin, size_t n);

// A key pair slot of a container. The key formats belong to the key-pair
// commands that fill the slots; the file system only carries them.
struct key_pair_slot {
  uint8_t alg = 0;     // 0 empty, 1 RSA, 2 ECC (SM2)
  uint32_t bits = 0;   // key size in bits
  std::vector<uint8_t> public_key;
  secret_bytes private_key;

  bool present() const { return alg != 0; }
};

struct container_record {
  static constexpr size_t name_max = 126;
  static constexpr size_t cert_max = 16384;
  static constexpr size_t ext_tags_max = 16;
  static constexpr size_t ext_value_max = 1024;

  std::string name;  // bytes, no zero byte
  uint16_t id = 0;
  bool hidden = false;
  key_pair_slot sign, exchange;
  std::vector<uint8_t> sign_cert, exchange_cert;  // empty: none
  std::map<uint16_t, std::vector<uint8_t>> ext;   // tag -> value

  // 0 empty, 1 RSA, 2 ECC: the algorithm of the key pairs it holds
  // (the signature pair's when both are present).
  uint8_t type() const;
  key_pair_slot& slot(bool sign_flag) { return sign_flag ? sign : exchange; }
  std::vector<uint8_t>& cert(bool sign_flag) { return sign_flag ? sign_cert : exchange_cert; }
};

struct application_record {
  static constexpr size_t name_max = 32;
  static constexpr size_t containers_max = 32;

  std::string name;  // bytes, no zero byte
  uint16_t id = 0;
  bool hidden = false;
  pin_record admin_pin, user_pin;
  uint32_t create_file_rights = 0;
  std::array<uint8_t, 4> ext{};  // the extension bytes of the 84-byte record
  std::vector<container_record> containers;  // creation order
  file_set files;                            // card_files.h

  pin_record& pin(uint8_t type) { return type == 0 ? admin_pin : user_pin; }
  container_record* find_container(const std::string& name);
  container_record* find_container(uint16_t id);
  // The smallest free container id from 1 (0 when none is left).
  uint16_t free_container_id() const;
};

struct card_fs {
  static constexpr size_t applications_max = 16;  // not counting the hidden one
  // The name of the hidden application and of its container.
  static const std::string hidden_name;

  std::vector<application_record> applications;  // creation order

  // The state after manufacture or a format: only the hidden application
  // with its hidden container.
  static card_fs factory();

  application_record* find(const std::string& name);
  application_record* find(uint16_t id);
  size_t visible_count() const;
  uint16_t free_app_id() const;

  nlohmann::json to_json() const;
  // Throws std::invalid_argument (or a json exception) on a malformed
  // document; the hidden application is restored when a document lacks it.
  static card_fs from_json(const nlohmann::json& j);
};

}  // namespace vtok
