// apdu_key_manager: the session-key commands.
#include "apdu/apdu_key_manager.h"

#include <cstring>

#include "apdu/apdu_fields.h"

using rx::cmd::field_writer;
using rx::cmd::id16_ok;

// The body is app id and container id as two-byte fields, then the four-byte algorithm id, 8 bytes
// in all. No key bytes are sent, unlike INS 12 below.
apdu* apdu_key_manager::create_apdu_gen_session_key(int app_id, int container_id,
                                                    uint32_t alg_id) {
  if (!id16_ok(app_id) || !id16_ok(container_id)) return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).u32(alg_id);
  return w.make(APDU_CASE_4E, 0xC0, 0x10, 0x00, 0x00, "SetSessionKey");
}

apdu* apdu_key_manager::create_apdu_set_session_key(int app_id, int container_id,
                                                    uint32_t alg_id, const unsigned char* key,
                                                    int key_len) {
  if (!id16_ok(app_id) || !id16_ok(container_id)) return nullptr;
  // The key must be 1 to 32 bytes. padded() puts it in a fixed 32-byte field, so Lc is always
  // 2+2+4+32 = 40. For example, a 16-byte key is followed by 16 zero bytes.
  if (!key || key_len <= 0 || key_len > k_key_field) return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).u32(alg_id).padded(key, key_len, k_key_field);
  return w.make(APDU_CASE_4E, 0xC0, 0x12, 0x00, 0x00, "SetSessionKey");
}

apdu* apdu_key_manager::create_apdu_set_session_key_from_file(int app_id, int container_id,
                                                              uint32_t alg_id, int file_app_id,
                                                              const char* name) {
  if (!id16_ok(app_id) || !id16_ok(container_id) || !id16_ok(file_app_id) || !name) return nullptr;
  // The bound of 117 stops strnlen on a name with no terminator. A result of 117 means the name is
  // over the 116 limit, and the next line rejects it.
  const size_t n = strnlen(name, k_key_file_name_max + 1);
  if (n == 0 || n > static_cast<size_t>(k_key_file_name_max)) return nullptr;
  field_writer w;
  // The name length goes as a two-byte field and the name follows with no terminator. A
  // 10-character name gives a body of 2+2+4+2+2+10 = 22 bytes.
  w.u16(app_id).u16(container_id).u32(alg_id).u16(file_app_id).u16(static_cast<uint32_t>(n));
  w.bytes(reinterpret_cast<const unsigned char*>(name), static_cast<int>(n));
  // This uses the same INS 12 as the plain-key form; P1 01 selects the file variant.
  return w.make(APDU_CASE_4E, 0xC0, 0x12, 0x01, 0x00, "SetSessionKeyFromFile");
}

apdu* apdu_key_manager::create_apdu_import_session_key(int app_id, int container_id,
                                                       int selector, uint32_t alg_id,
                                                       const unsigned char* blob, int len) {
  // The selector is sent as P1, so it must fit in one byte.
  if (!id16_ok(app_id) || !id16_ok(container_id) || selector < 0 || selector > 0xFF) return nullptr;
  if (!blob || len <= 0) return nullptr;
  field_writer w;
  // Here the blob length is a four-byte field, not two bytes as for the file name.
  w.u16(app_id).u16(container_id).u32(alg_id).u32(static_cast<uint32_t>(len)).bytes(blob, len);
  return w.make(APDU_CASE_4E, 0x80, 0xA0, selector, 0x00, "ImportSessionKey");
}

apdu* apdu_key_manager::create_apdu_destroy_session_key(int app_id, int container_id,
                                                        int key_id) {
  if (!id16_ok(app_id) || !id16_ok(container_id) || !id16_ok(key_id)) return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).u16(key_id);
  // Case 3E with no Le: the 6-byte body is just the three two-byte ids.
  return w.make(APDU_CASE_3E, 0x80, 0xC4, 0x00, 0x00, "DestroySessionKey");
}
