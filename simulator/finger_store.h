// The virtual token's fingerprints: what the token keeps per application
// and user type (part of the persistent state), and the sensor with the
// operation it runs (part of the volatile state). docs/fingerprints.md has
// the commands and the status sequences.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vtok {

// One enrolled slot. `finger` is the template: the number of the finger
// the sensor saw during enrolment (1..255).
struct finger_slot {
  static constexpr size_t descriptor_size = 16;
  static constexpr uint8_t no_container = 0xFF;
  uint8_t finger = 0;
  bool has_descriptor = false;
  std::array<uint8_t, descriptor_size> descriptor{};
  uint16_t length = 0;
  uint8_t container = no_container;  // index in the container list
};

// The fingerprints of one user type of an application.
struct finger_set {
  uint8_t enabled = 1;
  uint8_t max_retries = 5;
  uint8_t retries_left = 5;
  std::map<uint8_t, finger_slot> slots;  // slot number (1..slot_count) -> finger
};

// The fingerprint record of an application (made by CreateFingerPrintRecord
// or, with the defaults, by the first command that needs it).
struct finger_record {
  static constexpr uint8_t default_slots = 10;
  static constexpr uint8_t default_retries = 5;
  static constexpr uint8_t slots_max = 10;
  uint8_t p1 = 0, p2 = 0;
  std::array<uint8_t, 4> values{{default_retries, default_retries, 0, 0}};  // as created
  uint8_t slot_count = default_slots;
  std::array<finger_set, 2> sets;  // by user type: 0 administrator, 1 user
};

struct finger_store {
  std::map<uint16_t, finger_record> apps;  // by application id
  uint8_t p1_mode = 0, p2_mode = 0;        // the last SetFingerMode, kept as given

  // Every fingerprint of every application gone, tries restored.
  void clean_all();
  nlohmann::json to_json() const;
  // Throws std::invalid_argument (or a json exception) on a malformed document.
  static finger_store from_json(const nlohmann::json& j);
};

// The sensor. What lies on it is the user's doing (scripts set it through
// the service's "finger" request, tests directly); it stays there until it
// is lifted and survives a reset. The operation in progress does not.
struct finger_sensor {
  static constexpr int nothing = -1;        // no finger on the sensor
  static constexpr int unknown_finger = 0;  // a finger that matches no template
  static constexpr uint32_t default_idle_limit = 100;
  static constexpr uint8_t samples_needed = 3;

  int finger = nothing;  // nothing, unknown_finger, or the finger's number 1..255
  uint32_t busy = 0;     // start commands still to be answered 6F0D
  uint32_t idle_limit = default_idle_limit;  // finger-less polls before a verification gives up

  enum class op_kind { none, enrol, verify };
  op_kind op = op_kind::none;
  uint16_t app = 0;
  uint8_t type = 0;
  uint8_t slot = 0;                // enrolment: the slot being filled
  uint8_t samples = 0;             // enrolment: samples taken
  int sample_finger = nothing;     // enrolment: the finger sampled
  uint32_t idle_polls = 0;         // verification: polls without a finger

  void end_operation();
};

// What a script makes the sensor see: "place" N (finger N, 1..255), "wrong"
// (a finger matching no template), "lift" (nothing), "busy" N (the next N
// start commands answer 6F0D), "timeout" N (finger-less polls before a
// verification gives up, 1..100000). False with a reason for anything else.
bool sensor_action(finger_sensor& s, const std::string& action, long value, std::string* error);

}  // namespace vtok
