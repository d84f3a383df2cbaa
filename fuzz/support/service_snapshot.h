// A virtual token service directory prepared once per process: the HID
// token "SVC1" holds the walk's application, containers, certificate and
// files, the SCSI token "SVC2" is fresh. Each input of the service targets
// starts from a copy of it, so every input sees the same tokens, device
// ids and handle numbers without paying for key generation again.
#pragma once

#include <string>

#include "service/server.h"
#include "service/token_service.h"

namespace rxfuzz {

// The prepared directory (made on the first call; empty on failure).
const std::string& prepared_service_dir();

// A scratch directory in memory where possible (the service syncs every
// save to disk); made once per process under `name`.
const std::string& scratch_dir(const char* name);

// Replaces `to` with a copy of `from`.
bool copy_service_dir(const std::string& from, const std::string& to);

// Runs `fn` while `handler` serves the socket of `dir` (the library's client
// backend installed as the platform backend, the lock directory in `dir`).
void with_served_client(const std::string& dir, vtok::svc::request_handler& handler, void (*fn)(void*),
                        void* arg);

}  // namespace rxfuzz
