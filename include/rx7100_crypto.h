/*
 * rx7100 command library: session-key, symmetric cipher, digest and MAC
 * commands.
 *
 * Plain C interface; `h` is a device handle (rx7100_app.h). `app_id` and
 * `container_id` are the 16-bit ids the token answered when the application
 * and container were opened; `key_id` the 16-bit session-key id answered by
 * the key commands. Ids outside 0-65535, IVs longer than 32 bytes, a null
 * buffer with a length or data longer than a command carries are refused
 * before anything is sent (1, last status word 0x8001).
 *
 * Results as in rx7100_cmd.h: 0 success; 1 the exchange failed or was
 * refused; 2 the token's status word was not accepted (it is the last
 * status word); 3 the caller's buffer is too small (nothing copied; the
 * in-out length receives the length needed). In-out lengths: the capacity
 * on entry, the bytes copied on success. A key id answer must be exactly 2
 * bytes (else 1 with 0x8005).
 */
#ifndef RX7100_CRYPTO_H
#define RX7100_CRYPTO_H

#include "rx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- session keys ---- */

/* The token generates a key of `alg_id` in the container. */
RX_EXPORT int app_gen_container_session_key(void* h, int app_id, int container_id,
                                            unsigned int alg_id, int* key_id);
/* Sets a plain key of 1 to 32 bytes (sent zero-padded to 32). */
RX_EXPORT int app_set_container_session_key(void* h, int app_id, int container_id,
                                            unsigned int alg_id, const unsigned char* key,
                                            int key_len, int* key_id);
/* A key read by the token from the file `name` (1 to 116 bytes) of
 * application `file_app_id`. */
RX_EXPORT int app_set_session_key_from_file(void* h, int app_id, int container_id,
                                            unsigned int alg_id, int file_app_id,
                                            const char* name, int* key_id);
/* A key wrapped by a container key pair (`selector` 0-255 goes to P1). */
RX_EXPORT int app_import_session_key(void* h, int app_id, int container_id, int selector,
                                     unsigned int alg_id, const unsigned char* blob, int len,
                                     int* key_id);
/* 0xFFFF / 0xFFFF / 0 destroys every session key of the token. */
RX_EXPORT int app_destroy_session_key(void* h, int app_id, int container_id, int key_id);

/* ---- key transport and SM2 key agreement ----
 * Public keys are the token's records: RSA bits (4), modulus, exponent (4);
 * SM2 bits (4), X (32), Y (32). Answers that carry a key id or handle next
 * to a blob hand the number out separately; the blob follows the in-out
 * length rule. */

/* The token makes a session key of `alg_id` and wraps it (PKCS#1 v1.5)
 * under the RSA public key; *key_id is the new key's id. */
RX_EXPORT int app_rsa_export_session_key(void* h, int app_id, int container_id,
                                         unsigned int alg_id, const unsigned char* pub,
                                         int pub_len, int* key_id, unsigned char* out,
                                         int* out_len);
/* The existing key wrapped under the RSA public key. */
RX_EXPORT int app_rsa_export_session_key_ex(void* h, int app_id, int container_id, int key_id,
                                            const unsigned char* pub, int pub_len,
                                            unsigned char* out, int* out_len);
/* The same under an SM2 public key: the answer is an SM2 cipher record. */
RX_EXPORT int app_ecc_export_session_key(void* h, int app_id, int container_id,
                                         unsigned int alg_id, const unsigned char* pub,
                                         int pub_len, unsigned char* out, int* out_len,
                                         int* key_id);
RX_EXPORT int app_ecc_export_session_key_ex(void* h, int app_id, int container_id, int key_id,
                                            const unsigned char* pub, int pub_len,
                                            unsigned char* out, int* out_len);
/* As app_ecc_export_session_key_ex with P1 1. */
RX_EXPORT int app_ecc_export_session_key2(void* h, int app_id, int container_id, int key_id,
                                          const unsigned char* pub, int pub_len,
                                          unsigned char* out, int* out_len);
/* Sponsor: a temporary SM2 key pair; its public X || Y into out and the
 * agreement handle into *handle. */
RX_EXPORT int app_gen_agreement_data_with_ecc(void* h, int app_id, int container_id,
                                              unsigned int alg_id, const unsigned char* id,
                                              int id_len, unsigned char* out, int* out_len,
                                              unsigned int* handle);
/* Responder: own temporary public X || Y into out, the agreed key's handle
 * into *key_handle. The _ex form sends P1 1 when `flag` is 0. */
RX_EXPORT int app_gen_agreement_data_and_key_with_ecc(
    void* h, int app_id, int container_id, unsigned int alg_id, const unsigned char* pub,
    int pub_len, const unsigned char* tmp, int tmp_len, const unsigned char* id, int id_len,
    const unsigned char* sponsor_id, int sponsor_id_len, unsigned char* out, int* out_len,
    unsigned int* key_handle);
RX_EXPORT int app_gen_agreement_data_and_key_with_ecc_ex(
    void* h, int app_id, int container_id, int flag, unsigned int alg_id,
    const unsigned char* pub, int pub_len, const unsigned char* tmp, int tmp_len,
    const unsigned char* id, int id_len, const unsigned char* sponsor_id, int sponsor_id_len,
    unsigned char* out, int* out_len, unsigned int* key_handle);
/* Sponsor: the agreed key from the responder's keys and ID. */
RX_EXPORT int app_gen_key_with_ecc(void* h, int app_id, int container_id, unsigned int handle,
                                   const unsigned char* pub, int pub_len,
                                   const unsigned char* tmp, int tmp_len,
                                   const unsigned char* id, int id_len, unsigned int* key_handle);
RX_EXPORT int app_gen_key_with_ecc_ex(void* h, int app_id, int container_id, int flag,
                                      unsigned int handle, const unsigned char* pub, int pub_len,
                                      const unsigned char* tmp, int tmp_len,
                                      const unsigned char* id, int id_len,
                                      unsigned int* key_handle);

/* ---- symmetric cipher ---- */

RX_EXPORT int app_encrypt_init(void* h, int app_id, int container_id, int key_id,
                               const unsigned char* iv, int iv_len, unsigned int padding,
                               unsigned int feedback_bits);
RX_EXPORT int app_decrypt_init(void* h, int app_id, int container_id, int key_id,
                               const unsigned char* iv, int iv_len, unsigned int padding,
                               unsigned int feedback_bits);
/* The data commands: `len` bytes in (0 allowed), the token's answer into
 * `out`, `*out_len` in-out. */
RX_EXPORT int app_encrypt(void* h, int app_id, int container_id, int key_id,
                          const unsigned char* in, int len, unsigned char* out, int* out_len);
RX_EXPORT int app_encrypt_update(void* h, int app_id, int container_id, int key_id,
                                 const unsigned char* in, int len, unsigned char* out,
                                 int* out_len);
RX_EXPORT int app_encrypt_final(void* h, int app_id, int container_id, int key_id,
                                const unsigned char* in, int len, unsigned char* out,
                                int* out_len);
RX_EXPORT int app_decrypt(void* h, int app_id, int container_id, int key_id,
                          const unsigned char* in, int len, unsigned char* out, int* out_len);
RX_EXPORT int app_decrypt_update(void* h, int app_id, int container_id, int key_id,
                                 const unsigned char* in, int len, unsigned char* out,
                                 int* out_len);
RX_EXPORT int app_decrypt_final(void* h, int app_id, int container_id, int key_id,
                                const unsigned char* in, int len, unsigned char* out,
                                int* out_len);
/* High-speed pieces through the device's own operation (direction 1
 * encrypt, 0 decrypt). A device that reports no high-speed size cannot run
 * them: 1 with 0x8001 and nothing produced. */
RX_EXPORT int app_encrypt_update_hs(void* h, unsigned int alg_id, int app_id, int container_id,
                                    int key_id, int first, unsigned char* iv, int iv_len,
                                    unsigned char* in, int len, unsigned char* out, int* out_len);
RX_EXPORT int app_decrypt_update_hs(void* h, unsigned int alg_id, int app_id, int container_id,
                                    int key_id, int first, unsigned char* iv, int iv_len,
                                    unsigned char* in, int len, unsigned char* out, int* out_len);

/* ---- digests ---- */

/* DigestInit: P2 is the token's algorithm id, P1 the display flag. With a
 * key block and an ID (both non-empty) the token starts the SM3 hash with
 * the signer's Z value; otherwise the command is header only. */
RX_EXPORT int app_digest_init(void* h, int p2, const unsigned char* key_block, int key_len,
                              const unsigned char* id, int id_len, int p1);
/* One piece (at least 1 byte); P1 the display flag. */
RX_EXPORT int app_digest_update(void* h, const unsigned char* data, int len, int p1);
RX_EXPORT int app_digest(void* h, const unsigned char* data, int len, unsigned char* out,
                         int* out_len);
/* `data` may be null with `len` 0 (header only, case 2E). */
RX_EXPORT int app_digest_final(void* h, const unsigned char* data, int len, unsigned char* out,
                               int* out_len);
/* The token hashes `length` (1-65535) bytes at `offset` of the file `name`
 * (1 to 120 bytes) of the application. */
RX_EXPORT int app_digest_file(void* h, int app_id, const char* name, int offset, int length);

/* ---- MAC ---- */

RX_EXPORT int app_mac_init(void* h, int app_id, int container_id, int key_id,
                           const unsigned char* iv, int iv_len, unsigned int padding,
                           unsigned int feedback_bits);
RX_EXPORT int app_mac_update(void* h, int app_id, int container_id, int key_id,
                             const unsigned char* data, int len);
RX_EXPORT int app_mac(void* h, int app_id, int container_id, int key_id,
                      const unsigned char* data, int len, unsigned char* out, int* out_len);
/* Asks for 16 bytes; a token answering 0x6C04 is asked again for 4, and that
 * answer decides. */
RX_EXPORT int app_mac_final(void* h, int app_id, int container_id, int key_id,
                            const unsigned char* data, int len, unsigned char* out,
                            int* out_len);

#ifdef __cplusplus
}
#endif

#endif /* RX7100_CRYPTO_H */
