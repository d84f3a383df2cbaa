/*
 * Token API: applications, containers, certificates and key pairs, device
 * authentication and PIN verification (included by skf.h).
 *
 * Names are bytes (GB18030 from the manager) compared exactly. Application
 * names are 1 to 31 bytes, container names 1 to 39 bytes at creation (up to
 * 126 to open an existing one), PINs in an application record 1 to 16 bytes:
 * longer values are refused with SAR_INVALIDPARAMERR before anything is
 * sent, never cut.
 *
 * Lists (SKF_EnumApplication, SKF_EnumContainer) are the names, each
 * followed by a NUL, and one more NUL; an empty list has size 0. A NULL
 * buffer asks for the size; a size smaller than the list gives
 * SAR_BUFFER_TOO_SMALL with the size needed.
 */
#ifndef SKF_OBJECTS_H
#define SKF_OBJECTS_H

#include "rx_export.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The create-file rights an application record accepts. */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* The buffer SKF_GetContainerInfoEx writes the container name into. */
#define SKF_CONTAINER_NAME_BUF 128

/* ---- device authentication and PIN ---- */

/* Authenticates the device with the caller's 16 bytes: SM4-ECB under the
 * device authentication key of (8 bytes of SKF_GenRandom || 8 zero bytes).
 * A wrong answer returns the tries left (0 to 15) as the result, not an
 * error code. */
RX_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
/* Fetches the challenge and encrypts it under the 16-byte key itself.
 * SAR_FAIL for an unknown device; results otherwise as SKF_DevAuth. */
RX_EXPORT ULONG VKF_DevAuth(DEVHANDLE hDev, BYTE* pbKey, ULONG ulKeyLen);
/* Verifies the administrator (0) or user (1) PIN of the application. A
 * wrong PIN: SAR_PIN_INCORRECT with the tries left in *pulRetryCount, or
 * SAR_PIN_LOCKED (count 0). SKF_VerifyPIN with a NULL or empty PIN
 * verifies a fingerprint instead (VKF_VerifyFinger, skf_finger.h). */
RX_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                              ULONG* pulRetryCount);
RX_EXPORT ULONG VKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                              ULONG* pulRetryCount);

/* ---- applications ---- */

/* Creates the application and opens it. Rights: SECURE_* above (0x11 =
 * administrator or user); anything else SAR_INVALIDPARAMERR. */
RX_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                      DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                      DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                      HAPPLICATION* phApplication);
/* Replaces the PINs, retry counts and rights of an existing application
 * and returns a new handle of it. */
RX_EXPORT ULONG SKF_UpdateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                      DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                      DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                      HAPPLICATION* phApplication);
/* As SKF_CreateApplication with four extension bytes (the low bytes of the
 * four values); needs device authentication; rights are not checked. */
RX_EXPORT ULONG SKF_CreateApplicationEx(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                        DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                        DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                        ULONG ulExt1, ULONG ulExt2, ULONG ulExt3, ULONG ulExt4,
                                        HAPPLICATION* phApplication);
RX_EXPORT ULONG VKF_CreateApplicationEx(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                        DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                        DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                        BYTE bExt1, BYTE bExt2, BYTE bExt3, BYTE bExt4,
                                        HAPPLICATION* phApplication);
/* Every call makes a new handle, also for an application already open. */
RX_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
RX_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication);
/* Needs device authentication (SAR_INVALIDHANDLEERR otherwise); every
 * handle of that application on this device handle is closed. */
RX_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
RX_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
/* The four extension bytes and the 32-bit state value (bytes 4-7 of the
 * token's answer in the order received). */
RX_EXPORT ULONG SKF_GetApplicationInfoEx(HAPPLICATION hApplication, BYTE* pb1, BYTE* pb2, BYTE* pb3,
                                         BYTE* pb4, ULONG* pulValue);

/* ---- containers ---- */

/* Needs the user PIN verified through this application handle. */
RX_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                    HCONTAINER* phContainer);
RX_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  HCONTAINER* phContainer);
RX_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer);
/* Needs the user PIN verified through this application handle. */
RX_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
RX_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  ULONG* pulSize);
/* 0 empty, 1 RSA, 2 ECC (SM2). */
RX_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
RX_EXPORT ULONG SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbType, ULONG* pulSignKeyBits,
                                     ULONG* pulExchKeyBits, BYTE* pbSignCert, BYTE* pbExchCert);
/* As SKF_GetContainerInfo, plus the container's name (a buffer of
 * SKF_CONTAINER_NAME_BUF bytes) and its application's handle. */
RX_EXPORT ULONG SKF_GetContainerInfoEx(HCONTAINER hContainer, BYTE* pbType, ULONG* pulSignKeyBits,
                                       ULONG* pulExchKeyBits, BYTE* pbSignCert, BYTE* pbExchCert,
                                       LPSTR szContainerName, HAPPLICATION* phApplication);
/* Tagged container data. These two return the command layer's result:
 * 0 success, 1 transport failure, 2 status word refused, 3 (get) the data
 * is longer than ulLen; the data's length is not returned. */
RX_EXPORT ULONG SKF_GetContainerExInfo(HCONTAINER hContainer, ULONG ulTag, ULONG ulLen, BYTE* pbData);
RX_EXPORT ULONG SKF_SetContainerExInfo(HCONTAINER hContainer, ULONG ulTag, ULONG ulLen, BYTE* pbData);

/* ---- certificates and key pairs (bSignFlag TRUE: signature, FALSE:
 * exchange) ---- */

/* A NULL container handle returns SAR_OK and does nothing. */
RX_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                      ULONG ulCertLen);
/* A NULL buffer asks for the length (the certificate is read anyway). */
RX_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                      ULONG* pulCertLen);
RX_EXPORT ULONG SKF_DeleteCertificate(HCONTAINER hContainer, BOOL bSignFlag);
RX_EXPORT ULONG SKF_DeleteKeyPair(HCONTAINER hContainer, BOOL bSignFlag);
/* The session key's algorithm and the handles of its application and
 * device; no command. */
RX_EXPORT ULONG SKF_GetKeyInfo(HANDLE hKey, ULONG* pulAlgId, HAPPLICATION* phApplication,
                               DEVHANDLE* phDev);

#ifdef __cplusplus
}
#endif

#endif /* SKF_OBJECTS_H */
