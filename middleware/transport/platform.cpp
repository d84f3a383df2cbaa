/*
 * Hands out the process-wide platform backend. An object installed with set wins. Otherwise a
 * default is chosen once under a mutex: a service client when vtoken_service_dir names a
 * directory, or else the production backend. release_default_backends undoes that choice, so the
 * next get chooses again.
 */
#include "transport/platform.h"

#include <atomic>
#include <mutex>
#include <cstdlib>

#include "transport/vtoken_client_backend.h"
#include "transport/vtoken_default.h"

namespace rx {
namespace plat {

namespace {
// Paired acquire and release, so a backend fully built before set is seen fully built by get.
std::atomic<backend*> g_installed{nullptr};
// The service client made by the default choice; released with the
// library (release_default_backends).
vtoken_client_backend* g_default_client = nullptr;

backend* choose_default() {
  const std::string dir = vtoken_service_dir();
  if (!dir.empty()) {
    g_default_client = new vtoken_client_backend(dir);
    return g_default_client;
  }
  return &linux_backend();
}

std::mutex g_choose_mu;  // constant-initialised: usable at any time
std::atomic<backend*> g_chosen{nullptr};

backend& default_backend() {
  // Fast path without the mutex. The second check under the mutex keeps two first callers from
  // each making a client.
  if (backend* b = g_chosen.load()) return *b;
  std::lock_guard<std::mutex> lk(g_choose_mu);
  if (!g_chosen.load()) g_chosen.store(choose_default());
  return *g_chosen.load();
}
}  // namespace

void release_default_backends() {
  std::lock_guard<std::mutex> lk(g_choose_mu);
  // Cleared together with the delete under the same mutex, so a later default_backend chooses
  // again instead of returning a freed object.
  g_chosen.store(nullptr);
  delete g_default_client;
  g_default_client = nullptr;
  release_linux_backend();
}

bool usb_step::failed() const {
  switch (what) {
    case op::control_transfer:
      // A short control read is not a failure; only an OUT transfer must move every byte. Example:
      // an OUT of 8 bytes returning 6 fails, while an IN sized 64 returning 10 does not.
      return result < 0 || (!(request_type & 0x80) && result != static_cast<int>(data.size()));
    default:
      return result != 0;
  }
}

std::vector<int> backend::sg_node_numbers() {
  std::vector<int> out;
  for (int i = 0; i < k_sg_node_limit; ++i)
    if (sg_node_exists(i)) out.push_back(i);
  return out;
}

size_t backend::usb_run_steps(usb_device_handle* handle, std::vector<usb_step>& steps) {
  size_t n = 0;
  for (usb_step& s : steps) {
    switch (s.what) {
      case usb_step::op::claim_interface:
        s.result = usb_claim_interface(handle, s.interface_number);
        break;
      case usb_step::op::release_interface:
        s.result = usb_release_interface(handle, s.interface_number);
        break;
      case usb_step::op::interrupt_transfer:
        s.transferred = 0;
        s.result = usb_interrupt_transfer(handle, s.endpoint, s.data.data(), static_cast<int>(s.data.size()),
                                          &s.transferred, s.timeout_ms);
        break;
      case usb_step::op::control_transfer:
        s.result = usb_control_transfer(handle, s.request_type, s.request, s.value, s.index, s.data.data(),
                                        static_cast<uint16_t>(s.data.size()), s.timeout_ms);
        break;
    }
    // Counted before the failure check, so the failing step is included. Three steps whose second
    // fails return 2, and the third keeps its old result.
    ++n;
    if (s.failed()) break;
  }
  return n;
}

backend& get() {
  backend* b = g_installed.load(std::memory_order_acquire);
  return b ? *b : default_backend();
}

void set(backend* b) { g_installed.store(b, std::memory_order_release); }

}  // namespace plat
}  // namespace rx
