/*
 * rx7100 command library: the fingerprint commands (CLA C0, INS B0-B5,
 * BC-BF).
 *
 * Plain C interface; `h` is a device handle (rx7100_app.h), `app_id` the
 * 16-bit application id answered by app_open_application. Results as in
 * rx7100_cmd.h (0 ok, 1 exchange failed or refused with 0x8001, 2 status
 * word not accepted, 3 answer too short / buffer too small) plus 4 where a
 * function says so. The four values of app_get_finger_info are set
 * even when the map does not fit. Single-byte arguments (P1, P2 and the data bytes) must
 * be 0-255; ids 0-65535; anything else is refused before anything is sent.
 *
 * The values the token API gives to the P1/P2 and single bytes are in
 * docs/fingerprints.md (user type 0 administrator, 1 user; slots 1-10).
 */
#ifndef RX7100_FINGER_H
#define RX7100_FINGER_H

#include "rx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptor stored with a fingerprint. */
#define RX_FINGER_DESCRIPTOR_LEN 16
/* The fixed part of the fingerprint information (four single bytes). */
#define RX_FINGER_INFO_HEAD_LEN 4
/* The shortest fingerprint information answer. */
#define RX_FINGER_INFO_MIN_LEN 14
/* The most slot numbers app_verify_fingers can send. */
#define RX_FINGER_LIST_MAX 125

/* CreateFingerPrintRecord (C0 B0 p1 p2): app id and the four bytes. */
RX_EXPORT int app_create_finger_record(void* h, int app_id, int p1, int p2, int b1, int b2, int b3,
                                       int b4);

/* EnrollFingerPrint (C0 B1 step finger): app id and the byte `sample`.
 * When step is 0 the token answers one byte: 3 without it, 4 when it
 * differs from `sample`, else 0. */
RX_EXPORT int app_enroll_finger(void* h, int app_id, int finger, int step, int sample);

/* VerifyFingerPrint (C0 B2 p1 finger): app id and the mode byte. `match`
 * (may be null) receives byte 0 of the answer (3 without an answer). In
 * mode 2 the answer carries at least 20 bytes (4 otherwise): bytes 1-16 go
 * to extra16, bytes 17-18 (big-endian) to value, byte 19 to byte; any of
 * them may be null. */
RX_EXPORT int app_verify_finger(void* h, int app_id, int finger, int p1, int mode, int* match,
                                unsigned char* extra16, int* value, int* byte);

/* VerifyFingerPrintEx2 (C0 BF p1 p2): app id, value (2 bytes), byte.
 * `match` receives byte 0 of the answer (3 without an answer). */
RX_EXPORT int app_verify_finger_ex(void* h, int app_id, int value, int byte, int p2, int p1,
                                   int* match);

/* VerifyFingerPrintEx1 (C0 BE p1 p2): app id; with n > 0 also n and the n
 * bytes (n at most RX_FINGER_LIST_MAX). `match` as above. */
RX_EXPORT int app_verify_fingers(void* h, int app_id, int p2, int p1, int n,
                                 const unsigned char* bytes, int* match);

/* DeleteFingerPrint (C0 B3 p1 finger): app id. */
RX_EXPORT int app_delete_finger(void* h, int app_id, int finger, int p1);

/* GetFingerPrintInfo (C0 B4 00 p2): app id. The first four answer bytes go
 * to b0..b3 (any may be null); the rest to buf, whose capacity is *len on
 * entry; *len receives their count. 3 when fewer than 14 bytes came back,
 * and 3 with *len set to the count needed when the rest does not fit (buf
 * may be null to ask for it; nothing is copied then). */
RX_EXPORT int app_get_finger_info(void* h, int app_id, int p2, int* b0, int* b1, int* b2, int* b3,
                                  unsigned char* buf, int* len);

/* GetFingerDescriptor (C0 B4 index+1 p2): app id; index 0-254. The answer's
 * first 16 bytes go to descriptor16, bytes 16-17 (big-endian) to value,
 * byte 18 to byte (any may be null). 3 when fewer than 19 bytes came back. */
RX_EXPORT int app_get_finger_descriptor(void* h, int app_id, int index, int p2,
                                        unsigned char* descriptor16, int* value, int* byte);

/* SetFingerPrintFormation (C0 B5 04 p2): app id, byte, the 16 descriptor
 * bytes, length (2 bytes), byte2. */
RX_EXPORT int app_set_finger_descriptor(void* h, int app_id, int p2, int byte,
                                        const unsigned char* descriptor16, int length, int byte2);

/* CleanFingerPrint (C0 B5 00 00, no data). */
RX_EXPORT int app_clean_all_finger(void* h);

/* EnableDisableFingerPrintCFG (C0 B5 p1 p2): app id. */
RX_EXPORT int app_enable_finger(void* h, int app_id, int p2, int p1);

/* UnblockFingerPrint (C0 B5 01 p2): app id. */
RX_EXPORT int app_unblock_finger(void* h, int app_id, int p2);

/* EnrollVerifyCancel (C0 BC 00 00, no data). */
RX_EXPORT int app_cancel_finger(void* h);

/* SetFingerMode (C0 BD p1 p2, no data). */
RX_EXPORT int app_set_finger_mode(void* h, int p2, int p1);

#ifdef __cplusplus
}
#endif

#endif /* RX7100_FINGER_H */
