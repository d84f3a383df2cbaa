// File commands (the application id in P1 P2, or first in the data):
//   CreateFile   80 30 app app, 44-byte record; the application's create-file rights
//   DeleteFile   80 32 app app, name; the application's create-file rights
//                and the file's write rights
//   EnumFiles    80 34 app app -> name list in pieces (6A9E: more follows)
//   GetFileInfo  80 36 app app, name -> size (4, big-endian), read and
//                write rights (4 each, least significant byte first)
//   SetFileInfo  C0 50 app app, name field (32), read and write rights (4
//                each, least significant byte first); create-file rights
//   ReadFile     80 38 00 00, app id, offset, length, name length, name
//                -> the bytes from offset (fewer at the end of the file);
//                the file's read rights
//   WriteFile    80 3A 00 00, app id, offset, name length, name, data
//                length, data; the file's write rights
// The layouts, rights and status words are in docs/files.md.
#include <algorithm>

#include "card_os.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/commands.h"
#include "commands/file_util.h"

namespace vtok {

namespace {

using namespace filecmd;

constexpr size_t record_size = 44;
constexpr size_t name_field = 32;
constexpr size_t info_size = 12;
constexpr size_t set_info_size = name_field + 8;
constexpr size_t list_piece = 256;
constexpr uint8_t enum_ins = 0x34;

uint16_t app_id_of(const command& cmd) { return static_cast<uint16_t>(cmd.p1 << 8 | cmd.p2); }

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytes the files of every application take together.
size_t used_bytes(card_os& os) {
  size_t n = 0;
  for (const auto& a : os.persistent().fs.applications) n += a.files.bytes();
  return n;
}

// The device information reports what the files leave free.
void update_free_space(card_os& os) {
  persistent_state& s = os.persistent();
  const size_t used = used_bytes(os);
  s.free_space = used >= s.total_space ? 0 : static_cast<uint32_t>(s.total_space - used);
}

response create_file(card_os& os, const command& cmd) {
  if (cmd.apdu_case != 3 || cmd.data.size() != record_size) return response::status(sw::wrong_length);
  const uint8_t* p = cmd.data.data();
  file_record f;
  if (!cmdutil::padded_text(p, name_field, name_field, &f.name) || f.name.empty())
    return response::status(sw::wrong_data);
  const uint32_t size = cmdutil::get_be32(p + 32);
  f.read_rights = le32(p + 36);
  f.write_rights = le32(p + 40);
  if (size > file_record::size_max || !rights::valid(f.read_rights) ||
      !rights::valid(f.write_rights))
    return response::status(sw::wrong_data);
  application_record* a = open_app_by_id(os, app_id_of(cmd));
  if (!a) return response::status(sw::reference_not_found);
  if (!allowed(os, *a, a->create_file_rights)) return response::status(sw::security_not_satisfied);
  if (a->files.find(f.name)) return response::status(file_exists);
  if (a->files.files.size() >= file_set::files_max ||
      used_bytes(os) + size > os.persistent().total_space)
    return response::status(no_room);
  f.data.assign(size, 0);
  a->files.files.push_back(std::move(f));
  update_free_space(os);
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response delete_file(card_os& os, const command& cmd) {
  std::string name;
  if (cmd.apdu_case != 3 ||
      !fsutil::plain_name(cmd.data.data(), cmd.data.size(), file_record::name_max, &name))
    return response::status(sw::wrong_length);
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t s = find_file(os, app_id_of(cmd), name, &a, &f)) return response::status(s);
  if (!allowed(os, *a, a->create_file_rights)) return response::status(sw::security_not_satisfied);
  // Deleting a file takes its content away: whoever may not change it may
  // not delete it either, whatever the application lets anyone create.
  if (!allowed(os, *a, f->write_rights)) return response::status(sw::security_not_satisfied);
  a->files.remove(name);
  update_free_space(os);
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response enum_files(card_os& os, const command& cmd) {
  if (cmd.apdu_case != 1 && cmd.apdu_case != 2) return response::status(sw::wrong_length);
  application_record* a = open_app_by_id(os, app_id_of(cmd));
  if (!a) return response::status(sw::reference_not_found);
  std::vector<std::string> names;
  for (const auto& f : a->files.files) names.push_back(f.name);
  const size_t piece = cmd.has_le ? std::min<size_t>(list_piece, cmd.le) : list_piece;
  return fsutil::serve_pieces(os, enum_ins, {cmd.p1, cmd.p2}, fsutil::name_list(names), piece,
                              true);
}

response get_file_info(card_os& os, const command& cmd) {
  std::string name;
  if (cmd.apdu_case != 4 || cmd.le < info_size ||
      !fsutil::plain_name(cmd.data.data(), cmd.data.size(), file_record::name_max, &name))
    return response::status(sw::wrong_length);
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t s = find_file(os, app_id_of(cmd), name, &a, &f)) return response::status(s);
  response r;
  r.data.assign(info_size, 0);
  cmdutil::put_be32(r.data, 0, static_cast<uint32_t>(f->data.size()));
  cmdutil::put_le32(r.data, 4, f->read_rights);
  cmdutil::put_le32(r.data, 8, f->write_rights);
  return r;
}

response set_file_info(card_os& os, const command& cmd) {
  if (cmd.apdu_case != 3 || cmd.data.size() != set_info_size)
    return response::status(sw::wrong_length);
  const uint8_t* p = cmd.data.data();
  std::string name;
  if (!cmdutil::padded_text(p, name_field, name_field, &name) || name.empty())
    return response::status(sw::wrong_data);
  const uint32_t read = le32(p + name_field), write = le32(p + name_field + 4);
  if (!rights::valid(read) || !rights::valid(write)) return response::status(sw::wrong_data);
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t s = find_file(os, app_id_of(cmd), name, &a, &f)) return response::status(s);
  if (!allowed(os, *a, a->create_file_rights)) return response::status(sw::security_not_satisfied);
  f->read_rights = read;
  f->write_rights = write;
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response read_file(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  read_head h;
  if (cmd.apdu_case != 4 || !parse_read_head(cmd.data.data(), cmd.data.size(), &h) ||
      h.used != cmd.data.size() || h.length == 0 || cmd.le < h.length)
    return response::status(sw::wrong_length);
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t s = find_file(os, h.app_id, h.name, &a, &f)) return response::status(s);
  if (!allowed(os, *a, f->read_rights)) return response::status(sw::security_not_satisfied);
  const size_t n = readable(*f, h.offset, h.length);
  response r;
  if (n > 0) r.data.assign(f->data.begin() + h.offset, f->data.begin() + h.offset + n);
  return r;
}

response write_file(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  write_head h;
  if (cmd.apdu_case != 3 || !parse_write_head(cmd.data.data(), cmd.data.size(), &h) ||
      cmd.data.size() - h.used != h.data_length)
    return response::status(sw::wrong_length);
  application_record* a = nullptr;
  file_record* f = nullptr;
  if (uint16_t s = find_file(os, h.app_id, h.name, &a, &f)) return response::status(s);
  if (!allowed(os, *a, f->write_rights)) return response::status(sw::security_not_satisfied);
  if (!writable(*f, h.offset, h.data_length)) return response::status(no_room);
  std::copy(cmd.data.begin() + static_cast<long>(h.used), cmd.data.end(),
            f->data.begin() + h.offset);
  if (h.data_length > 0) os.mark_persistent_changed();
  return response::status(sw::ok);
}

}  // namespace

void register_file_commands(card_os& os) {
  os.register_handler(0x80, 0x30, create_file);
  os.register_handler(0x80, 0x32, delete_file);
  os.register_handler(0x80, 0x34, enum_files);
  os.register_handler(0x80, 0x36, get_file_info);
  os.register_handler(0xC0, 0x50, set_file_info);
  os.register_handler(0x80, 0x38, read_file);
  os.register_handler(0x80, 0x3A, write_file);
}

}  // namespace vtok
