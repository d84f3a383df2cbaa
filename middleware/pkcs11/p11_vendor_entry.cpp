// The vendor functions and their table. Functions whose work comes with
// the PIN family, the object store and the token files answer
// CKR_FUNCTION_NOT_SUPPORTED after their argument checks and lookups.
#include <cstring>

#include "pkcs11/p11_entry_frame.h"

using namespace rx::p11;

namespace {

CK_RV session_vendor_pending(CK_SESSION_HANDLE h) {
  return locked([&] { return g_pkcs11_core.session_pending(h); });
}

CK_RV slot_vendor_pending(CK_SLOT_ID slot) {
  return locked([&]() -> CK_RV {
    pkcs11_token* t = nullptr;
    if (CK_RV rv = g_pkcs11_core.vendor_token(slot, &t)) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

// Copies `text` into the exported buffer `out` (size bytes, terminated).
void store(char* out, size_t size, const CK_CHAR* text) {
  const size_t n = strnlen(reinterpret_cast<const char*>(text), size - 1);
  std::memcpy(out, text, n);
  std::memset(out + n, 0, size - n);
}

}  // namespace

extern "C" {

extern V_FUNCTION_LIST V_ExtFunctionList;

RX_EXPORT CK_RV V_GetUserInfo(CK_SLOT_ID slotID, CK_USER_TYPE /*userType*/, V_USER_INFO* pInfo) {
  if (pInfo == nullptr) return CKR_OK;
  return slot_vendor_pending(slotID);
}
RX_EXPORT CK_RV V_UnblockUserPin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR so, CK_ULONG so_len,
                                 CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  if ((so == nullptr && so_len != 0) || (pin == nullptr && pin_len != 0)) return CKR_ARGUMENTS_BAD;
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_SetTokenLabel(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_FormatToken(CK_SESSION_HANDLE h, CK_TOKEN_INIT_PARAM* param) {
  if (param == nullptr) return CKR_ARGUMENTS_BAD;
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_CreateContainer(CK_SESSION_HANDLE h, CK_CHAR_PTR name) {
  return locked([&] { return g_pkcs11_core.V_CreateContainer(h, name); });
}
RX_EXPORT CK_RV V_DeleteContainer(CK_SESSION_HANDLE h, CK_CHAR_PTR name) {
  return locked([&] { return g_pkcs11_core.V_DeleteContainer(h, name); });
}
RX_EXPORT CK_RV V_EnumContainer(CK_SESSION_HANDLE h, CK_CHAR_PTR buf, CK_ULONG_PTR len) {
  if (len == nullptr) return CKR_ARGUMENTS_BAD;
  return locked([&] { return g_pkcs11_core.V_EnumContainer(h, buf, len); });
}
RX_EXPORT CK_RV V_GetContainerInfo(CK_SESSION_HANDLE h, CK_CHAR_PTR name, CK_ULONG_PTR type,
                                   CK_ULONG_PTR sign_bits, CK_ULONG_PTR exch_bits,
                                   CK_ULONG_PTR sign_cert, CK_ULONG_PTR exch_cert,
                                   CK_ULONG_PTR reserved) {
  if (reserved != nullptr) *reserved = 0;
  return locked([&] {
    return g_pkcs11_core.V_GetContainerInfo(h, name, type, sign_bits, exch_bits, sign_cert,
                                            exch_cert);
  });
}
RX_EXPORT CK_RV V_WriteSectors(CK_SESSION_HANDLE h, CK_ULONG, CK_ULONG, CK_BYTE_PTR) {
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_ReadSectors(CK_SESSION_HANDLE h, CK_ULONG, CK_ULONG, CK_BYTE_PTR) {
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_ReloadObjects(CK_SESSION_HANDLE h) {
  return locked([&] { return g_pkcs11_core.V_ReloadObjects(h); });
}
RX_EXPORT CK_RV V_CreateFile(CK_SESSION_HANDLE h, CK_CHAR_PTR, CK_ULONG, CK_ULONG, CK_ULONG) {
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_DeleteFile(CK_SESSION_HANDLE h, CK_CHAR_PTR) { return session_vendor_pending(h); }
RX_EXPORT CK_RV V_WriteFile(CK_SESSION_HANDLE h, CK_CHAR_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_ReadFile(CK_SESSION_HANDLE h, CK_CHAR_PTR, CK_ULONG, CK_ULONG, CK_BYTE_PTR,
                           CK_ULONG_PTR) {
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_GetFileInfo(CK_SESSION_HANDLE h, CK_CHAR_PTR, CK_ULONG_PTR, CK_ULONG_PTR,
                              CK_ULONG_PTR) {
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_GetApplicationInfo(CK_SLOT_ID slot, CK_CHAR_PTR, CK_BYTE_PTR, CK_BYTE_PTR,
                                     CK_BYTE_PTR, CK_BYTE_PTR, CK_ULONG_PTR) {
  return slot_vendor_pending(slot);
}

RX_EXPORT CK_RV V_SetEnumString(CK_CHAR_PTR pCriteria, CK_CHAR_PTR pOemId, CK_CHAR_PTR pAppName) {
  return locked([&]() -> CK_RV {
    g_pkcs11_core.token_mgr().init(pCriteria ? reinterpret_cast<const char*>(pCriteria) : "",
                                   pOemId ? reinterpret_cast<const char*>(pOemId) : "");
    if (pAppName != nullptr && pAppName[0] != '\0')
      store(g_pkcs11_app_name, sizeof g_pkcs11_app_name, pAppName);
    if (pCriteria != nullptr) store(g_p11_device_criteria, sizeof g_p11_device_criteria, pCriteria);
    if (pOemId != nullptr) store(g_p11_oem_id, sizeof g_p11_oem_id, pOemId);
    return CKR_OK;
  });
}

RX_EXPORT CK_RV V_ConstructMSCMapFiles(CK_SLOT_ID slot, CK_CHAR_PTR name) {
  return locked([&] { return g_pkcs11_core.V_ConstructMSCMapFiles(slot, name); });
}
RX_EXPORT CK_RV V_RemoteUnblockUserPinMS(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG,
                                         CK_BYTE_PTR, CK_ULONG_PTR) {
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_SetInqString(CK_SLOT_ID slot, CK_CHAR_PTR, CK_CHAR_PTR) {
  return slot_vendor_pending(slot);
}
RX_EXPORT CK_RV V_GetDevCaps(CK_SLOT_ID slot, CK_ULONG_PTR, CK_ULONG_PTR) {
  return slot_vendor_pending(slot);
}
RX_EXPORT CK_RV V_RemoteUnblockUserPin(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG) {
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  return session_vendor_pending(h);
}
RX_EXPORT CK_RV V_ForceLogout(CK_SLOT_ID slot) {
  return locked([&]() -> CK_RV {
    pkcs11_token* t = nullptr;
    if (CK_RV rv = g_pkcs11_core.vendor_token(slot, &t)) return rv;
    t->logout();
    g_pkcs11_core.session_mgr().sync_all_sessions_state(slot, k_nobody);
    // TODO(PIN family): SKF_ClearSecureState on the token.
    return CKR_OK;
  });
}

RX_EXPORT CK_RV V_GetExtFunctionList(V_FUNCTION_LIST** ppList) {
  if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppList = &V_ExtFunctionList;
  return CKR_OK;
}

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
