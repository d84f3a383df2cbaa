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
class login_mark;

constexpr CK_USER_TYPE k_nobody = 2;
constexpr CK_SLOT_ID k_no_slot = static_cast<CK_SLOT_ID>(-1);
constexpr CK_ULONG k_pin_max = 16;
constexpr CK_ULONG k_pin_min = 4;
constexpr size_t k_oem_settings_size = 256;
// Bit 1 of the feature word: the token has a fingerprint sensor.
constexpr ULONG k_feature_fingerprint = 0x2;

// The PKCS#11 code of a token API PIN result: only the token's PIN verdicts
// become PIN codes (no tries left: CKR_PIN_LOCKED); any other failure
// (transport, device) is passed through unchanged.
CK_RV pin_result(ULONG rv, ULONG retries);

// Wipes a buffer in a way the compiler keeps.
void secure_wipe(void* p, size_t n);  // defined with the attributes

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
  // A read of the device's information when it is stale; the PIN-state
  // flags are refreshed when stale unless `with_pin_flags` is false.
  CK_RV update_token_info(bool with_pin_flags = true);
  CK_RV update_token_info_flags();
  void update_device_user_type();

  // Login (pkcs11_token_login.cpp).
  CK_RV login(CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG pin_len);
  CK_RV validate_login(CK_USER_TYPE user);
  // Forgets the login in this process only (the token stays verified).
  void logout();
  // Ends this process's login: logout, then the token forgets the verified
  // PINs of the application unless another live process is logged in.
  CK_RV end_login();
  // Before the first session of this token in this module's life: a
  // verified state no live process owns (one left by a process that died
  // logged in) is cleared, so a fresh process starts logged out.
  void clear_stale_login();
  // Logout, then the token forgets every verified PIN of the application.
  CK_RV force_logout();

  // PINs (pkcs11_token_pin.cpp). PINs are (pointer, length) pairs; the
  // token API gets zeroed copies that are wiped afterwards.
  CK_RV get_pin_info(CK_USER_TYPE type, ULONG* max, ULONG* remaining, BOOL* is_default);
  CK_RV get_user_info(CK_USER_TYPE type, V_USER_INFO* info);
  CK_RV set_user_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_len, const CK_UTF8CHAR* new_pin,
                     CK_ULONG new_len);
  CK_RV set_so_pin(const CK_UTF8CHAR* old_pin, CK_ULONG old_len, const CK_UTF8CHAR* new_pin,
                   CK_ULONG new_len);
  CK_RV init_pin(const CK_UTF8CHAR* pin, CK_ULONG len);
  CK_RV unblock_pin(const CK_UTF8CHAR* so_pin, CK_ULONG so_len, const CK_UTF8CHAR* new_pin,
                    CK_ULONG new_len);
  CK_RV remote_unblock_pin(const CK_BYTE* data, CK_ULONG len);
  CK_RV remote_unblock_pin_ms(const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* retries);

  // Pass-through functions (pkcs11_token_vendor.cpp). Caller lengths that
  // do not fit the token API's 32-bit numbers give CKR_ARGUMENTS_BAD.
  CK_RV get_dev_caps(CK_ULONG* caps, CK_ULONG* feature);
  CK_RV set_inq_string(const CK_CHAR* vendor, const CK_CHAR* product);
  CK_RV read_sectors(CK_ULONG start, CK_ULONG count, CK_BYTE* buffer);
  CK_RV write_sectors(CK_ULONG start, CK_ULONG count, const CK_BYTE* buffer);
  CK_RV create_file(const CK_CHAR* name, CK_ULONG size, CK_ULONG read_rights, CK_ULONG write_rights);
  CK_RV delete_file(const CK_CHAR* name);
  CK_RV read_file(const CK_CHAR* name, CK_ULONG offset, CK_ULONG len, CK_BYTE* out,
                  CK_ULONG* out_len);
  CK_RV write_file(const CK_CHAR* name, CK_ULONG offset, const CK_BYTE* data, CK_ULONG len);
  CK_RV get_file_info(const CK_CHAR* name, CK_ULONG* size, CK_ULONG* read_rights,
                      CK_ULONG* write_rights);
  // The application's name (64 bytes, NUL-padded), its four extension
  // bytes and its state value.
  CK_RV get_app_info(CK_CHAR* name, CK_BYTE* b1, CK_BYTE* b2, CK_BYTE* b3, CK_BYTE* b4,
                     CK_ULONG* state);

  // Initialisation (pkcs11_token_init.cpp).
  CK_RV init_token(const CK_UTF8CHAR* so_pin, CK_ULONG so_len, const CK_UTF8CHAR* label);
  CK_RV format(const CK_TOKEN_INIT_PARAM& param);
  CK_RV device_auth(const unsigned char* key);
  // The label's text up to 32 bytes without trailing blanks.
  CK_RV set_label(const CK_UTF8CHAR* label);

  // C_Finalize, after the login ended: the connection and every object go
  // (their handles with them), the session counts return to zero, and the
  // next life's first session looks for a stale login again. The token
  // keeps its slot.
  void end_module_life();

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
  // Waits (bounded) for a finger on the token's sensor.
  CK_RV finger_login(CK_USER_TYPE user);
  CK_RV change_pin(ULONG type, const CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                   const CK_UTF8CHAR* new_pin, CK_ULONG new_len);
  // The eight PIN-state flags, cleared and set again from fresh counts.
  CK_RV refresh_pin_flags();
  // The OEM settings record (k_oem_settings_size bytes at OEM offset 0)
  // and its user-PIN-initialised mark (byte 1).
  CK_RV read_oem_settings(unsigned char* out);
  CK_RV write_oem_settings(const unsigned char* in);
  CK_RV write_user_pin_mark(unsigned char mark);
  // A new card file system with this device information.
  CK_RV format_device(DEVINFO* info, unsigned char* key);
  // Closes the application and drops what was loaded from it.
  void close_application();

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
  // The PIN-state flags follow the token's counters; every PIN operation
  // makes them stale and the next token information read refreshes them.
  bool pin_flags_valid_ = false;
  // The feature word of the last device-information read; valid with it.
  ULONG feature_ = 0;
  bool feature_valid_ = false;
  std::unique_ptr<pkcs11_object_store> store_;
  std::unique_ptr<login_mark> login_mark_;
  bool stale_login_checked_ = false;
};

}  // namespace p11
}  // namespace rx
