/*
 * Holds the card file system's records and moves them between memory and the saved JSON form.
 * card_fs::to_json walks applications, their PIN records, containers with key-pair slots,
 * certificates and extension tags, and their file sets, writing bytes as hex and sealing PIN and
 * private keys through state_seal. from_json reverses the walk and accepts sealed or clear keys,
 * checking each field it reads and refusing the whole document on the first error. secret_bytes
 * overwrites key bytes when they are replaced or destroyed. Lookups are linear, and new ids are
 * the smallest unused from 1.
 */
#include "card_fs.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "state_seal.h"

namespace vtok {

namespace {

using nlohmann::json;

// Raw bytes of card_fs::hidden_name, the name shared by the hidden application and its container;
// the string takes the bytes up to the terminating zero.
const char hidden_name_bytes[] = "\xC8\xB0\xD9\xB7\xA1\xD4\xD5\xD5";

std::string hex_of(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string hex_of(const std::vector<uint8_t>& v) { return hex_of(v.data(), v.size()); }
std::string hex_of(const std::string& s) {
  return hex_of(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad hex digit");
}

std::vector<uint8_t> bytes_of_hex(const json& j, size_t max) {
  const std::string s = j.get<std::string>();
  if (s.size() % 2 != 0 || s.size() / 2 > max) throw std::invalid_argument("bad hex field");
  std::vector<uint8_t> v(s.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return v;
}

// Names must be 1..max bytes with no zero byte, so an empty hex string is refused here although
// bytes_of_hex accepts it.
std::string name_of_hex(const json& j, size_t max) {
  std::vector<uint8_t> v = bytes_of_hex(j, max);
  if (v.empty() || std::find(v.begin(), v.end(), 0) != v.end())
    throw std::invalid_argument("bad name");
  return std::string(v.begin(), v.end());
}

// Reading through long long lets one range check serve every target type: num<uint8_t>(j,
// "max_retries", 0, 15) with 20 throws "max_retries out of range" instead of storing a truncated
// value.
template <typename T>
T num(const json& j, const char* key, T lo, T hi) {
  const long long v = j.at(key).get<long long>();
  if (v < static_cast<long long>(lo) || v > static_cast<long long>(hi))
    throw std::invalid_argument(std::string(key) + " out of range");
  return static_cast<T>(v);
}

// A PIN's keys are saved sealed (state_seal.h): "sealed" holds the box of
// key ‖ change_key (16 or 32 bytes). Records saved before carry "key" and
// "change_key" in clear; they load, and the next save seals them. A record
// with both forms is refused.
constexpr char pin_seal_label[] = "vtoken pin keys";

json pin_to_json(const pin_record& p) {
  json j{{"max_retries", p.max_retries},
         {"retries_left", p.retries_left},
         {"default", p.is_default}};
  // An unset PIN is written as an empty clear key, which pin_from_json reads back as unset.
  if (!p.set()) {
    j["key"] = "";
    return j;
  }
  // keys is a plain vector holding 16 bytes, or 32 with a change key, so it is cleansed by hand
  // after sealing.
  std::vector<uint8_t> keys(p.key.v);
  keys.insert(keys.end(), p.change_key.v.begin(), p.change_key.v.end());
  j["sealed"] = seal::seal_hex(pin_seal_label, keys);
  OPENSSL_cleanse(keys.data(), keys.size());
  return j;
}

pin_record pin_from_json(const json& j) {
  pin_record p;
  if (j.contains("sealed")) {
    if (j.contains("key") || j.contains("change_key"))
      throw std::invalid_argument("PIN record both sealed and in clear");
    // Wrapping the opened box in secret_bytes wipes it on return and also when the length check
    // throws.
    secret_bytes keys(seal::open_hex(pin_seal_label, j.at("sealed").get<std::string>(), 32));
    if (keys.v.size() != 16 && keys.v.size() != 32) throw std::invalid_argument("bad sealed PIN keys");
    // The first 16 bytes are always the key; only a 32-byte box carries a change key.
    p.key = secret_bytes(std::vector<uint8_t>(keys.v.begin(), keys.v.begin() + 16));
    if (keys.v.size() == 32)
      p.change_key = secret_bytes(std::vector<uint8_t>(keys.v.begin() + 16, keys.v.end()));
  } else {
    p.key = secret_bytes(bytes_of_hex(j.at("key"), 16));
    // An empty clear key is allowed and means no PIN; any length other than 16 is refused.
    if (!p.key.v.empty() && p.key.v.size() != 16) throw std::invalid_argument("PIN key not 16 bytes");
    if (j.contains("change_key")) {
      p.change_key = secret_bytes(bytes_of_hex(j.at("change_key"), 16));
      if (p.change_key.v.size() != 16 || !p.set()) throw std::invalid_argument("bad PIN change key");
    }
  }
  p.max_retries = num<uint8_t>(j, "max_retries", 0, pin_record::max_retries_limit);
  // retries_left is bounded by the max_retries just read, so the order matters: max 5 with 6 left
  // is refused.
  p.retries_left = num<uint8_t>(j, "retries_left", 0, p.max_retries);
  p.is_default = j.at("default").get<bool>();
  return p;
}

constexpr size_t key_blob_max = 4096;

// Private keys are saved sealed ("private_sealed", empty for none); slots
// saved before carry "private" in clear and load as well.
constexpr char private_seal_label[] = "vtoken private key";

// An absent private key is saved as an empty string rather than a sealed empty box, and
// slot_from_json reads it back as absent.
json slot_to_json(const key_pair_slot& s) {
  return json{{"alg", s.alg},
              {"bits", s.bits},
              {"public", hex_of(s.public_key)},
              {"private_sealed", s.private_key.v.empty()
                                     ? std::string()
                                     : seal::seal_hex(private_seal_label, s.private_key.v)}};
}

key_pair_slot slot_from_json(const json& j) {
  key_pair_slot s;
  s.alg = num<uint8_t>(j, "alg", 0, 2);
  s.bits = num<uint32_t>(j, "bits", 0, 65536);
  s.public_key = bytes_of_hex(j.at("public"), key_blob_max);
  // A slot with neither field fails in j.at("private") with a json exception.
  if (j.contains("private_sealed")) {
    if (j.contains("private")) throw std::invalid_argument("private key both sealed and in clear");
    const std::string box = j.at("private_sealed").get<std::string>();
    if (!box.empty()) s.private_key = secret_bytes(seal::open_hex(private_seal_label, box, key_blob_max));
  } else {
    s.private_key = secret_bytes(bytes_of_hex(j.at("private"), key_blob_max));
  }
  return s;
}

json container_to_json(const container_record& c) {
  json ext = json::object();
  // Tags become decimal object keys because JSON object keys are strings.
  for (const auto& kv : c.ext) ext[std::to_string(kv.first)] = hex_of(kv.second);
  return json{{"name", hex_of(c.name)},
              {"id", c.id},
              {"hidden", c.hidden},
              {"sign", slot_to_json(c.sign)},
              {"exchange", slot_to_json(c.exchange)},
              {"sign_cert", hex_of(c.sign_cert)},
              {"exchange_cert", hex_of(c.exchange_cert)},
              {"ext", ext}};
}

container_record container_from_json(const json& j) {
  container_record c;
  c.name = name_of_hex(j.at("name"), container_record::name_max);
  c.id = num<uint16_t>(j, "id", 1, 0xFFFF);
  c.hidden = j.at("hidden").get<bool>();
  c.sign = slot_from_json(j.at("sign"));
  c.exchange = slot_from_json(j.at("exchange"));
  c.sign_cert = bytes_of_hex(j.at("sign_cert"), container_record::cert_max);
  c.exchange_cert = bytes_of_hex(j.at("exchange_cert"), container_record::cert_max);
  const json& ext = j.at("ext");
  if (!ext.is_object() || ext.size() > container_record::ext_tags_max)
    throw std::invalid_argument("bad container extension data");
  for (auto it = ext.begin(); it != ext.end(); ++it) {
    // stoul throws for a key that does not start with digits or that overflows, failing the load.
    const unsigned long tag = std::stoul(it.key());
    if (tag > 0xFFFF) throw std::invalid_argument("bad extension tag");
    c.ext[static_cast<uint16_t>(tag)] = bytes_of_hex(it.value(), container_record::ext_value_max);
  }
  return c;
}

json app_to_json(const application_record& a) {
  json conts = json::array();
  for (const auto& c : a.containers) conts.push_back(container_to_json(c));
  return json{{"name", hex_of(a.name)},
              {"id", a.id},
              {"hidden", a.hidden},
              {"admin_pin", pin_to_json(a.admin_pin)},
              {"user_pin", pin_to_json(a.user_pin)},
              {"create_file_rights", a.create_file_rights},
              {"ext", hex_of(a.ext.data(), a.ext.size())},
              {"containers", conts},
              {"files", a.files.to_json()}};
}

application_record app_from_json(const json& j) {
  application_record a;
  a.name = name_of_hex(j.at("name"), application_record::name_max);
  a.id = num<uint16_t>(j, "id", 1, 0xFFFF);
  a.hidden = j.at("hidden").get<bool>();
  a.admin_pin = pin_from_json(j.at("admin_pin"));
  a.user_pin = pin_from_json(j.at("user_pin"));
  // Any 32-bit value is accepted; rights::allows passes nobody for a value outside the five of
  // rights::valid.
  a.create_file_rights = num<uint32_t>(j, "create_file_rights", 0, 0xFFFFFFFFu);
  std::vector<uint8_t> ext = bytes_of_hex(j.at("ext"), 4);
  if (ext.size() != 4) throw std::invalid_argument("application extension bytes not 4");
  std::copy(ext.begin(), ext.end(), a.ext.begin());
  const json& conts = j.at("containers");
  if (!conts.is_array() || conts.size() > application_record::containers_max + 1)
    throw std::invalid_argument("bad container list");
  for (const auto& c : conts) {
    container_record r = container_from_json(c);
    // Both the name and the id must be new within this application.
    if (a.find_container(r.name) || a.find_container(r.id))
      throw std::invalid_argument("duplicate container");
    a.containers.push_back(std::move(r));
  }
  // Saved before files existed: none.
  if (j.contains("files")) a.files = file_set::from_json(j.at("files"));
  return a;
}

}  // namespace

// The self-check keeps x = x from wiping its own bytes before copying them.
secret_bytes& secret_bytes::operator=(const secret_bytes& o) {
  if (this != &o) {
    wipe();
    v = o.v;
  }
  return *this;
}

// A moved-from vector is left in an unspecified state, so clearing it makes the source surely
// empty.
secret_bytes& secret_bytes::operator=(secret_bytes&& o) noexcept {
  if (this != &o) {
    wipe();
    v = std::move(o.v);
    o.v.clear();
  }
  return *this;
}

secret_bytes::~secret_bytes() { wipe(); }

void secret_bytes::wipe() {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// Copies at most 16 PIN bytes into a zeroed 16-byte buffer, hashes all 16 with SHA-1 and keeps the
// first 16 of the 20 digest bytes. For "1234" (n = 4) the buffer is those four bytes and twelve
// zeros; bytes after the sixteenth never affect the key.
secret_bytes pin_key_of(const uint8_t* pin, size_t n) {
  uint8_t padded[16] = {};
  std::copy(pin, pin + std::min<size_t>(n, 16), padded);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(padded, sizeof padded, digest);
  secret_bytes k(std::vector<uint8_t>(digest, digest + 16));
  OPENSSL_cleanse(padded, sizeof padded);
  OPENSSL_cleanse(digest, sizeof digest);
  return k;
}

uint8_t container_record::type() const {
  if (sign.present()) return sign.alg;
  if (exchange.present()) return exchange.alg;
  return 0;
}

container_record* application_record::find_container(const std::string& n) {
  for (auto& c : containers)
    if (c.name == n) return &c;
  return nullptr;
}

container_record* application_record::find_container(uint16_t cid) {
  for (auto& c : containers)
    if (c.id == cid) return &c;
  return nullptr;
}

uint16_t application_record::free_container_id() const {
  // The counter is 32-bit so that 0xFFFF is tried and the loop ends; a uint16_t counter would wrap
  // to 0 and never stop. With ids {1, 2, 4} in use the result is 3.
  for (uint32_t id = 1; id <= 0xFFFF; ++id)
    if (std::none_of(containers.begin(), containers.end(),
                     [id](const container_record& c) { return c.id == id; }))
      return static_cast<uint16_t>(id);
  return 0;
}

const std::string card_fs::hidden_name(hidden_name_bytes);

// The PINs keep pin_record's defaults with empty keys, so they are unset, and create_file_rights
// stays 0, which is rights::nobody.
card_fs card_fs::factory() {
  card_fs fs;
  application_record a;
  a.name = hidden_name;
  a.id = 1;
  a.hidden = true;
  container_record c;
  c.name = hidden_name;
  c.id = 1;
  c.hidden = true;
  a.containers.push_back(std::move(c));
  fs.applications.push_back(std::move(a));
  return fs;
}

application_record* card_fs::find(const std::string& n) {
  for (auto& a : applications)
    if (a.name == n) return &a;
  return nullptr;
}

application_record* card_fs::find(uint16_t id) {
  for (auto& a : applications)
    if (a.id == id) return &a;
  return nullptr;
}

size_t card_fs::visible_count() const {
  return static_cast<size_t>(std::count_if(applications.begin(), applications.end(),
                                           [](const application_record& a) { return !a.hidden; }));
}

uint16_t card_fs::free_app_id() const {
  for (uint32_t id = 1; id <= 0xFFFF; ++id)
    if (std::none_of(applications.begin(), applications.end(),
                     [id](const application_record& a) { return a.id == id; }))
      return static_cast<uint16_t>(id);
  return 0;
}

// Applications are written in vector order, so loading keeps creation order.
nlohmann::json card_fs::to_json() const {
  json apps = json::array();
  for (const auto& a : applications) apps.push_back(app_to_json(a));
  return json{{"applications", apps}};
}

card_fs card_fs::from_json(const nlohmann::json& j) {
  card_fs fs;
  const json& apps = j.at("applications");
  // applications_max counts visible applications, so one more entry leaves room for the hidden
  // one.
  if (!apps.is_array() || apps.size() > applications_max + 1)
    throw std::invalid_argument("bad application list");
  for (const auto& a : apps) {
    application_record r = app_from_json(a);
    if (fs.find(r.name) || fs.find(r.id)) throw std::invalid_argument("duplicate application");
    // An application must be hidden exactly when it carries hidden_name.
    if (r.hidden != (r.name == hidden_name)) throw std::invalid_argument("bad hidden application");
    fs.applications.push_back(std::move(r));
  }
  // A missing hidden application is taken from factory and put first with the smallest free id,
  // because its factory id 1 may already be used: with ids 1 and 2 loaded it gets 3.
  if (!fs.find(hidden_name)) {
    card_fs f = factory();
    application_record hidden = std::move(f.applications.front());
    hidden.id = fs.free_app_id();
    fs.applications.insert(fs.applications.begin(), std::move(hidden));
  }
  return fs;
}

}  // namespace vtok
