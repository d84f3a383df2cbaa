// Certificate and key-pair commands (data: app id, container id, ...):
//   ImportCertificate  80 4C 00 00 (chained), app id, container id,
//                      selector (1), total length (4), certificate; user
//   ExportCertificate  80 4E sel 00, app id, container id -> the certificate
//                      in pieces of at most 1024 bytes (6A9E: more follows)
//   SetmFSCursor       C0 52 pos pos: the next ExportCertificate starts at pos
//   DeleteKeyPair      C0 22 sel 00, app id, container id; user
//   DeleteCertificate  C0 24 sel 00, app id, container id; user
// Selector 1: signature, 0: exchange.
#include "card_os.h"
#include "commands/card_fs_util.h"
#include "commands/command_util.h"
#include "commands/commands.h"

namespace vtok {

namespace {

using namespace fsutil;

constexpr size_t import_head = 9;
constexpr size_t export_piece = 1024;
constexpr uint8_t export_ins = 0x4E;

// The container the command data addresses, with its application's id.
container_record* addressed(card_os& os, const command& cmd, uint16_t* app_id) {
  application_record* a = open_app(os, cmd.data);
  if (!a) return nullptr;
  *app_id = a->id;
  return container_at(*a, cmd.data);
}

response import_certificate(card_os& os, const command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() <= import_head) return response::status(sw::wrong_length);
  const uint32_t total = cmdutil::get_be32(cmd.data.data() + 5);
  if (total != cmd.data.size() - import_head || total > container_record::cert_max)
    return response::status(sw::wrong_length);
  const uint8_t selector = cmd.data[4];
  if (selector > 1) return response::status(sw::wrong_data);
  uint16_t app_id = 0;
  container_record* c = addressed(os, cmd, &app_id);
  if (!c) return response::status(sw::reference_not_found);
  if (!has(os, app_id, user_verified)) return response::status(sw::security_not_satisfied);
  c->cert(selector == 1).assign(cmd.data.begin() + import_head, cmd.data.end());
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response export_certificate(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 4 || cmd.data.size() != 4) return response::status(sw::wrong_length);
  uint16_t app_id = 0;
  container_record* c = addressed(os, cmd, &app_id);
  if (!c) return response::status(sw::reference_not_found);
  const std::vector<uint8_t>& cert = c->cert(cmd.p1 == 1);
  if (cert.empty()) return response::status(cert_not_found);
  std::vector<uint8_t> target = cmd.data;
  target.push_back(cmd.p1);
  return serve_pieces(os, export_ins, target, cert, std::min<size_t>(export_piece, cmd.le), false);
}

response set_mfs_cursor(card_os& os, const command& cmd) {
  if (cmd.apdu_case != 1) return response::status(sw::wrong_length);
  volatile_state& v = os.volatiles();
  v.cursor_command = os.command_number();
  v.cursor_ins = export_ins;
  v.cursor_target.clear();  // whichever certificate is exported next
  v.cursor_offset = static_cast<size_t>(cmd.p1 << 8 | cmd.p2);
  return response::status(sw::ok);
}

response delete_key_pair(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() != 4) return response::status(sw::wrong_length);
  uint16_t app_id = 0;
  container_record* c = addressed(os, cmd, &app_id);
  if (!c) return response::status(sw::reference_not_found);
  if (!has(os, app_id, user_verified)) return response::status(sw::security_not_satisfied);
  key_pair_slot& slot = c->slot(cmd.p1 == 1);
  if (!slot.present()) return response::status(key_not_found);
  slot = key_pair_slot{};
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

response delete_certificate(card_os& os, const command& cmd) {
  if (cmd.p1 > 1 || cmd.p2 != 0) return response::status(sw::wrong_p1p2);
  if (cmd.apdu_case != 3 || cmd.data.size() != 4) return response::status(sw::wrong_length);
  uint16_t app_id = 0;
  container_record* c = addressed(os, cmd, &app_id);
  if (!c) return response::status(sw::reference_not_found);
  if (!has(os, app_id, user_verified)) return response::status(sw::security_not_satisfied);
  std::vector<uint8_t>& cert = c->cert(cmd.p1 == 1);
  if (cert.empty()) return response::status(cert_not_found);
  cert.clear();
  os.mark_persistent_changed();
  return response::status(sw::ok);
}

}  // namespace

void register_certificate_commands(card_os& os) {
  os.register_handler(0x80, 0x4C, import_certificate);
  os.register_handler(0x80, export_ins, export_certificate);
  os.register_handler(0xC0, 0x52, set_mfs_cursor);
  os.register_handler(0xC0, 0x22, delete_key_pair);
  os.register_handler(0xC0, 0x24, delete_certificate);
}

}  // namespace vtok
