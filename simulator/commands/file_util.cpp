/*
 * Parses the big-endian heads of the read and write commands and finds what they address: the
 * application by its 2-byte id, then the file by name. Rights are checked against the admin and
 * user PINs verified in that application. `readable` and `writable` bound an offset and length
 * against the file's current size.
 */
#include "commands/file_util.h"

#include <algorithm>

#include "commands/card_fs_util.h"

namespace vtok {
namespace filecmd {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool name_at(const uint8_t* p, size_t n, size_t at, size_t len, std::string* out) {
  // Written as `len > n - at` so that `at + len` cannot overflow; `at <= n` is checked first. The
  // length limit and the zero-byte rule are left to `plain_name`.
  if (at > n || len > n - at) return false;
  return fsutil::plain_name(p + at, len, file_record::name_max, out);
}

}  // namespace

bool parse_read_head(const uint8_t* p, size_t n, read_head* out) {
  if (n < 8) return false;
  out->app_id = be16(p);
  out->offset = be16(p + 2);
  out->length = be16(p + 4);
  const size_t name_len = be16(p + 6);
  if (!name_at(p, n, 8, name_len, &out->name)) return false;
  // For example, a 3-byte name gives used = 11; `read_file` requires this to equal the whole data
  // size.
  out->used = 8 + name_len;
  return true;
}

bool parse_write_head(const uint8_t* p, size_t n, write_head* out) {
  if (n < 6) return false;
  out->app_id = be16(p);
  out->offset = be16(p + 2);
  const size_t name_len = be16(p + 4);
  if (!name_at(p, n, 6, name_len, &out->name)) return false;
  const size_t at = 6 + name_len;
  // Safe because `name_at` has already ensured that `at <= n`; two more bytes are needed for the
  // data length.
  if (n - at < 2) return false;
  out->data_length = be16(p + at);
  out->used = at + 2;
  return true;
}

application_record* open_app_by_id(card_os& os, uint16_t app_id) {
  // Splits the id into the two big-endian bytes that `open_app` takes.
  const uint8_t id[2] = {static_cast<uint8_t>(app_id >> 8), static_cast<uint8_t>(app_id & 0xFF)};
  return fsutil::open_app(os, std::vector<uint8_t>(id, id + 2));
}

uint16_t find_file(card_os& os, uint16_t app_id, const std::string& name,
                   application_record** app, file_record** file) {
  *app = open_app_by_id(os, app_id);
  if (!*app) return sw::reference_not_found;
  *file = (*app)->files.find(name);
  return *file ? 0 : file_not_found;
}

bool allowed(card_os& os, const application_record& app, uint32_t r) {
  return rights::allows(r, fsutil::has(os, app.id, fsutil::admin_verified),
                        fsutil::has(os, app.id, fsutil::user_verified));
}

size_t readable(const file_record& f, size_t offset, size_t length) {
  // An offset at or past the end delivers nothing. Otherwise the read is clamped: with a 10-byte
  // file, offset 8 and length 5, it delivers 2 bytes.
  if (offset >= f.data.size()) return 0;
  return std::min(length, f.data.size() - offset);
}

bool writable(const file_record& f, size_t offset, size_t n) {
  // Written in subtraction form to avoid overflow; a zero-byte write exactly at the end of the
  // file passes.
  return offset <= f.data.size() && n <= f.data.size() - offset;
}

}  // namespace filecmd
}  // namespace vtok
