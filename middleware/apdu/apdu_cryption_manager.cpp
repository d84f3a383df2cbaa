// apdu_cryption_manager: the symmetric cipher commands.
#include "apdu/apdu_cryption_manager.h"

#include "apdu/apdu_fields.h"

using rx::cmd::bytes_ok;
using rx::cmd::field_writer;
using rx::cmd::id16_ok;

namespace {

// Builds the command shared by EncryptInit and DecryptInit, which differ only in INS, case and
// name. The data is app id, container id and key id (2 bytes each), the IV length (2), the IV,
// then padding and feedback bits (4 each). A 16-byte IV gives 8 + 16 + 8 = 32 bytes of data. Since
// the fixed fields are always present, the data is never empty and never near the size limit, so
// make() does not refuse it.
apdu* make_init(int ins, int apdu_case, const char* name, int app_id, int container_id,
                int key_id, const unsigned char* iv, int iv_len, uint32_t padding,
                uint32_t feedback_bits) {
  if (!id16_ok(app_id) || !id16_ok(container_id) || !id16_ok(key_id)) return nullptr;
  // A null IV passes only with length 0, and 32 bytes (k_max_iv) is the longest accepted.
  if (!bytes_ok(iv, iv_len) || iv_len > apdu_cryption_manager::k_max_iv) return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).u16(key_id).u16(iv_len).bytes(iv, iv_len);
  w.u32(padding).u32(feedback_bits);
  return w.make(apdu_case, 0x80, ins, 0x00, 0x00, name);
}

// Maps an op to its command name. Any int cast to op that is not one of the six enumerators falls
// through to null, which create_apdu_crypt treats as a rejection.
const char* crypt_name(apdu_cryption_manager::op which) {
  switch (which) {
    case apdu_cryption_manager::ENCRYPT: return "Encrypt";
    case apdu_cryption_manager::ENCRYPT_UPDATE: return "EncryptUpdate";
    case apdu_cryption_manager::ENCRYPT_FINAL: return "EncryptFinal";
    case apdu_cryption_manager::DECRYPT: return "Decrypt";
    case apdu_cryption_manager::DECRYPT_UPDATE: return "DecryptUpdate";
    case apdu_cryption_manager::DECRYPT_FINAL: return "DecryptFinal";
  }
  return nullptr;
}

}  // namespace

apdu* apdu_cryption_manager::create_apdu_encrypt_init(int app_id, int container_id, int key_id,
                                                      const unsigned char* iv, int iv_len,
                                                      uint32_t padding, uint32_t feedback_bits) {
  // EncryptInit is case 3E (command data, no response data), while DecryptInit below is case 4E.
  return make_init(0xA4, APDU_CASE_3E, "EncryptInit", app_id, container_id, key_id, iv, iv_len,
                   padding, feedback_bits);
}

apdu* apdu_cryption_manager::create_apdu_decrypt_init(int app_id, int container_id, int key_id,
                                                      const unsigned char* iv, int iv_len,
                                                      uint32_t padding, uint32_t feedback_bits) {
  return make_init(0xAC, APDU_CASE_4E, "DecryptInit", app_id, container_id, key_id, iv, iv_len,
                   padding, feedback_bits);
}

apdu* apdu_cryption_manager::create_apdu_crypt(op which, int app_id, int container_id,
                                               int key_id, const unsigned char* data, int len) {
  const char* name = crypt_name(which);
  if (!name || !id16_ok(app_id) || !id16_ok(container_id) || !id16_ok(key_id)) return nullptr;
  if (!bytes_ok(data, len)) return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).u16(key_id).bytes(data, len);
  // The enumerator's value is sent directly as INS. The six id bytes keep the data non-empty even
  // for empty input. Input over 65529 bytes (65535 minus 6) makes make() return null.
  return w.make(APDU_CASE_4E, 0x80, which, 0x00, 0x00, name);
}
