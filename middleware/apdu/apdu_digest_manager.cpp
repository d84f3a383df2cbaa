// apdu_digest_manager: the digest commands.
#include "apdu/apdu_digest_manager.h"

#include <cstring>

#include "apdu/apdu_fields.h"

using rx::cmd::bytes_ok;
using rx::cmd::field_writer;
using rx::cmd::id16_ok;

namespace {
// Checks that a header value fits one byte.
bool byte_ok(int v) { return v >= 0 && v <= 0xFF; }
}  // namespace

apdu* apdu_digest_manager::create_apdu_digest_init(int p1, int p2, const unsigned char* key_block,
                                                   int key_len, const unsigned char* id,
                                                   int id_len) {
  if (!byte_ok(p1) || !byte_ok(p2)) return nullptr;
  if (key_len < 0 || id_len < 0) return nullptr;
  // If either the key block or the ID is missing, a bare case-1 header is sent, even when the
  // other one is present. Negative lengths were rejected just before this check.
  if (!key_block || key_len == 0 || !id || id_len == 0)
    return new apdu(APDU_CASE_1, 0x80, 0xB4, p1, p2, "DigestInit");
  field_writer w;
  // The key block goes in without a length prefix, so its length is implied. Only the ID carries a
  // 4-byte length.
  w.bytes(key_block, key_len).u32(static_cast<uint32_t>(id_len)).bytes(id, id_len);
  return w.make(APDU_CASE_3E, 0x80, 0xB4, p1, p2, "DigestInit");
}

apdu* apdu_digest_manager::create_apdu_digest_update(int p1, const unsigned char* data, int len) {
  if (!byte_ok(p1) || !data || len <= 0) return nullptr;
  field_writer w;
  w.bytes(data, len);
  return w.make(APDU_CASE_3E, 0x80, 0xB8, p1, 0x00, "DigestUpdate");
}

apdu* apdu_digest_manager::create_apdu_digest(const unsigned char* data, int len) {
  if (!data || len <= 0) return nullptr;
  field_writer w;
  w.bytes(data, len);
  return w.make(APDU_CASE_4E, 0x80, 0xB6, 0x00, 0x00, "Digest");
}

apdu* apdu_digest_manager::create_apdu_digest_final(const unsigned char* data, int len) {
  if (!bytes_ok(data, len)) return nullptr;
  // Null data with length 0 passes bytes_ok and gives the case-2E form.
  if (len == 0) return new apdu(APDU_CASE_2E, 0x80, 0xBA, 0x00, 0x00, "DigestFinal");
  field_writer w;
  w.bytes(data, len);
  return w.make(APDU_CASE_4E, 0x80, 0xBA, 0x00, 0x00, "DigestFinal");
}

apdu* apdu_digest_manager::create_apdu_digest_file(int app_id, const char* name, int offset,
                                                   int length) {
  // The offset must fit 16 bits, and the length must be 1-65535 because it is also sent as a
  // 16-bit field and used as Le.
  if (!id16_ok(app_id) || !id16_ok(offset) || length <= 0 || length > 0xFFFF || !name)
    return nullptr;
  // Scanning up to k_file_name_max + 1 characters makes a 121-character name detectable as too
  // long.
  const size_t n = strnlen(name, k_file_name_max + 1);
  if (n == 0 || n > static_cast<size_t>(k_file_name_max)) return nullptr;
  field_writer w;
  // The data is 8 header bytes plus the name. The app id, offset and length passed id16_ok above,
  // so each 16-bit field holds its value exactly.
  w.u16(app_id).u16(offset).u16(length).u16(static_cast<uint32_t>(n));
  w.bytes(reinterpret_cast<const unsigned char*>(name), static_cast<int>(n));
  apdu* a = w.make(APDU_CASE_4E, 0xC0, 0x90, 0x00, 0x00, "DigestFileUpdate");
  if (a) a->set_le(length);
  return a;
}
