/*
 * Token API: changing and unblocking PINs, PIN information, the security
 * state, the _MS forms, remote unblocking, device-authentication key change
 * (included by skf.h).
 *
 * PIN failures: the retry count output (may be NULL) receives 0, or the
 * tries left when the token answers 63Cx; the result is SAR_PIN_INCORRECT
 * (tries left above 0) or SAR_PIN_LOCKED. Other token answers are mapped to
 * their error codes (a wrong MAC 0x6988 comes back as 0x6988).
 *
 * docs/pin-commands.md describes the commands and the _MS data formats.
 */
#ifndef SKF_PIN_H
#define SKF_PIN_H

#include "rx_export.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the device-authentication key (sent as given) after a
 * successful device authentication on this handle (SAR_INVALIDPARAMERR
 * otherwise, nothing sent). A failure with 63Cx returns the bare count
 * 1..15, or SAR_PIN_LOCKED at 0. */
RX_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);

/* Verifies the old PIN, then changes it. Either PIN type sets the handle's
 * user-logged-in flag once the old PIN is verified. */
RX_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                              LPSTR szNewPin, ULONG* pulRetryCount);
/* Sets a new user PIN with the administrator PIN (its tries are counted).
 * SKF_UnblockPIN with an empty new PIN unblocks the user's fingerprint
 * (SKF_UnblockFinger) after verifying the administrator PIN when one is
 * given. */
RX_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                               ULONG* pulRetryCount);
RX_EXPORT ULONG VKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                               ULONG* pulRetryCount);
/* Maximum and remaining tries and the default-PIN flag (pbDefaultPin may
 * be NULL). */
RX_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                               ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
/* Drops the token's verified state of both PINs of the application and the
 * handle's user-logged-in flag (the administrator flag stays). */
RX_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication);
/* 1 when the application's extended information reports the user PIN
 * verified (type 1 only), else 0. */
RX_EXPORT ULONG SKF_IsVerifyPIN(HAPPLICATION hApplication, ULONG ulPINType);

/* The _MS forms pass the caller's PIN data unchanged: 1..254 bytes
 * (verify), 1..126 bytes (old PIN, unblock data). */
RX_EXPORT ULONG SKF_VerifyPinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbPinData,
                                ULONG ulPinLen, ULONG* pulRetryCount);
RX_EXPORT ULONG SKF_ChangePinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbOldPin,
                                ULONG ulOldPinLen, BYTE* pbNewPin, ULONG ulNewPinLen,
                                ULONG* pulRetryCount);
RX_EXPORT ULONG SKF_UnblockPinMS(HAPPLICATION hApplication, BYTE* pbUnblockData, ULONG ulLen,
                                 LPSTR szNewPin, ULONG* pulRetryCount);

/* Remote unblock. The token issues a request of 1..31 bytes and keeps it
 * for the next SKF_RemoteUnblockPIN, which carries the issuer's response
 * (1..126 bytes) made with VKF_GenRemoteUnlockResponseEx. */
RX_EXPORT ULONG SKF_GenRemoteUnblockRequest(HAPPLICATION hApplication, BYTE* pbRequest,
                                            ULONG ulLen);
RX_EXPORT ULONG SKF_RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbResponse, ULONG ulLen,
                                     ULONG* pulRetryCount);
/* Sets the user PIN after an administrator login (the token refuses it
 * otherwise: 0x6982). */
RX_EXPORT ULONG SKF_UnloadUPIN(HAPPLICATION hApplication, LPSTR szPIN);

/* The issuer's response to a remote-unblock request, without a token:
 * the new user PIN's block under the administrator PIN's key (SHA-1 over
 * its first 16 bytes zero-padded), then a 4-byte SM4 CBC-MAC over the new
 * PIN from the request's 16 bytes (a shorter request is zero-padded to 16
 * by the caller). PINs beyond 64 bytes are cut. VKF_GenRemoteUnlockResponse
 * pads the MAC data with 80 00.. always, the Ex form only when the PIN does
 * not fill its blocks; the token checks the Ex form. Returns 0 with the
 * response and its length; 1 (nothing written) when *pulRespLen is below
 * the response length; SAR_INVALIDPARAMERR for a NULL argument. */
RX_EXPORT ULONG VKF_GenRemoteUnlockResponse(BYTE* pbRequest, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                            BYTE* pbResponse, ULONG* pulRespLen);
RX_EXPORT ULONG VKF_GenRemoteUnlockResponseEx(BYTE* pbRequest, LPSTR szAdminPIN,
                                              LPSTR szNewUserPIN, BYTE* pbResponse,
                                              ULONG* pulRespLen);

#ifdef __cplusplus
}
#endif

#endif /* SKF_PIN_H */
