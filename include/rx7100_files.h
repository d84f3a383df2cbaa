/*
 * rx7100 command library: file commands.
 *
 * Plain C interface with the conventions of rx7100_objects.h: `h` is a
 * device handle, `app_id` the 16-bit application id, `container_id` and
 * `key_id` the ids of a container and of a session key in it. Results: 0
 * success; 1 the exchange failed or was refused before sending (last status
 * word 0x8001 bad arguments, 0x8003/0x8004 transport, 0x8005 an answer of
 * the wrong length); 2 the token's status word was not accepted; 3 the
 * answer does not fit (see each function).
 *
 * Offsets and lengths travel as 2 bytes: values outside 0-65535 are refused
 * (1, 0x8001), never cut. The file layouts (the 44-byte create record, the
 * name list, the file information, the rights) are in docs/files.md.
 */
#ifndef RX7100_FILES_H
#define RX7100_FILES_H

#include "rx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The create-file record and the bytes of app_set_file_info. */
#define RX_FILE_RECORD_LEN 44
#define RX_FILE_INFO_BYTES 8
/* The answer of the get-file-information command. */
#define RX_FILE_INFO_ANSWER_LEN 12

/* Sends the 44-byte create record (another length is refused). */
RX_EXPORT int app_create_file(void* h, int app_id, const unsigned char* record, int len);
/* Names of 1 to 32 bytes. */
RX_EXPORT int app_delete_file(void* h, int app_id, const char* name);
/* One piece of the file name list into `buf`; `*len` in-out (3 and the
 * length needed when it does not fit). Status 0x6A9E is accepted like
 * 0x9000: send again while get_last_sw() is 0x6A9E. */
RX_EXPORT int app_enum_files(void* h, int app_id, unsigned char* buf, int* len);
/* Size, read rights and write rights of the file (every pointer required).
 * An answer shorter than 12 bytes gives 3, a longer one 1 with 0x8005. */
RX_EXPORT int app_get_file_info(void* h, int app_id, const char* name, unsigned int* size,
                                unsigned int* read_rights, unsigned int* write_rights);
/* The file's name (1 to 32 bytes, sent in a 32-byte zero-padded field) and
 * exactly 8 bytes: read rights, write rights, each 4 bytes least
 * significant first. */
RX_EXPORT int app_set_file_info(void* h, int app_id, const char* name, const unsigned char* bytes,
                                int len);
/* Reads up to `*len` (1-65535) bytes at `offset` into `buf`; `*len` out:
 * the bytes received (fewer at the end of the file). An answer longer than
 * asked for gives 1 with 0x8005 and copies nothing. Names of 1 to 120
 * bytes here and in the functions below. */
RX_EXPORT int app_read_file(void* h, int app_id, const char* name, int offset, int* len,
                            unsigned char* buf);
/* Writes `len` (0-65535, within one command) bytes at `offset`. */
RX_EXPORT int app_write_file(void* h, int app_id, const char* name, int offset,
                             const unsigned char* data, int len);
/* As app_read_file, the token decrypting with the session key; `*len` may
 * be 0. `last` (0 or 1) marks the final piece of a read. */
RX_EXPORT int app_crypt_read_file(void* h, int app_id, int container_id, int key_id,
                                  const char* name, int offset, int* len, unsigned char* buf,
                                  int last);
/* As app_write_file, the token encrypting with the session key before it
 * stores; `len` may be 0. `last` (0 or 1) marks the final piece. */
RX_EXPORT int app_crypt_write_file(void* h, int app_id, int container_id, int key_id,
                                   const char* name, int offset, const unsigned char* data, int len,
                                   int last);

#ifdef __cplusplus
}
#endif

#endif /* RX7100_FILES_H */
