// The "button" request: the user presses a token's button, confirming (or
// refusing) the interactive signature the token waits for.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/keypair_util.h"
#include "service/token_service.h"

namespace vtok {
namespace svc {

nlohmann::json token_service::cmd_button(const nlohmann::json& req) {
  if (!req.contains("serial") || !req["serial"].is_string())
    throw std::invalid_argument("missing \"serial\"");
  const std::string serial = req["serial"].get<std::string>();
  bool confirm = true;
  if (req.contains("confirm")) {
    if (!req["confirm"].is_boolean()) throw std::invalid_argument("\"confirm\" must be true or false");
    confirm = req["confirm"].get<bool>();
  }
  token* t = bus_.find(serial);
  if (!t) throw std::invalid_argument("no plugged token " + serial);
  bus_.with_lock([t, confirm] { kputil::press_button(t->os(), confirm); });
  return nlohmann::json::object();
}

}  // namespace svc
}  // namespace vtok
