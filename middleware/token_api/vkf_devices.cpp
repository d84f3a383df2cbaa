// Device objects outside SKF_ConnectDev: VKF_GetDeviceCount,
// VKF_AddConnectedDev, VKF_ConnectDev, and the transport facts
// VKF_GetDevOSPath, VKF_GetDevOSHandle and VKF_GetDeviceType.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "token_api/devinfo_convert.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_device_list.h"
#include "token_api/vkf_vendor.h"
#include "vkf_ext.h"

namespace rx {
namespace skf {

namespace {

// Applied both to the registered device object and to the global limit.
constexpr int k_registered_transmit_len = 1024;
// Used when byte 64 of the short device info is below 2.
constexpr int k_io_delay_old_hardware = 3;
// A last status word meaning the token gave no short device info; registration then continues with
// zeroed info.
constexpr unsigned int k_sw_no_short_info = 0x6F00;

// With null handles, returns only the enumeration count. Otherwise rebuilds the device manager's
// list: it is cleared, removed transports are destroyed, and each transport in the initial state
// gets a new device object and handle.
ULONG get_device_count(DEVHANDLE* handles) {
  const std::string criteria = device_criteria();
  // Unusable criteria, or a failed enumeration below, count as zero devices.
  if (!criteria_usable(criteria)) return 0;
  const int found = app_enum_device(criteria.c_str());
  if (found < 0) return 0;
  if (!handles) return static_cast<ULONG>(found);

  gm_sc_dev_mgr& devs = *gm_sc_mgr::get_dev_ptr();
  devs.clear();
  app_destroy_removed_devs();
  std::vector<void*> transports;
  void* t = nullptr;
  // Transports are collected first, then wrapped in a second pass.
  for (app_get_first_dev(&t, RX_DEV_STATE_INITIAL); t; app_get_next_dev(&t, RX_DEV_STATE_INITIAL))
    transports.push_back(t);
  ULONG n = 0;
  for (void* tr : transports) {
    // A failed allocation or add_dev stops the loop. The return value is the number of handles
    // written, which can be less than found.
    std::unique_ptr<gm_sc_dev> dev(new (std::nothrow) gm_sc_dev("", tr));
    if (!dev || !devs.add_dev(dev.get())) break;
    // Ownership passes to the manager only after add_dev succeeds. The caller's array must have
    // room for every transport, since no capacity is given.
    handles[n++] = dev.release()->get_handle();
  }
  return n;
}

// Closes a transport device a registration made and deletes it from the
// device manager.
void drop_transport(void* t) {
  // Disconnect, mark removed, then destroy removed devices, in that order.
  app_disconnect_device(t);
  app_set_dev_state(t, RX_DEV_STATE_REMOVED);
  app_destroy_removed_devs();
}

// A failure code that never reads as success.
ULONG failure(ULONG rv) { return rv == SAR_OK ? SAR_FAIL : rv; }

ULONG add_connected_dev(const char* name, HANDLE os_dev, DEVHANDLE* out) {
  // The name may be at most k_name_size - 1 characters.
  if (ULONG rv = require(ptr_ok(out), name_ok(name, gm_sc_dev::k_name_size - 1))) return rv;
  std::unique_ptr<gm_sc_dev> dev(new gm_sc_dev(name));
  void* t = app_add_exist_device(name, os_dev);
  // Nothing was sent: the last status word may be stale or 9000.
  if (!t) return failure(sw_to_sar(static_cast<unsigned int>(get_last_sw())));
  // The device object exists before the transport. If the transport cannot be added, the
  // unique_ptr frees the object on the early return.
  return register_bound_dev(std::move(dev), t, out);
}

ULONG connect_known_dev(DEVHANDLE h) {
  gm_sc_dev* dev = known_dev(h);
  if (!dev) return SAR_INVALIDPARAMERR;
  // A transport that will not open is reported as removed.
  if (app_connect_device(dev->get_transport()) != 0) return SAR_DEVICE_REMOVED;
  dev->set_connected(1);
  return SAR_OK;
}

ULONG get_dev_os_path(DEVHANDLE h, char* path) {
  gm_sc_dev* dev = known_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(path))) return rv;
  // Whatever get_dev_os_path returns is reduced to 0 on success and 1 otherwise.
  return dev->get_dev_os_path(path) == 0 ? 0 : 1;
}

ULONG get_dev_os_handle(DEVHANDLE h, HANDLE* out) {
  gm_sc_dev* dev = known_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(out))) return rv;
  *out = dev->get_dev_os_handle();
  return SAR_OK;
}

ULONG get_device_type(DEVHANDLE h, ULONG* type) {
  gm_sc_dev* dev = known_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(type))) return rv;
  const int t = dev->get_interface_type();
  // A negative interface type is reported as a removed device.
  if (t < 0) return SAR_DEVICE_REMOVED;
  *type = static_cast<ULONG>(t);
  return SAR_OK;
}

}  // namespace

// Looks the handle up in the device manager; unknown handles give null.
gm_sc_dev* known_dev(DEVHANDLE h) { return gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h); }

// Binds the transport, reads the short device info, sets transfer limits and the device name,
// checks OEM data, then lists the device. Each failure after binding drops the transport, and the
// unique_ptr frees the object; a handle is returned only on success.
ULONG register_bound_dev(std::unique_ptr<gm_sc_dev> dev, void* t, DEVHANDLE* out) {
  dev->set_transport(t);
  dev->set_connected(1);

  unsigned char info[k_short_devinfo_size] = {};
  // A read failure is tolerated only with status 0x6F00. info then stays zeroed: the name is
  // empty, and info[64] = 0 selects the delay of 3.
  if (ULONG rv = read_short_devinfo(t, info)) {
    if (static_cast<unsigned int>(get_last_sw()) != k_sw_no_short_info) {
      drop_transport(t);
      return failure(rv);
    }
  }
  dev->set_max_transmit_len(k_registered_transmit_len);
  set_max_transmit_len(k_registered_transmit_len);
  char name[short_devinfo::text_size + 1] = {};
  // The buffer is one byte larger than the copied text, so the name stays terminated.
  std::memcpy(name, info + short_devinfo::serial, short_devinfo::text_size);
  app_set_dev_name(t, name);
  // For example, info[64] = 1 gives a delay of 3, and 2 or more gives 0.
  set_max_io_delay(info[64] < 2 ? k_io_delay_old_hardware : 0);

  unsigned char oem[k_oem_info_size] = {};
  int len = static_cast<int>(sizeof oem);
  const int r = app_read_oem_info(t, 0, oem, &len);
  // Exchange failure or an overlong answer drops the transport. Other non-OK results skip the OEM
  // filter and continue.
  if (r == RX_APP_EXCHANGE_FAILED || r == RX_APP_BUFFER_TOO_SMALL) {
    drop_transport(t);
    return SAR_FAIL;
  }
  if (r == RX_APP_OK) {
    // Clamps a reported length that is out of range to the buffer size.
    if (len < 0 || static_cast<size_t>(len) > sizeof oem) len = sizeof oem;
    if (!oem_accepted(oem, static_cast<size_t>(len), oem_filter().c_str())) {
      drop_transport(t);
      return SAR_FAIL;
    }
  }
  if (!gm_sc_mgr::get_dev_ptr()->add_dev(dev.get())) {
    drop_transport(t);
    return SAR_MEMORYERR;
  }
  *out = dev.release()->get_handle();
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_GetDeviceCount(DEVHANDLE* phDevs) {
  // The result is a count: a refused process lock counts no device.
  ULONG count = 0;
  const ULONG rv = rx::skf::skf_call([&] {
    count = rx::skf::get_device_count(phDevs);
    return static_cast<ULONG>(SAR_OK);
  });
  // Returns a device count, not a SAR code; a failed skf_call yields 0.
  return rv == SAR_OK ? count : 0;
}

RX_EXPORT ULONG VKF_AddConnectedDev(LPSTR szName, HANDLE hOSDev, DEVHANDLE* phDev) {
  return rx::skf::skf_call([&] { return rx::skf::add_connected_dev(szName, hOSDev, phDev); });
}

RX_EXPORT ULONG VKF_ConnectDev(DEVHANDLE hDev) {
  return rx::skf::skf_call([&] { return rx::skf::connect_known_dev(hDev); });
}

RX_EXPORT ULONG VKF_GetDevOSPath(DEVHANDLE hDev, LPSTR szPath) {
  return rx::skf::skf_call([&] { return rx::skf::get_dev_os_path(hDev, szPath); });
}

RX_EXPORT ULONG VKF_GetDevOSHandle(DEVHANDLE hDev, HANDLE* phOSDev) {
  return rx::skf::skf_call([&] { return rx::skf::get_dev_os_handle(hDev, phOSDev); });
}

RX_EXPORT ULONG VKF_GetDeviceType(DEVHANDLE hDev, ULONG* pulType) {
  return rx::skf::skf_call([&] { return rx::skf::get_device_type(hDev, pulType); });
}

}  // extern "C"
