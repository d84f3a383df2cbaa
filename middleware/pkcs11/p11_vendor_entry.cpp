// The vendor functions and their table. Container functions and the
// object reload come with the object store: until then they answer
// CKR_FUNCTION_NOT_SUPPORTED after their argument checks and lookups.
#include <cstring>

#include "pkcs11/p11_entry_frame.h"

using namespace rx::p11;

namespace {

// Runs `work(token)` for the session's token under the global lock.
template <class Work>
CK_RV with_session_token(CK_SESSION_HANDLE h, Work&& work) {
  // The session lookup and the work run inside one raw_locked call, so no other locked call can
  // run between finding the token and using it.
  return raw_locked([&]() -> CK_RV {
    pkcs11_session* s = nullptr;
    pkcs11_token* t = nullptr;
    // Any nonzero result from session_token, such as an unknown handle, is returned before `work`
    // runs; CKR_OK is 0, so only success falls through.
    if (CK_RV rv = g_pkcs11_core.session_token(h, &s, &t)) return rv;
    return work(t);
  });
}

// Runs `work(token)` for the slot's token under the global lock.
template <class Work>
CK_RV with_slot_token(CK_SLOT_ID slot, Work&& work) {
  return raw_locked([&]() -> CK_RV {
    pkcs11_token* t = nullptr;
    // vendor_token turns the slot ID into its token, and its error code is passed back unchanged.
    if (CK_RV rv = g_pkcs11_core.vendor_token(slot, &t)) return rv;
    return work(t);
  });
}

// Runs `work(token)` for the session's token when the session's login
// satisfies `need(state)`; CKR_USER_NOT_LOGGED_IN otherwise. The token's
// own verified state is no answer: another process may have verified it.
template <class Need, class Work>
CK_RV with_login(CK_SESSION_HANDLE h, Need&& need, Work&& work) {
  return raw_locked([&]() -> CK_RV {
    pkcs11_session* s = nullptr;
    pkcs11_token* t = nullptr;
    if (CK_RV rv = g_pkcs11_core.session_token(h, &s, &t)) return rv;
    // `need` gets the session's own state together with the token, so a check may also ask the
    // token (file rights do). Its first nonzero answer stops the call before `work`.
    if (CK_RV rv = need(s->state(), t)) return rv;
    return work(t);
  });
}

// Both read-only and read-write user sessions count as the user; an SO session and a public
// session do not.
bool user_state(CK_STATE st) { return st == CKS_RO_USER_FUNCTIONS || st == CKS_RW_USER_FUNCTIONS; }

// Whether a session in state `st` satisfies a file access right: 0xFF
// anyone, bit 0x10 the user, bit 0x01 the SO.
bool right_met(CK_ULONG right, CK_STATE st) {
  // 0xFF is tested as a whole value before the bits. For example, right 0x11 with
  // CKS_RO_USER_FUNCTIONS is met through bit 0x10. Right 0x10 with CKS_RW_SO_FUNCTIONS is not met:
  // the session is not a user session and bit 0x01 is clear. A public session meets only 0xFF.
  if (right == 0xFF) return true;
  return ((right & 0x10) && user_state(st)) || ((right & 0x01) && st == CKS_RW_SO_FUNCTIONS);
}

// The rights of a token file: which=0 read, 1 write, 2 both (deleting
// takes away what either protects).
CK_RV file_right_met(pkcs11_token* t, const CK_CHAR* name, int which, CK_STATE st) {
  CK_ULONG size = 0, rd = 0, wr = 0;
  // A failed lookup, such as a file the token does not have, is returned as the token's code
  // rather than as a login error. `size` is fetched only because get_file_info fills all three
  // outputs.
  if (CK_RV rv = t->get_file_info(name, &size, &rd, &wr)) return rv;
  const bool ok = which == 0 ? right_met(rd, st)
                  : which == 1 ? right_met(wr, st)
                               : right_met(rd, st) && right_met(wr, st);
  return ok ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV need_user(CK_STATE st, pkcs11_token*) {
  return user_state(st) ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

// Copies `text` into the exported buffer `out` (size bytes, terminated).
void store(char* out, size_t size, const CK_CHAR* text) {
  // The bound of size - 1 keeps one byte for the terminator. With size 8 and a 10-character text,
  // 7 bytes are copied and one NUL follows. The memset also clears every byte after the text, so
  // nothing of a longer earlier value remains.
  const size_t n = strnlen(reinterpret_cast<const char*>(text), size - 1);
  std::memcpy(out, text, n);
  std::memset(out + n, 0, size - n);
}

}  // namespace

extern "C" {

// Declared here so that V_GetExtFunctionList can return its address; the definition at the end
// needs every function it lists to be declared first.
extern V_FUNCTION_LIST V_ExtFunctionList;

RX_EXPORT CK_RV V_GetUserInfo(CK_SLOT_ID slotID, CK_USER_TYPE userType, V_USER_INFO* pInfo) {
  if (pInfo == nullptr) return CKR_OK;
  // The user type is checked before any lock or slot lookup, so an unknown type is refused even
  // for a slot that does not exist.
  if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  return with_slot_token(slotID, [&](pkcs11_token* t) { return t->get_user_info(userType, pInfo); });
}
RX_EXPORT CK_RV V_UnblockUserPin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR so, CK_ULONG so_len,
                                 CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  // Both PINs are checked for null outside the lock, before the session is looked up.
  if (so == nullptr || pin == nullptr) return CKR_ARGUMENTS_BAD;
  return with_session_token(h, [&](pkcs11_token* t) -> CK_RV {
    // PINs are texts to the token: no NUL inside the given length (a
    // length out of range is the token's answer to give).
    if (so_len <= k_pin_max && std::memchr(so, 0, so_len) != nullptr) return CKR_PIN_INCORRECT;
    // The SO PIN is tested first, so when both PINs hold a NUL the answer is CKR_PIN_INCORRECT. A
    // NUL in the new user PIN gives CKR_PIN_INVALID instead.
    if (pin_len <= k_pin_max && std::memchr(pin, 0, pin_len) != nullptr) return CKR_PIN_INVALID;
    return t->unblock_pin(so, so_len, pin, pin_len);
  });
}
RX_EXPORT CK_RV V_SetTokenLabel(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  return with_session_token(h, [&](pkcs11_token* t) { return t->set_label(label); });
}
RX_EXPORT CK_RV V_FormatToken(CK_SESSION_HANDLE h, CK_TOKEN_INIT_PARAM* param) {
  if (param == nullptr) return CKR_ARGUMENTS_BAD;
  return with_session_token(h, [&](pkcs11_token* t) { return t->format(*param); });
}
RX_EXPORT CK_RV V_CreateContainer(CK_SESSION_HANDLE h, CK_CHAR_PTR name) {
  // Only a user session passes. The core then does the work from the session handle itself; the
  // token found by with_login is not used.
  return with_login(h, need_user, [&](pkcs11_token*) { return g_pkcs11_core.V_CreateContainer(h, name); });
}
RX_EXPORT CK_RV V_DeleteContainer(CK_SESSION_HANDLE h, CK_CHAR_PTR name) {
  return with_login(h, need_user, [&](pkcs11_token*) { return g_pkcs11_core.V_DeleteContainer(h, name); });
}
RX_EXPORT CK_RV V_EnumContainer(CK_SESSION_HANDLE h, CK_CHAR_PTR buf, CK_ULONG_PTR len) {
  if (len == nullptr) return CKR_ARGUMENTS_BAD;
  return raw_locked([&] { return g_pkcs11_core.V_EnumContainer(h, buf, len); });
}
RX_EXPORT CK_RV V_GetContainerInfo(CK_SESSION_HANDLE h, CK_CHAR_PTR name, CK_ULONG_PTR type,
                                   CK_ULONG_PTR sign_bits, CK_ULONG_PTR exch_bits,
                                   CK_ULONG_PTR sign_cert, CK_ULONG_PTR exch_cert,
                                   CK_ULONG_PTR reserved) {
  // `reserved` is cleared before the lock and before any check, so it reads 0 even when the call
  // then fails.
  if (reserved != nullptr) *reserved = 0;
  return raw_locked([&] {
    return g_pkcs11_core.V_GetContainerInfo(h, name, type, sign_bits, exch_bits, sign_cert,
                                            exch_cert);
  });
}
RX_EXPORT CK_RV V_WriteSectors(CK_SESSION_HANDLE h, CK_ULONG start, CK_ULONG count, CK_BYTE_PTR buf) {
  // A null buffer is accepted only for a count of zero.
  if (buf == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  return with_session_token(h, [&](pkcs11_token* t) { return t->write_sectors(start, count, buf); });
}
RX_EXPORT CK_RV V_ReadSectors(CK_SESSION_HANDLE h, CK_ULONG start, CK_ULONG count, CK_BYTE_PTR buf) {
  if (buf == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  return with_session_token(h, [&](pkcs11_token* t) { return t->read_sectors(start, count, buf); });
}
RX_EXPORT CK_RV V_CreateFile(CK_SESSION_HANDLE h, CK_CHAR_PTR name, CK_ULONG size, CK_ULONG rd,
                             CK_ULONG wr) {
  if (name == nullptr) return CKR_ARGUMENTS_BAD;
  return with_session_token(h, [&](pkcs11_token* t) { return t->create_file(name, size, rd, wr); });
}
RX_EXPORT CK_RV V_ReloadObjects(CK_SESSION_HANDLE h) {
  return raw_locked([&] { return g_pkcs11_core.V_ReloadObjects(h); });
}
RX_EXPORT CK_RV V_DeleteFile(CK_SESSION_HANDLE h, CK_CHAR_PTR name) {
  if (name == nullptr) return CKR_ARGUMENTS_BAD;
  // Deleting checks both the read and the write right of the file against this session's state,
  // before delete_file is called.
  return with_login(
      h, [&](CK_STATE st, pkcs11_token* t) { return file_right_met(t, name, 2, st); },
      [&](pkcs11_token* t) { return t->delete_file(name); });
}
RX_EXPORT CK_RV V_WriteFile(CK_SESSION_HANDLE h, CK_CHAR_PTR name, CK_ULONG offset, CK_BYTE_PTR data,
                            CK_ULONG len) {
  if (name == nullptr || (data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  // The file's write right is checked against this session's state before any data goes to the
  // token.
  return with_login(
      h, [&](CK_STATE st, pkcs11_token* t) { return file_right_met(t, name, 1, st); },
      [&](pkcs11_token* t) { return t->write_file(name, offset, data, len); });
}
RX_EXPORT CK_RV V_ReadFile(CK_SESSION_HANDLE h, CK_CHAR_PTR name, CK_ULONG offset, CK_ULONG len,
                           CK_BYTE_PTR buf, CK_ULONG_PTR out_len) {
  if (name == nullptr || out_len == nullptr) return CKR_ARGUMENTS_BAD;
  // The file's read right is checked against this session's state; only `name` and `out_len` are
  // checked for null beforehand.
  return with_login(
      h, [&](CK_STATE st, pkcs11_token* t) { return file_right_met(t, name, 0, st); },
      [&](pkcs11_token* t) { return t->read_file(name, offset, len, buf, out_len); });
}
RX_EXPORT CK_RV V_GetFileInfo(CK_SESSION_HANDLE h, CK_CHAR_PTR name, CK_ULONG_PTR size,
                              CK_ULONG_PTR rd, CK_ULONG_PTR wr) {
  if (name == nullptr || size == nullptr || rd == nullptr || wr == nullptr) return CKR_ARGUMENTS_BAD;
  // No login is asked for here, unlike reading or writing the same file.
  return with_session_token(h, [&](pkcs11_token* t) { return t->get_file_info(name, size, rd, wr); });
}
RX_EXPORT CK_RV V_GetApplicationInfo(CK_SLOT_ID slot, CK_CHAR_PTR name, CK_BYTE_PTR b1,
                                     CK_BYTE_PTR b2, CK_BYTE_PTR b3, CK_BYTE_PTR b4,
                                     CK_ULONG_PTR state) {
  if (name == nullptr || b1 == nullptr || b2 == nullptr || b3 == nullptr || b4 == nullptr ||
      state == nullptr)
    return CKR_ARGUMENTS_BAD;
  return with_slot_token(slot,
                         [&](pkcs11_token* t) { return t->get_app_info(name, b1, b2, b3, b4, state); });
}

RX_EXPORT CK_RV V_SetEnumString(CK_CHAR_PTR pCriteria, CK_CHAR_PTR pOemId, CK_CHAR_PTR pAppName) {
  return locked_any_state([&]() -> CK_RV {
    // Missing criteria or OEM ID reach the token manager as empty strings. The stored globals
    // below, however, are overwritten only for non-null pointers, so a null argument keeps the
    // earlier stored value.
    g_pkcs11_core.token_mgr().init(pCriteria ? reinterpret_cast<const char*>(pCriteria) : "",
                                   pOemId ? reinterpret_cast<const char*>(pOemId) : "");
    // An empty application name leaves the stored one as it was.
    if (pAppName != nullptr && pAppName[0] != '\0')
      store(g_pkcs11_app_name, sizeof g_pkcs11_app_name, pAppName);
    if (pCriteria != nullptr) store(g_p11_device_criteria, sizeof g_p11_device_criteria, pCriteria);
    if (pOemId != nullptr) store(g_p11_oem_id, sizeof g_p11_oem_id, pOemId);
    return CKR_OK;
  });
}

RX_EXPORT CK_RV V_ConstructMSCMapFiles(CK_SLOT_ID slot, CK_CHAR_PTR name) {
  return raw_locked([&] { return g_pkcs11_core.V_ConstructMSCMapFiles(slot, name); });
}
RX_EXPORT CK_RV V_RemoteUnblockUserPinMS(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len,
                                         CK_BYTE_PTR out, CK_ULONG_PTR retries) {
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  return with_session_token(
      h, [&](pkcs11_token* t) { return t->remote_unblock_pin_ms(data, len, out, retries); });
}
RX_EXPORT CK_RV V_SetInqString(CK_SLOT_ID slot, CK_CHAR_PTR vendor, CK_CHAR_PTR product) {
  if (vendor == nullptr || product == nullptr) return CKR_ARGUMENTS_BAD;
  return with_slot_token(slot, [&](pkcs11_token* t) { return t->set_inq_string(vendor, product); });
}
RX_EXPORT CK_RV V_GetDevCaps(CK_SLOT_ID slot, CK_ULONG_PTR caps, CK_ULONG_PTR feature) {
  if (caps == nullptr || feature == nullptr) return CKR_ARGUMENTS_BAD;
  return with_slot_token(slot, [&](pkcs11_token* t) { return t->get_dev_caps(caps, feature); });
}
RX_EXPORT CK_RV V_RemoteUnblockUserPin(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  return with_session_token(h, [&](pkcs11_token* t) { return t->remote_unblock_pin(data, len); });
}
RX_EXPORT CK_RV V_ForceLogout(CK_SLOT_ID slot) {
  return with_slot_token(slot, [&](pkcs11_token* t) {
    // The logout result is kept but not checked before the sessions are set to k_nobody. Every
    // session of the slot therefore loses its login even when the token's logout fails.
    const CK_RV rv = t->force_logout();
    g_pkcs11_core.session_mgr().sync_all_sessions_state(slot, k_nobody);
    return rv;
  });
}

RX_EXPORT CK_RV V_GetExtFunctionList(V_FUNCTION_LIST** ppList) {
  if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppList = &V_ExtFunctionList;
  return CKR_OK;
}

// Entries are matched to V_FUNCTION_LIST's fields by position, so their order must follow the
// struct's field order.
V_FUNCTION_LIST V_ExtFunctionList = {
    {1, 0},
    V_GetUserInfo,
    V_GetExtFunctionList,
    V_UnblockUserPin,
    V_SetTokenLabel,
    V_FormatToken,
    V_CreateContainer,
    V_DeleteContainer,
    V_EnumContainer,
    V_GetContainerInfo,
    V_WriteSectors,
    V_ReadSectors,
    V_ReloadObjects,
    V_CreateFile,
    V_DeleteFile,
    V_WriteFile,
    V_ReadFile,
    V_GetFileInfo,
    V_GetApplicationInfo,
    V_SetEnumString,
    V_ConstructMSCMapFiles,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // extern "C"
