// Command functions: the fingerprint commands.
#include <cstring>

#include "apdu/apdu_registry.h"
#include "apdu/app_cmd_util.h"
#include "rx7100_app.h"
#include "rx7100_finger.h"

using rx::cmd::apdu_ptr;

namespace {

apdu_finger_manager& fm() { return *get_finger_mgr(); }

// Result returned when an enrolment sample does not match, or when a query answer is too short.
constexpr int k_result_mismatch = 4;
// A mode-2 verify answer is a match byte followed by the descriptor, a big-endian value at bytes
// 17 and 18, and a byte at 19, so 20 bytes. The descriptor answer drops the match byte, so 19.
constexpr int k_query_answer_len = 20;
constexpr int k_descriptor_answer_len = 19;

// Runs a command whose answer starts with a match byte: 3 without it. The
// answer (*data, *n) lives as long as the record.
int run_match(void* h, apdu* a, int* match, const unsigned char** data, int* n) {
  if (rx::cmd::exchange(h, a) != 0) return 1;
  if (int r = rx::cmd::judge()) return r;
  int len = 0;
  const unsigned char* d = a->get_response_data(&len);
  if (!d || len < 1) return RX_APP_BUFFER_TOO_SMALL;
  if (match) *match = d[0];
  if (data) *data = d;
  if (n) *n = len;
  return 0;
}

// Two bytes, most significant first.
int be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

}  // namespace

extern "C" {

int app_create_finger_record(void* h, int app_id, int p1, int p2, int b1, int b2, int b3, int b4) {
  return rx::cmd::run(h, apdu_ptr(fm().create_apdu_create_finger_record(app_id, p1, p2, b1, b2, b3, b4)));
}

// Only step 0 checks the answer, whose first byte must equal `sample`. Sample 2 with answer byte 2
// returns 0, and any other byte returns 4. The other steps succeed on status 0x9000 alone.
int app_enroll_finger(void* h, int app_id, int finger, int step, int sample) {
  apdu_ptr a(fm().create_apdu_enroll_finger(app_id, finger, step, sample));
  if (rx::cmd::exchange(h, a.get()) != 0) return 1;
  if (int r = rx::cmd::judge()) return r;
  if (step != 0) return 0;
  int n = 0;
  const unsigned char* d = a->get_response_data(&n);
  if (!d || n < 1) return RX_APP_BUFFER_TOO_SMALL;
  return d[0] == sample ? 0 : k_result_mismatch;
}

// Every output pointer may be null. Mode 2 additionally returns the descriptor, value and byte
// that follow the match byte.
int app_verify_finger(void* h, int app_id, int finger, int p1, int mode, int* match,
                      unsigned char* extra16, int* value, int* byte) {
  apdu_ptr a(fm().create_apdu_verify_finger(app_id, finger, p1, mode));
  const unsigned char* d = nullptr;
  int n = 0;
  int m = 0;
  if (int r = run_match(h, a.get(), &m, &d, &n)) return r;
  // This check runs before *match is written. A short mode-2 answer therefore returns 4 and leaves
  // every output unchanged.
  if (mode == 2 && n < k_query_answer_len) return k_result_mismatch;
  if (match) *match = m;
  if (mode == 2) {
    if (extra16) std::memcpy(extra16, d + 1, apdu_finger_manager::k_descriptor_len);
    if (value) *value = be16(d + 17);
    if (byte) *byte = d[19];
  }
  return 0;
}

int app_verify_finger_ex(void* h, int app_id, int value, int byte, int p2, int p1, int* match) {
  apdu_ptr a(fm().create_apdu_verify_finger_ex(app_id, value, byte, p2, p1));
  return run_match(h, a.get(), match, nullptr, nullptr);
}

int app_verify_fingers(void* h, int app_id, int p2, int p1, int n, const unsigned char* bytes,
                       int* match) {
  apdu_ptr a(fm().create_apdu_verify_fingers(app_id, p2, p1, n, bytes));
  return run_match(h, a.get(), match, nullptr, nullptr);
}

int app_delete_finger(void* h, int app_id, int finger, int p1) {
  return rx::cmd::run(h, apdu_ptr(fm().create_apdu_delete_finger(app_id, finger, p1)));
}

// The four head bytes go to the optional b0 to b3. The remainder after RX_FINGER_INFO_HEAD_LEN
// goes to buf under the in-out length rule.
int app_get_finger_info(void* h, int app_id, int p2, int* b0, int* b1, int* b2, int* b3,
                        unsigned char* buf, int* len) {
  if (!len || *len < 0) return rx::cmd::refuse();
  apdu_ptr a(fm().create_apdu_get_finger_info(app_id, p2));
  if (rx::cmd::exchange(h, a.get()) != 0) return 1;
  if (int r = rx::cmd::judge()) return r;
  int n = 0;
  const unsigned char* d = a->get_response_data(&n);
  if (!d || n < RX_FINGER_INFO_MIN_LEN) return RX_APP_BUFFER_TOO_SMALL;
  if (b0) *b0 = d[0];
  if (b1) *b1 = d[1];
  if (b2) *b2 = d[2];
  if (b3) *b3 = d[3];
  const int rest = n - RX_FINGER_INFO_HEAD_LEN;
  // A null or too-small `buf` still gets the head outputs written, and *len is set to the
  // remaining length needed.
  if (!buf || rest > *len) {
    *len = rest;
    return RX_APP_BUFFER_TOO_SMALL;
  }
  std::memcpy(buf, d + RX_FINGER_INFO_HEAD_LEN, static_cast<size_t>(rest));
  *len = rest;
  return 0;
}

// The descriptor sits at bytes 0 to 15, the value big-endian at 16 and 17, and the byte at 18. An
// answer shorter than 19 bytes returns 3 and writes nothing.
int app_get_finger_descriptor(void* h, int app_id, int index, int p2, unsigned char* descriptor16,
                              int* value, int* byte) {
  apdu_ptr a(fm().create_apdu_get_finger_descriptor(app_id, index, p2));
  if (rx::cmd::exchange(h, a.get()) != 0) return 1;
  if (int r = rx::cmd::judge()) return r;
  int n = 0;
  const unsigned char* d = a->get_response_data(&n);
  if (!d || n < k_descriptor_answer_len) return RX_APP_BUFFER_TOO_SMALL;
  if (descriptor16) std::memcpy(descriptor16, d, apdu_finger_manager::k_descriptor_len);
  if (value) *value = be16(d + 16);
  if (byte) *byte = d[18];
  return 0;
}

int app_set_finger_descriptor(void* h, int app_id, int p2, int byte,
                              const unsigned char* descriptor16, int length, int byte2) {
  return rx::cmd::run(h, apdu_ptr(fm().create_apdu_set_finger_descriptor(app_id, p2, byte,
                                                                         descriptor16, length,
                                                                         byte2)));
}

// Clean and cancel are the two commands here that take no application id.
int app_clean_all_finger(void* h) { return rx::cmd::run(h, apdu_ptr(fm().create_apdu_clean_finger())); }

int app_enable_finger(void* h, int app_id, int p2, int p1) {
  return rx::cmd::run(h, apdu_ptr(fm().create_apdu_enable_finger(app_id, p2, p1)));
}

int app_unblock_finger(void* h, int app_id, int p2) {
  return rx::cmd::run(h, apdu_ptr(fm().create_apdu_unblock_finger(app_id, p2)));
}

int app_cancel_finger(void* h) { return rx::cmd::run(h, apdu_ptr(fm().create_apdu_cancel_finger())); }

int app_set_finger_mode(void* h, int p2, int p1) {
  return rx::cmd::run(h, apdu_ptr(fm().create_apdu_set_finger_mode(p2, p1)));
}

}  // extern "C"
