// Fingerprint functions one command at a time: the record, enrolment,
// verification steps, test and query, descriptors, deleting, enabling,
// unblocking, the sensor's mode, and the fingerprint information.
#include <openssl/crypto.h>

#include <cstring>
#include <functional>

#include "rx7100_app.h"
#include "rx7100_finger.h"
#include "rx7100_objects.h"
#include "skf.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_finger.h"
#include "token_api/skf_objects.h"
#include "transport/platform.h"

namespace rx {
namespace skf {
namespace finger {

namespace {

// The status word that start_while_busy treats as "busy". A rejection with any other status word
// ends the retries at once.
constexpr unsigned int k_sw_busy = 0x6F0D;
constexpr unsigned k_busy_pause_ms = 300;
// A sensor that stays busy this long (30 s) is given up on.
constexpr int k_busy_attempts_max = 100;
// enroll_step treats a rejected answer as progress when its status word, with bits 4 to 7 masked
// off, equals k_progress_sw. Those four bits are the progress. For example, 0x6F38 & 0xFF0F =
// 0x6F08, and the progress is (0x6F38 >> 4) & 0x0F = 3.
constexpr unsigned int k_progress_mask = 0xFF0F;
constexpr unsigned int k_progress_sw = 0x6F08;
// The mode argument of app_verify_finger. Only query_finger passes the descriptor, value and index
// outputs; the verify and test calls pass null for them.
constexpr int k_mode_verify = 0, k_mode_test = 1, k_mode_query = 2;
constexpr ULONG k_all_slots = 255;
// The container index meaning "no container". container_name_out then skips the token call and
// reports an empty name, so the needed length is 1.
constexpr int k_no_container = 0xFF;

// The device and application that a handle resolves to. t() and id() dereference both pointers, so
// they are used only after resolve returned SAR_OK.
struct target {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  void* t() const { return dev->get_transport(); }
  int id() const { return app->get_app_id(); }
};

// Resolves the application: SAR_INVALIDHANDLEERR when unknown.
ULONG resolve(HAPPLICATION h, target* out) {
  // find_app also fills in the device through its second argument.
  out->app = find_app(h, &out->dev);
  return out->app ? SAR_OK : SAR_INVALIDHANDLEERR;
}

// enroll_step and start_while_busy read this right after the command whose rejection they inspect.
unsigned int last_sw() { return static_cast<unsigned int>(get_last_sw()); }

// Maps RX_APP_OK to SAR_OK and passes every other code through app_result_to_sar.
ULONG result_of(int r) { return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r); }

// A start command, repeated every 300 ms while the sensor answers busy.
ULONG start_while_busy(const std::function<int()>& send) {
  // i counts the sends. With k_busy_attempts_max at 100, there are at most 100 sends with 99
  // pauses between them. The 100th busy answer is returned translated rather than retried.
  for (int i = 1;; ++i) {
    const int r = send();
    if (r == RX_APP_OK) return SAR_OK;
    // A rejection is retried only if it carries the busy status word and the budget is not spent.
    // Any other failure is translated at once.
    if (r != RX_APP_STATUS_REJECTED || last_sw() != k_sw_busy || i >= k_busy_attempts_max)
      return app_result_to_sar(r);
    rx::plat::get().sleep_ms(k_busy_pause_ms);
  }
}

// The outcome of a verification step that logs in: the flag of the type
// verified, or the PIN failure translation.
ULONG step_outcome(int r, gm_sc_app* app, ULONG type, int match, ULONG* slot, ULONG* retry) {
  // A failed step goes through pin_failure, which receives the retry pointer.
  if (r != RX_APP_OK) return pin_failure(r, retry);
  // Any type other than USER_TYPE sets the admin flag. Callers have already limited type to 0 or
  // 1.
  if (type == USER_TYPE) app->set_user_logged_in(1);
  else app->set_admin_logged_in(1);
  // The matched slot is written only when asked for. The start steps pass null.
  if (slot) *slot = static_cast<ULONG>(match);
  return SAR_OK;
}

// The container name of a descriptor (index 0xFF: none) under the size
// protocol of *len (with the terminator). `cut`: a buffer of *len bytes that
// cannot say its size gets the name cut to fit, terminated, instead.
ULONG container_name_out(const target& t, int index, LPSTR name, ULONG* len, bool cut) {
  char buf[SKF_FINGER_CONTAINER_NAME_MAX] = {};
  static_assert(SKF_FINGER_CONTAINER_NAME_MAX >= k_container_name_max, "any container name fits");
  int n = 0;
  // For the no-container index, n stays 0, so the result is an empty string with a needed length
  // of 1.
  if (index != k_no_container) {
    n = static_cast<int>(sizeof buf);
    const int r = app_get_container_name(t.t(), t.id(), index, buf, &n);
    if (r != RX_APP_OK) return app_result_to_sar(r);
  }
  // The needed size counts the terminator. For example, a 5-character name needs 6.
  const ULONG need = static_cast<ULONG>(n) + 1;
  // A null buffer is a size query: only *len is written.
  if (!name) {
    *len = need;
    return SAR_OK;
  }
  // In cut mode the name is shortened to fit. With *len 4 and a 10-character name, n becomes 3, so
  // 3 bytes plus the terminator are copied. *len is still set to the full 11 below.
  if (*len < need && cut && *len > 0) n = static_cast<int>(*len - 1);
  // Without cut, a short buffer reports the needed size and copies nothing.
  if (*len < need && !cut) {
    *len = need;
    return SAR_BUFFER_TOO_SMALL;
  }
  // Reached only in cut mode with *len 0. In that case n is unchanged, and *len is left as it was.
  if (*len < static_cast<ULONG>(n) + 1) return SAR_BUFFER_TOO_SMALL;
  std::memcpy(name, buf, static_cast<size_t>(n));
  name[n] = '\0';
  *len = need;
  return SAR_OK;
}

// Limits a value to 0..255 before it is cast to int for a token command.
bool byte_ok(ULONG v) { return v <= 0xFF; }

}  // namespace

// Sums every map byte. Any nonzero byte makes this true, and an empty map gives false. 512 bytes
// of at most 255 each cannot overflow the sum.
bool info::any_enrolled() const {
  unsigned long sum = 0;
  for (unsigned char b : map) sum += b;
  return sum != 0;
}

// Reads into a stack buffer of k_map_max bytes. len is in/out: it starts at the buffer size and
// app_get_finger_info sets it to the bytes returned. Only those bytes are copied into the vector.
ULONG read_info(HAPPLICATION h, ULONG type, info* out) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  // require returns a nonzero error when any condition is false. Only types 0 and 1 pass.
  if (ULONG rv = require(type < 2)) return rv;
  unsigned char map[k_map_max];
  int len = k_map_max;
  int b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  const int r = app_get_finger_info(t.t(), t.id(), static_cast<int>(type), &b0, &b1, &b2, &b3,
                                    map, &len);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  out->value1 = static_cast<ULONG>(b0);
  out->value2 = static_cast<ULONG>(b1);
  out->value3 = static_cast<ULONG>(b2);
  out->retries = static_cast<ULONG>(b3);
  out->map.assign(map, map + len);
  return SAR_OK;
}

ULONG locked_read_info(HAPPLICATION h, ULONG type, info* out) {
  // skf_call wraps the read, so callers that run under skf_call_unlocked can use this one.
  return skf_call([&] { return read_info(h, type, out); });
}

// The start form of verification: 1 in the step argument, where verify_step passes 0. While the
// sensor is busy, it is retried through start_while_busy.
ULONG verify_init(HAPPLICATION h, ULONG type) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2)) return rv;
  return start_while_busy([&] {
    return app_verify_finger(t.t(), t.id(), static_cast<int>(type), 1, k_mode_verify, nullptr,
                             nullptr, nullptr, nullptr);
  });
}

// One poll of a started verification. Success sets the login flag of the verified type, and the
// matched slot is reported.
ULONG verify_step(HAPPLICATION h, ULONG type, ULONG* slot, ULONG* retry) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2)) return rv;
  int match = 0;
  const int r = app_verify_finger(t.t(), t.id(), static_cast<int>(type), 0, k_mode_verify, &match,
                                  nullptr, nullptr, nullptr);
  return step_outcome(r, t.app, type, match, slot, retry);
}

// The handle is resolved only to reach the device. The cancel command itself takes just the
// transport, with no application id or type.
ULONG cancel_command(HAPPLICATION h) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  return result_of(app_cancel_finger(t.t()));
}

namespace {

// All six values must fit a byte. SKF_InitializeFinger reaches this with 0 for p1 and p2.
ULONG initialize(HAPPLICATION h, ULONG p1, ULONG p2, ULONG v1, ULONG v2, ULONG v3, ULONG v4) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(byte_ok(p1), byte_ok(p2), byte_ok(v1), byte_ok(v2), byte_ok(v3),
                         byte_ok(v4)))
    return rv;
  return result_of(app_create_finger_record(t.t(), t.id(), static_cast<int>(p1),
                                            static_cast<int>(p2), static_cast<int>(v1),
                                            static_cast<int>(v2), static_cast<int>(v3),
                                            static_cast<int>(v4)));
}

ULONG enroll_init(HAPPLICATION h, ULONG type, ULONG slot) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  // The slot is only range-checked here. Its meaning is left to the token.
  if (ULONG rv = require(type < 2, byte_ok(slot))) return rv;
  return start_while_busy([&] {
    return app_enroll_finger(t.t(), t.id(), static_cast<int>(slot), 1, static_cast<int>(type));
  });
}

// One enrolment poll has three outcomes: done (SAR_OK), keep going (SAR_FINGER_CONTINUE, with
// *progress set if given), or a translated error.
ULONG enroll_step(HAPPLICATION h, ULONG type, ULONG slot, ULONG* progress) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2, byte_ok(slot))) return rv;
  const int r = app_enroll_finger(t.t(), t.id(), static_cast<int>(slot), 0, static_cast<int>(type));
  if (r == RX_APP_OK) return SAR_OK;
  const unsigned int sw = last_sw();
  if (r == RX_APP_STATUS_REJECTED && (sw & k_progress_mask) == k_progress_sw) {
    if (progress) *progress = (sw >> 4) & 0x0F;
    return SAR_FINGER_CONTINUE;
  }
  return app_result_to_sar(r);
}

// step 1 starts the verification against the listed slots, and step 0 polls it. count is capped at
// SKF_FINGER_LIST_MAX, and buf_ok checks list against count.
ULONG verify_list(HAPPLICATION h, ULONG type, ULONG count, const BYTE* list, int step, ULONG* slot,
                  ULONG* retry) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2, count <= SKF_FINGER_LIST_MAX, buf_ok(list, count))) return rv;
  int match = 0;
  auto send = [&] {
    return app_verify_fingers(t.t(), t.id(), static_cast<int>(type), step, static_cast<int>(count),
                              list, &match);
  };
  // The start only reports whether it was accepted. slot and retry stay untouched, and the Init
  // export passes null for both.
  if (step == 1) return start_while_busy(send);
  const int r = send();
  return step_outcome(r, t.app, type, match, slot, retry);
}

// The container index may use two bytes (up to 0xFFFF), while the slot must fit one. The steps
// follow the same pattern as verify_list.
ULONG verify_container(HAPPLICATION h, ULONG type, ULONG container, ULONG slot, int step,
                       ULONG* out, ULONG* retry) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2, container <= 0xFFFF, byte_ok(slot))) return rv;
  int match = 0;
  auto send = [&] {
    return app_verify_finger_ex(t.t(), t.id(), static_cast<int>(container), static_cast<int>(slot),
                                static_cast<int>(type), step, &match);
  };
  if (step == 1) return start_while_busy(send);
  const int r = send();
  return step_outcome(r, t.app, type, match, out, retry);
}

// Runs test mode. The result is not passed through step_outcome, so no login flag is set, and
// failures are translated directly rather than through pin_failure.
ULONG test_finger(HAPPLICATION h, ULONG type, ULONG* slot) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2, ptr_ok(slot))) return rv;
  int match = 0;
  const int r = app_verify_finger(t.t(), t.id(), static_cast<int>(type), 0, k_mode_test, &match,
                                  nullptr, nullptr, nullptr);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  *slot = static_cast<ULONG>(match);
  return SAR_OK;
}

// Query mode reports the slot, a descriptor, a value and a container index. A non-null descriptor
// receives all SKF_FINGER_DESCRIPTOR_LEN bytes, so the caller's buffer must hold that many. The
// container name follows the size protocol of container_name_out.
ULONG query_finger(HAPPLICATION h, ULONG type, ULONG* slot, BYTE* descriptor, ULONG* length,
                   LPSTR name, ULONG* name_len, bool cut) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2, ptr_ok(slot), ptr_ok(name_len))) return rv;
  int match = 0, value = 0, index = 0;
  unsigned char d[SKF_FINGER_DESCRIPTOR_LEN] = {};
  const int r = app_verify_finger(t.t(), t.id(), static_cast<int>(type), 0, k_mode_query, &match, d,
                                  &value, &index);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  *slot = static_cast<ULONG>(match);
  if (descriptor) std::memcpy(descriptor, d, sizeof d);
  if (length) *length = static_cast<ULONG>(value);
  return container_name_out(t, index, name, name_len, cut);
}

ULONG set_descriptor(HAPPLICATION h, ULONG type, ULONG slot, const BYTE* descriptor,
                     ULONG container, ULONG length) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  // Here the container index must fit a byte, and the descriptor length may use two.
  if (ULONG rv = require(type < 2, byte_ok(slot), ptr_ok(descriptor), byte_ok(container),
                         length <= 0xFFFF))
    return rv;
  return result_of(app_set_finger_descriptor(t.t(), t.id(), static_cast<int>(slot),
                                             static_cast<int>(type), descriptor,
                                             static_cast<int>(length), static_cast<int>(container)));
}

// The slot here counts from 1 and is sent to the token as slot - 1. So slot 1 becomes index 0, and
// slot 0 is refused by require.
ULONG get_descriptor(HAPPLICATION h, ULONG type, ULONG slot, BYTE* descriptor, ULONG* length,
                     LPSTR name, ULONG* name_len, bool cut) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2, slot >= 1, slot <= 0xFF, ptr_ok(name_len))) return rv;
  int value = 0, index = 0;
  unsigned char d[SKF_FINGER_DESCRIPTOR_LEN] = {};
  const int r = app_get_finger_descriptor(t.t(), t.id(), static_cast<int>(slot) - 1,
                                          static_cast<int>(type), d, &value, &index);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  if (descriptor) std::memcpy(descriptor, d, sizeof d);
  if (length) *length = static_cast<ULONG>(value);
  return container_name_out(t, index, name, name_len, cut);
}

ULONG delete_finger(HAPPLICATION h, ULONG type, ULONG slot) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2, byte_ok(slot))) return rv;
  return result_of(app_delete_finger(t.t(), t.id(), static_cast<int>(slot), static_cast<int>(type)));
}

ULONG enable_finger(HAPPLICATION h, ULONG type, ULONG enable) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2)) return rv;
  // Only enable == 1 sends code 2. Every other value, 0 included, sends code 3.
  return result_of(app_enable_finger(t.t(), t.id(), static_cast<int>(type), enable == 1 ? 2 : 3));
}

ULONG unblock_finger(HAPPLICATION h, ULONG type) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(type < 2)) return rv;
  return result_of(app_unblock_finger(t.t(), t.id(), static_cast<int>(type)));
}

// Takes a device handle, not an application. Only modes 3 to 15 are accepted, and the mode goes
// out with the fixed second argument 1.
ULONG set_mode(DEVHANDLE h, ULONG mode) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, mode >= 3, mode <= 15)) return rv;
  return result_of(app_set_finger_mode(dev->get_transport(), 1, static_cast<int>(mode)));
}

ULONG clean_all(DEVHANDLE h) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr)) return rv;
  return result_of(app_clean_all_finger(dev->get_transport()));
}

// The handle is resolved before the map_len check, so an unknown handle wins over a null map_len.
// read_info resolves it again and checks type. The four value outputs are optional and are written
// even when the map buffer turns out too small.
ULONG get_info(HAPPLICATION h, ULONG type, ULONG* v1, ULONG* v2, ULONG* v3, ULONG* retry,
               BYTE* map, ULONG* map_len) {
  target t;
  if (ULONG rv = resolve(h, &t)) return rv;
  if (ULONG rv = require(ptr_ok(map_len))) return rv;
  info i;
  if (ULONG rv = read_info(h, type, &i)) return rv;
  if (v1) *v1 = i.value1;
  if (v2) *v2 = i.value2;
  if (v3) *v3 = i.value3;
  if (retry) *retry = i.retries;
  const ULONG n = static_cast<ULONG>(i.map.size());
  // The map follows the usual size protocol. A null map returns only the size. A short buffer gets
  // the size with SAR_BUFFER_TOO_SMALL. Otherwise the bytes are copied.
  if (!map) {
    *map_len = n;
    return SAR_OK;
  }
  if (*map_len < n) {
    *map_len = n;
    return SAR_BUFFER_TOO_SMALL;
  }
  *map_len = n;
  // An empty map copies nothing, so data() of an empty vector never reaches memcpy.
  if (n) std::memcpy(map, i.map.data(), n);
  return SAR_OK;
}

// The map of an 18-byte answer holds ten slots and eight further bytes.
constexpr size_t k_long_map = 18, k_long_map_slots = 10;

// Counts nonzero map bytes. An 18-byte map counts only its first 10, so bytes 0 and 2 nonzero give
// 2 whatever the last eight hold. A map of any other size is counted whole.
ULONG count_fingers(HAPPLICATION h, ULONG type, ULONG* count) {
  if (ULONG rv = require(ptr_ok(count))) return rv;
  info i;
  // Runs without the outer lock (see SKF_GetFingerCount), so the read takes the lock for itself.
  if (ULONG rv = locked_read_info(h, type, &i)) return rv;
  const size_t n = i.map.size() == k_long_map ? k_long_map_slots : i.map.size();
  ULONG c = 0;
  for (size_t k = 0; k < n; ++k)
    if (i.map[k] != 0) ++c;
  *count = c;
  return SAR_OK;
}

// Returns 1 or 0 as the answer, or the read's nonzero error code when the read fails.
ULONG has_finger(HAPPLICATION h, ULONG type) {
  info i;
  if (ULONG rv = locked_read_info(h, type, &i)) return rv;
  return i.any_enrolled() ? 1 : 0;
}

}  // namespace
}  // namespace finger
}  // namespace skf
}  // namespace rx

namespace fg = rx::skf::finger;
using rx::skf::skf_call;
using rx::skf::skf_call_unlocked;

extern "C" {

// The plain form sends 0 for P1 and P2. The Ex form passes them through.
RX_EXPORT ULONG SKF_InitializeFinger(HAPPLICATION hApplication, ULONG ulValue1, ULONG ulValue2,
                                     ULONG ulValue3, ULONG ulValue4) {
  return skf_call(
      [&] { return fg::initialize(hApplication, 0, 0, ulValue1, ulValue2, ulValue3, ulValue4); });
}

RX_EXPORT ULONG SKF_InitializeFingerEx(HAPPLICATION hApplication, ULONG ulP1, ULONG ulP2,
                                       ULONG ulValue1, ULONG ulValue2, ULONG ulValue3,
                                       ULONG ulValue4) {
  return skf_call([&] {
    return fg::initialize(hApplication, ulP1, ulP2, ulValue1, ulValue2, ulValue3, ulValue4);
  });
}

// Each export wraps one internal call in skf_call. Enrolment is the Init call followed by
// SKF_EnrollFinger until it stops answering SAR_FINGER_CONTINUE.
RX_EXPORT ULONG SKF_EnrollFingerInit(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulFingerId) {
  return skf_call([&] { return fg::enroll_init(hApplication, ulUserType, ulFingerId); });
}

RX_EXPORT ULONG SKF_EnrollFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulFingerId,
                                 ULONG* pulProgress) {
  return skf_call([&] { return fg::enroll_step(hApplication, ulUserType, ulFingerId, pulProgress); });
}

// Sends the same cancel command that the verification paths use.
RX_EXPORT ULONG SKF_CancelEnrollFinger(HAPPLICATION hApplication) {
  return skf_call([&] { return fg::cancel_command(hApplication); });
}

RX_EXPORT ULONG SKF_VerifyFingerInit(HAPPLICATION hApplication, ULONG ulUserType) {
  return skf_call([&] { return fg::verify_init(hApplication, ulUserType); });
}

RX_EXPORT ULONG SKF_VerifyFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                 ULONG* pulRetryCount) {
  return skf_call(
      [&] { return fg::verify_step(hApplication, ulUserType, pulFingerId, pulRetryCount); });
}

// Step 1 is the start, with no slot or retry outputs.
RX_EXPORT ULONG SKF_VerifyFingersInit(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulCount,
                                      BYTE* pbFingerIds) {
  return skf_call([&] {
    return fg::verify_list(hApplication, ulUserType, ulCount, pbFingerIds, 1, nullptr, nullptr);
  });
}

// Step 0 is a poll. On success it sets the login flag and the matched slot.
RX_EXPORT ULONG SKF_VerifyFingers(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulCount,
                                  BYTE* pbFingerIds, ULONG* pulFingerId, ULONG* pulRetryCount) {
  return skf_call([&] {
    return fg::verify_list(hApplication, ulUserType, ulCount, pbFingerIds, 0, pulFingerId,
                           pulRetryCount);
  });
}

// Container verification follows the same Init-then-poll order as the list form.
RX_EXPORT ULONG SKF_VerifyContainerFingerInit(HAPPLICATION hApplication, ULONG ulUserType,
                                              ULONG ulContainerIndex, ULONG ulFingerId) {
  return skf_call([&] {
    return fg::verify_container(hApplication, ulUserType, ulContainerIndex, ulFingerId, 1, nullptr,
                                nullptr);
  });
}

RX_EXPORT ULONG SKF_VerifyContainerFinger(HAPPLICATION hApplication, ULONG ulUserType,
                                          ULONG ulContainerIndex, ULONG ulFingerId,
                                          ULONG* pulFingerId, ULONG* pulRetryCount) {
  return skf_call([&] {
    return fg::verify_container(hApplication, ulUserType, ulContainerIndex, ulFingerId, 0,
                                pulFingerId, pulRetryCount);
  });
}

RX_EXPORT ULONG SKF_TestFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId) {
  return skf_call([&] { return fg::test_finger(hApplication, ulUserType, pulFingerId); });
}

// The name buffer is assumed to hold SKF_FINGER_CONTAINER_NAME_BUFFER bytes and is cut to fit.
// pulLength receives the descriptor's length value, not the name length.
RX_EXPORT ULONG SKF_QueryFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                BYTE* pbDescriptor, LPSTR szContainerName, ULONG* pulLength) {
  return skf_call([&] {
    ULONG room = SKF_FINGER_CONTAINER_NAME_BUFFER;
    return fg::query_finger(hApplication, ulUserType, pulFingerId, pbDescriptor, pulLength,
                            szContainerName, &room, true);
  });
}

// The caller states the name buffer size. A null pulNameLen is refused before the handle is
// resolved, and a short buffer reports the needed size instead of cutting.
RX_EXPORT ULONG VKF_QueryFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulFingerId,
                                BYTE* pbDescriptor, ULONG* pulLength, LPSTR szContainerName,
                                ULONG* pulNameLen) {
  return skf_call([&] {
    if (!pulNameLen) return static_cast<ULONG>(SAR_INVALIDPARAMERR);
    return fg::query_finger(hApplication, ulUserType, pulFingerId, pbDescriptor, pulLength,
                            szContainerName, pulNameLen, false);
  });
}

RX_EXPORT ULONG SKF_SetFingerDescriptor(HAPPLICATION hApplication, ULONG ulUserType,
                                        ULONG ulFingerId, BYTE* pbDescriptor,
                                        ULONG ulContainerIndex, ULONG ulLength) {
  return skf_call([&] {
    return fg::set_descriptor(hApplication, ulUserType, ulFingerId, pbDescriptor, ulContainerIndex,
                              ulLength);
  });
}

// Same as SKF_QueryFinger's name handling, for a descriptor read from a given slot counted from 1.
RX_EXPORT ULONG SKF_GetFingerDescriptor(HAPPLICATION hApplication, ULONG ulUserType,
                                        ULONG ulFingerId, BYTE* pbDescriptor,
                                        LPSTR szContainerName, ULONG* pulLength) {
  return skf_call([&] {
    ULONG room = SKF_FINGER_CONTAINER_NAME_BUFFER;
    return fg::get_descriptor(hApplication, ulUserType, ulFingerId, pbDescriptor, pulLength,
                              szContainerName, &room, true);
  });
}

// The sized-name variant, refusing a null pulNameLen first.
RX_EXPORT ULONG VKF_GetFingerDescriptor(HAPPLICATION hApplication, ULONG ulUserType,
                                        ULONG ulFingerId, BYTE* pbDescriptor, ULONG* pulLength,
                                        LPSTR szContainerName, ULONG* pulNameLen) {
  return skf_call([&] {
    if (!pulNameLen) return static_cast<ULONG>(SAR_INVALIDPARAMERR);
    return fg::get_descriptor(hApplication, ulUserType, ulFingerId, pbDescriptor, pulLength,
                              szContainerName, pulNameLen, false);
  });
}

RX_EXPORT ULONG SKF_DeleteFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG ulFingerId) {
  return skf_call([&] { return fg::delete_finger(hApplication, ulUserType, ulFingerId); });
}

// bEnable is taken as 1 to enable; every other value disables.
RX_EXPORT ULONG SKF_EnableFinger(HAPPLICATION hApplication, ULONG ulUserType, ULONG bEnable) {
  return skf_call([&] { return fg::enable_finger(hApplication, ulUserType, bEnable); });
}

RX_EXPORT ULONG SKF_UnblockFinger(HAPPLICATION hApplication, ULONG ulUserType) {
  return skf_call([&] { return fg::unblock_finger(hApplication, ulUserType); });
}

// Both device-level exports take a device handle and need a connected device.
RX_EXPORT ULONG SKF_SetFingerMode(DEVHANDLE hDev, ULONG ulMode) {
  return skf_call([&] { return fg::set_mode(hDev, ulMode); });
}

RX_EXPORT ULONG SKF_CleanAllFingers(DEVHANDLE hDev) {
  return skf_call([&] { return fg::clean_all(hDev); });
}

RX_EXPORT ULONG SKF_GetFingerInfo(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulValue1,
                                  ULONG* pulValue2, ULONG* pulValue3, ULONG* pulRetryCount,
                                  BYTE* pbMap, ULONG* pulMapLen) {
  return skf_call([&] {
    return fg::get_info(hApplication, ulUserType, pulValue1, pulValue2, pulValue3, pulRetryCount,
                        pbMap, pulMapLen);
  });
}

// Uses the unlocked wrapper because count_fingers takes the lock itself through locked_read_info.
RX_EXPORT ULONG SKF_GetFingerCount(HAPPLICATION hApplication, ULONG ulUserType, ULONG* pulCount) {
  return skf_call_unlocked([&] { return fg::count_fingers(hApplication, ulUserType, pulCount); });
}

RX_EXPORT ULONG SKF_HasFinger(HAPPLICATION hApplication, ULONG ulUserType) {
  return skf_call_unlocked([&] { return fg::has_finger(hApplication, ulUserType); });
}

// Identical to SKF_HasFinger: 1, 0, or an error code.
RX_EXPORT ULONG VKF_HasFinger(HAPPLICATION hApplication, ULONG ulUserType) {
  return skf_call_unlocked([&] { return fg::has_finger(hApplication, ulUserType); });
}

}  // extern "C"
