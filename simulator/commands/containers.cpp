// Container commands (data starts with the app id of an open application):
//   CreateContainer      80 40 00 00, app id, name -> container id (2); user
//   OpenContainer        80 42 00 00, app id, name -> container id (2)
//   CloseContainer       80 44 00 00, app id, container id
//   EnumContainers       80 46 00 00, app id -> name list in pieces (6A9E)
//   DeleteContainer      80 48 00 00, app id, name; user
//   GetContainerInfo     80 4A 00 00, app id, name -> 11 bytes
//   GetContainerName     C0 74 00 00, app id, index (2) -> name
//   GetContainerExtInfo  C0 72 tag tag, app id, container id -> the tag's data
//   SetContainerExtInfo  C0 70 tag tag, app id, container id, data; user
// docs/applications.md has the answers and the status words.
#include <algorithm>

#include "card_os.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/commands.h"

namespace vtok {

namespace {

using namespace fsutil;

// EnumContainers sends at most 256 bytes per piece, each cut after a zero byte so no name is
// split.
constexpr size_t list_piece = 256;
// GetContainerInfo answer: type byte, sign key bits (4, big-endian), exchange key bits (4), then
// one flag byte each for the sign and exchange certificates.
constexpr size_t info_size = 11;

bool header_ok(const command& cmd) { return cmd.p1 == 0 && cmd.p2 == 0; }

// The container name after the app id.
bool name_after_id(const command& cmd, std::string* name) {
  // The name takes every byte after the 2-byte app id: at least one, at most name_max, and no zero
  // byte.
  return cmd.data.size() > 2 &&
         plain_name(cmd.data.data() + 2, cmd.data.size() - 2, container_record::name_max, name);
}

// Hidden containers are left out; the pointers refer into a.containers and go stale once that
// vector grows or shrinks.
std::vector<const container_record*> visible(const application_record& a) {
  std::vector<const container_record*> v;
  for (const auto& c : a.containers)
    if (!c.hidden) v.push_back(&c);
  return v;
}

response id_answer(uint16_t id) {
  response r;
  r.data = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  return r;
}

// Checks run in a fixed order, so the status reports the first failure: P1/P2, length and name,
// open application, hidden application, user PIN, duplicate name, then room.
response create_container(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  std::string name;
  if (cmd.apdu_case != 4 || cmd.le < 2 || !name_after_id(cmd, &name))
    return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  if (a->hidden) return response::status(sw::conditions_not_satisfied);
  if (!has(os, a->id, user_verified)) return response::status(sw::security_not_satisfied);
  if (a->find_container(name)) return response::status(exists);
  const uint16_t id = a->free_container_id();
  // Only visible containers count toward containers_max; a zero id from free_container_id is also
  // treated as no room.
  if (visible(*a).size() >= application_record::containers_max || id == 0)
    return response::status(no_room);
  container_record c;
  c.name = name;
  c.id = id;
  a->containers.push_back(std::move(c));
  os.mark_persistent_changed();
  return id_answer(id);
}

// Needs no verified PIN and records nothing; the host only learns the container id.
response open_container(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  std::string name;
  if (cmd.apdu_case != 4 || cmd.le < 2 || !name_after_id(cmd, &name))
    return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  container_record* c = a->find_container(name);
  if (!c) return response::status(sw::reference_not_found);
  return id_answer(c->id);
}

// Changes no state: succeeds exactly when both the application and the container ids resolve.
response close_container(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() != 4) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a || !container_at(*a, cmd.data)) return response::status(sw::reference_not_found);
  return response::status(sw::ok);
}

// Targeting the 2-byte app id means a following EnumContainers for another application starts
// over; with no visible containers the answer is empty data.
response enum_containers(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 && cmd.apdu_case != 4) return response::status(sw::wrong_length);
  if (cmd.data.size() != 2) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  std::vector<std::string> names;
  for (const container_record* c : visible(*a)) names.push_back(c->name);
  return serve_pieces(os, cmd.ins, cmd.data, name_list(names), list_piece, true);
}

// Unlike creation, deletion does not reject a hidden application, but a hidden container cannot be
// deleted.
response delete_container(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  std::string name;
  if (cmd.apdu_case != 3 || !name_after_id(cmd, &name)) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  if (!has(os, a->id, user_verified)) return response::status(sw::security_not_satisfied);
  container_record* c = a->find_container(name);
  if (!c) return response::status(sw::reference_not_found);
  if (c->hidden) return response::status(sw::conditions_not_satisfied);
  // The erase position is c's index, taken from its offset to the start of the vector's storage.
  a->containers.erase(a->containers.begin() + (c - a->containers.data()));
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

// The name must be followed by an Le of at least 11 bytes; a missing key slot reports 0 bits.
response get_container_info(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  std::string name;
  if (cmd.apdu_case != 4 || cmd.le < info_size || !name_after_id(cmd, &name))
    return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  container_record* c = a->find_container(name);
  if (!c) return response::status(sw::reference_not_found);
  response r;
  r.data.assign(info_size, 0);
  // For example a container with a 2048-bit sign key and a sign certificate only answers type, 00
  // 00 08 00, 00 00 00 00, 01, 00.
  r.data[0] = c->type();
  cmdutil::put_be32(r.data, 1, c->sign.present() ? c->sign.bits : 0);
  cmdutil::put_be32(r.data, 5, c->exchange.present() ? c->exchange.bits : 0);
  r.data[9] = c->sign_cert.empty() ? 0 : 1;
  r.data[10] = c->exchange_cert.empty() ? 0 : 1;
  return r;
}

// The index counts visible containers only, in stored order; the name comes back without a zero
// terminator and must fit in Le.
response get_container_name(card_os& os, const command& cmd) {
  if (!header_ok(cmd)) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4 || cmd.data.size() != 4) return response::status(sw::wrong_length);
  application_record* a = open_app(os, cmd.data);
  if (!a) return response::status(sw::reference_not_found);
  const auto list = visible(*a);
  const size_t index = be16(cmd.data.data() + 2);
  if (index >= list.size()) return response::status(sw::reference_not_found);
  if (cmd.le < list[index]->name.size()) return response::status(sw::wrong_length);
  response r;
  r.data.assign(list[index]->name.begin(), list[index]->name.end());
  return r;
}

// The container of a command addressed by app id and container id.
container_record* addressed(card_os& os, const command& cmd, uint16_t* app_id) {
  application_record* a = open_app(os, cmd.data);
  if (!a) return nullptr;
  *app_id = a->id;
  return container_at(*a, cmd.data);
}

// P1 and P2 carry the tag (P1 high byte), so they are not checked; reading needs no verified PIN.
response get_container_ext_info(card_os& os, const command& cmd) {
  if (cmd.apdu_case != 4 || cmd.data.size() != 4) return response::status(sw::wrong_length);
  uint16_t app_id = 0;
  container_record* c = addressed(os, cmd, &app_id);
  if (!c) return response::status(sw::reference_not_found);
  auto it = c->ext.find(static_cast<uint16_t>(cmd.p1 << 8 | cmd.p2));
  if (it == c->ext.end()) return response::status(sw::reference_not_found);
  // The whole value, whatever the Le: the host learns the length it needs.
  response r;
  r.data = it->second;
  return r;
}

// Data: app id, container id, then the value (at most ext_value_max bytes); P1 P2 form the tag,
// e.g. 01 02 is tag 0x0102.
response set_container_ext_info(card_os& os, const command& cmd) {
  if (cmd.apdu_case != 3 || cmd.data.size() < 4 ||
      cmd.data.size() - 4 > container_record::ext_value_max)
    return response::status(sw::wrong_length);
  uint16_t app_id = 0;
  container_record* c = addressed(os, cmd, &app_id);
  if (!c) return response::status(sw::reference_not_found);
  if (!has(os, app_id, user_verified)) return response::status(sw::security_not_satisfied);
  const uint16_t tag = static_cast<uint16_t>(cmd.p1 << 8 | cmd.p2);
  if (cmd.data.size() == 4) {
    // No data: the tag is removed.
    if (c->ext.erase(tag)) os.mark_persistent_changed();
    return response::status(sw::ok);
  }
  // Replacing an existing tag never hits the limit; only a new tag needs a free place among
  // ext_tags_max.
  if (!c->ext.count(tag) && c->ext.size() >= container_record::ext_tags_max)
    return response::status(no_room);
  c->ext[tag].assign(cmd.data.begin() + 4, cmd.data.end());
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

}  // namespace

// Six instructions sit under class 80 and three under C0.
void register_container_commands(card_os& os) {
  os.register_handler(0x80, 0x40, create_container);
  os.register_handler(0x80, 0x42, open_container);
  os.register_handler(0x80, 0x44, close_container);
  os.register_handler(0x80, 0x46, enum_containers);
  os.register_handler(0x80, 0x48, delete_container);
  os.register_handler(0x80, 0x4A, get_container_info);
  os.register_handler(0xC0, 0x74, get_container_name);
  os.register_handler(0xC0, 0x72, get_container_ext_info);
  os.register_handler(0xC0, 0x70, set_container_ext_info);
}

}  // namespace vtok
