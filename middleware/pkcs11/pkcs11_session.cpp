// Session state and the session list.
#include "pkcs11/pkcs11_session.h"

#include "skf.h"

namespace rx {
namespace p11 {

pkcs11_session::pkcs11_session(CK_SESSION_HANDLE handle, CK_SLOT_ID slot, uint64_t token_instance,
                               void* app, CK_NOTIFY notify)
    : app_(app), notify_(notify), handle_(handle), slot_(slot), token_instance_(token_instance) {
  (void)app_;
  (void)notify_;
}

CK_RV pkcs11_session::open(CK_FLAGS flags, CK_USER_TYPE user) {
  // Of the caller's flags only CKF_RW_SESSION is kept and CKF_SERIAL_SESSION is always set, so
  // flags 0x6 gives serial plus read-write and any other bit is dropped.
  flags_ = CKF_SERIAL_SESSION | (flags & CKF_RW_SESSION);
  return update_session_state(user);
}

CK_RV pkcs11_session::update_session_state(CK_USER_TYPE user) {
  if (!is_readonly()) {
    state_ = user == CKU_SO ? CKS_RW_SO_FUNCTIONS
                            : user == CKU_USER ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    return CKR_OK;
  }
  // A read-only session cannot exist alongside an SO login; state_ is left as it was.
  if (user == CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  state_ = user == CKU_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

int pkcs11_session::get_session_type() const {
  switch (state_) {
    // CKS_RO_PUBLIC_SESSION and any unlisted state fall to 0, so is_loggedin holds only for 2, 3
    // and 4.
    case CKS_RO_USER_FUNCTIONS: return 2;
    case CKS_RW_PUBLIC_SESSION: return 1;
    case CKS_RW_USER_FUNCTIONS: return 3;
    case CKS_RW_SO_FUNCTIONS: return 4;
    default: return 0;
  }
}

void pkcs11_session::get_session_info(CK_SESSION_INFO* info) const {
  info->slotID = slot_;
  info->state = state_;
  info->flags = flags_;
  info->ulDeviceError = SKF_GetLastDevError(nullptr);
}

pkcs11_session* pkcs11_session_mgr::create_session(CK_SLOT_ID slot, uint64_t token_instance,
                                                   void* app, CK_NOTIFY notify) {
  // Handles start at 1 and only grow, so a removed session's handle is not given again.
  sessions_.push_back(
      std::make_unique<pkcs11_session>(next_handle_++, slot, token_instance, app, notify));
  return sessions_.back().get();
}

pkcs11_session* pkcs11_session_mgr::get_session(CK_SESSION_HANDLE h) const {
  for (const auto& s : sessions_)
    if (s->handle() == h) return s.get();
  return nullptr;
}

// The oldest session of the slot still in the list, since sessions are appended in opening order.
pkcs11_session* pkcs11_session_mgr::get_first_session_by_slot(CK_SLOT_ID slot) const {
  for (const auto& s : sessions_)
    if (s->slot_id() == slot) return s.get();
  return nullptr;
}

CK_RV pkcs11_session_mgr::validate_open_session(CK_SLOT_ID slot, CK_FLAGS flags) const {
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  // Only a read-only open is refused while a read-write SO session exists on the slot.
  if (!(flags & CKF_RW_SESSION)) {
    for (const auto& s : sessions_)
      if (s->slot_id() == slot && s->state() == CKS_RW_SO_FUNCTIONS)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
  }
  return CKR_OK;
}

void pkcs11_session_mgr::sync_all_sessions_state(CK_SLOT_ID slot, CK_USER_TYPE user) {
  for (const auto& s : sessions_)
    if (s->slot_id() == slot) (void)s->update_session_state(user);
}

void pkcs11_session_mgr::remove_session(CK_SESSION_HANDLE h) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if ((*it)->handle() == h) {
      // Erasing destroys the session with its search and operations; pointers from get_session to
      // it are no longer valid.
      sessions_.erase(it);
      return;
    }
  }
}

}  // namespace p11
}  // namespace rx
