/*
 * Converts the token's persistent state to and from JSON and wipes the volatile state. Byte fields
 * travel as hex strings, text fields as strings or as hex when they are not valid UTF-8, and the
 * device-authentication key only in sealed form. Loading goes through bounded readers (get_num,
 * get_text, get_bytes, from_hex) that throw on out-of-range input; from_json catches every
 * exception, fills a fresh default state and assigns it to *this only when each check passes. Key
 * material in temporaries is overwritten with OPENSSL_cleanse before it is dropped.
 */
#include "token_state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "state_seal.h"

namespace vtok {

namespace {

using nlohmann::json;

constexpr char default_dev_auth_key[] = "5093817246059381";
constexpr char dev_auth_seal_label[] = "vtoken device authentication key";

// Empty input gives an empty string without calling OpenSSL. With a '\0' separator the bytes come
// out as plain hex pairs, so the buffer needs two characters per byte plus the terminator; e.g. 3
// bytes use a 7-byte buffer, n comes back as 7 and the result keeps 6 characters.
std::string to_hex(const std::vector<uint8_t>& v) {
  if (v.empty()) return {};
  std::string s(v.size() * 2 + 1, '\0');
  size_t n = 0;
  if (OPENSSL_buf2hexstr_ex(&s[0], s.size(), &n, v.data(), v.size(), '\0') != 1)
    throw std::runtime_error("hex encoding failed");
  s.resize(n ? n - 1 : 0);  // n counts the terminator
  return s;
}

// `max` counts bytes, so max 16 accepts up to 32 hex digits. An odd length, too long a string or a
// non-hex digit throws invalid_argument; an empty string gives an empty vector, which callers with
// size rules (oem_data, the key) then reject.
std::vector<uint8_t> from_hex(const std::string& s, size_t max) {
  if (s.empty()) return {};
  if (s.size() % 2 != 0 || s.size() / 2 > max) throw std::invalid_argument("bad hex field");
  std::vector<uint8_t> v(s.size() / 2);
  size_t n = 0;
  if (OPENSSL_hexstr2buf_ex(v.data(), v.size(), &n, s.c_str(), '\0') != 1 || n != v.size())
    throw std::invalid_argument("bad hex field");
  return v;
}

// Text fields are JSON strings when they are valid UTF-8 and hex under
// "<key>_hex" otherwise (labels may be GB18030).
void put_text(json& j, const std::string& key, const std::string& s) {
  // Dumping throws type_error on invalid UTF-8, so a trial dump decides the form before the value
  // is stored; a label in another encoding is then saved under "label_hex".
  try {
    (void)json(s).dump();
    j[key] = s;
  } catch (const json::type_error&) {
    j[key + "_hex"] = to_hex(std::vector<uint8_t>(s.begin(), s.end()));
  }
}

// A "<key>_hex" entry wins over "<key>" when both are present, and with neither the fallback
// stays. The length check covers the plain string too, since only the hex path is bounded by
// from_hex; e.g. a 40-byte label under max 32 throws.
std::string get_text(const json& j, const std::string& key, const std::string& fallback,
                     size_t max) {
  std::string s = fallback;
  if (j.contains(key + "_hex")) {
    auto v = from_hex(j.at(key + "_hex").get<std::string>(), max);
    s.assign(v.begin(), v.end());
  } else if (j.contains(key)) {
    s = j.at(key).get<std::string>();
  }
  if (s.size() > max) throw std::invalid_argument(key + " longer than " + std::to_string(max) + " bytes");
  return s;
}

// Reads any integer as long long and rejects negatives and values above T's maximum; e.g. 256 for
// a uint8_t field throws. A missing key gives the fallback; a non-number throws from get.
template <typename T>
T get_num(const json& j, const char* key, T fallback) {
  if (!j.contains(key)) return fallback;
  const auto v = j.at(key).get<long long>();
  if (v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max())
    throw std::invalid_argument(std::string(key) + " out of range");
  return static_cast<T>(v);
}

// A present but empty string gives an empty vector, not the fallback.
std::vector<uint8_t> get_bytes(const json& j, const char* key, const std::vector<uint8_t>& fallback,
                               size_t max) {
  if (!j.contains(key)) return fallback;
  return from_hex(j.at(key).get<std::string>(), max);
}

// Every byte field is written as hex; an empty field becomes an empty string, which from_hex reads
// back as an empty vector.
json vendor_to_json(const vendor_settings& v) {
  return json{{"usb_ids_set", v.usb_ids_set},
              {"usb_vid", v.usb_vid},
              {"usb_pid", v.usb_pid},
              {"inquiry", to_hex(v.inquiry)},
              {"ble_name", to_hex(v.ble_name)},
              {"ble_name_flag", v.ble_name_flag},
              {"ble_auth_code", to_hex(v.ble_auth_code)},
              {"ble_logo", to_hex(v.ble_logo)},
              {"usb_name", to_hex(v.usb_name)},
              {"atr", to_hex(v.atr)},
              {"display_template", to_hex(v.display_template)},
              {"usb_vendor", to_hex(v.usb_vendor)},
              {"ble_sleep", v.ble_sleep},
              {"cd_disabled", v.cd_disabled},
              {"cd_writable", v.cd_writable}};
}

// The bounds are those of the raw commands that set the values.
vendor_settings vendor_from_json(const json& j) {
  // Each missing field takes the struct's default; a present field of the wrong type throws from
  // value or get, which from_json reports as malformed.
  vendor_settings v;
  if (!j.is_object()) throw std::invalid_argument("vendor settings are not an object");
  v.usb_ids_set = j.value("usb_ids_set", false);
  v.usb_vid = get_num<uint16_t>(j, "usb_vid", 0);
  v.usb_pid = get_num<uint16_t>(j, "usb_pid", 0);
  v.inquiry = get_bytes(j, "inquiry", {}, 256);
  v.ble_name = get_bytes(j, "ble_name", {}, 16);
  v.ble_name_flag = get_num<uint8_t>(j, "ble_name_flag", 0);
  v.ble_auth_code = get_bytes(j, "ble_auth_code", {}, 32);
  v.ble_logo = get_bytes(j, "ble_logo", {}, 2048);
  v.usb_name = get_bytes(j, "usb_name", {}, 128);
  v.atr = get_bytes(j, "atr", {}, 128);
  v.display_template = get_bytes(j, "display_template", {}, 2048);
  v.usb_vendor = get_bytes(j, "usb_vendor", {}, 32);
  v.ble_sleep = get_num<uint8_t>(j, "ble_sleep", 0);
  v.cd_disabled = j.value("cd_disabled", false);
  v.cd_writable = j.value("cd_writable", false);
  return v;
}

}  // namespace

// The array takes the first dev_auth_key_size characters of default_dev_auth_key; the terminator
// is not copied.
persistent_state::persistent_state() {
  std::copy(default_dev_auth_key, default_dev_auth_key + dev_auth_key_size, dev_auth_key.begin());
}

persistent_state::~persistent_state() { OPENSSL_cleanse(dev_auth_key.data(), dev_auth_key.size()); }

// An explicit serial number wins; otherwise the identity serial cut to 32 bytes.
std::string persistent_state::device_serial_number() const {
  if (!serial_number.empty()) return serial_number;
  return serial.substr(0, serial_number_max);
}

// The raw bytes when they were set, else at most the first 64 bytes of the identity serial.
std::vector<uint8_t> persistent_state::hardware_serial() const {
  if (!raw_hwsn.empty()) return raw_hwsn;
  return std::vector<uint8_t>(serial.begin(), serial.begin() + std::min(serial.size(), raw_hwsn_max));
}

// free_space returns to total_space, so the space fields stay in the order from_json checks (free
// at most total).
void persistent_state::clear_card_file_system() {
  fs = card_fs::factory();
  fingers.apps.clear();
  free_space = total_space;
}

// "version" is the member's value; from_json never copies a document's version into the state it
// builds, so a loaded older document is saved again as the current version.
nlohmann::json persistent_state::to_json() const {
  json j{{"version", version},
         {"serial", serial},
         {"firmware_version", firmware_version},
         {"struct_version", struct_version},
         {"hardware_version", hardware_version},
         {"alg_sym_cap", alg_sym_cap},
         {"alg_asym_cap", alg_asym_cap},
         {"alg_hash_cap", alg_hash_cap},
         {"dev_auth_alg_id", dev_auth_alg_id},
         {"fs_capacity", fs_capacity},
         {"total_space", total_space},
         {"free_space", free_space},
         {"max_command_data", max_command_data},
         {"feature_word", feature_word},
         {"capability_word", capability_word},
         {"dev_auth_retries", dev_auth_retries},
         {"oem_data", to_hex(oem_data)},
         {"device_status", device_status},
         {"raw_hwsn", to_hex(raw_hwsn)},
         {"cos_locked", cos_locked},
         {"format_param", format_param},
         {"format_byte1", format_byte1},
         {"format_byte2", format_byte2},
         {"vendor", vendor_to_json(vendor)},
         {"card_fs", fs.to_json()},
         {"fingers", fingers.to_json()}};
  // Sealed like the PIN keys (state_seal.h); documents with "dev_auth_key"
  // in clear still load.
  std::vector<uint8_t> key(dev_auth_key.begin(), dev_auth_key.end());
  // Only the sealed form is written; the plain copy made for sealing is cleansed right after.
  j["dev_auth_key_sealed"] = seal::seal_hex(dev_auth_seal_label, key);
  OPENSSL_cleanse(key.data(), key.size());
  // Text fields go last through put_text, which picks "label" or "label_hex" per value.
  put_text(j, "label", label);
  put_text(j, "manufacturer", manufacturer);
  put_text(j, "issuer", issuer);
  put_text(j, "serial_number", serial_number);
  return j;
}

bool persistent_state::from_json(const nlohmann::json& j, std::string* error) {
  // Writes the reason only when the caller asked for one and always yields false, so each early
  // return leaves *this unchanged.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  try {
    if (!j.is_object()) return fail("token state is not a JSON object");
    // Built from defaults, so every field the document lacks keeps its default value.
    persistent_state s;
    // A missing "version" or "serial" makes at() throw, reported through the catch below as
    // malformed.
    const int v = j.at("version").get<int>();
    if (v < 1 || v > current_version)
      return fail("unsupported token state version " + std::to_string(v));
    s.serial = j.at("serial").get<std::string>();
    if (s.serial.empty() || s.serial.size() > 64) return fail("bad serial");
    s.firmware_version = get_num<uint16_t>(j, "firmware_version", s.firmware_version);
    // Version 1 documents supply only the serial, firmware version, label and manufacturer; every
    // other field keeps its default, and the label is cut rather than rejected, e.g. a 50-byte
    // label loads as its first 32 bytes.
    if (v == 1) {
      // Version 1 allowed 64-byte labels; the device information holds 32.
      s.label = get_text(j, "label", s.label, 64);
      if (s.label.size() > label_max) s.label.resize(label_max);
      s.manufacturer = get_text(j, "manufacturer", s.manufacturer, text_field_max);
      *this = std::move(s);
      return true;
    }
    s.label = get_text(j, "label", s.label, label_max);
    s.manufacturer = get_text(j, "manufacturer", s.manufacturer, text_field_max);
    s.issuer = get_text(j, "issuer", s.issuer, text_field_max);
    s.serial_number = get_text(j, "serial_number", s.serial_number, serial_number_max);
    s.struct_version = get_num<uint16_t>(j, "struct_version", s.struct_version);
    s.hardware_version = get_num<uint16_t>(j, "hardware_version", s.hardware_version);
    s.alg_sym_cap = get_num<uint32_t>(j, "alg_sym_cap", s.alg_sym_cap);
    s.alg_asym_cap = get_num<uint32_t>(j, "alg_asym_cap", s.alg_asym_cap);
    s.alg_hash_cap = get_num<uint32_t>(j, "alg_hash_cap", s.alg_hash_cap);
    s.dev_auth_alg_id = get_num<uint32_t>(j, "dev_auth_alg_id", s.dev_auth_alg_id);
    s.fs_capacity = get_num<uint32_t>(j, "fs_capacity", s.fs_capacity);
    s.total_space = get_num<uint32_t>(j, "total_space", s.total_space);
    s.free_space = get_num<uint32_t>(j, "free_space", s.free_space);
    // E.g. total_space 0x30000 with fs_capacity 0x20000 fails, as does any free_space above
    // total_space.
    if (s.total_space > s.fs_capacity || s.free_space > s.total_space)
      return fail("space fields out of order");
    s.max_command_data = get_num<uint16_t>(j, "max_command_data", s.max_command_data);
    if (s.max_command_data < min_command_data) return fail("max_command_data too small");
    s.feature_word = get_num<uint16_t>(j, "feature_word", s.feature_word);
    s.capability_word = get_num<uint16_t>(j, "capability_word", s.capability_word);
    // Either form of the key is optional, and without one the default key stays; giving both is
    // refused.
    if (j.contains("dev_auth_key_sealed") && j.contains("dev_auth_key"))
      return fail("dev_auth_key both sealed and in clear");
    if (j.contains("dev_auth_key_sealed") || j.contains("dev_auth_key")) {
      std::vector<uint8_t> key =
          j.contains("dev_auth_key_sealed")
              ? seal::open_hex(dev_auth_seal_label, j.at("dev_auth_key_sealed").get<std::string>(),
                               dev_auth_key_size)
              : from_hex(j.at("dev_auth_key").get<std::string>(), dev_auth_key_size);
      // from_hex throws above 16 bytes but accepts fewer, e.g. 8, so the length is checked here;
      // the temporary is cleansed whether or not it fits.
      const bool ok = key.size() == dev_auth_key_size;
      if (ok) std::copy(key.begin(), key.end(), s.dev_auth_key.begin());
      OPENSSL_cleanse(key.data(), key.size());
      if (!ok) return fail("dev_auth_key is not 16 bytes");
    }
    s.dev_auth_retries = get_num<uint8_t>(j, "dev_auth_retries", s.dev_auth_retries);
    if (s.dev_auth_retries > dev_auth_max_retries) return fail("dev_auth_retries above the maximum");
    // The fallback is the default 512-byte fill, and the size check rejects any other length, e.g.
    // an empty string or 128 bytes.
    s.oem_data = get_bytes(j, "oem_data", s.oem_data, oem_size);
    if (s.oem_data.size() != oem_size) return fail("oem_data is not " + std::to_string(oem_size) + " bytes");
    s.device_status = get_num<uint8_t>(j, "device_status", s.device_status);
    // Absent means empty, so hardware_serial falls back to the identity serial.
    s.raw_hwsn = get_bytes(j, "raw_hwsn", {}, raw_hwsn_max);
    s.cos_locked = j.value("cos_locked", false);
    s.format_param = get_num<uint8_t>(j, "format_param", 0);
    s.format_byte1 = get_num<uint8_t>(j, "format_byte1", 0);
    s.format_byte2 = get_num<uint8_t>(j, "format_byte2", 0);
    if (j.contains("vendor")) s.vendor = vendor_from_json(j.at("vendor"));
    // Documents before version 3 have no card file system: the factory one.
    if (v >= 3 && j.contains("card_fs")) s.fs = card_fs::from_json(j.at("card_fs"));
    if (j.contains("fingers")) s.fingers = finger_store::from_json(j.at("fingers"));
    *this = std::move(s);
    return true;
  } catch (const std::exception& e) {
    return fail(std::string("malformed token state: ") + e.what());
  }
}

// Each buffer holding secrets is overwritten with OPENSSL_cleanse before clear, since clearing a
// vector only drops its size and leaves the bytes in memory. The sensor's operation is ended
// rather than the sensor itself reset.
void volatile_state::wipe() {
  crypto.wipe();
  keys.clear();
  security.clear();
  if (!last_challenge.empty()) OPENSSL_cleanse(last_challenge.data(), last_challenge.size());
  last_challenge.clear();
  if (!remote_unblock_request.empty())
    OPENSSL_cleanse(remote_unblock_request.data(), remote_unblock_request.size());
  remote_unblock_request.clear();
  chain_active = false;
  chain_cla = chain_ins = chain_p1 = chain_p2 = 0;
  if (!chain_data.empty()) OPENSSL_cleanse(chain_data.data(), chain_data.size());
  chain_data.clear();
  for (auto& kv : session_keys)
    if (!kv.second.empty()) OPENSSL_cleanse(kv.second.data(), kv.second.size());
  session_keys.clear();
  open_apps.clear();
  sign_button = 0;
  ram_alg = 0;
  ram_bits = 0;
  ram_public.clear();
  if (!ram_private.empty()) OPENSSL_cleanse(ram_private.data(), ram_private.size());
  ram_private.clear();
  cursor_command = 0;
  cursor_ins = 0;
  cursor_target.clear();
  cursor_offset = 0;
  device_authenticated = false;
  sensor.end_operation();
  leds.clear();
  lcd_text.clear();
  last_key = 0;
  bootloader_requested = false;
}

}  // namespace vtok
