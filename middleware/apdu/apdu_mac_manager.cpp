// apdu_mac_manager: the MAC commands.
#include "apdu/apdu_mac_manager.h"

#include "apdu/apdu_fields.h"

using rx::cmd::bytes_ok;
using rx::cmd::field_writer;
using rx::cmd::id16_ok;

namespace {

// The IV limit is checked in create_apdu_mac_init, on top of bytes_ok.
constexpr int k_max_iv = 32;

bool ids_ok(int app_id, int container_id, int key_id) {
  return id16_ok(app_id) && id16_ok(container_id) && id16_ok(key_id);
}

// Shared body: app, container and key id, two bytes each, then the data. CLA 80 with P1 and P2 00;
// only INS, case and name vary.
apdu* with_data(int apdu_case, int ins, const char* name, int app_id, int container_id,
                int key_id, const unsigned char* data, int len) {
  if (!ids_ok(app_id, container_id, key_id) || !bytes_ok(data, len)) return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).u16(key_id).bytes(data, len);
  return w.make(apdu_case, 0x80, ins, 0x00, 0x00, name);
}

}  // namespace

apdu* apdu_mac_manager::create_apdu_mac_init(int app_id, int container_id, int key_id,
                                             const unsigned char* iv, int iv_len,
                                             uint32_t padding, uint32_t feedback_bits) {
  if (!ids_ok(app_id, container_id, key_id)) return nullptr;
  if (!bytes_ok(iv, iv_len) || iv_len > k_max_iv) return nullptr;
  field_writer w;
  // Body: 6 id bytes, a two-byte IV length, the IV, then padding and feedback bits as four bytes
  // each. A 16-byte IV gives 6+2+16+4+4 = 32 bytes.
  w.u16(app_id).u16(container_id).u16(key_id).u16(iv_len).bytes(iv, iv_len);
  w.u32(padding).u32(feedback_bits);
  return w.make(APDU_CASE_3E, 0x80, 0xBC, 0x00, 0x00, "MacInit");
}

apdu* apdu_mac_manager::create_apdu_mac_update(int app_id, int container_id, int key_id,
                                               const unsigned char* data, int len) {
  // MacUpdate is case 3E, so no MAC is returned; Mac and MacFinal use 4E.
  return with_data(APDU_CASE_3E, 0xC0, "MacUpdate", app_id, container_id, key_id, data, len);
}

apdu* apdu_mac_manager::create_apdu_mac(int app_id, int container_id, int key_id,
                                        const unsigned char* data, int len) {
  return with_data(APDU_CASE_4E, 0xBE, "Mac", app_id, container_id, key_id, data, len);
}

apdu* apdu_mac_manager::create_apdu_mac_final(int app_id, int container_id, int key_id,
                                              const unsigned char* data, int len, int le) {
  // le is checked before anything is built, so a bad value allocates nothing; the accepted range
  // is 1 to 65536.
  if (le <= 0 || le > 65536) return nullptr;
  apdu* a = with_data(APDU_CASE_4E, 0xC2, "MacFinal", app_id, container_id, key_id, data, len);
  // The caller's Le is applied only when with_data produced a record; a null result is passed
  // straight back.
  if (a) a->set_le(le);
  return a;
}
