// Application commands:
//   CreateApplication  80 20 00 00, 80- or 84-byte record; device authentication
//   EnumApplication    80 22 00 00 -> name list in pieces (6A9E: more follows)
//   DeleteApplication  80 24 00 00, name; device authentication
//   OpenApplication    80 26 00 00, name -> 10 bytes: 8 information bytes, app id
//   CloseApplication   80 28 00 00, app id
//   GetAppExtenedInfo  C0 60 00 00, app id -> 8 bytes
//   UpdateApplication  C0 62 00 00, app id, 80- or 84-byte record; device
//                      authentication
// The record layout, the answers and the status words are in
// docs/applications.md.
#include <algorithm>

#include "card_os.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/commands.h"

namespace vtok {

namespace {

using namespace fsutil;

// Implements the token's application commands as card_os handlers that work on the application
// list in the persistent file system. Every handler checks P1/P2 first, then the APDU case and
// data length, and only then looks anything up; the commands that change applications also require
// device authentication. Creation and update parse the same 80- or 84-byte record into a
// parsed_record, turning each PIN into a derived key and a retry count. Open and close keep a
// per-id open count in the volatile state, and security state is forgotten when the last opener
// closes or when the application is updated or deleted. Every change to the application list calls
// mark_persistent_changed so that card_os reports it after the command.
constexpr size_t record_size = 80;
constexpr size_t record_ex_size = 84;
constexpr size_t name_field = 32;
constexpr size_t pin_field = 16;
constexpr size_t list_piece = 256;
constexpr size_t open_answer_size = 10;
constexpr size_t ext_info_size = 8;

// A record parsed from command data before it is applied to an application_record; ext stays all
// zero unless the record had 84 bytes.
struct parsed_record {
  std::string name;
  pin_record admin, user;
  uint32_t rights = 0;
  bool has_ext = false;
  std::array<uint8_t, 4> ext{};
};

// Reads one 16-byte PIN field and its big-endian 32-bit retry count, keeping only the derived key
// and zeroing the plaintext copy before returning. An empty PIN fails, and so does a count of 0 or
// one above pin_record::max_retries_limit. The new PIN starts with retries_left equal to
// max_retries and is marked as default.
bool parse_pin(const uint8_t* field, const uint8_t* retries, pin_record* out) {
  std::string pin;
  if (!cmdutil::padded_text(field, pin_field, pin_field, &pin) || pin.empty()) return false;
  const uint32_t n = cmdutil::get_be32(retries);
  if (n == 0 || n > pin_record::max_retries_limit) return false;
  out->key = pin_key_of(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  std::fill(pin.begin(), pin.end(), '\0');
  out->max_retries = out->retries_left = static_cast<uint8_t>(n);
  out->is_default = true;
  return true;
}

// 0 or the status word for a malformed record.
uint16_t parse_record(const uint8_t* p, size_t n, parsed_record* out) {
  // Byte layout: name at 0..31, admin PIN at 32..47 with its retries at 48..51, user PIN at 52..67
  // with its retries at 68..71, rights at 72..75, and the extension at 80..83 in the 84-byte form;
  // bytes 76..79 are never read. Length is checked first, so a record of the wrong size answers
  // 6700 rather than 6A80.
  if (n != record_size && n != record_ex_size) return sw::wrong_length;
  if (!cmdutil::padded_text(p, name_field, name_field, &out->name) || out->name.empty())
    return sw::wrong_data;
  if (!parse_pin(p + 32, p + 48, &out->admin) || !parse_pin(p + 52, p + 68, &out->user))
    return sw::wrong_data;
  // Rights are little-endian, unlike the retry counts: bytes 01 02 00 00 give 0x00000201.
  out->rights = static_cast<uint32_t>(p[72]) | static_cast<uint32_t>(p[73]) << 8 |
                static_cast<uint32_t>(p[74]) << 16 | static_cast<uint32_t>(p[75]) << 24;
  if (n == record_ex_size) {
    out->has_ext = true;
    std::copy(p + 80, p + 84, out->ext.begin());
  }
  return 0;
}

bool header_ok(const command& cmd) { return cmd.p1 == 0 && cmd.p2 == 0; }

response create_application(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3) return response::status(sw::wrong_length);
  parsed_record rec;
  // Format errors are checked before authentication, so a malformed record answers 6700 or 6A80
  // even when the device is not authenticated.
  if (uint16_t s = parse_record(cmd.data.data(), cmd.data.size(), &rec)) return response::status(s);
  if (!os.volatiles().device_authenticated) return response::status(sw::security_not_satisfied);
  card_fs& fs = os.persistent().fs;
  // Names are unique; a duplicate answers the file system's exists status.
  if (fs.find(rec.name)) return response::status(exists);
  const uint16_t id = fs.free_app_id();
  // free_app_id returns 0 when no id is left, and running out of ids or reaching applications_max
  // both answer no_room.
  if (fs.visible_count() >= card_fs::applications_max || id == 0) return response::status(no_room);
  application_record a;
  a.name = rec.name;
  a.id = id;
  a.admin_pin = std::move(rec.admin);
  a.user_pin = std::move(rec.user);
  a.create_file_rights = rec.rights;
  // This is copied even for an 80-byte record, in which case the stored extension is all zero.
  a.ext = rec.ext;
  fs.applications.push_back(std::move(a));
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response enum_applications(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  // Cases 1 and 2 are both accepted, so Le may be absent.
  if (cmd.apdu_case != 1 && cmd.apdu_case != 2) return response::status(sw::wrong_length);
  std::vector<std::string> names;
  // Hidden applications are left out of the list.
  for (const auto& a : os.persistent().fs.applications)
    if (!a.hidden) names.push_back(a.name);
  // The list is handed out in pieces of at most list_piece bytes.
  return serve_pieces(os, cmd.ins, {}, name_list(names), list_piece, true);
}

response delete_application(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  std::string name;
  if (cmd.apdu_case != 3 || !plain_name(cmd.data.data(), cmd.data.size(), name_field, &name))
    return response::status(sw::wrong_length);
  if (!os.volatiles().device_authenticated) return response::status(sw::security_not_satisfied);
  card_fs& fs = os.persistent().fs;
  application_record* a = fs.find(name);
  if (!a) return response::status(sw::reference_not_found);
  // A hidden application exists but cannot be deleted, so it answers 6985 rather than 6A88.
  if (a->hidden) return response::status(sw::conditions_not_satisfied);
  // The id is copied first because erase invalidates a.
  const uint16_t id = a->id;
  // The pointer returned by find is turned into an index into the applications vector.
  fs.applications.erase(fs.applications.begin() + (a - fs.applications.data()));
  // Its fingerprints go with it: a later application may get the same id.
  os.persistent().fingers.apps.erase(id);
  // Any verified PIN state and the open count for the id are dropped as well.
  forget_security(os, id);
  os.volatiles().open_apps.erase(id);
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

std::vector<uint8_t> open_answer(const application_record& a) {
  std::vector<uint8_t> d(open_answer_size);
  // Answer layout: rights big-endian in bytes 0..3, admin and user retries left in bytes 4 and 5,
  // their maxima in bytes 6 and 7, and the id big-endian in bytes 8..9. The rights therefore come
  // back in the opposite byte order from the record.
  cmdutil::put_be32(d, 0, a.create_file_rights);
  d[4] = a.admin_pin.retries_left;
  d[5] = a.user_pin.retries_left;
  d[6] = a.admin_pin.max_retries;
  d[7] = a.user_pin.max_retries;
  cmdutil::put_be16(d, 8, a.id);
  return d;
}

response open_application(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  std::string name;
  // Only case 4 is accepted, with Le of at least 10 so that the whole answer fits.
  if (cmd.apdu_case != 4 || cmd.le < open_answer_size ||
      !plain_name(cmd.data.data(), cmd.data.size(), name_field, &name))
    return response::status(sw::wrong_length);
  application_record* a = os.persistent().fs.find(name);
  if (!a) return response::status(sw::reference_not_found);
  // Each open raises the count for the id, so an application opened twice needs two closes before
  // its security state is forgotten.
  ++os.volatiles().open_apps[a->id];
  response r;
  r.data = open_answer(*a);
  return r;
}

response close_application(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  // The data is the 2-byte application id taken from the open answer.
  if (cmd.apdu_case != 3 || cmd.data.size() != 2) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  auto& open = os.volatiles().open_apps;
  // Security state is forgotten only when the last opener closes.
  if (--open[a->id] == 0) {
    open.erase(a->id);
    forget_security(os, a->id);
  }
  return response::status(sw::ok);
}

response get_app_ext_info(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4 || cmd.data.size() != 2 || cmd.le < ext_info_size)
    return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  response r;
  r.data.assign(a->ext.begin(), a->ext.end());
  // State byte: 0x10 when the user PIN is verified and 0x01 when the admin PIN is, so both
  // together give 0x11. The answer is the 4 extension bytes, then this byte, then 3 zero bytes.
  uint8_t state = 0;
  if (has(os, a->id, user_verified)) state |= 0x10;
  if (has(os, a->id, admin_verified)) state |= 0x01;
  r.data.insert(r.data.end(), {state, 0, 0, 0});
  return r;
}

response update_application(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  // The data is a 2-byte id followed by the record, so 82 or 86 bytes in total; the record length
  // check rejects any other size.
  if (cmd.apdu_case != 3 || cmd.data.size() < 2) return response::status(sw::wrong_length);
  parsed_record rec;
  if (uint16_t s = parse_record(cmd.data.data() + 2, cmd.data.size() - 2, &rec))
    return response::status(s);
  // open_app reads the id from the first two bytes of the data.
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  if (!os.volatiles().device_authenticated) return response::status(sw::security_not_satisfied);
  if (a->hidden) return response::status(sw::conditions_not_satisfied);
  // An update cannot rename the application; a different name answers 6A80.
  if (rec.name != a->name) return response::status(sw::wrong_data);
  a->admin_pin = std::move(rec.admin);
  a->user_pin = std::move(rec.user);
  a->create_file_rights = rec.rights;
  // An 80-byte record keeps the existing extension bytes, whereas creation stores zeros.
  if (rec.has_ext) a->ext = rec.ext;
  // The new PINs invalidate any verification obtained with the old ones.
  forget_security(os, a->id);
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

}  // namespace

// Installs the seven handlers: the first five under CLA 80 and the last two under C0.
void register_application_commands(card_os& os) {
  os.register_handler(0x80, 0x20, create_application);
  os.register_handler(0x80, 0x22, enum_applications);
  os.register_handler(0x80, 0x24, delete_application);
  os.register_handler(0x80, 0x26, open_application);
  os.register_handler(0x80, 0x28, close_application);
  os.register_handler(0xC0, 0x60, get_app_ext_info);
  os.register_handler(0xC0, 0x62, update_application);
}

}  // namespace vtok
