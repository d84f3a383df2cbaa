// Command builder `apdu_key_manager`, reached through get_key_mgr() (apdu/apdu_registry.h):
// session keys, public-key export.
// Stateless; one instance per process. Each create_apdu_* returns a new
// record (the caller deletes it), or null when the arguments cannot make a
// valid one: an id outside 0-65535, a null buffer with a length, a key
// longer than 32 bytes, a name that is empty or longer than the command
// carries.
#pragma once

#include <cstdint>

#include "apdu/apdu_mgr_base.h"

class apdu_key_manager : public apdu_mgr_base {
 public:
  apdu_key_manager() = default;
  ~apdu_key_manager() override = default;

  static constexpr int k_key_field = 32;       // plain key bytes, zero-padded
  static constexpr int k_key_file_name_max = 116;

  // SetSessionKey (generate): C0 10 00 00, 4E.
  apdu* create_apdu_gen_session_key(int app_id, int container_id, uint32_t alg_id);
  // SetSessionKey (plain key): C0 12 00 00, 4E, Lc 40.
  apdu* create_apdu_set_session_key(int app_id, int container_id, uint32_t alg_id,
                                    const unsigned char* key, int key_len);
  // SetSessionKeyFromFile: C0 12 01 00, 4E.
  apdu* create_apdu_set_session_key_from_file(int app_id, int container_id, uint32_t alg_id,
                                              int file_app_id, const char* name);
  // ImportSessionKey: 80 A0 selector 00, 4E.
  apdu* create_apdu_import_session_key(int app_id, int container_id, int selector,
                                       uint32_t alg_id, const unsigned char* blob, int len);
  // DestroySessionKey: 80 C4 00 00, 3E.
  apdu* create_apdu_destroy_session_key(int app_id, int container_id, int key_id);

  // Key transport and SM2 key agreement (apdu_transport_builders.cpp), all
  // 4E. Public keys are the token's records (docs/key-transport.md).
  // RSAExportSessionKey 80 5A / RSAExportSessionKeyEx 80 5C.
  apdu* create_apdu_rsa_export_session_key(int app_id, int container_id, uint32_t alg_id,
                                           const unsigned char* pub, int pub_len);
  apdu* create_apdu_rsa_export_session_key_ex(int app_id, int container_id, int key_id,
                                              const unsigned char* pub, int pub_len);
  // ECCExportSessionKey 80 78 / ECCExportSessionKeyEx 80 80 (P1 0 or 1).
  apdu* create_apdu_ecc_export_session_key(int app_id, int container_id,
                                           const unsigned char* pub, int pub_len,
                                           uint32_t alg_id);
  apdu* create_apdu_ecc_export_session_key_ex(int p1, int app_id, int container_id, int key_id,
                                              const unsigned char* pub, int pub_len);
  // GenerateAgreementDataWithECC 80 82.
  apdu* create_apdu_gen_agreement_data(int app_id, int container_id, uint32_t alg_id,
                                       const unsigned char* id, int id_len);
  // GenerateAgreementDataAndKeyWithECC 80 84 (P1 0 or 1); `timeout_ms` 0
  // keeps the transport's default.
  apdu* create_apdu_gen_agreement_data_and_key(int p1, int app_id, int container_id,
                                               uint32_t alg_id, const unsigned char* pub,
                                               int pub_len, const unsigned char* tmp,
                                               int tmp_len, const unsigned char* id, int id_len,
                                               const unsigned char* sponsor_id,
                                               int sponsor_id_len, int timeout_ms);
  // GenerateKeyWithECC 80 86 (P1 0 or 1).
  apdu* create_apdu_gen_key_with_ecc(int p1, int app_id, int container_id, uint32_t handle,
                                     const unsigned char* pub, int pub_len,
                                     const unsigned char* tmp, int tmp_len,
                                     const unsigned char* id, int id_len);
};
