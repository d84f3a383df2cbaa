// The virtual token service's wire protocol as the service reads it: every
// record of the input is one request body (USB and SCSI generic requests,
// batches, control requests with their JSON) of one client connection. A
// request the service refuses closes the connection, as the server does; the
// next record then comes from a new client. Every input gets a fresh
// service loaded from a copy of the prepared directory (a HID token with
// the walk's objects, a fresh SCSI token).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "service_snapshot.h"
#include "service/token_service.h"
#include "service/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& prepared = rxfuzz::prepared_service_dir();
  const std::string& dir = rxfuzz::scratch_dir("rx-fuzz-svc");
  if (!rxfuzz::copy_service_dir(prepared, dir)) std::abort();

  vtok::svc::token_service svc(dir, [](const std::string&) {});
  svc.load();
  svc.stop_waits();  // transfers that find nothing fail at once
  std::vector<uint8_t> resp;
  std::string reason;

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
