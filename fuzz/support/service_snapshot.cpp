/*
 * Builds, once per process, a token service directory with prepared content, and provides helpers
 * to copy it and to run middleware code against a served socket. prepared_service_dir plugs two
 * tokens through control requests the service handles directly. It then runs prepare_token_content
 * through the client backend while the service serves the directory. with_served_client runs the
 * server on its own thread only around the callback, and uninstalls the client backend and lock
 * directory before stopping it.
 */
#include "service_snapshot.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "fuzz_env.h"
#include "seed_cert.h"
#include "token_walk.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/vtoken_client_backend.h"

namespace fs = std::filesystem;

namespace rxfuzz {

namespace {

std::vector<uint8_t> control(const std::string& json) {
  // A control request is the op_control byte followed by the JSON text, with no terminator.
  std::vector<uint8_t> req = {static_cast<uint8_t>(vtok::svc::op_control)};
  req.insert(req.end(), json.begin(), json.end());
  return req;
}

std::string make_dir(const char* name) { return owned_temp_dir("/dev/shm", name); }

void prepare(void* cert) {
  const auto* c = static_cast<const std::vector<uint8_t>*>(cert);
  // State is reset on both sides, so the preparation starts from, and leaves, the middleware as it
  // was at load time.
  reset_middleware_state();
  prepare_token_content(c->data(), c->size());
  reset_middleware_state();
}

}  // namespace

const std::string& scratch_dir(const char* name) {
  static std::map<std::string, std::string> dirs;
  auto it = dirs.find(name);
  if (it == dirs.end()) it = dirs.emplace(name, make_dir(name)).first;
  return it->second;
}

bool copy_service_dir(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to, ec);
  if (ec) return false;
  for (const auto& e : fs::directory_iterator(from, ec)) {
    // The socket file is not copied; only the service's saved files are.
    if (e.path().filename() == "vtoken.sock") continue;
    fs::copy(e.path(), fs::path(to) / e.path().filename(), fs::copy_options::recursive, ec);
    if (ec) return false;
  }
  return true;
}

void with_served_client(const std::string& dir, vtok::svc::request_handler& handler, void (*fn)(void*),
                        void* arg) {
  vtok::svc::server srv(handler, [](const std::string&) {});
  std::string error;
  // When listening fails, the callback never runs and no error is reported.
  if (!srv.listen(dir + "/vtoken.sock", &error)) return;
  std::thread t([&srv] { srv.run(); });
  {
    rx::os::set_lock_dir(dir.c_str());
    rx::plat::vtoken_client_backend client(dir);
    rx::plat::set(&client);
    fn(arg);
    reset_middleware_state();
    rx::plat::set(nullptr);
    rx::os::set_lock_dir(nullptr);
  }
  srv.stop();
  t.join();
}

const std::string& prepared_service_dir() {
  // Initialised on the first call only; a failed plug aborts the process.
  static const std::string dir = [] {
    std::string d = make_dir("rx-fuzz-svc-prepared");
    vtok::svc::token_service svc(d, [](const std::string&) {});
    std::vector<uint8_t> resp;
    std::string reason;
    for (const char* plug : {R"({"cmd":"plug","serial":"SVC1"})",
                             R"({"cmd":"plug","serial":"SVC2","transport":"scsi"})"}) {
      resp.clear();
      if (!svc.handle(0, control(plug), &resp, &reason)) std::abort();
    }
    std::vector<uint8_t> cert = make_seed_cert();
    with_served_client(d, svc, prepare, &cert);
    return d;
  }();
  return dir;
}

}  // namespace rxfuzz
