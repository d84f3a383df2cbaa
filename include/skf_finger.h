/*
 * Token API: fingerprints (and finger veins) on tokens with a biometric
 * sensor (included by skf.h).
 *
 * Fingerprints belong to an application and a user type (ADMIN_TYPE 0,
 * USER_TYPE 1), each in a numbered slot (1-10 on the tokens of this
 * family). A successful verification (SKF_VerifyFinger, SKF_VerifyFingers,
 * SKF_VerifyContainerFinger, VKF_VerifyFinger, SKF_VerifyFingerEx) logs the
 * user in like a PIN; SKF_ClearSecureState ends it.
 *
 * Results: unknown application handles SAR_INVALIDHANDLEERR, unknown
 * device handles and bad arguments SAR_INVALIDPARAMERR, token failures
 * their mapped codes: SAR_FINGER_CONTINUE (step not finished, call again),
 * SAR_FINGER_WAITING (no matching finger yet), SAR_FINGER_EXISTS,
 * SAR_FINGER_NONE (no fingerprint enrolled). A wrong finger answers like a
 * wrong PIN: SAR_PIN_INCORRECT with the tries left in the retry output, or
 * SAR_PIN_LOCKED.
 *
 * docs/fingerprints.md describes the commands and the token's answers.
 */
#ifndef SKF_FINGER_H
#define SKF_FINGER_H

#include "rx_export.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptor stored with a fingerprint (SKF_SetFingerDescriptor). */
#define SKF_FINGER_DESCRIPTOR_LEN 16
/* The longest container name VKF_QueryFinger / VKF_GetFingerDescriptor
 * return (without the terminator): any container name. */
#define SKF_FINGER_CONTAINER_NAME_MAX 126
/* The container-name buffer SKF_QueryFinger / SKF_GetFingerDescriptor
 * write to (terminator included). */
#define SKF_FINGER_CONTAINER_NAME_BUFFER 64
/* The longest slot list of SKF_VerifyFingers(Init). */
#define SKF_FINGER_LIST_MAX 125
/* The largest fingerprint map SKF_GetFingerInfo reads. */
#define SKF_FINGER_MAP_MAX 512

/* The fingerprint record of the application: the four values (0-255) as
 * the token takes them (SKF_InitializeFinger sends P1 = P2 = 0). */
RX_EXPORT ULONG SKF_InitializeFinger(HAPPLICATION hApplication, ULONG ulValue1, ULONG ulValue2,
                                     ULONG ulValue3, ULONG ulValue4);
RX_EXPORT ULONG SKF_InitializeFingerEx(HAPPLICATION hApplication, ULONG ulP1, ULONG ulP2,
                                       ULONG ulValue1, ULONG ulValue2, ULONG ulValue3,
                                       ULONG ulValue4);

/* Enrolment: SKF_EnrollFingerInit starts it (repeated while the sensor is
 * busy), then SKF_EnrollFinger is called about every 400 ms while it
 * returns SAR_FINGER_CONTINUE; *pulProgress (may be NULL) receives the
 * samples taken so far. SAR_OK: enrolled. SAR_FINGER_EXISTS: that finger
 * is already enrolled. SKF_CancelEnrollFinger ends a running enrolment or
 * verification. */
RX_EXPORT ULONG SKF_EnrollFingerInit(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulFingerId);
RX_EXPORT ULONG SKF_EnrollFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulFingerId,
                                 ULONG* pulProgress);
RX_EXPORT ULONG SKF_CancelEnrollFinger(HAPPLICATION hApplication);

/* Verification one step at a time: Init, then the step while it returns
 * SAR_FINGER_CONTINUE. Success gives the matched slot. The Fingers forms
 * accept only the listed slots (1..125 of them; 0 = all), the Container
 * forms only fingerprints linked to the container with index
 * ulContainerIndex (SKF_SetFingerDescriptor), and slot ulFingerId (0: any).
 * The retry output (may be NULL) receives the tries left after a wrong
 * finger. */
RX_EXPORT ULONG SKF_VerifyFingerInit(HAPPLICATION hApplication, ULONG ulUserType);
RX_EXPORT ULONG SKF_VerifyFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                 ULONG* pulRetryCount);
RX_EXPORT ULONG SKF_VerifyFingersInit(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulCount,
                                      BYTE* pbFingerIds);
RX_EXPORT ULONG SKF_VerifyFingers(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulCount,
                                  BYTE* pbFingerIds, ULONG* pulFingerId, ULONG* pulRetryCount);
RX_EXPORT ULONG SKF_VerifyContainerFingerInit(HAPPLICATION hApplication, ULONG ulUserType,
                                              ULONG ulContainerIndex, ULONG ulFingerId);
RX_EXPORT ULONG SKF_VerifyContainerFinger(HAPPLICATION hApplication, ULONG ulUserType,
                                          ULONG ulContainerIndex, ULONG ulFingerId,
                                          ULONG* pulFingerId, ULONG* pulRetryCount);

/* A verification step in test mode (after SKF_VerifyFingerInit): the
 * matched slot, no login and no try counted. SAR_FINGER_WAITING: the
 * finger matches none. */
RX_EXPORT ULONG SKF_TestFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId);
/* A verification step in query mode: the matched slot, its descriptor
 * (16 bytes; pbDescriptor may be NULL), the name of the linked container
 * (empty when none) and the length stored with the descriptor. No login.
 * szContainerName (may be NULL) must have room for
 * SKF_FINGER_CONTAINER_NAME_BUFFER bytes: the name is written terminated,
 * a longer one cut to fit. VKF_QueryFinger gives the whole name under a
 * size argument. */
RX_EXPORT ULONG SKF_QueryFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                BYTE* pbDescriptor, LPSTR szContainerName, ULONG* pulLength);
/* SKF_QueryFinger with the name under the size protocol of *pulNameLen
 * (bytes with the terminator; szContainerName NULL asks for it). */
RX_EXPORT ULONG VKF_QueryFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                BYTE* pbDescriptor, ULONG* pulLength, LPSTR szContainerName,
                                ULONG* pulNameLen);

/* Blocking verification (SKF_VerifyPIN with an empty PIN): waits for a
 * finger, polling every 200 ms, until a match (SAR_OK), a wrong finger
 * (SAR_PIN_INCORRECT / SAR_PIN_LOCKED), the sensor giving up
 * (SAR_FINGER_WAITING) or SKF_CancelVerifyFinger (SAR_FINGER_WAITING).
 * *pulRetryCount (may be NULL) receives the tries left. */
RX_EXPORT ULONG VKF_VerifyFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulRetryCount);

/* Verification with up to *pulRetryCount attempts (0: 3), each with a
 * budget of 10 seconds, optionally behind the prompt window of
 * "libTouchNotice.so" (ulShowPrompt 1; a missing plug-in gives
 * SAR_INVALIDPARAMERR and nothing else happens). SAR_OK with the matched
 * slot; SAR_FILE_NOT_EXIST without an enrolled finger; SAR_PIN_LOCKED;
 * SAR_PIN_INCORRECT after a wrong finger; SAR_FINGER_WAITING when no
 * finger came before the prompt timed out, or the prompt was closed, or
 * the verification was cancelled; without the prompt, SAR_FINGER_CONTINUE
 * when no finger came within the budget; SAR_DEVICE_REMOVED when the token can no
 * longer be read. Once attempts have begun, *pulRetryCount receives the
 * tries left. Returns only after its worker thread has ended. */
RX_EXPORT ULONG SKF_VerifyFingerEx(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                   ULONG* pulRetryCount, ULONG ulShowPrompt);
/* Cancels a running verification (VKF_VerifyFinger, SKF_VerifyFingerEx,
 * from another thread) and the token's operation; always SAR_OK. */
RX_EXPORT ULONG SKF_CancelVerifyFinger(HAPPLICATION hApplication);

/* Links the fingerprint in a slot to a container (its index in the
 * container list, 0-254; 255 none) and stores a 16-byte descriptor and a
 * length (0-65535) with it. SKF_GetFingerDescriptor reads them back, with
 * the container's name as in SKF_QueryFinger. */
RX_EXPORT ULONG SKF_SetFingerDescriptor(HAPPLICATION hApplication, ULONG ulUserType,
                                        ULONG ulFingerId, BYTE* pbDescriptor,
                                        ULONG ulContainerIndex, ULONG ulLength);
RX_EXPORT ULONG SKF_GetFingerDescriptor(HAPPLICATION hApplication, ULONG ulUserType,
                                        ULONG ulFingerId, BYTE* pbDescriptor,
                                        LPSTR szContainerName, ULONG* pulLength);
/* SKF_GetFingerDescriptor with the name under the size protocol of
 * *pulNameLen, as VKF_QueryFinger. */
RX_EXPORT ULONG VKF_GetFingerDescriptor(HAPPLICATION hApplication, ULONG ulUserType,
                                        ULONG ulFingerId, BYTE* pbDescriptor, ULONG* pulLength,
                                        LPSTR szContainerName, ULONG* pulNameLen);

/* Deletes the fingerprint in a slot, or all of the user type (255). */
RX_EXPORT ULONG SKF_DeleteFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulFingerId);
/* Enables (1) or disables (0) fingerprint verification of the user type. */
RX_EXPORT ULONG SKF_EnableFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG bEnable);
/* Restores the fingerprint tries of the user type (needs the
 * administrator logged in on the token). */
RX_EXPORT ULONG SKF_UnblockFinger(HAPPLICATION hApplication, ULONG ulUserType);
/* The sensor's mode, 3 to 15. */
RX_EXPORT ULONG SKF_SetFingerMode(DEVHANDLE hDev, ULONG ulMode);
/* Deletes every fingerprint of every application of the token. */
RX_EXPORT ULONG SKF_CleanAllFingers(DEVHANDLE hDev);

/* The fingerprint information of the user type: three values as the token
 * gives them (enabled flag, slot count, maximum tries), the tries left,
 * and the enrolment map (one byte per slot, non-zero when enrolled) under
 * the size protocol of *pulMapLen (pbMap NULL asks for the length). Any
 * value pointer may be NULL. */
RX_EXPORT ULONG SKF_GetFingerInfo(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulValue1,
                                  ULONG* pulValue2, ULONG* pulValue3, ULONG* pulRetryCount,
                                  BYTE* pbMap, ULONG* pulMapLen);
/* The number of enrolled slots of the user type. */
RX_EXPORT ULONG SKF_GetFingerCount(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulCount);
/* 1 when the user type has an enrolled fingerprint, 0 when not, or an
 * error code. */
RX_EXPORT ULONG SKF_HasFinger(HAPPLICATION hApplication, ULONG ulUserType);
RX_EXPORT ULONG VKF_HasFinger(HAPPLICATION hApplication, ULONG ulUserType);

#ifdef __cplusplus
}
#endif

#endif /* SKF_FINGER_H */
