// Sessions: the caller's working context on one slot. A session is bound to
// the token instance it was opened on; once that token is gone it answers
// CKR_DEVICE_REMOVED for good, even when a new token takes its slot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11/pkcs11_key_ctx.h"
#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

class pkcs11_object_finder;

class pkcs11_session {
 public:
  pkcs11_session(CK_SESSION_HANDLE handle, CK_SLOT_ID slot, uint64_t token_instance, void* app,
                 CK_NOTIFY notify);

  // Flags at opening, then the state from the token's login state.
  CK_RV open(CK_FLAGS flags, CK_USER_TYPE user);
  CK_RV update_session_state(CK_USER_TYPE user);
  // 0 read-only public, 1 read-write public, 2 read-only user, 3 read-write
  // user, 4 read-write SO.
  int get_session_type() const;
  bool is_loggedin() const { return get_session_type() > 1; }
  bool is_readonly() const { return !(flags_ & CKF_RW_SESSION); }
  void get_session_info(CK_SESSION_INFO* info) const;

  CK_SESSION_HANDLE handle() const { return handle_; }
  CK_SLOT_ID slot_id() const { return slot_; }
  uint64_t token_instance() const { return token_instance_; }
  CK_STATE state() const { return state_; }
  CK_FLAGS flags() const { return flags_; }
  void set_high_speed(bool on) { high_speed_ = on; }

  // Search (the object store fills it; until then a search finds nothing).
  bool search_active() const { return search_active_; }
  void set_search_active(bool on) { search_active_ = on; }
  // The active search, null if none.
  std::shared_ptr<pkcs11_object_finder>& finder() { return finder_; }

  // The digest, cipher and signature operations in progress.
  pkcs11_session_ops& ops() { return ops_; }
  bool high_speed() const { return high_speed_; }

 private:
  void* app_;
  CK_NOTIFY notify_;
  CK_STATE state_ = CKS_RW_PUBLIC_SESSION;
  CK_FLAGS flags_ = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  CK_SESSION_HANDLE handle_;
  CK_SLOT_ID slot_;
  uint64_t token_instance_;
  bool search_active_ = false;
  bool high_speed_ = false;
  std::shared_ptr<pkcs11_object_finder> finder_;
  pkcs11_session_ops ops_;
};

class pkcs11_session_mgr {
 public:
  // Appends a new session with a handle never given before.
  pkcs11_session* create_session(CK_SLOT_ID slot, uint64_t token_instance, void* app,
                                 CK_NOTIFY notify);
  pkcs11_session* get_session(CK_SESSION_HANDLE h) const;
  pkcs11_session* get_first_session_by_slot(CK_SLOT_ID slot) const;
  CK_RV validate_open_session(CK_SLOT_ID slot, CK_FLAGS flags) const;
  void sync_all_sessions_state(CK_SLOT_ID slot, CK_USER_TYPE user);
  void remove_session(CK_SESSION_HANDLE h);
  void clear() { sessions_.clear(); }

 private:
  std::vector<std::unique_ptr<pkcs11_session>> sessions_;
  CK_SESSION_HANDLE next_handle_ = 1;
};

}  // namespace p11
}  // namespace rx
