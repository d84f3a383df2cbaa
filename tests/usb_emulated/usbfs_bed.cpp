/*
 * Mirrors a virtual_bus in a umockdev testbed and answers the usbfs ioctls of its device nodes
 * from that bus. sync() compares the bus's device list with the node map: nodes of departed
 * devices lose their sysfs entries, and new devices get a sysfs device, interface entries, a
 * binary "descriptors" attribute and a /dev file with an ioctl handler attached. Each client that
 * opens a node gets its own bus handle, and serve() turns its ioctls into bus calls. URBs either
 * complete at once into the client's completed list or wait in its pending list, which is retried
 * after each successful OUT URB. Reaping takes completed URBs oldest first. The maps and settings
 * are shared with umockdev's handler thread under mu_, and the destructor detaches and frees every
 * handler before the testbed itself.
 */
#include "usbfs_bed.h"

#include <link.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace usbemu {

namespace {

using rx::plat::usb_config_descriptor;
using rx::plat::usb_device_descriptor;

// Little-endian, as USB descriptors store words: 0x0200 becomes 00 02.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// libusb error value -> errno of the usbfs ioctl that would have failed.
int errno_of(int usb_result) {
  // Any value not listed here, success included, becomes EIO; callers pass only negative results.
  switch (usb_result) {
    case rx::plat::USB_ERROR_NO_DEVICE: return ENODEV;
    case rx::plat::USB_ERROR_BUSY: return EBUSY;
    case rx::plat::USB_ERROR_NOT_FOUND: return ENOENT;
    case rx::plat::USB_ERROR_INVALID_PARAM: return EINVAL;
    case rx::plat::USB_ERROR_ACCESS: return EACCES;
    case rx::plat::USB_ERROR_TIMEOUT: return ETIMEDOUT;
    case rx::plat::USB_ERROR_PIPE: return EPIPE;
    case rx::plat::USB_ERROR_OVERFLOW: return EOVERFLOW;
    default: return EIO;
  }
}

// libusb error value of a transfer -> the URB status the kernel reports.
int urb_status_of(int usb_result) {
  // Statuses are negative errno values, as the kernel stores them in a URB; an unlisted error
  // becomes -EPROTO.
  switch (usb_result) {
    case rx::plat::USB_SUCCESS: return 0;
    case rx::plat::USB_ERROR_PIPE: return -EPIPE;
    case rx::plat::USB_ERROR_TIMEOUT: return -ETIMEDOUT;
    case rx::plat::USB_ERROR_OVERFLOW: return -EOVERFLOW;
    case rx::plat::USB_ERROR_NO_DEVICE: return -ESHUTDOWN;
    default: return -EPROTO;
  }
}

// Bus and address are zero-padded to three digits: bus 1, address 5 gives /dev/bus/usb/001/005.
std::string dev_node_of(uint8_t bus, uint8_t address) {
  char p[64];
  std::snprintf(p, sizeof(p), "/dev/bus/usb/%03u/%03u", bus, address);
  return p;
}

// Address 1 is taken as the bus's root hub ("usb2" for bus 2); any other device is named
// "<bus>-<address>", so bus 1, address 5 gives "1-5".
std::string sys_name_of(uint8_t bus, uint8_t address) {
  char p[32];
  if (address == 1)
    std::snprintf(p, sizeof(p), "usb%u", bus);  // the root hub
  else
    std::snprintf(p, sizeof(p), "%u-%u", bus, address);
  return p;
}

// Drops the references taken when the URB's memory was resolved; either may be null.
void release(const usbfs_bed::completed_urb& u) {
  if (u.buffer) g_object_unref(u.buffer);
  if (u.urb) g_object_unref(u.urb);
}

void complete(UMockdevIoctlClient* client, long result, int err) {
  umockdev_ioctl_client_complete(client, result, err);
}

// Resolves the ioctl argument as a pointer to `size` bytes; null (and the
// call failed with EFAULT) when the client's memory cannot be read.
UMockdevIoctlData* resolve_arg(UMockdevIoctlClient* client, size_t size) {
  GError* error = nullptr;
  UMockdevIoctlData* d =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
  // On failure the call is already completed here, so callers only return without completing it
  // again.
  if (!d) {
    if (error) g_error_free(error);
    complete(client, -1, EFAULT);
  }
  return d;
}

// Returning 1 stops dl_iterate_phdr at the first match.
int find_preload(struct dl_phdr_info* info, size_t, void* found) {
  if (info->dlpi_name && std::strstr(info->dlpi_name, "libumockdev-preload.so")) {
    *static_cast<bool*>(found) = true;
    return 1;
  }
  return 0;
}

}  // namespace

bool preload_active() {
  bool found = false;
  // Scans the loaded objects by name, so a preload library loaded under another file name is not
  // found.
  dl_iterate_phdr(find_preload, &found);
  return found;
}

std::vector<uint8_t> sysfs_descriptors(const usb_device_descriptor& dev,
                                       const usb_config_descriptor& cfg) {
  // Device descriptor: bLength 18, bDescriptorType 1.
  std::vector<uint8_t> v = {18, 1};
  put16(v, 0x0200);  // bcdUSB
  v.push_back(dev.bDeviceClass);
  // bDeviceSubClass and bDeviceProtocol are always 0.
  v.push_back(0);
  v.push_back(0);
  v.push_back(64);  // bMaxPacketSize0
  put16(v, dev.idVendor);
  put16(v, dev.idProduct);
  put16(v, dev.bcdDevice);
  // iManufacturer, iProduct and iSerialNumber are 0, so the descriptors name no strings.
  v.push_back(0);
  v.push_back(0);
  v.push_back(0);
  v.push_back(1);  // one configuration

  // The body is built first because the configuration header before it carries its total length.
  std::vector<uint8_t> body;
  for (const auto& itf : cfg.interfaces) {
    for (const auto& alt : itf.altsettings) {
      // Interface descriptor of 9 bytes; bNumEndpoints is the altsetting's endpoint count and
      // iInterface is 0.
      body.insert(body.end(), {9, 4, alt.bInterfaceNumber, alt.bAlternateSetting,
                               static_cast<uint8_t>(alt.endpoints.size()), alt.bInterfaceClass,
                               alt.bInterfaceSubClass, alt.bInterfaceProtocol, 0});
      if (alt.bInterfaceClass == rx::plat::USB_CLASS_HID) {
        // HID 1.11, one report descriptor of 34 bytes.
        body.insert(body.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0});
      }
      for (const auto& ep : alt.endpoints) {
        body.insert(body.end(), {7, 5, ep.bEndpointAddress, ep.bmAttributes});
        put16(body, ep.wMaxPacketSize);
        // Interrupt endpoints (transfer type 3) get an interval of 1; all others get 0.
        body.push_back((ep.bmAttributes & 3) == 3 ? 1 : 0);  // bInterval
      }
    }
  }
  // Configuration header: wTotalLength counts itself and the body, so one HID interface with two
  // endpoints gives 9 + 9 + 9 + 7 + 7 = 41. bNumInterfaces counts interfaces, not altsettings.
  v.insert(v.end(), {9, 2});
  put16(v, static_cast<uint16_t>(9 + body.size()));
  v.push_back(static_cast<uint8_t>(cfg.interfaces.size()));
  v.push_back(cfg.bConfigurationValue);
  v.push_back(0);
  v.push_back(0x80);  // bus powered
  v.push_back(50);    // 100 mA
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// Refuses to start without the preload library; the first sync() shows the devices already on the
// bus, such as its root hubs.
usbfs_bed::usbfs_bed() {
  if (!preload_active())
    throw std::runtime_error("not running under umockdev's preload library");
  testbed_ = umockdev_testbed_new();
  sync();
}

usbfs_bed::~usbfs_bed() {
  // The maps are swapped out under the lock and freed outside it, so no umockdev call runs while
  // mu_ is held.
  std::map<uint64_t, std::unique_ptr<node>> nodes;
  {
    std::lock_guard<std::mutex> lk(mu_);
    nodes.swap(nodes_);
  }
  for (auto& kv : nodes) {
    // Only nodes still attached are detached; a node replaced at its path was detached when the
    // newer device arrived.
    if (kv.second->attached)
      umockdev_testbed_detach_ioctl(testbed_, kv.second->dev_node.c_str(), nullptr);
    if (kv.second->handler) g_object_unref(kv.second->handler);
    // Every URB reference still held, reapable or waiting, is released.
    for (auto& c : kv.second->clients)
      for (const completed_urb& u : c.second.completed) release(u);
    for (auto& c : kv.second->clients)
      for (const completed_urb& u : c.second.pending) release(u);
  }
  std::map<int, std::unique_ptr<sg_node>> sgs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    sgs.swap(sg_nodes_);
  }
  for (auto& kv : sgs) {
    // SG nodes carry no attached flag and are always detached.
    umockdev_testbed_detach_ioctl(testbed_, kv.second->dev_node.c_str(), nullptr);
    g_object_unref(kv.second->handler);
  }
  g_object_unref(testbed_);  // removes the testbed directory and unsets UMOCKDEV_DIR
}

std::string usbfs_bed::root_dir() const {
  // The string belongs to the caller and is freed with g_free; null gives an empty string.
  gchar* p = umockdev_testbed_get_root_dir(testbed_);
  std::string s = p ? p : "";
  g_free(p);
  return s;
}

std::string usbfs_bed::sys_path(uint8_t bus, uint8_t address) const {
  // A root hub sits directly under /sys/devices and any other device sits under its bus's root
  // hub: bus 2, address 3 gives /sys/devices/usb2/2-3.
  if (address == 1) return "/sys/devices/" + sys_name_of(bus, 1);
  return "/sys/devices/" + sys_name_of(bus, 1) + "/" + sys_name_of(bus, address);
}

vtok::token& usbfs_bed::plug(const vtok::token_config& cfg) {
  // sync() runs before returning, so the token is in sysfs and /dev when the test uses it.
  vtok::token& t = bus.plug(cfg);
  sync();
  return t;
}

void usbfs_bed::unplug(const std::string& serial) {
  bus.unplug(serial);
  sync();
}

void usbfs_bed::sync() {
  // The bus is listed once; departures are collected under the lock and removed outside it, since
  // remove_node takes mu_ itself.
  const std::vector<vtok::usb_device_info> devices = bus.list_devices();
  std::vector<uint64_t> gone;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& kv : nodes_) {
      // A removed node keeps its map entry, so it is neither removed twice nor, because count()
      // still finds its id, added again.
      if (kv.second->sys_path.empty()) continue;  // removed before
      bool present = false;
      for (const auto& d : devices) present = present || d.id == kv.first;
      if (!present) gone.push_back(kv.first);
    }
  }
  for (uint64_t id : gone) remove_node(id);
  for (const auto& d : devices) {
    bool known;
    {
      std::lock_guard<std::mutex> lk(mu_);
      known = nodes_.count(d.id) != 0;
    }
    if (!known) add_node(d);
  }
  // The SCSI generic nodes are brought in line after the USB nodes.
  sync_sg();
}

void usbfs_bed::add_node(const vtok::usb_device_info& info) {
  rx::plat::usb_config_descriptor cfg;
  // A device whose configuration cannot be read is skipped; it is not in nodes_, so the next
  // sync() tries again.
  if (bus.get_config_descriptor(info.id, 0, &cfg) != 0) return;
  const std::vector<uint8_t> desc = sysfs_descriptors(info.descriptor, cfg);

  auto n = std::make_unique<node>();
  n->bed = this;
  n->device = info.id;
  n->serial = info.serial;
  n->dev_node = dev_node_of(info.bus, info.address);

  // A node left by a device that was pulled from the same address goes:
  // its clients keep their (dead) connections.
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& kv : nodes_) {
      // Detaching the older node frees its path for this device's handler; the older node stays in
      // the map with its clients.
      if (kv.second->dev_node == n->dev_node && kv.second->attached) {
        umockdev_testbed_detach_ioctl(testbed_, kv.second->dev_node.c_str(), nullptr);
        kv.second->attached = false;
      }
    }
  }

  // Attribute values end in a newline, as sysfs writes them.
  char busnum[8], devnum[8], vid[8], pid[8], major_minor[16];
  std::snprintf(busnum, sizeof(busnum), "%u\n", info.bus);
  std::snprintf(devnum, sizeof(devnum), "%u\n", info.address);
  std::snprintf(vid, sizeof(vid), "%04x\n", info.descriptor.idVendor);
  std::snprintf(pid, sizeof(pid), "%04x\n", info.descriptor.idProduct);
  // usb_device nodes: major 189, minor (bus - 1) * 128 + address - 1.
  std::snprintf(major_minor, sizeof(major_minor), "189:%d\n", (info.bus - 1) * 128 + info.address - 1);
  char busprop[8], devprop[8];
  // Properties use the three-digit form of the node path: bus 1 gives "001".
  std::snprintf(busprop, sizeof(busprop), "%03u", info.bus);
  std::snprintf(devprop, sizeof(devprop), "%03u", info.address);
  const std::string name = sys_name_of(info.bus, info.address);
  // Root hubs have no parent; any other device goes under its bus's root hub path.
  const std::string parent = info.address == 1 ? "" : sys_path(info.bus, 1);
  // The attribute pairs and the property pairs each end with a null; speed "12" is full speed.
  gchar* path = umockdev_testbed_add_device(
      testbed_, "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(),
      // attributes
      "busnum", busnum, "devnum", devnum, "idVendor", vid, "idProduct", pid, "speed", "12\n",
      "bConfigurationValue", "1\n", "bNumConfigurations", "1\n", "dev", major_minor, nullptr,
      // properties
      "DEVTYPE", "usb_device", "DEVNAME", n->dev_node.c_str(), "BUSNUM", busprop, "DEVNUM", devprop,
      nullptr);
  // When the device cannot be added, the node is freed here and nothing is attached.
  if (!path) return;
  n->sys_path = path;
  g_free(path);
  umockdev_testbed_set_attribute_binary(testbed_, n->sys_path.c_str(), "descriptors",
                                        const_cast<guint8*>(desc.data()),
                                        static_cast<gint>(desc.size()));
  // Its interfaces, "<device>:<configuration>.<interface>" as the kernel
  // names them (presence counting must leave them out).
  for (const auto& itf : cfg.interfaces) {
    // Only the first altsetting of each interface gets a sysfs entry.
    if (itf.altsettings.empty()) continue;
    const auto& alt = itf.altsettings[0];
    char iname[48], number[8], cls[8];
    // A root hub's interfaces are "<bus>-0:...".
    const std::string base = info.address == 1 ? std::to_string(info.bus) + "-0" : name;
    // Device "1-3" with configuration 1 and interface 0 gives "1-3:1.0"; bus 2's root hub gives
    // "2-0:1.0".
    std::snprintf(iname, sizeof(iname), "%s:%u.%u", base.c_str(), cfg.bConfigurationValue,
                  alt.bInterfaceNumber);
    // Two hex digits with a newline, as sysfs shows these attributes.
    std::snprintf(number, sizeof(number), "%02x\n", alt.bInterfaceNumber);
    std::snprintf(cls, sizeof(cls), "%02x\n", alt.bInterfaceClass);
    gchar* ipath = umockdev_testbed_add_device(testbed_, "usb", iname, n->sys_path.c_str(),
                                               "bInterfaceNumber", number, "bInterfaceClass", cls,
                                               nullptr, "DEVTYPE", "usb_interface", nullptr);
    if (ipath) n->interface_paths.push_back(ipath);
    g_free(ipath);
  }

  n->handler = umockdev_ioctl_base_new();
  // The node's address is the signals' user data; the node lives on the heap and stays in nodes_
  // until the destructor, so the address stays valid after the move below.
  g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(&usbfs_bed::on_ioctl), n.get());
  g_signal_connect(n->handler, "client-connected", G_CALLBACK(&usbfs_bed::on_connected), n.get());
  g_signal_connect(n->handler, "client-vanished", G_CALLBACK(&usbfs_bed::on_vanished), n.get());
  // Throws when umockdev refuses the handler.
  attach(n->dev_node, n->handler);
  n->attached = true;
  const std::string sys = n->sys_path;
  {
    std::lock_guard<std::mutex> lk(mu_);
    nodes_[info.id] = std::move(n);
  }
  // The uevent is sent only after the node is attached and registered, so a listener reacting to
  // "add" can open it.
  umockdev_testbed_uevent(testbed_, sys.c_str(), "add");
}

void usbfs_bed::attach(const std::string& dev_node, UMockdevIoctlBase* handler) {
  // The node itself: an empty file in the testbed's /dev, which the preload
  // library opens and connects to the handler.
  const std::string file = root_dir() + dev_node;
  std::error_code ec;
  // Directory errors are ignored here; a failure shows up as the attach error below.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, dev_node.c_str(), handler, &error)) {
    std::string msg = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("attach_ioctl " + dev_node + ": " + msg);
  }
}

void usbfs_bed::note_unserved(unsigned long request) {
  char s[32];
  // The request is zero-padded to eight hex digits: 0x5514 gives "0x00005514".
  std::snprintf(s, sizeof(s), "0x%08lx", request);
  std::lock_guard<std::mutex> lk(mu_);
  unserved_.push_back(s);
}

void usbfs_bed::remove_node(uint64_t device) {
  std::string sys, dev_node;
  std::vector<std::string> interfaces;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = nodes_.find(device);
    if (it == nodes_.end()) return;
    // Clearing sys_path marks the node as removed for sync(); its handler stays attached, so open
    // files keep being served.
    sys.swap(it->second->sys_path);  // the node stays for its open clients
    interfaces.swap(it->second->interface_paths);
    dev_node = it->second->dev_node;
  }
  // Interface entries go before their device, and the "remove" uevent is sent while the device's
  // sysfs path still exists.
  for (const std::string& i : interfaces) umockdev_testbed_remove_device(testbed_, i.c_str());
  umockdev_testbed_uevent(testbed_, sys.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, sys.c_str());
  // Gone from /dev too; files already open keep their connection.
  std::remove((root_dir() + dev_node).c_str());
}

std::vector<std::string> usbfs_bed::unserved_ioctls() {
  // Returns a copy, taken under the lock.
  std::lock_guard<std::mutex> lk(mu_);
  return unserved_;
}

void usbfs_bed::force_in_status(const std::string& serial, int status) {
  std::lock_guard<std::mutex> lk(mu_);
  // Applies to every node with that serial, including one left behind by an earlier plug.
  for (auto& kv : nodes_)
    if (kv.second->serial == serial) kv.second->forced_in_status = status;
}

// ---------------------------------------------------------------- usbfs

int usbfs_bed::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* user) {
  node* n = static_cast<node*>(user);
  // serve() always returns true, so every request on a node is claimed by this handler.
  return n->bed->serve(*n, client) ? TRUE : FALSE;
}

void usbfs_bed::on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* user) {
  node* n = static_cast<node*>(user);
  uint32_t handle = 0;
  // Each open file gets its own bus handle; a failed open is stored as 0, which later ioctls treat
  // as a device that is gone.
  if (n->bed->bus.open(kClient, n->device, &handle) != 0) handle = 0;
  std::lock_guard<std::mutex> lk(n->bed->mu_);
  n->clients[client].handle = handle;
}

void usbfs_bed::on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* user) {
  node* n = static_cast<node*>(user);
  client_state cs;
  {
    // The state is copied and erased under the lock; the handle is closed and the references are
    // released outside it.
    std::lock_guard<std::mutex> lk(n->bed->mu_);
    auto it = n->clients.find(client);
    if (it == n->clients.end()) return;
    cs = it->second;
    n->clients.erase(it);
  }
  // Closing the file releases its claims, as the kernel does (umockdev
  // 0.17 does not report closes of in-process clients, docs/usb-emulation.md).
  if (cs.handle) n->bed->bus.close(kClient, cs.handle);
  for (const completed_urb& u : cs.completed) release(u);
  for (const completed_urb& u : cs.pending) release(u);
}

bool usbfs_bed::serve(node& n, UMockdevIoctlClient* client) {
  const unsigned long req = umockdev_ioctl_client_get_request(client);
  // operator[] creates the state for a client that was not seen connecting; the handle is copied
  // so that bus calls run without the lock.
  std::unique_lock<std::mutex> lk(mu_);
  client_state& cs = n.clients[client];
  const uint32_t h = cs.handle;
  lk.unlock();

  // Any negative bus result becomes its errno; every other value is reported as success with
  // result 0.
  auto finish = [&](int usb_result) {
    if (usb_result < 0)
      complete(client, -1, errno_of(usb_result));
    else
      complete(client, 0, 0);
  };

  switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = resolve_arg(client, sizeof(uint32_t));
      if (!d) return true;
      // Advertises zero-length packets, bulk continuation and no packet size limit.
      const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(d->data, &caps, sizeof(caps));
      complete(client, 0, 0);
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d = resolve_arg(client, sizeof(usbdevfs_getdriver));
      if (!d) return true;
      auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      const int r = h ? bus.kernel_driver_active(kClient, h, static_cast<int>(g->interface))
                      : rx::plat::USB_ERROR_NO_DEVICE;
      // An active driver is always reported as "usbhid"; no driver, or an unknown interface,
      // answers ENODATA.
      if (r == 1) {
        std::snprintf(g->driver, sizeof(g->driver), "%s", "usbhid");
        complete(client, 0, 0);
      } else if (r == 0 || r == rx::plat::USB_ERROR_NOT_FOUND) {
        complete(client, -1, ENODATA);
      } else {
        complete(client, -1, errno_of(r));
      }
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = resolve_arg(client, sizeof(usbdevfs_ioctl));
      if (!d) return true;
      auto* c = reinterpret_cast<usbdevfs_ioctl*>(d->data);
      // Of the wrapped ioctls only USBDEVFS_DISCONNECT is served; others answer ENOTTY without
      // being noted as unserved.
      if (static_cast<unsigned long>(c->ioctl_code) == USBDEVFS_DISCONNECT) {
        int r = h ? bus.detach_kernel_driver(kClient, h, c->ifno) : rx::plat::USB_ERROR_NO_DEVICE;
        if (r == rx::plat::USB_ERROR_NOT_FOUND)
          complete(client, -1, ENODATA);
        else
          finish(r);
      } else {
        complete(client, -1, ENOTTY);
      }
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      // The argument points to the interface number.
      UMockdevIoctlData* d = resolve_arg(client, sizeof(unsigned int));
      if (!d) return true;
      unsigned int itf = 0;
      std::memcpy(&itf, d->data, sizeof(itf));
      int r = rx::plat::USB_ERROR_NO_DEVICE;
      if (h)
        r = req == USBDEVFS_CLAIMINTERFACE ? bus.claim_interface(kClient, h, static_cast<int>(itf))
                                           : bus.release_interface(kClient, h, static_cast<int>(itf));
      // The kernel answers EINVAL for releasing an interface that is not claimed.
      if (req == USBDEVFS_RELEASEINTERFACE && r == rx::plat::USB_ERROR_NOT_FOUND)
        complete(client, -1, EINVAL);
      else
        finish(r);
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_RESET:
      finish(h ? bus.reset_device(kClient, h) : rx::plat::USB_ERROR_NO_DEVICE);
      return true;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
      // These succeed without a bus call whenever the file has a handle, and answer ENODEV
      // otherwise.
      complete(client, h ? 0 : -1, h ? 0 : ENODEV);
      return true;
    case USBDEVFS_SUBMITURB:
      submit_urb(n, cs, client);
      return true;
    case USBDEVFS_DISCARDURB:
      discard_urb(cs, client);
      return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      lk.lock();
      // Both reap requests return at once: with no completed URB the answer is EAGAIN, or ENODEV
      // for a file whose device is gone.
      if (cs.completed.empty()) {
        lk.unlock();
        // A file whose device went away reads ENODEV, as after a disconnect.
        vtok::token* t = n.serial.empty() ? nullptr : bus.find(n.serial);
        // Gone means no handle, or a token with this serial that is unplugged or was plugged again
        // as another device; a node without a serial, or one whose token the bus no longer knows,
        // counts as present.
        const bool gone = !h || (t && (!t->plugged() || t->device_id() != n.device));
        complete(client, -1, gone ? ENODEV : EAGAIN);
        return true;
      }
      const completed_urb done = cs.completed.front();
      cs.completed.erase(cs.completed.begin());
      lk.unlock();
      // The argument points to the caller's URB pointer, which gets the
      // address of the URB that completed.
      UMockdevIoctlData* slot = resolve_arg(client, sizeof(void*));
      // Without a slot, resolve_arg already answered EFAULT; the URB is dropped either way.
      if (slot) {
        umockdev_ioctl_data_set_ptr(slot, 0, done.urb);
        complete(client, 0, 0);
        g_object_unref(slot);
      }
      release(done);
      return true;
    }
    default:
      note_unserved(req);
      complete(client, -1, ENOTTY);
      return true;
  }
}

// Runs one URB on the bus. 0 and its status and length; an errno for a
// submission the kernel would refuse; -1 when an IN URB finds nothing to
// deliver yet (the device NAKs).
int usbfs_bed::run_urb(node& n, uint32_t h, const usbdevfs_urb& urb, uint8_t* data, int* status,
                       int* actual) {
  const int len = urb.buffer_length;
  const bool in = (urb.endpoint & 0x80) != 0;
  *status = 0;
  *actual = 0;
  // Without a handle the submission itself is refused with ENODEV.
  if (!h) return ENODEV;
  int r;
  if (urb.type == USBDEVFS_URB_TYPE_INTERRUPT) {
    int forced;
    {
      std::lock_guard<std::mutex> lk(mu_);
      forced = n.forced_in_status;
    }
    // A forced status applies only to interrupt IN URBs, which complete without data; OUT URBs
    // still go to the bus.
    if (in && forced != 0) {
      *status = forced;
      return 0;
    }
    int transferred = 0;
    r = bus.interrupt_transfer(kClient, h, urb.endpoint, data, len, &transferred, 0);
    *actual = transferred;
  } else if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    // The buffer starts with the 8-byte little-endian setup packet, and wLength must fit in the
    // rest: a 72-byte buffer allows wLength up to 64.
    if (len < 8) return EINVAL;
    const uint8_t type = data[0], request = data[1];
    const uint16_t value = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const uint16_t index = static_cast<uint16_t>(data[4] | (data[5] << 8));
    const uint16_t length = static_cast<uint16_t>(data[6] | (data[7] << 8));
    if (length > len - 8) return EINVAL;
    // A positive result is the byte count of the data stage; it becomes actual_length and then
    // success.
    r = bus.control_transfer(kClient, h, type, request, value, index, length ? data + 8 : nullptr,
                             length, 0);
    if (r > 0) *actual = r;
    if (r > 0) r = 0;
  } else {
    return EINVAL;  // the tokens use no bulk or isochronous endpoint here
  }
  // A missing device or an interface claimed through another file refuses the submission instead
  // of completing it with a status.
  if (r == rx::plat::USB_ERROR_NO_DEVICE) return ENODEV;
  if (r == rx::plat::USB_ERROR_BUSY) return EBUSY;  // claimed through another file
  // A timed-out IN transfer means the token has nothing queued, so the URB waits; with
  // fail_unanswered_ set it completes with -ETIMEDOUT. OUT timeouts always complete with
  // -ETIMEDOUT.
  if (r == rx::plat::USB_ERROR_TIMEOUT && in) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!fail_unanswered_) return -1;
  }
  *status = urb_status_of(r);
  return 0;
}

void usbfs_bed::submit_urb(node& n, client_state& cs, UMockdevIoctlClient* client) {
  UMockdevIoctlData* urb_data = resolve_arg(client, sizeof(usbdevfs_urb));
  if (!urb_data) return;
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  // A negative length, or a length without a buffer pointer, answers EINVAL.
  if (urb->buffer_length < 0 || (urb->buffer_length > 0 && !urb->buffer)) {
    g_object_unref(urb_data);
    complete(client, -1, EINVAL);
    return;
  }
  UMockdevIoctlData* buf = nullptr;
  if (urb->buffer_length > 0) {
    GError* error = nullptr;
    // The buffer is resolved through the pointer stored at the URB's buffer field, so its contents
    // are the client's data.
    buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                      static_cast<gsize>(urb->buffer_length), &error);
    if (!buf) {
      if (error) g_error_free(error);
      g_object_unref(urb_data);
      complete(client, -1, EFAULT);
      return;
    }
  }
  int status = 0, actual = 0;
  const int r = run_urb(n, cs.handle, *urb, buf ? buf->data : nullptr, &status, &actual);
  // A positive result is an errno refusing the submission; the URB is freed and never reaped.
  if (r > 0) {
    release({urb_data, buf});
    complete(client, -1, r);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Waiting URBs keep their references; completed ones get status and length written into the
    // client's URB.
    if (r < 0) {
      cs.pending.push_back({urb_data, buf});  // our references go to the lists
    } else {
      urb->status = status;
      urb->actual_length = actual;
      cs.completed.push_back({urb_data, buf});
    }
  }
  // The submission succeeds whether the URB completed or waits.
  complete(client, 0, 0);
  // Only a successful OUT URB retries the waiting IN URBs, since the token may have answered the
  // data it carried.
  if (r == 0 && !(urb->endpoint & 0x80)) retry_pending(n, cs);
}

// After data went out, the token may have answered what waiting IN URBs
// asked for.
void usbfs_bed::retry_pending(node& n, client_state& cs) {
  std::vector<completed_urb> waiting;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // All waiting URBs are taken out at once; each runs without the lock, which is then taken for
    // that URB alone.
    waiting.swap(cs.pending);
  }
  std::vector<completed_urb> still;
  for (const completed_urb& u : waiting) {
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    int status = 0, actual = 0;
    const int r = run_urb(n, cs.handle, *urb, u.buffer ? u.buffer->data : nullptr, &status, &actual);
    std::lock_guard<std::mutex> lk(mu_);
    if (r < 0) {
      still.push_back(u);
      continue;
    }
    // A retry that is refused completes with the negated errno, e.g. ENODEV becomes -ENODEV, and
    // no data.
    urb->status = r > 0 ? -r : status;
    urb->actual_length = r > 0 ? 0 : actual;
    cs.completed.push_back(u);
  }
  std::lock_guard<std::mutex> lk(mu_);
  // URBs still waiting go back in front of any submitted meanwhile, keeping their order.
  cs.pending.insert(cs.pending.begin(), still.begin(), still.end());
}

void usbfs_bed::discard_urb(client_state& cs, UMockdevIoctlClient* client) {
  // The argument is the URB's address itself.
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  unsigned long addr = 0;
  // The argument's value is the client-side address of the URB, compared with each waiting URB's
  // client_addr.
  if (arg->data_len >= static_cast<int>(sizeof(addr))) std::memcpy(&addr, arg->data, sizeof(addr));
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = cs.pending.begin(); it != cs.pending.end(); ++it) {
    if (it->urb->client_addr != addr) continue;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
    // A discarded URB moves to the completed list, so reaping returns it with -ENOENT.
    urb->status = -ENOENT;  // unlinked
    urb->actual_length = 0;
    cs.completed.push_back(*it);
    cs.pending.erase(it);
    complete(client, 0, 0);
    return;
  }
  // A URB that is not waiting, including one already completed, answers EINVAL.
  complete(client, -1, EINVAL);  // already completed
}

void usbfs_bed::fail_unanswered_reads(bool on) {
  // Affects later run_urb calls, including retries of URBs already waiting.
  std::lock_guard<std::mutex> lk(mu_);
  fail_unanswered_ = on;
}

}  // namespace usbemu
