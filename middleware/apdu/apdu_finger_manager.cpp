// The fingerprint command builders (docs/fingerprints.md).
#include "apdu/apdu_finger_manager.h"

#include "apdu/apdu_fields.h"

namespace {

using rx::cmd::field_writer;
using rx::cmd::id16_ok;

// Every fingerprint command uses class byte C0.
constexpr unsigned char k_cla = 0xC0;

bool byte_ok(int v) { return v >= 0 && v <= 0xFF; }

// The leading true keeps the array non-empty when no arguments are passed, and it is skipped
// harmlessly by the loop.
template <class... Bytes>
bool bytes_in_range(Bytes... v) {
  const bool all[] = {true, byte_ok(v)...};
  for (bool b : all)
    if (!b) return false;
  return true;
}

// A record carrying the app id and then `tail`; Le as given (-1: none).
apdu* with_app_id(int apdu_case, int ins, int p1, int p2, const char* name, int app_id,
                  const field_writer& tail, int le) {
  // The two-byte app id always comes first, so the data is never empty and make() never refuses a
  // 3E or 4E record for lack of data.
  field_writer w;
  w.u16(static_cast<uint32_t>(app_id)).bytes(tail.data(), tail.size());
  apdu* a = w.make(apdu_case, k_cla, ins, p1, p2, name);
  // With -1 no Le is set. The 4E builders pass 0 or a computed length.
  if (a && le >= 0) a->set_le(le);
  return a;
}

// Header-only case-1 record with no data.
apdu* bare(int ins, int p1, int p2, const char* name) {
  return new apdu(APDU_CASE_1, k_cla, ins, p1, p2, name);
}

}  // namespace

apdu* apdu_finger_manager::create_apdu_create_finger_record(int app_id, int p1, int p2, int b1,
                                                            int b2, int b3, int b4) {
  if (!id16_ok(app_id) || !bytes_in_range(p1, p2, b1, b2, b3, b4)) return nullptr;
  field_writer t;
  const unsigned char v[4] = {static_cast<unsigned char>(b1), static_cast<unsigned char>(b2),
                              static_cast<unsigned char>(b3), static_cast<unsigned char>(b4)};
  t.bytes(v, 4);
  // The data is app id plus four value bytes, 6 bytes in all.
  return with_app_id(APDU_CASE_3E, 0xB0, p1, p2, "CreateFingerPrintRecord", app_id, t, -1);
}

apdu* apdu_finger_manager::create_apdu_enroll_finger(int app_id, int finger, int step, int sample) {
  if (!id16_ok(app_id) || !bytes_in_range(finger, step, sample)) return nullptr;
  field_writer t;
  const unsigned char s = static_cast<unsigned char>(sample);
  t.bytes(&s, 1);
  // The step goes into P1 and the finger into P2, the reverse of the parameter order.
  return with_app_id(APDU_CASE_4E, 0xB1, step, finger, "EnrollFingerPrint", app_id, t, 0);
}

apdu* apdu_finger_manager::create_apdu_verify_finger(int app_id, int finger, int p1, int mode) {
  if (!id16_ok(app_id) || !bytes_in_range(finger, p1, mode)) return nullptr;
  field_writer t;
  const unsigned char m = static_cast<unsigned char>(mode);
  t.bytes(&m, 1);
  return with_app_id(APDU_CASE_4E, 0xB2, p1, finger, "VerifyFingerPrint", app_id, t, 0);
}

apdu* apdu_finger_manager::create_apdu_delete_finger(int app_id, int finger, int p1) {
  if (!id16_ok(app_id) || !bytes_in_range(finger, p1)) return nullptr;
  return with_app_id(APDU_CASE_3E, 0xB3, p1, finger, "DeleteFingerPrint", app_id, field_writer(),
                     -1);
}

apdu* apdu_finger_manager::create_apdu_get_finger_info(int app_id, int p2) {
  if (!id16_ok(app_id) || !byte_ok(p2)) return nullptr;
  return with_app_id(APDU_CASE_4E, 0xB4, 0x00, p2, "GetFingerPrintInfo", app_id, field_writer(),
                     0);
}

apdu* apdu_finger_manager::create_apdu_get_finger_descriptor(int app_id, int index, int p2) {
  // The index ranges over 0-254 because it is sent as index + 1, so P1 runs 1-255. Le asks for the
  // descriptor plus 3 bytes.
  if (!id16_ok(app_id) || index < 0 || index > 0xFE || !byte_ok(p2)) return nullptr;
  return with_app_id(APDU_CASE_4E, 0xB4, index + 1, p2, "GetFingerDescriptor", app_id,
                     field_writer(), k_descriptor_len + 3);
}

apdu* apdu_finger_manager::create_apdu_clean_finger() {
  return bare(0xB5, 0x00, 0x00, "CleanFingerPrint");
}

// The parameters arrive as (p2, p1) but are sent in header order. INS B5 is shared with the clean,
// unblock and formation commands, which differ only in P1.
apdu* apdu_finger_manager::create_apdu_enable_finger(int app_id, int p2, int p1) {
  if (!id16_ok(app_id) || !bytes_in_range(p1, p2)) return nullptr;
  return with_app_id(APDU_CASE_3E, 0xB5, p1, p2, "EnableDisableFingerPrintCFG", app_id,
                     field_writer(), -1);
}

apdu* apdu_finger_manager::create_apdu_unblock_finger(int app_id, int p2) {
  if (!id16_ok(app_id) || !byte_ok(p2)) return nullptr;
  // P1 is fixed at 1, where the enable command takes P1 from the caller.
  return with_app_id(APDU_CASE_3E, 0xB5, 0x01, p2, "UnblockFingerPrint", app_id, field_writer(),
                     -1);
}

apdu* apdu_finger_manager::create_apdu_set_finger_descriptor(int app_id, int p2, int byte,
                                                             const unsigned char* descriptor,
                                                             int length, int byte2) {
  // `length` is only range-checked and written as a field. It does not limit the copy, which
  // always reads k_descriptor_len bytes from `descriptor`.
  if (!id16_ok(app_id) || !bytes_in_range(p2, byte, byte2) || !descriptor || !id16_ok(length))
    return nullptr;
  field_writer t;
  const unsigned char b = static_cast<unsigned char>(byte);
  const unsigned char b2 = static_cast<unsigned char>(byte2);
  // The data is app id (2), byte (1), descriptor (k_descriptor_len), length (2), byte2 (1).
  t.bytes(&b, 1).bytes(descriptor, k_descriptor_len).u16(static_cast<uint32_t>(length)).bytes(&b2, 1);
  return with_app_id(APDU_CASE_4E, 0xB5, 0x04, p2, "SetFingerPrintFormation", app_id, t, 0);
}

apdu* apdu_finger_manager::create_apdu_cancel_finger() {
  return bare(0xBC, 0x00, 0x00, "EnrollVerifyCancel");
}

apdu* apdu_finger_manager::create_apdu_set_finger_mode(int p2, int p1) {
  // The parameters arrive as (p2, p1), and both must fit one byte.
  if (!bytes_in_range(p1, p2)) return nullptr;
  return bare(0xBD, p1, p2, "SetFingerMode");
}

apdu* apdu_finger_manager::create_apdu_verify_fingers(int app_id, int p2, int p1, int n,
                                                      const unsigned char* bytes) {
  // A null list is allowed only when n is 0.
  if (!id16_ok(app_id) || !bytes_in_range(p1, p2) || n < 0 || n > k_list_max ||
      (n > 0 && !bytes))
    return nullptr;
  field_writer t;
  // With n = 0 the data is just the app id. With n = 3 it is app id, a count byte of 3 and three
  // list bytes, 6 bytes in all.
  if (n > 0) {
    const unsigned char count = static_cast<unsigned char>(n);
    t.bytes(&count, 1).bytes(bytes, n);
  }
  return with_app_id(APDU_CASE_4E, 0xBE, p1, p2, "VerifyFingerPrintEx1", app_id, t, 0);
}

apdu* apdu_finger_manager::create_apdu_verify_finger_ex(int app_id, int value, int byte, int p2,
                                                        int p1) {
  if (!id16_ok(app_id) || !id16_ok(value) || !bytes_in_range(byte, p1, p2)) return nullptr;
  field_writer t;
  const unsigned char b = static_cast<unsigned char>(byte);
  // The data is app id (2), value (2), byte (1), 5 bytes in all.
  t.u16(static_cast<uint32_t>(value)).bytes(&b, 1);
  return with_app_id(APDU_CASE_4E, 0xBF, p1, p2, "VerifyFingerPrintEx2", app_id, t, 0);
}
