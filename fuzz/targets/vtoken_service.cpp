// The virtual token service's wire protocol as the service reads it: every
// record of the input is one request body (USB and SCSI generic requests,
// batches, control requests with their JSON) of one client connection. A
// request the service refuses closes the connection, as the server does; the
// next record then comes from a new client. Every input gets a fresh
// service in an empty directory with one HID and one SCSI token plugged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "service/token_service.h"
#include "service/wire.h"

namespace {

std::vector<uint8_t> control(const std::string& json) {
  std::vector<uint8_t> req = {static_cast<uint8_t>(vtok::svc::op_control)};
  req.insert(req.end(), json.begin(), json.end());
  return req;
}

const std::string& service_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/rx-fuzz-svc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = service_dir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);

  vtok::svc::token_service svc(dir, [](const std::string&) {});
  svc.stop_waits();  // transfers that find nothing fail at once
  std::vector<uint8_t> resp;
  std::string reason;
  for (const char* plug : {R"({"cmd":"plug","serial":"SVC1"})",
                           R"({"cmd":"plug","serial":"SVC2","transport":"scsi"})"}) {
    if (!svc.handle(0, control(plug), &resp, &reason)) std::abort();
    resp.clear();
  }

  rxfuzz::record_reader in(data, size);
  std::vector<uint8_t> req;
  int client = 1;
  while (in.next(&req)) {
    if (req.empty()) continue;  // the server never hands an empty body on
    resp.clear();
    reason.clear();
    bool ok = false;
    try {
      ok = svc.handle(client, req, &resp, &reason);
    } catch (const std::exception&) {
      ok = false;  // the server closes the connection with "internal error"
    }
    if (ok && resp.size() > vtok::svc::max_response_body) std::abort();
    if (!ok) {
      svc.client_gone(client);
      ++client;
    }
  }
  svc.client_gone(client);
  return 0;
}
