/*
 * rx7100 command library: application, container, certificate and PIN
 * commands.
 *
 * Plain C interface; `h` is a device handle (rx7100_app.h), `app_id` the
 * 16-bit application id answered by app_open_application (bytes 8-9 of its
 * answer, big-endian), `container_id` the 16-bit container id answered by
 * app_create_container / app_open_container. Ids outside 0-65535 are
 * refused before anything is sent.
 *
 * Results as in rx7100_cmd.h: 0 success; 1 the exchange failed or was
 * refused (last status word 0x8001 bad arguments, 0x8003/0x8004 transport,
 * 0x8005 an answer of the wrong length); 2 the token's status word was not
 * accepted (it is the last status word); 3 the caller's buffer is too small
 * (nothing copied; in-out lengths then receive the length needed).
 *
 * The list commands and the certificate export also accept the status word
 * 0x6A9E ("more follows") like 0x9000, with the data that came with it:
 * the caller sends the command again while get_last_sw() is 0x6A9E.
 */
#ifndef RX7100_OBJECTS_H
#define RX7100_OBJECTS_H

#include "rx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The answer of app_open_application: 8 information bytes, then the
 * application id (big-endian). */
#define RX_APP_OPEN_ANSWER_LEN 10
/* The answer of app_get_container_info. */
#define RX_CONTAINER_INFO_LEN 11
/* The status word of a list or certificate answered in pieces. */
#define RX_SW_MORE_DATA 0x6A9E

/* ---- applications ---- */

/* Sends the application record prepared by the caller (80 or 84 bytes). */
RX_EXPORT int app_create_application(void* h, const unsigned char* record, int len);
/* One piece of the application name list into `buf`; `*len` in-out. */
RX_EXPORT int app_enum_applications(void* h, unsigned char* buf, int* len);
/* Deletes the application of that name (1 to 32 bytes). */
RX_EXPORT int app_delete_application(void* h, const char* name);
/* Opens the application: the 10 answer bytes into `buf` (3 when `cap` is
 * below 10). Any other answer length: 1 with 0x8005. */
RX_EXPORT int app_open_application(void* h, const char* name, unsigned char* buf, int cap);
RX_EXPORT int app_close_application(void* h, int app_id);
/* The extended application information, copied whole; `*cap` in-out. */
RX_EXPORT int app_get_application_ext_info(void* h, int app_id, unsigned char* buf, int* cap);
/* Sends the app id and the caller's bytes (at most 1022). */
RX_EXPORT int app_update_application(void* h, int app_id, const unsigned char* bytes, int len);

/* ---- containers ---- */

/* Container names are 1 to 126 bytes. The id answer must be exactly 2
 * bytes (else 1 with 0x8005). */
RX_EXPORT int app_create_container(void* h, int app_id, const char* name, int* id);
RX_EXPORT int app_open_container(void* h, int app_id, const char* name, int* id);
RX_EXPORT int app_close_container(void* h, int app_id, int container_id);
/* One piece of the container name list; `*len` in-out. */
RX_EXPORT int app_enum_containers(void* h, int app_id, unsigned char* buf, int* len);
RX_EXPORT int app_delete_container(void* h, int app_id, const char* name);
/* The 11-byte container information: type, two 32-bit values (big-endian
 * on the wire) and two single bytes. Any other answer length: 1 with
 * 0x8005. Every output pointer is required. */
RX_EXPORT int app_get_container_info(void* h, int app_id, const char* name, unsigned char* type,
                                     unsigned int* value_a, unsigned int* value_b,
                                     unsigned char* byte_a, unsigned char* byte_b);
/* The name of the container at `index` (0-65535), not terminated; `*len`
 * in-out. */
RX_EXPORT int app_get_container_name(void* h, int app_id, int index, char* buf, int* len);
/* The container data of `tag` (0-65535); Le = `*len` (1-65536), `*len`
 * in-out. */
RX_EXPORT int app_get_container_ex_info(void* h, int app_id, int container_id, int tag, int* len,
                                        unsigned char* buf);
RX_EXPORT int app_set_container_ex_info(void* h, int app_id, int container_id, int tag, int len,
                                        const unsigned char* bytes);

/* ---- certificates and key pairs (selector 1 signature, 0 exchange) ---- */

RX_EXPORT int app_delete_keypair(void* h, int app_id, int container_id, int selector);
RX_EXPORT int app_delete_certificate(void* h, int app_id, int container_id, int selector);
/* Chained: a head with the ids, the selector and the total length, then
 * the certificate in parts of get_max_transmit_len() bytes. */
RX_EXPORT int app_import_certificate(void* h, int app_id, int container_id, int selector,
                                     const unsigned char* cert, int len);
/* One piece of the certificate; `*len` in-out. The capacity is compared
 * with the whole answer; with `strip` non-zero the answer's first 4 bytes
 * are dropped (an answer shorter than 4 bytes: 1 with 0x8005). Too small:
 * 3 and the whole answer's length. */
RX_EXPORT int app_export_certificate(void* h, int strip, int app_id, int container_id,
                                     int selector, unsigned char* buf, int* len);
/* Where the next certificate export starts (0-65535). */
RX_EXPORT int app_set_current_file_pos(void* h, int position);

/* ---- PIN ---- */

/* VerifyPin for PIN type 0 (administrator) or 1 (user): `random` holds at
 * least the 8 bytes the token issued just before (GenRandom). The key is
 * made from the PIN's first 32 bytes (a longer PIN is cut); an empty PIN is
 * refused (1, 0x8001). The other PIN commands are in rx7100_pin.h. */
RX_EXPORT int app_verify_pin(void* h, const unsigned char* random, int pin_type, int app_id,
                             const char* pin);

#ifdef __cplusplus
}
#endif

#endif /* RX7100_OBJECTS_H */
