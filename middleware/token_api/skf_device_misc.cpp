// Device locks and transactions (without the process lock) and
// SKF_Transmit.
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "apdu/apdu_registry.h"
#include "apdu/device_mgr.h"
#include "rx7100_app.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"

namespace rx {
namespace skf {

namespace {

// The longest command APDU (extended case 4 with 65535 data bytes).
constexpr ULONG k_max_command_len = 4 + 3 + 65535 + 2;

// The device lock of a device handle (null for an unknown handle). The
// device list belongs to the process lock, so the lookup takes it briefly;
// the wait for the lock runs without it, on the lock object, which outlives
// a device destroyed meanwhile.
ULONG lock_of(DEVHANDLE h, std::shared_ptr<device_lock>* out) {
  vk_auto_mutex guard(&gm_sc_mgr::g_mutex, gm_sc_mgr::k_lock_name);
  if (!guard.owns()) return process_lock_error(guard.status());
  out->reset();
  gm_sc_dev* dev = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h);
  if (dev) *out = get_dev_mgr()->lock_of(dev->get_transport());
  return SAR_OK;
}

// Device locks taken through this interface, by device handle (handles are
// never reused), with their count: releasing needs no process lock, so a
// holder can always give its lock up, even while another thread of the
// process waits for a token with the process lock held.
std::mutex g_held_mu;
std::map<DEVHANDLE, std::pair<std::shared_ptr<device_lock>, int>> g_held;

ULONG lock_result(int r) {
  switch (r) {
    case DEVICE_LOCK_OK: return SAR_OK;
    case DEVICE_LOCK_TIMEOUT: return SAR_TIMEOUTERR;
    case DEVICE_LOCK_UNUSABLE: return SAR_FILEERR;
    default: return SAR_FAIL;
  }
}

}  // namespace

ULONG lock_dev(DEVHANDLE h, long timeout) {
  std::shared_ptr<device_lock> l;
  if (ULONG rv = lock_of(h, &l)) return rv;
  if (!l) return SAR_OK;  // unknown handle
  const ULONG rv = lock_result(l->lock(timeout));
  if (rv == SAR_OK) {
    std::lock_guard<std::mutex> g(g_held_mu);
    auto& e = g_held[h];
    e.first = l;
    ++e.second;
  }
  return rv;
}

ULONG unlock_dev(DEVHANDLE h) {
  std::shared_ptr<device_lock> l;
  {
    std::lock_guard<std::mutex> g(g_held_mu);
    auto it = g_held.find(h);
    if (it != g_held.end()) {
      l = it->second.first;
      if (--it->second.second == 0) g_held.erase(it);
    }
  }
  if (l) {
    l->unlock();
    return SAR_OK;
  }
  // Not taken through this interface (the command library's lock functions):
  // find it through the device.
  if (ULONG rv = lock_of(h, &l)) return rv;
  if (l) l->unlock();
  return SAR_OK;
}

ULONG transmit(DEVHANDLE h, const BYTE* cmd, ULONG cmd_len, BYTE* resp, ULONG* resp_len) {
  gm_sc_dev* dev = connected_dev(h);
  // No length query: the response of a raw command is not kept, so asking
  // for its length would run the command (a PIN check, a key operation)
  // once for the length and again for the data.
  if (ULONG rv = require(dev != nullptr, ptr_ok(cmd), cmd_len > 0, len_ok(cmd_len, k_max_command_len),
                         ptr_ok(resp), ptr_ok(resp_len)))
    return rv;
  int n = static_cast<int>(*resp_len > INT_MAX ? INT_MAX : *resp_len);
  const int r = app_transmit(dev->get_transport(), cmd, static_cast<int>(cmd_len), resp, &n);
  if (r == RX_APP_OK) {
    *resp_len = static_cast<ULONG>(n);
    return SAR_OK;
  }
  if (r == RX_APP_BUFFER_TOO_SMALL && n >= 0) {
    *resp_len = static_cast<ULONG>(n);
    return SAR_BUFFER_TOO_SMALL;
  }
  return get_last_sw_err();
}

}  // namespace skf
}  // namespace rx

using rx::skf::skf_call;
using rx::skf::skf_call_unlocked;

extern "C" {

// No process lock: the lookup takes it briefly, the wait runs without it.
RX_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return skf_call_unlocked([&] { return rx::skf::lock_dev(hDev, static_cast<long>(ulTimeOut)); });
}

RX_EXPORT ULONG SKF_UnlockDev(DEVHANDLE hDev) {
  return skf_call_unlocked([&] { return rx::skf::unlock_dev(hDev); });
}

RX_EXPORT ULONG SKF_BeginTransaction(DEVHANDLE hDev) {
  return skf_call_unlocked([&] { return rx::skf::lock_dev(hDev, -1); });
}

RX_EXPORT ULONG SKF_EndTransaction(DEVHANDLE hDev) {
  return skf_call_unlocked([&] { return rx::skf::unlock_dev(hDev); });
}

RX_EXPORT ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                             ULONG* pulDataLen) {
  return skf_call(
      [&] { return rx::skf::transmit(hDev, pbCommand, ulCommandLen, pbData, pulDataLen); });
}

}  // extern "C"
