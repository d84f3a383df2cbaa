/*
 * rx7100 command library: RSA and SM2 key pairs and operations.
 *
 * Plain C interface; `h`, `app_id` and `container_id` as in
 * rx7100_objects.h. Key selector: 2 the signature pair, 1 the exchange
 * pair. Public key records, cipher records and key data are the token's
 * forms (docs/key-pairs.md); this layer carries them unchanged.
 *
 * Results as in rx7100_cmd.h: 0 success; 1 the exchange failed or was
 * refused (last status word 0x8001 for bad arguments); 2 the token's status
 * word was not accepted; 3 the output buffer is too small or NULL (nothing
 * copied; the in-out length receives the length of the answer).
 */
#ifndef RX7100_ASYM_H
#define RX7100_ASYM_H

#include "rx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- key pairs ---- */
RX_EXPORT int app_gen_rsa_keypair(void* h, int app_id, int container_id, int bits,
                                  unsigned char* out, int* out_len);
RX_EXPORT int app_gen_rsa_keypair_ex(void* h, int app_id, int container_id, int bits, int p1,
                                     unsigned char* out, int* out_len);
RX_EXPORT int app_gen_ecc_keypair(void* h, int app_id, int container_id, int bits,
                                  unsigned char* out, int* out_len);
RX_EXPORT int app_export_public_key(void* h, int app_id, int container_id, int selector,
                                    unsigned char* out, int* out_len);
/* Chained: head with the ids, then the key data in chunks. */
RX_EXPORT int app_import_ext_rsa_keypair(void* h, int app_id, int container_id, int selector,
                                         const unsigned char* key, int len);
/* Chained: a key pair encrypted under a session key that is wrapped under
 * the container's exchange key; `value` is the key pair it becomes (1
 * exchange, 2 signature). */
RX_EXPORT int app_import_rsa_keypair(void* h, int app_id, int container_id, unsigned int alg_id,
                                     const unsigned char* wrapped, int wrapped_len,
                                     unsigned int value, const unsigned char* encrypted,
                                     int encrypted_len);
/* An SM2 enveloped key record. */
RX_EXPORT int app_import_ecc_keypair(void* h, int app_id, int container_id,
                                     const unsigned char* rec, int len);
RX_EXPORT int app_import_ext_ecc_keypair(void* h, int app_id, int container_id, int selector,
                                         const unsigned char* key, int len);

/* ---- RSA ---- */
RX_EXPORT int app_rsa_sign_data(void* h, int app_id, int container_id, int p1, int p2,
                                const unsigned char* data, int len, unsigned char* out,
                                int* out_len);
RX_EXPORT int app_rsa_sign_ex(void* h, int app_id, int container_id, int p1, int p2,
                              const unsigned char* data, int len, unsigned char* out,
                              int* out_len);
RX_EXPORT int app_rsa_verify(void* h, int p1, int p2, const unsigned char* pub, int pub_len,
                             const unsigned char* data, int len, const unsigned char* sig,
                             int sig_len);
/* Verification on the token with the container's key of selector p1 (mode p2). */
RX_EXPORT int app_rsa_verify_ex(void* h, int app_id, int container_id, int p1, int p2,
                                const unsigned char* data, int len, const unsigned char* sig,
                                int sig_len);
RX_EXPORT int app_rsa_public(void* h, int app_id, int container_id, int selector,
                             const unsigned char* data, int len, unsigned char* out, int* out_len);
RX_EXPORT int app_rsa_private(void* h, int app_id, int container_id, int selector,
                              const unsigned char* data, int len, unsigned char* out,
                              int* out_len);
RX_EXPORT int app_rsa_encrypt_pkcs1(void* h, int app_id, int container_id, int selector,
                                    const unsigned char* data, int len, unsigned char* out,
                                    int* out_len);
RX_EXPORT int app_rsa_decrypt_pkcs1(void* h, int app_id, int container_id, int selector,
                                    const unsigned char* data, int len, unsigned char* out,
                                    int* out_len);
RX_EXPORT int app_rsa_ext_rsa_encrypt(void* h, const unsigned char* pub, int pub_len,
                                      const unsigned char* data, int len, unsigned char* out,
                                      int* out_len);
RX_EXPORT int app_rsa_ext_rsa_pubkey_operation(void* h, const unsigned char* pub, int pub_len,
                                               const unsigned char* data, int len,
                                               unsigned char* out, int* out_len);

/* ---- SM2 ---- */
/* The ID is sent unless the mode is 2 (the data is then the digest). */
RX_EXPORT int app_ecc_sign_data(void* h, int app_id, int container_id, int mode,
                                const unsigned char* id, int id_len, const unsigned char* data,
                                int len, unsigned char* out, int* out_len);
RX_EXPORT int app_ecc_sign_data_ex(void* h, int app_id, int container_id, int mode, int p2,
                                   const unsigned char* id, int id_len, const unsigned char* data,
                                   int len, unsigned char* out, int* out_len);
RX_EXPORT int app_ecc_verify(void* h, const unsigned char* pub, int pub_len,
                             const unsigned char* data, int len, const unsigned char* sig,
                             int sig_len);
RX_EXPORT int app_ext_ecc_encrypt(void* h, const unsigned char* pub, int pub_len,
                                  const unsigned char* data, int len, unsigned char* out,
                                  int* out_len);
RX_EXPORT int app_ecc_private_decrypt(void* h, int app_id, int container_id, int selector,
                                      const unsigned char* cipher, int len, unsigned char* out,
                                      int* out_len);

/* ---- the key pair in the token's working memory ---- */
RX_EXPORT int app_gen_ext_rsa_keypair(void* h, int bits, unsigned char* out, int* out_len);
RX_EXPORT int app_export_ext_rsa_pubkey(void* h, unsigned char* out, int* out_len);
/* `flag` has no effect. */
RX_EXPORT int app_import_ext_rsa_keypair_to_ram(void* h, int flag, const unsigned char* key,
                                                int len);
RX_EXPORT int app_ram_rsa_private(void* h, const unsigned char* data, int len, unsigned char* out,
                                  int* out_len);
RX_EXPORT int app_ram_rsa_public(void* h, const unsigned char* data, int len, unsigned char* out,
                                 int* out_len);
RX_EXPORT int app_gen_ext_ecc_keypair(void* h, unsigned char* out, int* out_len);
RX_EXPORT int app_export_ext_ecc_pubkey(void* h, unsigned char* out, int* out_len);
RX_EXPORT int app_import_ecc_keypair_to_ram(void* h, const unsigned char* key, int len);
RX_EXPORT int app_ram_ecc_sign(void* h, const unsigned char* data, int len, unsigned char* out,
                               int* out_len);
RX_EXPORT int app_ram_ecc_decrypt(void* h, const unsigned char* data, int len, unsigned char* out,
                                  int* out_len);

/* ---- interactive signing ---- */
/* The token answers 0x6F01 until its button is pressed; `value` (the
 * caller's timeout) goes first in the data. */
RX_EXPORT int app_rsa_sign_data_interactive(void* h, int value, int app_id, int container_id,
                                            int p1, int p2, const unsigned char* data, int len,
                                            unsigned char* out, int* out_len);
RX_EXPORT int app_rsa_sign_data_interactive_cancel(void* h, int p1, int p2);
RX_EXPORT int app_ecc_sign_data_interactive(void* h, int value, int app_id, int container_id,
                                            int mode, int p2, const unsigned char* id, int id_len,
                                            const unsigned char* data, int len,
                                            unsigned char* out, int* out_len);
RX_EXPORT int app_ecc_sign_data_interactive_cancel(void* h, int p1, int p2);

#ifdef __cplusplus
}
#endif

#endif /* RX7100_ASYM_H */
