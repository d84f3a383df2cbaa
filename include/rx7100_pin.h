/*
 * rx7100 command library: the PIN commands beside VerifyPin
 * (rx7100_objects.h), and the PIN block.
 *
 * Plain C interface; `h` is a device handle (rx7100_app.h), `app_id` the
 * application id answered by app_open_application. Results as in
 * rx7100_cmd.h (0 ok, 1 exchange failed or refused with 0x8001, 2 status
 * word not accepted, 3 answer too short / buffer too small). PIN types: 0
 * administrator, 1 user. docs/pin-commands.md has the bytes on the wire.
 *
 * The PIN never travels in clear. Keys are the first 16 bytes of SHA-1:
 *  - verify key: over the PIN's first 32 bytes zero-padded to at least 16;
 *  - change key (ChangePin: the old PIN, UnblockPin: the administrator
 *    PIN): over exactly 16 bytes, the PIN's first 16 zero-padded.
 * A new PIN (1 to 64 bytes, longer ones are cut to 64) travels as its PIN
 * block (app_sm_encrypt) under the key, followed by a 4-byte SM4 CBC-MAC
 * over the new PIN (padding 80 00..: always, a whole block when the PIN
 * fills its blocks) under the same key. The MAC's initial value `iv` (16
 * bytes) is the token's last challenge: the 8 GenRandom bytes followed by 8
 * zero bytes.
 *
 * The `_ex` forms take the MAC from the token (SKF_MacGen on the token API
 * device `dev`); a MAC that cannot be obtained stops the command before
 * anything is sent (1, 0x8001).
 */
#ifndef RX7100_PIN_H
#define RX7100_PIN_H

#include "rx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GenRandom P1 01: `len` bytes of remote-unblock request into `buf`,
 * as app_gen_random. The token keeps them for app_remote_unblock_pin. */
RX_EXPORT int app_gen_remote_unlock_request(void* h, unsigned char* buf, int len);

/* VerifyPin_MS: the caller's bytes (1 to 254). */
RX_EXPORT int app_verify_pin_ms(void* h, int app_id, int pin_type, const unsigned char* bytes,
                                int n);

/* ChangePin with four zero bytes as MAC (the virtual token refuses it:
 * 6988), and with the token-computed MAC. */
RX_EXPORT int app_change_pin(void* h, const unsigned char* iv, int pin_type, int app_id,
                             const char* old_pin, const char* new_pin);
RX_EXPORT int app_change_pin_ex(void* dev, void* h, const unsigned char* iv, int pin_type,
                                int app_id, const char* old_pin, const char* new_pin);
/* ChangePin_ms: bytes (1 to 126), then bytes2 cut to 16. */
RX_EXPORT int app_change_pin_ms(void* h, int app_id, int pin_type, const unsigned char* bytes,
                                int len, const unsigned char* bytes2, int len2);

/* UnblockPin: the new user PIN under the administrator PIN's change key,
 * MAC computed here or by the token. */
RX_EXPORT int app_unblock_pin(void* h, const unsigned char* iv, int app_id,
                              const char* admin_pin, const char* new_pin);
RX_EXPORT int app_unblock_pin_ex(void* dev, void* h, const unsigned char* iv, int app_id,
                                 const char* admin_pin, const char* new_pin);
/* UnblockPin_MS: bytes (1 to 126), then the text cut to 16 bytes. */
RX_EXPORT int app_unblock_pin_ms(void* h, int app_id, const unsigned char* bytes, int n,
                                 const char* text);
/* RemoteUnblockPin: the response of VKF_GenRemoteUnlockResponse(Ex)
 * (1 to 126 bytes). */
RX_EXPORT int app_remote_unblock_pin(void* h, int app_id, const unsigned char* bytes, int n);

/* ReloadPin: the 16-byte `key` is the block key and the MAC's initial
 * value (the token API passes its challenge buffer). */
RX_EXPORT int app_reload_pin(void* h, const unsigned char* key, int app_id, const char* new_pin);
RX_EXPORT int app_reload_pin_ex(void* dev, void* h, const unsigned char* key, int app_id,
                                const char* new_pin);

/* GetPinInfo: maximum retries, remaining retries, default-PIN flag (any
 * output may be null). Fewer than 3 answer bytes: 3. */
RX_EXPORT int app_get_pin_info(void* h, int pin_type, int app_id, unsigned int* max_retries,
                               unsigned int* remaining, unsigned int* is_default);

/* ClearSecureState with selector 0 (every PIN of the application), or the
 * selector given (0-255; docs/pin-commands.md). */
RX_EXPORT int app_clear_secure_state(void* h, int app_id);
RX_EXPORT int app_clear_secure_state_ex(void* h, int app_id, int selector);

/* The PIN block of `n` (0 to 65535) bytes of text under the 16-byte key:
 * SM4-ECB of (n as 2 bytes little-endian, the text, 80, zero bytes) to
 * ((n + 2) rounded down to a multiple of 16) + 16 bytes. Returns a buffer
 * from malloc (free it with free()) and its length in *out_len; null on a
 * bad argument. */
RX_EXPORT unsigned char* app_sm_encrypt(const unsigned char* key, const unsigned char* text, int n,
                                        int* out_len);

#ifdef __cplusplus
}
#endif

#endif /* RX7100_PIN_H */
