// Command builder `apdu_ecc_manager`, reached through get_ecc_mgr() (apdu/apdu_registry.h):
// SM2/ECC keys and operations.
// Stateless; one instance per process. The create_apdu_* operations are
// added by the Part that specifies the commands.
#pragma once

#include "apdu/apdu_mgr_base.h"

class apdu_ecc_manager : public apdu_mgr_base {
 public:
  apdu_ecc_manager() = default;
  ~apdu_ecc_manager() override = default;

  // SM2 key pairs and operations (apdu_keypair_builders.cpp). Null when an
  // id, a header value or a length is out of range.
  apdu* create_apdu_gen_ecc_keypair(int app_id, int container_id, int bits);  // 80 70
  apdu* create_apdu_import_ext_ecc_keypair(int app_id, int container_id, int selector,
                                           const unsigned char* data, int len);  // C0 2C
  // ECCSignData (80 74, ex false) or ECCSignDataEx (C0 2A, ex true); the ID
  // is sent unless the mode is 2.
  apdu* create_apdu_ecc_sign_data(bool ex, int app_id, int container_id, int mode, int p2,
                                  const unsigned char* id, int id_len, const unsigned char* data,
                                  int len);
  // ImportECCKeyPair 80 72, the enveloped key record
  // (apdu_transport_builders.cpp).
  apdu* create_apdu_import_ecc_keypair(int app_id, int container_id, const unsigned char* rec,
                                       int len);
  apdu* create_apdu_ecc_verify(const unsigned char* pub, int pub_len, const unsigned char* data,
                               int len, const unsigned char* sig, int sig_len);  // 80 76
  apdu* create_apdu_ext_ecc_encrypt(const unsigned char* pub, int pub_len,
                                    const unsigned char* data, int len);  // 80 7A
  apdu* create_apdu_ecc_private_decrypt(int app_id, int container_id, int selector,
                                        const unsigned char* cipher, int len);  // C0 28
  // ECCSignDataInteractive (C0 A2, the 2-byte value first) and its cancel.
  apdu* create_apdu_ecc_sign_interactive(int value, int app_id, int container_id, int mode, int p2,
                                         const unsigned char* id, int id_len,
                                         const unsigned char* data, int len);
  apdu* create_apdu_ecc_sign_interactive_cancel(int p1, int p2);
};
