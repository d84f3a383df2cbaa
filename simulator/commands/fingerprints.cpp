// The fingerprint commands (CLA C0) of a token with a biometric sensor
// (feature word bit 1, or the finger-vein word 5); other tokens answer 6D00.
//   CreateFingerPrintRecord  B0 p1 p2: app id, administrator tries, user tries, two bytes kept
//   EnrollFingerPrint        B1 step slot: app id, user type
//   VerifyFingerPrint        B2 step type: app id, mode (0 verify, 1 test, 2 query)
//   DeleteFingerPrint        B3 type slot (FF all): app id
//   GetFingerPrintInfo       B4 00 type: app id
//   GetFingerDescriptor      B4 slot type: app id
//   CleanFingerPrint         B5 00 00 (case 1), needs device authentication
//   UnblockFingerPrint       B5 01 type: app id, needs the administrator
//   EnableDisable...CFG      B5 02/03 type: app id
//   SetFingerPrintFormation  B5 04 slot: app id, type, descriptor (16),
//                            length (2), container index
//   EnrollVerifyCancel       BC 00 00 (case 1)
//   SetFingerMode            BD p1 p2 (case 1), kept as given
//   VerifyFingerPrintEx1     BE step type: app id [n, n slots]
//   VerifyFingerPrintEx2     BF step type: app id, container index (2), slot (0 any)
// Status sequences and the sensor: docs/fingerprints.md.
#include "card_os.h"
#include "commands/card_fs_util.h"
#include "commands/commands.h"
#include "finger_store.h"

namespace vtok {

namespace {

using namespace fsutil;

// Fingerprint commands for tokens that have a sensor, kept in two places: each application's
// persistent finger_record (per-type tries, enabled flag and slot map) and one volatile
// finger_sensor that follows a single enrolment or verification at a time. Enrol and verify are
// started with P1 1, which records the application, type and slot in the sensor, and are then
// polled with P1 0. A poll has to match what was started, and it advances only once the sensor
// reports a finger. The delete, info and B5 commands work directly on the record, and the register
// function binds every handler under CLA C0.
constexpr uint16_t sw_continue = 0x6F01;
constexpr uint16_t sw_waiting = 0x6F02;
constexpr uint16_t sw_exists = 0x6F09;
constexpr uint16_t sw_none = 0x6F0A;
constexpr uint16_t sw_busy = 0x6F0D;
constexpr uint16_t sw_not_enrolled = 0x6A93;
// A DeleteFingerPrint P2 that clears every slot of the chosen type instead of one slot.
constexpr uint8_t all_slots = 0xFF;
// A query answer is laid out as match slot (1), descriptor (16), length (2) and container (1),
// which gives 20 bytes.
constexpr size_t query_answer_size = 20;

// Only the plain form carries a mode byte. The list form can carry slot numbers, and the container
// form carries a container index and a slot.
enum class verify_form { plain, list, container };

bool has_sensor(card_os& os) {
  const uint16_t f = os.persistent().feature_word;
  // A word with bit 1 set, such as 0x0003, passes. The value 5 is 0b101, so its bit 1 is clear and
  // it needs its own equality test.
  return (f & 0x2) != 0 || f == 5;
}

// Both pointers are valid only after resolve has returned 0.
struct target {
  application_record* app = nullptr;
  finger_record* rec = nullptr;
};

// The application at the start of the data (exactly `size` bytes, or at
// least `size` when `at_least`) and its fingerprint record.
uint16_t resolve(card_os& os, const command& cmd, size_t size, bool at_least, target* t) {
  // Checks run in this order: no sensor, then no data (case 1 or 2), then the size, then the
  // application's lookup and its hidden flag.
  if (!has_sensor(os)) return sw::ins_not_supported;
  if (cmd.apdu_case < 3) return sw::wrong_length;
  if (at_least ? cmd.data.size() < size : cmd.data.size() != size) return sw::wrong_length;
  t->app = open_app(os, cmd.data);
  if (!t->app) return sw::reference_not_found;
  if (t->app->hidden) return sw::conditions_not_satisfied;
  // The record is taken from the fingers store, indexed by the application's id.
  t->rec = &os.persistent().fingers.apps[t->app->id];
  return 0;
}

bool type_ok(uint8_t type) { return type <= 1; }
// Slots are numbered from 1 up to slot_count, so a record whose slot_count is 0 accepts no slot.
bool slot_ok(const finger_record& r, uint8_t slot) { return slot >= 1 && slot <= r.slot_count; }

// Enrolling, deleting and describing administrator fingerprints needs the
// administrator; user fingerprints the administrator or the user. Device
// authentication (which may delete the whole application) also serves.
bool may_manage(card_os& os, uint16_t app, uint8_t type) {
  // With type 0 only device authentication or administrator verification passes, while type 1 also
  // passes with the user verified.
  return os.volatiles().device_authenticated || has(os, app, admin_verified) ||
         (type == 1 && has(os, app, user_verified));
}

finger_sensor& sensor(card_os& os) { return os.volatiles().sensor; }

// A start command while the sensor is still busy: 6F0D, one busy answer less.
bool busy(card_os& os) {
  // Each start that meets a non-zero busy count uses up one unit of it, so a count of 2 rejects
  // the next two starts.
  finger_sensor& s = sensor(os);
  if (s.busy == 0) return false;
  --s.busy;
  return true;
}

response create_record(card_os& os, const command& cmd) {
  target t;
  if (uint16_t s = resolve(os, cmd, 6, false, &t)) return response::status(s);
  // The values follow the 2-byte app id: administrator tries, user tries, then the two bytes that
  // are kept as they are.
  const uint8_t* v = cmd.data.data() + 2;
  // The first two values are the tries of the administrator's and of the
  // user's fingerprints; every record has ten slots.
  if (v[0] < 1 || v[0] > 15 || v[1] < 1 || v[1] > 15) return response::status(sw::wrong_data);
  // Only a verified administrator may create the record. Device authentication is not enough here.
  if (!has(os, t.app->id, admin_verified)) return response::status(sw::security_not_satisfied);
  finger_record& r = *t.rec;
  r.p1 = cmd.p1;
  r.p2 = cmd.p2;
  for (int i = 0; i < 4; ++i) r.values[i] = v[i];
  r.slot_count = finger_record::slots_max;
  for (int type = 0; type < 2; ++type) {
    finger_set& set = r.sets[type];
    // Type 0 takes v[0] and type 1 takes v[1], and each set's remaining tries are reset to its new
    // maximum.
    set.max_retries = set.retries_left = v[type];
  }
  // Any operation still pending on the sensor is dropped, because the record it referred to has
  // just been rewritten.
  sensor(os).end_operation();
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response enroll(card_os& os, const command& cmd) {
  target t;
  if (uint16_t s = resolve(os, cmd, 3, false, &t)) return response::status(s);
  const uint8_t type = cmd.data[2];
  // P1 1 starts an enrolment and P1 0 polls it.
  if (cmd.p1 > 1) return response::status(sw::wrong_p1p2);
  if (!type_ok(type) || !slot_ok(*t.rec, cmd.p2)) return response::status(sw::wrong_data);
  finger_set& set = t.rec->sets[type];
  finger_sensor& s = sensor(os);
  if (cmd.p1 == 1) {
    if (!may_manage(os, t.app->id, type)) return response::status(sw::security_not_satisfied);
    if (busy(os)) return response::status(sw_busy);
    // An occupied slot is refused before the sensor is touched, so an operation already pending
    // stays as it was.
    if (set.slots.count(cmd.p2)) return response::status(sw_exists);
    s.end_operation();
    s.op = finger_sensor::op_kind::enrol;
    s.app = t.app->id;
    s.type = type;
    s.slot = cmd.p2;
    return response::status(sw::ok);
  }
  // A poll has to name the same application, type and slot that were started, otherwise it answers
  // conditions not satisfied.
  if (s.op != finger_sensor::op_kind::enrol || s.app != t.app->id || s.type != type ||
      s.slot != cmd.p2)
    return response::status(sw::conditions_not_satisfied);
  // While the sensor holds no usable finger, the host keeps polling.
  if (s.finger <= finger_sensor::unknown_finger) return response::status(sw_continue);
  // A finger already stored in any slot of this type ends the enrolment with 6F09.
  for (const auto& kv : set.slots)
    if (kv.second.finger == s.finger) {
      s.end_operation();
      return response::status(sw_exists);
    }
  // Samples count presses of the same finger in a row, and a different finger starts the count
  // again from zero.
  if (s.sample_finger != s.finger) {
    s.sample_finger = s.finger;
    s.samples = 0;
  }
  if (++s.samples < finger_sensor::samples_needed)
    return response::status(static_cast<uint16_t>(0x6F08 | (s.samples << 4)));
  finger_slot slot;
  slot.finger = static_cast<uint8_t>(s.finger);
  // The new slot has no descriptor until SetFingerPrintFormation adds one.
  set.slots[cmd.p2] = slot;
  s.end_operation();
  os.mark_persistent_changed();
  response r;
  r.data.push_back(type);
  return r;
}

// The slots a verification poll accepts.
bool accepted(const command& cmd, verify_form form, uint8_t n, const finger_slot& slot) {
  if (form == verify_form::list) {
    // Data holding only the app id accepts any slot. Otherwise the slot numbers follow the count
    // byte at index 2.
    if (cmd.data.size() == 2) return true;
    for (size_t i = 3; i < cmd.data.size(); ++i)
      if (cmd.data[i] == n) return true;
    return false;
  }
  if (form == verify_form::container) {
    // The index is read big-endian from bytes 2 and 3, and a wanted slot of 0 matches any slot
    // number. Slots without a descriptor never match this form.
    const uint16_t index = be16(cmd.data.data() + 2);
    const uint8_t wanted = cmd.data[4];
    return slot.has_descriptor && slot.container == index && (wanted == 0 || wanted == n);
  }
  return true;
}

response verify(card_os& os, const command& cmd, verify_form form) {
  target t;
  uint16_t st = 0;
  if (form == verify_form::plain) st = resolve(os, cmd, 3, false, &t);
  else if (form == verify_form::container) st = resolve(os, cmd, 5, false, &t);
  else {
    st = resolve(os, cmd, 2, true, &t);
    // The list form is valid as exactly 2 bytes, or as 3 + n bytes with n at most 125. For
    // example, n = 3 needs 6 bytes.
    if (!st && cmd.data.size() != 2 &&
        (cmd.data.size() < 3 || cmd.data[2] > 125 || cmd.data.size() != 3u + cmd.data[2]))
      st = sw::wrong_length;
  }
  if (st) return response::status(st);
  const uint8_t type = cmd.p2;
  // The list and container forms always verify as mode 0.
  const uint8_t mode = form == verify_form::plain ? cmd.data[2] : 0;
  if (cmd.p1 > 1) return response::status(sw::wrong_p1p2);
  if (!type_ok(type) || mode > 2) return response::status(sw::wrong_data);
  finger_set& set = t.rec->sets[type];
  finger_sensor& s = sensor(os);
  if (cmd.p1 == 1) {
    if (busy(os)) return response::status(sw_busy);
    // A start is refused in this order: sensor busy, set disabled, no enrolled slot (6F0A), no
    // tries left.
    if (!set.enabled) return response::status(sw::conditions_not_satisfied);
    if (set.slots.empty()) return response::status(sw_none);
    if (set.retries_left == 0) return response::status(sw::auth_blocked);
    s.end_operation();
    s.op = finger_sensor::op_kind::verify;
    s.app = t.app->id;
    s.type = type;
    // The start answers a match byte too: none yet.
    response r;
    r.data.push_back(0);
    return r;
  }
  // Unlike enrolment, a poll that does not match the started operation answers 6F02.
  if (s.op != finger_sensor::op_kind::verify || s.app != t.app->id || s.type != type)
    return response::status(sw_waiting);
  // An empty sensor is tolerated until idle_limit polls have passed, and then the operation ends
  // with 6F02.
  if (s.finger == finger_sensor::nothing) {
    if (++s.idle_polls < s.idle_limit) return response::status(sw_continue);
    s.end_operation();
    return response::status(sw_waiting);
  }
  // Any finger that is read ends the operation, so a new attempt needs a new start.
  s.end_operation();
  uint8_t found = 0;
  const finger_slot* hit = nullptr;
  // The first slot in iteration order that holds the finger and passes the form's filter is the
  // one reported.
  for (const auto& [n, slot] : set.slots)
    if (slot.finger == s.finger && accepted(cmd, form, n, slot)) {
      found = n;
      hit = &slot;
      break;
    }
  auto& security = os.volatiles().security[t.app->id];
  if (!hit) {
    if (mode != 0) return response::status(sw_waiting);  // test and query cost nothing
    // Only mode 0 costs a try and clears the verified bit. With 2 tries left the answer is
    // retries_left_base | 1, and the count stops at 0.
    security &= ~verified_bit(type);
    if (set.retries_left > 0) --set.retries_left;
    os.mark_persistent_changed();
    return response::status(static_cast<uint16_t>(sw::retries_left_base | set.retries_left));
  }
  response r;
  r.data.push_back(found);
  // The match byte is followed by the descriptor at bytes 1 to 16 and its big-endian length at
  // bytes 17 and 18. These stay zero when the slot has no descriptor.
  if (mode == 2) {
    r.data.resize(query_answer_size, 0);
    if (hit->has_descriptor) {
      std::copy(hit->descriptor.begin(), hit->descriptor.end(), r.data.begin() + 1);
      r.data[17] = static_cast<uint8_t>(hit->length >> 8);
      r.data[18] = static_cast<uint8_t>(hit->length & 0xFF);
    }
    r.data[19] = hit->has_descriptor ? hit->container : finger_slot::no_container;
  }
  if (mode == 0) {
    security |= verified_bit(type);
    // A successful verification restores the full tries, and storage is marked changed only if the
    // count actually moved.
    if (set.retries_left != set.max_retries) {
      set.retries_left = set.max_retries;
      os.mark_persistent_changed();
    }
  }
  return r;
}

response delete_finger(card_os& os, const command& cmd) {
  target t;
  if (uint16_t s = resolve(os, cmd, 2, false, &t)) return response::status(s);
  const uint8_t type = cmd.p1;
  // P2 is either FF for every slot or a single slot inside the record's range.
  if (!type_ok(type) || (cmd.p2 != all_slots && !slot_ok(*t.rec, cmd.p2)))
    return response::status(sw::wrong_data);
  if (!may_manage(os, t.app->id, type)) return response::status(sw::security_not_satisfied);
  finger_set& set = t.rec->sets[type];
  // Clearing every slot succeeds even when the set is already empty, but erasing a single absent
  // slot answers 6A93.
  if (cmd.p2 == all_slots) {
    set.slots.clear();
  } else if (set.slots.erase(cmd.p2) == 0) {
    return response::status(sw_not_enrolled);
  }
  finger_sensor& s = sensor(os);
  // A pending operation on the same application and type is ended, since the slots it relies on
  // may be gone.
  if (s.op != finger_sensor::op_kind::none && s.app == t.app->id && s.type == type)
    s.end_operation();
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response info(card_os& os, const command& cmd) {
  target t;
  if (uint16_t s = resolve(os, cmd, 2, false, &t)) return response::status(s);
  const uint8_t type = cmd.p2;
  if (!type_ok(type)) return response::status(sw::wrong_data);
  const finger_record& rec = *t.rec;
  const finger_set& set = rec.sets[type];
  if (cmd.p1 == 0) {
    // The map has at least 10 entries, and slot n is flagged at index 3 + n. With slot_count 10
    // the answer is 14 bytes long and slot 10 sits at index 13.
    const size_t map = rec.slot_count < 10 ? 10 : rec.slot_count;
    response r;
    r.data = {set.enabled, rec.slot_count, set.max_retries, set.retries_left};
    r.data.resize(4 + map, 0);
    for (const auto& kv : set.slots) r.data[3 + kv.first] = 1;
    return r;
  }
  // A non-zero P1 names the slot to describe, which must be enrolled and carry a descriptor.
  auto it = set.slots.find(cmd.p1);
  if (it == set.slots.end() || !it->second.has_descriptor)
    return response::status(sw_not_enrolled);
  const finger_slot& slot = it->second;
  response r;
  // The answer is the descriptor (16 bytes), its length (2 bytes, big-endian) and the container,
  // 19 bytes in all.
  r.data.assign(slot.descriptor.begin(), slot.descriptor.end());
  r.data.push_back(static_cast<uint8_t>(slot.length >> 8));
  r.data.push_back(static_cast<uint8_t>(slot.length & 0xFF));
  r.data.push_back(slot.container);
  return r;
}

response b5_family(card_os& os, const command& cmd) {
  if (!has_sensor(os)) return response::status(sw::ins_not_supported);
  if (cmd.p1 == 0) {  // CleanFingerPrint
    // CleanFingerPrint carries no data, and P2 must be 0.
    if (cmd.apdu_case != 1 || cmd.p2 != 0) return response::status(sw::wrong_length);
    if (!os.volatiles().device_authenticated) return response::status(sw::security_not_satisfied);
    os.persistent().fingers.clean_all();
    sensor(os).end_operation();
    os.mark_persistent_changed();
    return response::status(sw::ok);
  }
  target t;
  if (cmd.p1 == 4) {  // SetFingerPrintFormation
    // The 22 bytes are: app id (0-1), type (2), descriptor (3-18), length (19-20) and container
    // (21).
    if (uint16_t s = resolve(os, cmd, 22, false, &t)) return response::status(s);
    const uint8_t type = cmd.data[2];
    if (!type_ok(type) || !slot_ok(*t.rec, cmd.p2)) return response::status(sw::wrong_data);
    if (!may_manage(os, t.app->id, type)) return response::status(sw::security_not_satisfied);
    auto& slots = t.rec->sets[type].slots;
    auto it = slots.find(cmd.p2);
    if (it == slots.end()) return response::status(sw_not_enrolled);
    finger_slot& slot = it->second;
    slot.has_descriptor = true;
    std::copy(cmd.data.begin() + 3, cmd.data.begin() + 19, slot.descriptor.begin());
    slot.length = be16(cmd.data.data() + 19);
    slot.container = cmd.data[21];
    os.mark_persistent_changed();
    return response::status(sw::ok);
  }
  // P1 values above 4 are refused, which leaves 1 to 3 for the steps below.
  if (cmd.p1 > 3) return response::status(sw::wrong_p1p2);
  if (uint16_t s = resolve(os, cmd, 2, false, &t)) return response::status(s);
  const uint8_t type = cmd.p2;
  if (!type_ok(type)) return response::status(sw::wrong_data);
  finger_set& set = t.rec->sets[type];
  if (cmd.p1 == 1) {  // UnblockFingerPrint
    // Unblocking needs the administrator, whatever the type, and simply restores the maximum
    // tries.
    if (!has(os, t.app->id, admin_verified)) return response::status(sw::security_not_satisfied);
    set.retries_left = set.max_retries;
  } else {  // EnableDisableFingerPrintCFG
    if (!may_manage(os, t.app->id, type)) return response::status(sw::security_not_satisfied);
    // P1 2 enables the set and P1 3 disables it.
    set.enabled = cmd.p1 == 2 ? 1 : 0;
  }
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response cancel(card_os& os, const command& cmd) {
  if (!has_sensor(os)) return response::status(sw::ins_not_supported);
  if (cmd.apdu_case != 1) return response::status(sw::wrong_length);
  // Cancel ends whatever operation the sensor holds, whichever application or type started it.
  sensor(os).end_operation();
  return response::status(sw::ok);
}

response set_mode(card_os& os, const command& cmd) {
  if (!has_sensor(os)) return response::status(sw::ins_not_supported);
  if (cmd.apdu_case != 1) return response::status(sw::wrong_length);
  finger_store& f = os.persistent().fingers;
  // Both bytes are stored as given and are not interpreted by any command in this file.
  f.p1_mode = cmd.p1;
  f.p2_mode = cmd.p2;
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

}  // namespace

void register_finger_commands(card_os& os) {
  // B2, BE and BF share one verify routine and differ only in the form passed to it.
  os.register_handler(0xC0, 0xB0, create_record);
  os.register_handler(0xC0, 0xB1, enroll);
  os.register_handler(0xC0, 0xB2, [](card_os& o, const command& c) { return verify(o, c, verify_form::plain); });
  os.register_handler(0xC0, 0xB3, delete_finger);
  os.register_handler(0xC0, 0xB4, info);
  os.register_handler(0xC0, 0xB5, b5_family);
  os.register_handler(0xC0, 0xBC, cancel);
  os.register_handler(0xC0, 0xBD, set_mode);
  os.register_handler(0xC0, 0xBE, [](card_os& o, const command& c) { return verify(o, c, verify_form::list); });
  os.register_handler(0xC0, 0xBF, [](card_os& o, const command& c) { return verify(o, c, verify_form::container); });
}

}  // namespace vtok
