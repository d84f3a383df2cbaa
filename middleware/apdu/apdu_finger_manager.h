// Command builder `apdu_finger_manager`, reached through get_finger_mgr()
// (apdu/apdu_registry.h): the fingerprint commands (CLA C0).
// Stateless; one instance per process. Every create_apdu_* returns a new
// record the caller deletes, or null when an argument is out of range
// (single bytes 0-255, the app id 0-65535, the slot list at most 125).
#pragma once

#include "apdu/apdu_mgr_base.h"

class apdu_finger_manager : public apdu_mgr_base {
 public:
  static constexpr int k_descriptor_len = 16;
  static constexpr int k_list_max = 125;

  apdu_finger_manager() = default;
  ~apdu_finger_manager() override = default;

  // CreateFingerPrintRecord  C0 B0 p1 p2: app id, b1..b4.
  apdu* create_apdu_create_finger_record(int app_id, int p1, int p2, int b1, int b2, int b3, int b4);
  // EnrollFingerPrint  C0 B1 step finger: app id, sample.
  apdu* create_apdu_enroll_finger(int app_id, int finger, int step, int sample);
  // VerifyFingerPrint  C0 B2 p1 finger: app id, mode.
  apdu* create_apdu_verify_finger(int app_id, int finger, int p1, int mode);
  // DeleteFingerPrint  C0 B3 p1 finger: app id.
  apdu* create_apdu_delete_finger(int app_id, int finger, int p1);
  // GetFingerPrintInfo  C0 B4 00 p2: app id.
  apdu* create_apdu_get_finger_info(int app_id, int p2);
  // GetFingerDescriptor  C0 B4 index+1 p2: app id (index 0-254).
  apdu* create_apdu_get_finger_descriptor(int app_id, int index, int p2);
  // CleanFingerPrint  C0 B5 00 00.
  apdu* create_apdu_clean_finger();
  // EnableDisableFingerPrintCFG  C0 B5 p1 p2: app id.
  apdu* create_apdu_enable_finger(int app_id, int p2, int p1);
  // UnblockFingerPrint  C0 B5 01 p2: app id.
  apdu* create_apdu_unblock_finger(int app_id, int p2);
  // SetFingerPrintFormation  C0 B5 04 p2: app id, byte, descriptor (16),
  // length (2), byte2.
  apdu* create_apdu_set_finger_descriptor(int app_id, int p2, int byte,
                                          const unsigned char* descriptor, int length, int byte2);
  // EnrollVerifyCancel  C0 BC 00 00.
  apdu* create_apdu_cancel_finger();
  // SetFingerMode  C0 BD p1 p2.
  apdu* create_apdu_set_finger_mode(int p2, int p1);
  // VerifyFingerPrintEx1  C0 BE p1 p2: app id; with n > 0 also n and the
  // n bytes.
  apdu* create_apdu_verify_fingers(int app_id, int p2, int p1, int n, const unsigned char* bytes);
  // VerifyFingerPrintEx2  C0 BF p1 p2: app id, value (2), byte.
  apdu* create_apdu_verify_finger_ex(int app_id, int value, int byte, int p2, int p1);
};
