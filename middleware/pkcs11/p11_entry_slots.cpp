// Exported slot, token, session and login functions.
#include "pkcs11/p11_entry_frame.h"

using namespace rx::p11;

extern "C" {

RX_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount) {
  // This early read of the flag does not check the process; locked then applies the full
  // module_ready test under the lock.
  if (!g_CK_Initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return locked([&]() -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    // A null pSlotList is passed on, letting the core answer a count-only query through pulCount.
    return g_pkcs11_core.C_GetSlotList(tokenPresent, pSlotList, pulCount);
  });
}

RX_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo) {
  return locked([&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // The slot ID goes to the core, which decides whether it is valid.
    return g_pkcs11_core.C_GetSlotInfo(slotID, pInfo);
  });
}

RX_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo) {
  return locked([&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_GetTokenInfo(slotID, pInfo);
  });
}

RX_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot, void* /*pReserved*/) {
  // unlocked skips the readiness check that locked makes, so it is made here. finalize's
  // stop_slot_events later returns any call still blocked.
  if (!module_ready()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Only 0 (block) and CKF_DONT_BLOCK are accepted; pReserved is ignored.
  if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
  if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
  // No global lock: other calls go on while this one waits.
  return unlocked([&] { return g_pkcs11_core.C_WaitForSlotEvent(flags, pSlot); });
}

RX_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pMechanismList,
                                   CK_ULONG* pulCount) {
  return locked([&]() -> CK_RV {
    // A null pMechanismList is passed on as a count query.
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_GetMechanismList(slotID, pMechanismList, pulCount);
  });
}

RX_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                   CK_MECHANISM_INFO* pInfo) {
  return locked([&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_GetMechanismInfo(slotID, type, pInfo);
  });
}

RX_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen,
                            CK_UTF8CHAR* pLabel) {
  return locked([&]() -> CK_RV {
    // The label is required even when the PIN is empty; an empty PIN must still come with length
    // 0.
    if ((pPin == nullptr && ulPinLen != 0) || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_InitToken(slotID, pPin, ulPinLen, pLabel);
  });
}

RX_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  // No pointer checks here: the PIN pointer and length reach the core as given.
  return locked([&] { return g_pkcs11_core.C_InitPIN(hSession, pPin, ulPinLen); });
}

RX_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR* pNewPin, CK_ULONG ulNewLen) {
  // As in C_InitPIN, both PINs go to the core unchecked.
  return locked(
      [&] { return g_pkcs11_core.C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

RX_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, void* pApplication,
                              CK_NOTIFY Notify, CK_SESSION_HANDLE* phSession) {
  if (!g_CK_Initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return locked([&]() -> CK_RV {
    // This check runs before the null check, so flags without CKF_SERIAL_SESSION report
    // CKR_SESSION_PARALLEL_NOT_SUPPORTED even when phSession is null.
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_OpenSession(slotID, flags, pApplication, Notify, phSession);
  });
}

RX_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return locked([&] { return g_pkcs11_core.C_CloseSession(hSession); });
}

RX_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  // Only the slot ID is passed; the core finds and closes its sessions.
  return locked([&] { return g_pkcs11_core.C_CloseAllSessions(slotID); });
}

RX_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) {
  return locked([&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_GetSessionInfo(hSession, pInfo);
  });
}

RX_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR* pPin,
                        CK_ULONG ulPinLen) {
  return locked([&]() -> CK_RV {
    // CK_USER_TYPE is unsigned, so this accepts exactly 0 to 2: CKU_SO, CKU_USER and
    // CKU_CONTEXT_SPECIFIC. The PIN is not checked here.
    if (userType > 2) return CKR_USER_TYPE_INVALID;
    return g_pkcs11_core.C_Login(hSession, userType, pPin, ulPinLen);
  });
}

RX_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return locked([&] { return g_pkcs11_core.C_Logout(hSession); });
}

}  // extern "C"
