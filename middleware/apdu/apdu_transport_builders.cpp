// The key transport and SM2 key agreement commands: wrapped key-pair
// imports, session keys exported under public keys, and the three
// agreement steps.
#include "apdu/apdu_ecc_manager.h"
#include "apdu/apdu_fields.h"
#include "apdu/apdu_key_manager.h"
#include "apdu/apdu_rsa_manager.h"

using rx::cmd::bytes_ok;
using rx::cmd::field_writer;
using rx::cmd::id16_ok;

namespace {

// Both ids must fit in 16 bits, the width of the u16 fields they are written to.
bool ids_ok(int app_id, int container_id) { return id16_ok(app_id) && id16_ok(container_id); }
// Only 0 and 1 are accepted for P1 by the three commands that take it.
bool p1_ok(int p1) { return p1 == 0 || p1 == 1; }
// A public key record or temporary key: present and non-empty.
bool key_ok(const unsigned char* p, int n) { return p && n > 0 && n <= rx::cmd::k_max_lc; }

}  // namespace

apdu* apdu_rsa_manager::create_apdu_import_rsa_keypair_head(int app_id, int container_id,
                                                            uint32_t alg_id,
                                                            const unsigned char* wrapped,
                                                            int wrapped_len, uint32_t value,
                                                            int encrypted_len) {
  // wrapped passes bytes_ok and is also bounded by k_max_lc. encrypted_len may be 0 because it is
  // only announced here; the encrypted key pair travels in later chunks.
  if (!ids_ok(app_id, container_id) || !bytes_ok(wrapped, wrapped_len) ||
      wrapped_len > rx::cmd::k_max_lc || encrypted_len < 0)
    return nullptr;
  field_writer w;
  // Layout: ids, algorithm, wrapped length (4 bytes), wrapped key, value, encrypted length. A
  // 16-byte wrapped key gives 2+2+4+4+16+4+4 = 36 data bytes.
  w.u16(app_id).u16(container_id).u32(alg_id).u32(static_cast<uint32_t>(wrapped_len));
  w.bytes(wrapped, wrapped_len).u32(value).u32(static_cast<uint32_t>(encrypted_len));
  return w.make(APDU_CASE_3E, 0x80, 0x56, 0x00, 0x00, "ImportRSAKeyPair");
}

apdu* apdu_ecc_manager::create_apdu_import_ecc_keypair(int app_id, int container_id,
                                                       const unsigned char* rec, int len) {
  // The record follows the ids with no length prefix, so it takes up the rest of the data field.
  if (!ids_ok(app_id, container_id) || !key_ok(rec, len)) return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).bytes(rec, len);
  return w.make(APDU_CASE_3E, 0x80, 0x72, 0x00, 0x00, "ImportECCKeyPair");
}

apdu* apdu_key_manager::create_apdu_rsa_export_session_key(int app_id, int container_id,
                                                           uint32_t alg_id,
                                                           const unsigned char* pub,
                                                           int pub_len) {
  if (!ids_ok(app_id, container_id) || !key_ok(pub, pub_len)) return nullptr;
  field_writer w;
  // The public key comes last and has no length field.
  w.u16(app_id).u16(container_id).u32(alg_id).bytes(pub, pub_len);
  return w.make(APDU_CASE_4E, 0x80, 0x5A, 0x00, 0x00, "RSAExportSessionKey");
}

apdu* apdu_key_manager::create_apdu_rsa_export_session_key_ex(int app_id, int container_id,
                                                              int key_id,
                                                              const unsigned char* pub,
                                                              int pub_len) {
  if (!ids_ok(app_id, container_id) || !id16_ok(key_id) || !key_ok(pub, pub_len)) return nullptr;
  field_writer w;
  // Same layout as RSAExportSessionKey, with a 2-byte key id in place of the 4-byte algorithm.
  w.u16(app_id).u16(container_id).u16(key_id).bytes(pub, pub_len);
  return w.make(APDU_CASE_4E, 0x80, 0x5C, 0x00, 0x00, "RSAExportSessionKeyEx");
}

apdu* apdu_key_manager::create_apdu_ecc_export_session_key(int app_id, int container_id,
                                                           const unsigned char* pub, int pub_len,
                                                           uint32_t alg_id) {
  if (!ids_ok(app_id, container_id) || !key_ok(pub, pub_len)) return nullptr;
  field_writer w;
  // Here the algorithm follows the public key, which carries no length prefix of its own.
  w.u16(app_id).u16(container_id).bytes(pub, pub_len).u32(alg_id);
  return w.make(APDU_CASE_4E, 0x80, 0x78, 0x00, 0x00, "ECCExportSessionKey");
}

apdu* apdu_key_manager::create_apdu_ecc_export_session_key_ex(int p1, int app_id,
                                                              int container_id, int key_id,
                                                              const unsigned char* pub,
                                                              int pub_len) {
  if (!p1_ok(p1) || !ids_ok(app_id, container_id) || !id16_ok(key_id) || !key_ok(pub, pub_len))
    return nullptr;
  field_writer w;
  w.u16(app_id).u16(container_id).u16(key_id).bytes(pub, pub_len);
  return w.make(APDU_CASE_4E, 0x80, 0x80, p1, 0x00, "ECCExportSessionKeyEx");
}

apdu* apdu_key_manager::create_apdu_gen_agreement_data(int app_id, int container_id,
                                                       uint32_t alg_id, const unsigned char* id,
                                                       int id_len) {
  if (!ids_ok(app_id, container_id) || !bytes_ok(id, id_len)) return nullptr;
  field_writer w;
  // The id length is written as 4 bytes before the id: a 16-byte id gives 2+2+4+4+16 = 28 data
  // bytes.
  w.u16(app_id).u16(container_id).u32(alg_id).u32(static_cast<uint32_t>(id_len)).bytes(id, id_len);
  return w.make(APDU_CASE_4E, 0x80, 0x82, 0x00, 0x00, "GenerateAgreementDataWithECC");
}

apdu* apdu_key_manager::create_apdu_gen_agreement_data_and_key(
    int p1, int app_id, int container_id, uint32_t alg_id, const unsigned char* pub, int pub_len,
    const unsigned char* tmp, int tmp_len, const unsigned char* id, int id_len,
    const unsigned char* sponsor_id, int sponsor_id_len, int timeout_ms) {
  if (!p1_ok(p1) || !ids_ok(app_id, container_id) || !key_ok(pub, pub_len) ||
      !key_ok(tmp, tmp_len) || !bytes_ok(id, id_len) || !bytes_ok(sponsor_id, sponsor_id_len))
    return nullptr;
  field_writer w;
  // pub and tmp are written back to back with no length prefix, whereas each of the two ids
  // carries a 4-byte length.
  w.u16(app_id).u16(container_id).u32(alg_id).bytes(pub, pub_len).bytes(tmp, tmp_len);
  w.u32(static_cast<uint32_t>(id_len)).bytes(id, id_len);
  w.u32(static_cast<uint32_t>(sponsor_id_len)).bytes(sponsor_id, sponsor_id_len);
  apdu* a = w.make(APDU_CASE_4E, 0x80, 0x84, p1, 0x00, "GenerateAgreementDataAndKeyWithECC");
  // A timeout of 0 or less keeps the command's default. The null check keeps a failed make from
  // being used.
  if (a && timeout_ms > 0) a->set_comm_timeout(timeout_ms);
  return a;
}

apdu* apdu_key_manager::create_apdu_gen_key_with_ecc(int p1, int app_id, int container_id,
                                                     uint32_t handle, const unsigned char* pub,
                                                     int pub_len, const unsigned char* tmp,
                                                     int tmp_len, const unsigned char* id,
                                                     int id_len) {
  if (!p1_ok(p1) || !ids_ok(app_id, container_id) || !key_ok(pub, pub_len) ||
      !key_ok(tmp, tmp_len) || !bytes_ok(id, id_len))
    return nullptr;
  field_writer w;
  // Same order as the agreement-and-key command, with the handle in place of the algorithm and no
  // sponsor id.
  w.u16(app_id).u16(container_id).u32(handle).bytes(pub, pub_len).bytes(tmp, tmp_len);
  w.u32(static_cast<uint32_t>(id_len)).bytes(id, id_len);
  return w.make(APDU_CASE_4E, 0x80, 0x86, p1, 0x00, "GenerateKeyWithECC");
}
