/*
 * Holds the process-wide USB state of the HID transports: the insert flag and two lazily created
 * contexts, one for enumeration and one for I/O, each paired with the backend that made it.
 * ensure() remakes a context when the current backend is not its owner. end() calls usb_exit only
 * through an owner that is still the current backend. Only the I/O context is guarded by a mutex.
 * The other functions classify a device by its interface layout and build its path from ids, bus
 * and address.
 */
#include "transport/hid_usb.h"

#include <cstdio>
#include <mutex>

namespace rx {
namespace hid {

namespace {
int g_insert_flag = 0;

struct owned_context {
  plat::backend* owner = nullptr;
  plat::usb_context* ctx = nullptr;
};
owned_context g_enum;
owned_context g_io;
std::mutex& io_mutex() {
  // Constant-initialised, nothing to undo: usable at exit and gone with
  // the library.
  static std::mutex m;
  return m;
}

void end(owned_context& c) {
  // A context from a backend that is no longer current is forgotten, not exited.
  if (c.ctx && c.owner == &plat::get()) c.owner->usb_exit(c.ctx);
  c.ctx = nullptr;
  c.owner = nullptr;
}

int ensure(owned_context& c) {
  plat::backend& be = plat::get();
  // Reused only while the backend that made it is still the one in use.
  if (c.ctx && c.owner == &be) return 0;
  c.ctx = nullptr;  // made by another backend: abandoned, not ours to end
  c.owner = nullptr;
  plat::usb_context* ctx = nullptr;
  int r = be.usb_init(&ctx);
  // On failure the slot stays empty, so the next call tries again.
  if (r < 0) return r;
  c.ctx = ctx;
  c.owner = &be;
  return 0;
}
}  // namespace

int& insert_flag() { return g_insert_flag; }

plat::usb_context* enum_context(int* err) {
  int r = ensure(g_enum);
  if (err) *err = r;
  return r < 0 ? nullptr : g_enum.ctx;
}

int init_io_context(plat::usb_context** ctx) {
  std::lock_guard<std::mutex> lock(io_mutex());
  if (ensure(g_io) < 0) return -1;
  *ctx = g_io.ctx;
  return 0;
}

void exit_io_context() {
  std::lock_guard<std::mutex> lock(io_mutex());
  end(g_io);
}

void release_contexts() {
  // The I/O context is ended under its mutex; the enumeration context has none.
  exit_io_context();
  end(g_enum);
}

bool is_ctr_layout(plat::backend& be, plat::usb_device* dev) {
  plat::usb_config_descriptor cfg;
  if (be.usb_get_active_config_descriptor(dev, &cfg) != 0) {
    // Cleared before the fallback so nothing from the failed read remains; configuration 0 is then
    // used.
    cfg = plat::usb_config_descriptor();
    if (be.usb_get_config_descriptor(dev, 0, &cfg) != 0) return false;
  }
  int counted = 0;
  // Alternate settings are counted across all interfaces, so one interface with two qualifying
  // settings also counts as 2.
  for (const plat::usb_interface& itf : cfg.interfaces)
    for (const plat::usb_interface_descriptor& alt : itf.altsettings)
      if (alt.bInterfaceClass == plat::USB_CLASS_HID ||
          alt.bInterfaceClass == plat::USB_CLASS_MASS_STORAGE)
        ++counted;
  return counted == 2;
}

int path_address(plat::backend& be, plat::usb_device* dev) {
  // Bus 3 with address 5 gives 0x0305, printed as "addr_0305".
  return (static_cast<int>(be.usb_get_bus_number(dev)) << 8) |
         static_cast<int>(be.usb_get_device_address(dev));
}

bool device_path(plat::backend& be, plat::usb_device* dev, char* out, size_t size) {
  plat::usb_device_descriptor desc;
  if (be.usb_get_device_descriptor(dev, &desc) != 0) return false;
  format_path(out, size, is_ctr_layout(be, dev), desc.idVendor, desc.idProduct,
              path_address(be, dev));
  return true;
}

void format_path(char* out, size_t size, bool ctr, uint16_t vid, uint16_t pid, int addr_field) {
  // With ctr false, vid 0x1234, pid 0x0001 and field 0x0305 this writes
  // "hid_vid_1234&pid_0001&addr_0305", cut to size.
  std::snprintf(out, size, "%svid_%04x&pid_%04x&addr_%04x", ctr ? "hidctr_" : "hid_", vid, pid,
                addr_field);
}

}  // namespace hid
}  // namespace rx
