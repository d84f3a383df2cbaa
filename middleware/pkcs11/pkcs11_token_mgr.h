// The token list: slot IDs, discovery passes, device events and the table
// of slots that changed since they were last reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_token.h"

namespace rx {
namespace p11 {

class pkcs11_token_mgr {
 public:
  static constexpr size_t k_changed_slots = 8;

  pkcs11_token_mgr();
  ~pkcs11_token_mgr();

  // Hands the device criteria and OEM filter to the token API.
  void init(const char* criteria, const char* oem_id);
  // One discovery pass; the number of tokens.
  size_t discover_all_tokens();

  pkcs11_token* find_token_by_slot(CK_SLOT_ID slot) const;
  pkcs11_token* find_token_by_device_name(const std::string& name) const;
  CK_SLOT_ID find_available_slot_id() const;
  pkcs11_token* create_token(const std::string& name, CK_SLOT_ID* slot, bool* is_new);
  void remove_token(const std::string& name, CK_SLOT_ID* slot);
  void remove_all_tokens();
  size_t get_token_number() const { return tokens_.size(); }
  size_t get_exist_token_number();
  const std::vector<std::unique_ptr<pkcs11_token>>& tokens() const { return tokens_; }

  void set_changed_slot(CK_SLOT_ID slot);
  // Takes the lowest recorded changed slot; k_no_slot when none.
  CK_SLOT_ID take_changed_slot();

 private:
  std::vector<std::unique_ptr<pkcs11_token>> tokens_;
  CK_SLOT_ID changed_[k_changed_slots];
};

// The names of a token API name list (NUL-terminated names ending with an
// empty name) of at most `size` bytes.
std::vector<std::string> split_name_list(const char* list, size_t size);

}  // namespace p11
}  // namespace rx
