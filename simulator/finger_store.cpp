/*
 * Converts the fingerprint store to and from JSON, wipes enrolled fingers, ends the sensor's
 * operation and applies the script actions that set what the sensor sees. from_json rebuilds every
 * record field by field. It takes defaults for absent numbers and throws std::invalid_argument for
 * values out of range. A document it accepts therefore holds slot numbers from 1 to slot_count,
 * nonzero fingers, and retries_left no greater than max_retries. to_json writes the keys from_json
 * reads.
 */
#include "finger_store.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vtok {

namespace {

using nlohmann::json;

// Reads an optional unsigned number: an absent key gives def, and a value above max throws. Every
// call here passes a max within T's range, so the cast never truncates.
template <class T>
T num(const json& j, const char* key, T def, T max) {
  if (!j.contains(key)) return def;
  const auto v = j.at(key).get<uint64_t>();
  if (v > max) throw std::invalid_argument(std::string(key) + " out of range");
  return static_cast<T>(v);
}

json slot_json(uint8_t n, const finger_slot& s) {
  json j{{"slot", n}, {"finger", s.finger}};
  // Descriptor, length and container are written only for slots that have a descriptor; from_json
  // sets has_descriptor from the presence of the descriptor key alone.
  if (s.has_descriptor) {
    json d = json::array();
    for (uint8_t b : s.descriptor) d.push_back(b);
    j["descriptor"] = d;
    j["length"] = s.length;
    j["container"] = s.container;
  }
  return j;
}

}  // namespace

void finger_store::clean_all() {
  // Records, their settings and max_retries stay; only the enrolled slots go, and the tries return
  // to max_retries.
  for (auto& kv : apps)
    for (finger_set& s : kv.second.sets) {
      s.slots.clear();
      s.retries_left = s.max_retries;
    }
}

json finger_store::to_json() const {
  json list = json::array();
  for (const auto& [id, r] : apps) {
    json sets = json::array();
    for (const finger_set& s : r.sets) {
      json slots = json::array();
      for (const auto& [n, slot] : s.slots) slots.push_back(slot_json(n, slot));
      sets.push_back({{"enabled", s.enabled},
                      {"max_retries", s.max_retries},
                      {"retries_left", s.retries_left},
                      {"slots", slots}});
    }
    list.push_back({{"app", id},
                    {"p1", r.p1},
                    {"p2", r.p2},
                    {"values", r.values},
                    {"slot_count", r.slot_count},
                    {"sets", sets}});
  }
  return {{"apps", list}, {"p1_mode", p1_mode}, {"p2_mode", p2_mode}};
}

finger_store finger_store::from_json(const json& j) {
  finger_store f;
  f.p1_mode = num<uint8_t>(j, "p1_mode", 0, 0xFF);
  f.p2_mode = num<uint8_t>(j, "p2_mode", 0, 0xFF);
  for (const json& a : j.at("apps")) {
    finger_record r;
    const uint16_t id = num<uint16_t>(a, "app", 0, 0xFFFF);
    r.p1 = num<uint8_t>(a, "p1", 0, 0xFF);
    r.p2 = num<uint8_t>(a, "p2", 0, 0xFF);
    r.values = a.at("values").get<std::array<uint8_t, 4>>();
    // slot_count defaults to 10 and may not exceed slots_max; it must be read before the sets,
    // because it bounds their slot numbers.
    r.slot_count = num<uint8_t>(a, "slot_count", finger_record::default_slots, finger_record::slots_max);
    if (r.slot_count == 0) throw std::invalid_argument("slot_count 0");
    const json& sets = a.at("sets");
    if (!sets.is_array() || sets.size() != 2) throw std::invalid_argument("two finger sets expected");
    for (size_t t = 0; t < 2; ++t) {
      finger_set& s = r.sets[t];
      const json& js = sets[t];
      // enabled accepts only 0 or 1, and an absent key means 1.
      s.enabled = num<uint8_t>(js, "enabled", 1, 1);
      s.max_retries = num<uint8_t>(js, "max_retries", finger_record::default_retries, 15);
      // The bound is this set's max_retries, read on the line before. With max_retries 3, a
      // retries_left of 4 throws, and an absent key means full tries.
      s.retries_left = num<uint8_t>(js, "retries_left", s.max_retries, s.max_retries);
      for (const json& js_slot : js.at("slots")) {
        // 0 passes this range check and is rejected just below. A repeated slot number replaces
        // the earlier entry in the map.
        const uint8_t n = num<uint8_t>(js_slot, "slot", 0, r.slot_count);
        finger_slot slot;
        slot.finger = num<uint8_t>(js_slot, "finger", 0, 0xFF);
        if (n == 0 || slot.finger == 0) throw std::invalid_argument("bad finger slot");
        if (js_slot.contains("descriptor")) {
          slot.has_descriptor = true;
          slot.descriptor = js_slot.at("descriptor").get<std::array<uint8_t, finger_slot::descriptor_size>>();
          slot.length = num<uint16_t>(js_slot, "length", 0, 0xFFFF);
          slot.container = num<uint8_t>(js_slot, "container", finger_slot::no_container, 0xFF);
        }
        s.slots[n] = slot;
      }
    }
    f.apps[id] = r;
  }
  return f;
}

void finger_sensor::end_operation() {
  op = op_kind::none;
  app = 0;
  type = 0;
  slot = 0;
  samples = 0;
  sample_finger = nothing;
  idle_polls = 0;
}

bool sensor_action(finger_sensor& s, const std::string& action, long value, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (action == "place") {
    // A placed finger must be a real number; 0 and -1 are the unknown_finger and nothing markers,
    // reachable only through wrong and lift.
    if (value < 1 || value > 255) return fail("place: the finger is a number from 1 to 255");
    s.finger = static_cast<int>(value);
  } else if (action == "wrong") {
    s.finger = finger_sensor::unknown_finger;
  } else if (action == "lift") {
    s.finger = finger_sensor::nothing;
  } else if (action == "busy") {
    if (value < 0 || value > 100000) return fail("busy: a count from 0 to 100000");
    // busy accepts 0, which cancels any pending 6F0D answers, while timeout needs at least one
    // poll.
    s.busy = static_cast<uint32_t>(value);
  } else if (action == "timeout") {
    if (value < 1 || value > 100000) return fail("timeout: a count from 1 to 100000");
    s.idle_limit = static_cast<uint32_t>(value);
  } else {
    return fail("unknown sensor action \"" + action + "\" (place N, wrong, lift, busy N, timeout N)");
  }
  return true;
}

}  // namespace vtok
