// Command builder `apdu_cryption_manager`, reached through get_cryption_mgr() (apdu/apdu_registry.h):
// symmetric encryption and decryption.
// Stateless; one instance per process. Each create_apdu_* returns a new
// record (the caller deletes it), or null for arguments that cannot make a
// valid one (an id outside 0-65535, an IV longer than 32 bytes, a null
// buffer with a length, data longer than a command carries).
#pragma once

#include <cstdint>

#include "apdu/apdu_mgr_base.h"

class apdu_cryption_manager : public apdu_mgr_base {
 public:
  apdu_cryption_manager() = default;
  ~apdu_cryption_manager() override = default;

  static constexpr int k_max_iv = 32;

  // EncryptInit (80 A4, 3E) / DecryptInit (80 AC, 4E): ids, IV length (2),
  // IV, padding type (4), feedback bit length (4).
  apdu* create_apdu_encrypt_init(int app_id, int container_id, int key_id,
                                 const unsigned char* iv, int iv_len, uint32_t padding,
                                 uint32_t feedback_bits);
  apdu* create_apdu_decrypt_init(int app_id, int container_id, int key_id,
                                 const unsigned char* iv, int iv_len, uint32_t padding,
                                 uint32_t feedback_bits);

  // The data commands, all 80 xx 00 00, 4E: ids then the data (may be
  // empty). INS A6 Encrypt, A8 EncryptUpdate, AA EncryptFinal, AE Decrypt,
  // B0 DecryptUpdate, B2 DecryptFinal.
  enum op : int {
    ENCRYPT = 0xA6,
    ENCRYPT_UPDATE = 0xA8,
    ENCRYPT_FINAL = 0xAA,
    DECRYPT = 0xAE,
    DECRYPT_UPDATE = 0xB0,
    DECRYPT_FINAL = 0xB2,
  };
  apdu* create_apdu_crypt(op which, int app_id, int container_id, int key_id,
                          const unsigned char* data, int len);
};
