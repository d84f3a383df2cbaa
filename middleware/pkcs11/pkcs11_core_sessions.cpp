// Sessions, login and logout, and the session lookups of every function
// that takes a session handle.
#include <cstring>

#include "pkcs11/pkcs11_core.h"

namespace rx {
namespace p11 {

namespace {

bool has_nul(const CK_UTF8CHAR* pin, CK_ULONG len) {
  return pin != nullptr && len != 0 && std::memchr(pin, 0, len) != nullptr;
}

}  // namespace

CK_RV Pkcs11Core::session_token(CK_SESSION_HANDLE h, pkcs11_session** session, pkcs11_token** token) {
  pkcs11_session* s = sessions_.get_session(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *session = s;
  if (token == nullptr) return CKR_OK;
  pkcs11_token* t = tokens_.find_token_by_slot(s->slot_id());
  // A later token of the same slot is not this session's token.
  if (t == nullptr || t->instance() != s->token_instance()) return CKR_DEVICE_REMOVED;
  *token = t;
  return CKR_OK;
}

CK_RV Pkcs11Core::session_pending(CK_SESSION_HANDLE h) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Pkcs11Core::C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify,
                                CK_SESSION_HANDLE* out) {
  pkcs11_token* t = nullptr;
  if (CK_RV rv = slot_token(slot, &t)) return rv;
  if (CK_RV rv = sessions_.validate_open_session(slot, flags)) return rv;
  // A verified state no live process owns is not this process's login.
  t->clear_stale_login();
  pkcs11_session* s = sessions_.create_session(slot, t->instance(), app, notify);
  s->set_high_speed(g_is_support_high_speed != 0);
  t->update_device_user_type();
  CK_RV rv = s->open(flags, t->user_type());
  if (rv == CKR_OK) rv = t->open_session(s->flags());
  if (rv != CKR_OK) {
    sessions_.remove_session(s->handle());
    return rv;
  }
  *out = s->handle();
  return CKR_OK;
}

CK_RV Pkcs11Core::C_CloseSession(CK_SESSION_HANDLE h) {
  pkcs11_session* s = sessions_.get_session(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  pkcs11_token* t = tokens_.find_token_by_slot(s->slot_id());
  if (t != nullptr && t->instance() == s->token_instance()) {
    drop_session_objects(t, h);
    t->close_session(s->is_readonly());
  }
  sessions_.remove_session(h);
  return CKR_OK;
}

CK_RV Pkcs11Core::C_CloseAllSessions(CK_SLOT_ID slot) {
  pkcs11_token* t = nullptr;
  const CK_RV found = slot_token(slot, &t);
  if (found == CKR_SLOT_ID_INVALID) return found;
  // Sessions of a token that went away are closed all the same.
  while (pkcs11_session* s = sessions_.get_first_session_by_slot(slot)) {
    if (t != nullptr && s->token_instance() == t->instance()) {
      drop_session_objects(t, s->handle());
      t->close_session(s->is_readonly());
    }
    sessions_.remove_session(s->handle());
  }
  if (t != nullptr) t->logout();
  return CKR_OK;
}

CK_RV Pkcs11Core::C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  t->update_device_user_type();
  if (CK_RV rv = s->update_session_state(t->user_type())) return rv;
  s->get_session_info(info);
  return CKR_OK;
}

CK_RV Pkcs11Core::C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  if (CK_RV rv = t->login(user, pin, pin_len)) return rv;
  sessions_.sync_all_sessions_state(s->slot_id(), t->user_type());
  return CKR_OK;
}

CK_RV Pkcs11Core::C_Logout(CK_SESSION_HANDLE h) {
  pkcs11_session* s = sessions_.get_session(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!s->is_loggedin()) return CKR_USER_NOT_LOGGED_IN;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  // The token forgets the PIN too (unless another process is logged in).
  const CK_RV rv = t->end_login();
  sessions_.sync_all_sessions_state(s->slot_id(), k_nobody);
  return rv == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV Pkcs11Core::C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
  pkcs11_session* s = sessions_.get_session(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (s->state() != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  if (has_nul(pin, pin_len)) return CKR_PIN_INVALID;
  return t->init_pin(pin, pin_len);
}

CK_RV Pkcs11Core::C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                           CK_UTF8CHAR* new_pin, CK_ULONG new_len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  // The token takes PINs as texts: an old PIN with a NUL in it cannot be
  // right, a new one could not be entered again.
  if (has_nul(old_pin, old_len)) return CKR_PIN_INCORRECT;
  if (has_nul(new_pin, new_len)) return CKR_PIN_INVALID;
  switch (s->state()) {
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_USER_FUNCTIONS:
      return t->set_user_pin(old_pin, old_len, new_pin, new_len);
    case CKS_RW_SO_FUNCTIONS:
      return t->set_so_pin(old_pin, old_len, new_pin, new_len);
    default:
      return CKR_SESSION_READ_ONLY;
  }
}

CK_RV Pkcs11Core::C_SeedRandom(CK_SESSION_HANDLE h) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  // The token's generator takes no seed: say so rather than claim it.
  return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

}  // namespace p11
}  // namespace rx
