// Helpers of the file commands (plain and encrypted): the data layouts of
// the read and write commands, resolving the file they address and the
// rights checks against the application's security state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "card_fs.h"
#include "card_os.h"

namespace vtok {
namespace filecmd {

constexpr uint16_t file_exists = 0x6A92;
constexpr uint16_t file_not_found = 0x6A93;
constexpr uint16_t no_room = 0x6A84;  // also: a write past the end of the file

// ReadFile / CryptReadFile data: app id (2), offset (2), length (2), name
// length (2), name; `used` is the number of bytes these take.
struct read_head {
  uint16_t app_id = 0, offset = 0, length = 0;
  std::string name;
  size_t used = 0;
};
// WriteFile / CryptWriteFile data: app id (2), offset (2), name length (2),
// name, data length (2); `used` as above.
struct write_head {
  uint16_t app_id = 0, offset = 0, data_length = 0;
  std::string name;
  size_t used = 0;
};

// False when the data is too short for the head or the name is not 1..32
// bytes without a zero byte.
bool parse_read_head(const uint8_t* p, size_t n, read_head* out);
bool parse_write_head(const uint8_t* p, size_t n, write_head* out);

// The open application of that id; null when unknown or not open.
application_record* open_app_by_id(card_os& os, uint16_t app_id);

// The file addressed by (application id, name): 0 with *app and *file set,
// or the status word to answer (6A88 application, 6A93 file).
uint16_t find_file(card_os& os, uint16_t app_id, const std::string& name,
                   application_record** app, file_record** file);

// Whether the PINs verified in the application pass `r`.
bool allowed(card_os& os, const application_record& app, uint32_t r);

// The bytes a read at `offset` of up to `length` bytes delivers: what the
// file holds from there, empty at or past its end.
size_t readable(const file_record& f, size_t offset, size_t length);

// Whether a write of `n` bytes at `offset` stays inside the file.
bool writable(const file_record& f, size_t offset, size_t n);

}  // namespace filecmd
}  // namespace vtok
