// The "finger" request: what a token's fingerprint sensor sees (a finger
// placed, a wrong finger, nothing), and how busy and patient it is.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "finger_store.h"
#include "service/token_service.h"

namespace vtok {
namespace svc {

nlohmann::json token_service::cmd_finger(const nlohmann::json& req) {
  if (!req.contains("serial") || !req["serial"].is_string())
    throw std::invalid_argument("missing \"serial\"");
  if (!req.contains("action") || !req["action"].is_string())
    throw std::invalid_argument("missing \"action\"");
  const std::string serial = req["serial"].get<std::string>();
  const std::string action = req["action"].get<std::string>();
  long value = 0;
  if (req.contains("value")) {
    if (!req["value"].is_number_integer()) throw std::invalid_argument("\"value\" must be a number");
    value = req["value"].get<long>();
  }
  token* t = bus_.find(serial);
  if (!t) throw std::invalid_argument("no plugged token " + serial);
  std::string error;
  bool ok = false;
  bus_.with_lock([&] { ok = sensor_action(t->os().volatiles().sensor, action, value, &error); });
  if (!ok) throw std::invalid_argument(error);
  return nlohmann::json::object();
}

}  // namespace svc
}  // namespace vtok
