// The files of an application on the virtual token: a flat set of named
// data files, each with a fixed size and read and write rights. Part of the
// persistent state (docs/files.md has the rules and the saved form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vtok {

// Access rights of files (and the create-file rights of an application).
namespace rights {
constexpr uint32_t nobody = 0x00;
constexpr uint32_t admin = 0x01;
constexpr uint32_t user = 0x10;
constexpr uint32_t admin_or_user = 0x11;
constexpr uint32_t everyone = 0xFF;

// One of the five values above.
bool valid(uint32_t r);
// Whether a holder of the given verified PINs passes `r`. An invalid
// value passes nobody.
bool allows(uint32_t r, bool admin_verified, bool user_verified);
}  // namespace rights

struct file_record {
  static constexpr size_t name_max = 32;
  static constexpr size_t size_max = 65535;

  std::string name;  // 1..32 bytes, no zero byte
  uint32_t read_rights = rights::everyone;
  uint32_t write_rights = rights::everyone;
  std::vector<uint8_t> data;  // the file's size is data.size()
};

struct file_set {
  // Files per application.
  static constexpr size_t files_max = 64;

  std::vector<file_record> files;  // creation order

  file_record* find(const std::string& name);
  bool remove(const std::string& name);
  // Bytes the files take together.
  size_t bytes() const;

  nlohmann::json to_json() const;
  // Throws std::invalid_argument (or a json exception) on a malformed list.
  static file_set from_json(const nlohmann::json& j);
};

}  // namespace vtok
