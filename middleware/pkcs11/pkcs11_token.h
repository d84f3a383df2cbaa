// One token: a token API device that the module currently enumerates. It
// connects lazily, opens the one application the module works in, keeps
// the token information, knows who is logged in and counts sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rx7100_pkcs11.h"
#include "skf_types.h"

namespace rx {
namespace p11 {

class pkcs11_object_store;

constexpr CK_USER_TYPE k_nobody = 2;
constexpr CK_SLOT_ID k_no_slot = static_cast<CK_SLOT_ID>(-1);
constexpr CK_ULONG k_pin_max = 16;
constexpr CK_ULONG k_pin_min = 4;

class pkcs11_token {
 public:
  pkcs11_token(const std::string& device_name, CK_SLOT_ID slot);
  ~pkcs11_token();
  pkcs11_token(const pkcs11_token&) = delete;
  pkcs11_token& operator=(const pkcs11_token&) = delete;

  const std::string& device_name() const { return device_name_; }
  CK_SLOT_ID slot_id() const { return slot_id_; }
  // A number no other token of this process had or will have: sessions
  // keep it, so a session never resolves to a later token of its slot.
  uint64_t instance() const { return instance_; }
  CK_USER_TYPE user_type() const { return user_type_; }
  void set_revalidated() { revalidated_ = 1; }

  // Forgets the device and application handles without calling the token
  // API (library unload: the token API may already be gone).
  void abandon() {
    device_ = nullptr;
    application_ = nullptr;
  }

  // Connection.
  CK_RV connect();
  CK_RV disconnect();
  bool is_exist();
  CK_RV get_token_handle(DEVHANDLE* out);
  CK_RV get_application_handle(HAPPLICATION* out);
  CK_RV open_application();

  // Token information.
  CK_RV get_token_info(CK_TOKEN_INFO* out);
  CK_RV update_token_info();
  CK_RV update_token_info_flags();
  void update_device_user_type();

  // Login (pkcs11_token_login.cpp).
  CK_RV login(CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG pin_len);
  CK_RV validate_login(CK_USER_TYPE user);
  void logout();

  // Session counting.
  CK_RV open_session(CK_FLAGS flags);
  void close_session(bool read_only);
  CK_ULONG session_count() const { return info_.ulSessionCount; }

  // The token's objects and their storage on the device
  // (pkcs11_object_store.cpp).
  pkcs11_object_store& store();
  void invalidate_info() { info_valid_ = false; }

 private:
  bool is_token_inited(bool* user_pin_inited);
  CK_RV pin_login(CK_USER_TYPE user, const char* pin);

  std::string device_name_;
  std::string app_name_;
  CK_TOKEN_INFO info_{};
  CK_USER_TYPE user_type_ = k_nobody;
  CK_SLOT_ID slot_id_ = k_no_slot;
  uint64_t instance_ = 0;
  uint32_t revalidated_ = 0;
  DEVHANDLE device_ = nullptr;
  HAPPLICATION application_ = nullptr;
  bool info_valid_ = false;
  // The feature word of the last device-information read; valid with it.
  ULONG feature_ = 0;
  bool feature_valid_ = false;
  std::unique_ptr<pkcs11_object_store> store_;
};

}  // namespace p11
}  // namespace rx
