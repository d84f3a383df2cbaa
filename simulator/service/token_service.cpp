/*
 * Routes each client request by its first byte to the USB, batch, SCSI generic or JSON control
 * handlers, and keeps each token's state on disk. Two maps share mu_: entries_, one stored record
 * per serial, each with its own save_mu, and clients_, each client's open bus handles and sg
 * descriptors. After a command, persist_if_changed writes the token's state only when the token
 * reports a change. save_identity writes a token's identity and plug state. load runs at start: it
 * seals any clear secrets in the stored files, registers every record as unplugged, then plugs
 * again those that were plugged.
 */
#include "service/token_service.h"

#include <cstdio>

#include "token_state.h"

namespace vtok {
namespace svc {

namespace {

// True when a saved card OS state still holds secrets in clear (saved
// before they were sealed): PIN keys, private keys, the device
// authentication key.
bool holds_clear_secrets(const nlohmann::json& j) {
  // Arrays are searched element by element, so a secret nested at any depth counts.
  if (j.is_array()) {
    for (const auto& e : j)
      if (holds_clear_secrets(e)) return true;
    return false;
  }
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    // Only these four key names count, and only with a non-empty string value; an empty string, a
    // number or an object under such a key is searched further but does not match by itself.
    if ((k == "dev_auth_key" || k == "change_key" || k == "private" || k == "key") &&
        it.value().is_string() && !it.value().get_ref<const std::string&>().empty())
      return true;
    if (holds_clear_secrets(it.value())) return true;
  }
  return false;
}

}  // namespace

token_service::token_service(const std::string& dir, log_fn log)
    : dir_(dir), log_(std::move(log)), bus_(clock_), store_(dir) {}

token_service::~token_service() = default;

// mu_ guards only the map lookup. The shared_ptr lets a caller keep the entry and lock its save_mu
// after mu_ is released. A created entry's record holds nothing but the serial.
std::shared_ptr<token_service::stored_entry> token_service::entry(const std::string& serial, bool create) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(serial);
  if (it != entries_.end()) return it->second;
  if (!create) return nullptr;
  auto e = std::make_shared<stored_entry>();
  e->rec.serial = serial;
  entries_[serial] = e;
  return e;
}

// Returns an empty handle_info (serial "", device 0) for an unknown client or handle;
// persist_if_changed ignores the empty serial and device_gone ignores device 0.
token_service::handle_info token_service::handle_of(int client, uint32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = clients_.find(client);
  if (c == clients_.end()) return {};
  auto h = c->second.handles.find(handle);
  return h == c->second.handles.end() ? handle_info{} : h->second;
}

void token_service::device_gone(uint64_t device) {
  if (device) clock_.device_gone(device);
}

// Needs both a stored entry and a token on the bus, so a token that is not plugged is never saved
// here.
void token_service::persist_if_changed(const std::string& serial) {
  if (serial.empty()) return;
  std::shared_ptr<stored_entry> e = entry(serial, false);
  token* t = bus_.find(serial);
  if (!e || !t) return;
  // Holding save_mu while checking the flag also makes a command whose
  // change another thread is writing wait until that write is done.
  std::lock_guard<std::mutex> lock(e->save_mu);
  // The flag is taken, and so cleared, under save_mu: of two threads finishing commands on one
  // token, only one writes that change.
  if (!t->take_state_changed()) return;
  e->rec.os_state = t->save_state();
  std::string error;
  if (!store_.save(e->rec, &error)) log_("token " + serial + ": saving its state failed: " + error);
}

// Creates the entry when missing. When the token is not on the bus, the record already held is
// saved unchanged.
bool token_service::save_identity(const std::string& serial, std::string* error) {
  std::shared_ptr<stored_entry> e = entry(serial, true);
  std::lock_guard<std::mutex> lock(e->save_mu);
  if (token* t = bus_.find(serial)) {
    // The flag is cleared because the full current state is written below.
    t->take_state_changed();
    e->rec.serial = serial;
    // Any transport other than hid or hidctr is written as "scsi".
    e->rec.transport = t->transport() == transport_kind::hid      ? "hid"
                       : t->transport() == transport_kind::hidctr ? "hidctr"
                                                                  : "scsi";
    e->rec.vid = t->vid();
    e->rec.pid = t->pid();
    e->rec.plugged = t->plugged();
    // An unplugged token keeps the bus and address saved before.
    if (t->plugged()) {
      e->rec.bus = t->bus();
      e->rec.address = t->address();
    }
    e->rec.os_state = t->save_state();
  }
  return store_.save(e->rec, error);
}

// Returns false with *reason for a request the service refuses; *response is set only on success.
bool token_service::handle(int client, const std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                           std::string* reason) {
  reader in(request);
  uint8_t op = 0;
  if (!in.u8(&op)) {
    *reason = "empty request";
    return false;
  }
  writer out;
  bool ok;
  switch (op) {
    // HELLO is refused here because this handler only serves a connection that is already set up.
    case op_hello:
      *reason = "HELLO after the connection was set up";
      return false;
    case op_device_list:
    case op_config_descriptor:
    case op_open:
    case op_close:
    case op_kernel_driver_active:
    case op_detach_kernel_driver:
    case op_claim_interface:
    case op_release_interface:
    case op_reset_device:
    case op_interrupt_transfer:
    case op_control_transfer:
    case op_device_count:
      ok = handle_usb(client, op, in, out, reason);
      break;
    case op_batch:
      ok = handle_batch(client, in, out, reason);
      break;
    case op_sg_node_exists:
    case op_sg_open:
    case op_sg_io:
    case op_sg_close:
      ok = handle_sg(client, op, in, out, reason);
      break;
    case op_control: {
      std::vector<uint8_t> text;
      if (!in.rest(&text, max_control_text)) {
        *reason = "control text above the bound";
        return false;
      }
      // With exceptions off (the false argument), bad JSON yields a discarded value instead of
      // throwing.
      nlohmann::json req = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
      if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
        *reason = "control request is not a JSON object with a \"cmd\"";
        return false;
      }
      nlohmann::json answer;
      int32_t result = 0;
      // An exception from a control command becomes result -1 with {"error": text}, and the
      // request still counts as answered.
      try {
        answer = control(req);
      } catch (const std::exception& e) {
        result = -1;
        answer = nlohmann::json{{"error", e.what()}};
      }
      const std::string body = answer.dump();
      // The answer is an i32 result followed by the JSON text with no length prefix, so it runs to
      // the end of the response.
      out.i32(result).raw(reinterpret_cast<const uint8_t*>(body.data()), body.size());
      ok = true;
      break;
    }
    default: {
      char buf[64];
      // For example op 0x7f gives "unknown opcode 0x7f".
      std::snprintf(buf, sizeof buf, "unknown opcode 0x%02x", op);
      *reason = buf;
      return false;
    }
  }
  if (ok) *response = std::move(out.body());
  return ok;
}

void token_service::client_gone(int client) {
  // The bus drops the client's open handles before its handle maps are erased.
  bus_.close_client(client);
  std::lock_guard<std::mutex> lock(mu_);
  clients_.erase(client);
}

void token_service::load() {
  std::vector<std::string> problems;
  std::vector<stored_token> stored = store_.load_all(&problems);
  for (const std::string& p : problems) log_("stored token skipped: " + p);
  for (stored_token& rec : stored) {
    if (holds_clear_secrets(rec.os_state)) {
      // Sealed at once, not at the token's next change.
      persistent_state ps;
      std::string error;
      // The record is sealed by a round trip: from_json reads the clear form and to_json writes it
      // sealed. When from_json fails, the record is kept as it was.
      if (ps.from_json(rec.os_state, &error)) {
        rec.os_state = ps.to_json();
        if (store_.save(rec, &error))
          log_("token " + rec.serial + ": secrets of an older state file sealed");
        else
          log_("token " + rec.serial + ": sealing its state failed: " + error);
      }
    }
    const bool was_plugged = rec.plugged;
    const std::string serial = rec.serial;
    // The record is stored as unplugged, so a plug below that throws leaves it unplugged in
    // memory.
    rec.plugged = false;
    {
      std::shared_ptr<stored_entry> e = entry(serial, true);
      std::lock_guard<std::mutex> lock(e->save_mu);
      e->rec = std::move(rec);
    }
    if (!was_plugged) {
      log_("token " + serial + " loaded (unplugged)");
      continue;
    }
    try {
      cmd_plug(nlohmann::json{{"cmd", "plug"}, {"serial", serial}});
      log_("token " + serial + " loaded and plugged again");
    } catch (const std::exception& ex) {
      log_("token " + serial + " loaded but could not be plugged: " + ex.what());
    }
  }
}

}  // namespace svc
}  // namespace vtok
