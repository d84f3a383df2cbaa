// Exported object, search, random and state functions.
#include "pkcs11/p11_entry_frame.h"
#include "pkcs11/pkcs11_core_crypto.h"

using namespace rx::p11;

extern "C" {

RX_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject) {
  return locked([&]() -> CK_RV {
    // A null template is allowed only with a count of 0; the output handle is always required.
    if ((pTemplate == nullptr && ulCount != 0) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_CreateObject(hSession, pTemplate, ulCount, phObject);
  });
}

RX_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                             CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phNew) {
  return locked([&]() -> CK_RV {
    // The same rule as C_CreateObject, with the source handle passed on as given.
    if ((pTemplate == nullptr && ulCount != 0) || phNew == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_CopyObject(hSession, hObject, pTemplate, ulCount, phNew);
  });
}

RX_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  // Only the handles go to the core, which decides whether the session and object exist.
  return locked([&] { return g_pkcs11_core.C_DestroyObject(hSession, hObject); });
}

RX_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                CK_ULONG* pulSize) {
  return locked([&]() -> CK_RV {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_GetObjectSize(hSession, hObject, pulSize);
  });
}

RX_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return locked([&]() -> CK_RV {
    // The template is required even when ulCount is 0, unlike C_CreateObject.
    if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_GetAttributeValue(hSession, hObject, pTemplate, ulCount);
  });
}

RX_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return locked([&]() -> CK_RV {
    // As in C_GetAttributeValue, the template must be non-null whatever the count.
    if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_SetAttributeValue(hSession, hObject, pTemplate, ulCount);
  });
}

RX_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG ulCount) {
  return locked([&]() -> CK_RV {
    // A null template with count 0 is accepted and passed on as an empty template.
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_FindObjectsInit(hSession, pTemplate, ulCount);
  });
}

RX_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject,
                              CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount) {
  return locked([&]() -> CK_RV {
    // phObject may be null only when ulMaxObjectCount is 0; pulObjectCount is always written by
    // the core.
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
      return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
  });
}

RX_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  // Readiness is checked first, so an uninitialised module still reports
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  if (!module_ready()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  (void)locked([&] { return g_pkcs11_core.C_FindObjectsFinal(hSession); });
  return CKR_OK;
}

RX_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE* pRandom, CK_ULONG ulLen) {
  return locked([&]() -> CK_RV {
    // A null buffer is accepted only for a length of 0.
    if (pRandom == nullptr && ulLen != 0) return CKR_ARGUMENTS_BAD;
    return rx::p11::crypto::generate_random(hSession, pRandom, ulLen);
  });
}

RX_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE* /*pSeed*/, CK_ULONG /*ulLen*/) {
  // The seed bytes and their length are never read; only the session reaches the core.
  return locked([&] { return g_pkcs11_core.C_SeedRandom(hSession); });
}

RX_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG*) {
  // The call still goes through locked, so an uninitialised module reports
  // CKR_CRYPTOKI_NOT_INITIALIZED before CKR_FUNCTION_NOT_SUPPORTED. The session handle is not
  // checked.
  return locked([] { return static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED); });
}

RX_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_OBJECT_HANDLE,
                                    CK_OBJECT_HANDLE) {
  return locked([] { return static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED); });
}

RX_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  // The same frame as the operation state functions; every session gets CKR_FUNCTION_NOT_PARALLEL.
  return locked([] { return static_cast<CK_RV>(CKR_FUNCTION_NOT_PARALLEL); });
}

RX_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  return locked([] { return static_cast<CK_RV>(CKR_FUNCTION_NOT_PARALLEL); });
}

}  // extern "C"
