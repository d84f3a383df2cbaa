// The production backend: a thin adaptor over libusb-1.0, the sg nodes,
// sysfs and the system clock. Descriptors are converted into the seam's
// structs; error values pass through unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "transport/platform.h"

namespace rx {
namespace plat {

namespace {

// Wraps the libusb context; raw() unwraps it.
struct lx_context : usb_context {
  libusb_context* ctx = nullptr;
};

// Takes its own libusb reference on construction and drops it on destruction. A device therefore
// outlives the freed libusb list for as long as a shared pointer to it lives.
struct lx_device : usb_device {
  explicit lx_device(libusb_device* d) : dev(libusb_ref_device(d)) {}
  ~lx_device() override { libusb_unref_device(dev); }
  libusb_device* dev;
};

struct lx_handle : usb_device_handle {
  libusb_device_handle* h = nullptr;
};

// These casts hold only for objects this backend made. A null context maps to null, which libusb
// takes as its default context.
libusb_context* raw(usb_context* c) { return c ? static_cast<lx_context*>(c)->ctx : nullptr; }
libusb_device* raw(usb_device* d) { return static_cast<lx_device*>(d)->dev; }
libusb_device_handle* raw(usb_device_handle* h) { return static_cast<lx_handle*>(h)->h; }

void convert(const libusb_config_descriptor* in, usb_config_descriptor* out) {
  out->bConfigurationValue = in->bConfigurationValue;
  // Cleared first so that a reused struct holds only this configuration's interfaces.
  out->interfaces.clear();
  for (int i = 0; i < in->bNumInterfaces; ++i) {
    const libusb_interface& itf = in->interface[i];
    usb_interface o;
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      usb_interface_descriptor d;
      d.bInterfaceNumber = alt.bInterfaceNumber;
      d.bAlternateSetting = alt.bAlternateSetting;
      d.bInterfaceClass = alt.bInterfaceClass;
      d.bInterfaceSubClass = alt.bInterfaceSubClass;
      d.bInterfaceProtocol = alt.bInterfaceProtocol;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        usb_endpoint_descriptor ep;
        ep.bEndpointAddress = alt.endpoint[e].bEndpointAddress;
        ep.bmAttributes = alt.endpoint[e].bmAttributes;
        ep.wMaxPacketSize = alt.endpoint[e].wMaxPacketSize;
        d.endpoints.push_back(ep);
      }
      o.altsettings.push_back(std::move(d));
    }
    out->interfaces.push_back(std::move(o));
  }
}

class linux_backend_impl : public backend {
 public:
  int usb_init(usb_context** ctx) override {
    if (!ctx) return USB_ERROR_INVALID_PARAM;
    // When libusb_init fails, the wrapper is freed again and *ctx is left null.
    auto* c = new lx_context;
    int r = libusb_init(&c->ctx);
    if (r < 0) {
      delete c;
      *ctx = nullptr;
      return r;
    }
    *ctx = c;
    return 0;
  }

  void usb_exit(usb_context* ctx) override {
    if (!ctx) return;
    libusb_exit(raw(ctx));
    delete static_cast<lx_context*>(ctx);
  }

  long usb_get_device_list(usb_context* ctx, std::vector<usb_device_ref>* list) override {
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(raw(ctx), &devs);
    // On error the caller's list is left as it was.
    if (n < 0) return static_cast<long>(n);
    list->clear();
    list->reserve(static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) list->push_back(std::make_shared<lx_device>(devs[i]));
    // Each lx_device took its own reference, so dropping the list's references here leaves every
    // listed device alive.
    libusb_free_device_list(devs, 1);  // our references keep the devices
    return static_cast<long>(n);
  }

  int usb_get_device_descriptor(usb_device* dev, usb_device_descriptor* desc) override {
    libusb_device_descriptor d;
    int r = libusb_get_device_descriptor(raw(dev), &d);
    // Only the fields the seam carries are copied, and only on success.
    if (r < 0) return r;
    desc->idVendor = d.idVendor;
    desc->idProduct = d.idProduct;
    desc->bcdDevice = d.bcdDevice;
    desc->bDeviceClass = d.bDeviceClass;
    desc->bNumConfigurations = d.bNumConfigurations;
    return 0;
  }

  int usb_get_active_config_descriptor(usb_device* dev, usb_config_descriptor* config) override {
    libusb_config_descriptor* c = nullptr;
    int r = libusb_get_active_config_descriptor(raw(dev), &c);
    if (r < 0) return r;
    convert(c, config);
    // The seam's struct is a full copy, so libusb's descriptor can be freed at once.
    libusb_free_config_descriptor(c);
    return 0;
  }

  int usb_get_config_descriptor(usb_device* dev, uint8_t index, usb_config_descriptor* config) override {
    libusb_config_descriptor* c = nullptr;
    int r = libusb_get_config_descriptor(raw(dev), index, &c);
    if (r < 0) return r;
    convert(c, config);
    libusb_free_config_descriptor(c);
    return 0;
  }

  uint8_t usb_get_bus_number(usb_device* dev) override { return libusb_get_bus_number(raw(dev)); }
  uint8_t usb_get_device_address(usb_device* dev) override {
    return libusb_get_device_address(raw(dev));
  }

  int usb_open(usb_device* dev, usb_device_handle** handle) override {
    libusb_device_handle* h = nullptr;
    int r = libusb_open(raw(dev), &h);
    // No wrapper is made on failure.
    if (r < 0) {
      *handle = nullptr;
      return r;
    }
    auto* w = new lx_handle;
    w->h = h;
    *handle = w;
    return 0;
  }

  void usb_close(usb_device_handle* handle) override {
    if (!handle) return;
    libusb_close(raw(handle));
    delete static_cast<lx_handle*>(handle);
  }

  int usb_kernel_driver_active(usb_device_handle* handle, int interface_number) override {
    return libusb_kernel_driver_active(raw(handle), interface_number);
  }
  int usb_detach_kernel_driver(usb_device_handle* handle, int interface_number) override {
    return libusb_detach_kernel_driver(raw(handle), interface_number);
  }
  int usb_claim_interface(usb_device_handle* handle, int interface_number) override {
    return libusb_claim_interface(raw(handle), interface_number);
  }
  int usb_release_interface(usb_device_handle* handle, int interface_number) override {
    return libusb_release_interface(raw(handle), interface_number);
  }
  int usb_reset_device(usb_device_handle* handle) override {
    return libusb_reset_device(raw(handle));
  }

  int usb_interrupt_transfer(usb_device_handle* handle, uint8_t endpoint, uint8_t* data, int length,
                             int* transferred, unsigned int timeout_ms) override {
    return libusb_interrupt_transfer(raw(handle), endpoint, data, length, transferred, timeout_ms);
  }

  int usb_control_transfer(usb_device_handle* handle, uint8_t request_type, uint8_t request,
                           uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                           unsigned int timeout_ms) override {
    return libusb_control_transfer(raw(handle), request_type, request, value, index, data, length,
                                   timeout_ms);
  }

  bool sg_node_exists(int index) override {
    char path[32];
    // Existence means any successful stat, so a missing node or an inaccessible directory reads as
    // absent.
    std::snprintf(path, sizeof(path), "/dev/sg%d", index);
    struct stat st;
    return ::stat(path, &st) == 0;
  }

  // The kernel lists its SCSI generic devices in sysfs; each "sg<n>" there
  // whose node exists counts. Without that directory (no sysfs) every
  // number is tried.
  std::vector<int> sg_node_numbers() override {
    DIR* dir = ::opendir("/sys/class/scsi_generic");
    // Without the sysfs directory, the base class tries every number below the limit.
    if (!dir) return backend::sg_node_numbers();
    std::vector<int> out;
    while (struct dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      // Skips ".", ".." and any entry that is not "sg" followed by at least one character.
      if (std::strncmp(name, "sg", 2) != 0 || name[2] == '\0') continue;
      int n = 0;
      bool digits = true;
      for (const char* p = name + 2; *p && digits; ++p) {
        // Parsing stops at the first non-digit, or once the value has reached the limit, so n
        // stays small. "sg12" gives 12, "sg1a" is rejected, "sg300" parses to 300 and fails the
        // limit test below, and "sg2560" stops after 256.
        digits = std::isdigit(static_cast<unsigned char>(*p)) != 0 && n < k_sg_node_limit;
        n = n * 10 + (*p - '0');
      }
      if (digits && n < k_sg_node_limit && sg_node_exists(n)) out.push_back(n);
    }
    ::closedir(dir);
    // readdir gives no order, and the seam promises ascending numbers.
    std::sort(out.begin(), out.end());
    return out;
  }

  int sg_open(const char* path, int flags) override { return ::open(path, flags); }

  // Any negative ioctl return becomes -1; every other return counts as success.
  int sg_io(int fd, sg_io_hdr_t* hdr) override { return ::ioctl(fd, SG_IO, hdr) < 0 ? -1 : 0; }

  int sg_close(int fd) override { return ::close(fd); }

  int usb_device_count() override {
    DIR* dir = ::opendir("/sys/bus/usb/devices");
    if (!dir) return -1;
    int count = 0;
    while (struct dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      // "." and ".." start with neither a digit nor "usb", so they are never counted.
      bool counted = std::isdigit(static_cast<unsigned char>(name[0])) ||
                     std::strncmp(name, "usb", 3) == 0;
      // Entries containing ':' are left out; only devices and root hubs count.
      if (counted && std::strchr(name, ':') == nullptr) ++count;
    }
    ::closedir(dir);
    return count;
  }

  uint64_t monotonic_ms() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 5 s and 250,000,000 ns give 5250 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }

  void sleep_ms(unsigned int ms) override {
    struct timespec req;
    // Example: 1500 ms becomes 1 s plus 500,000,000 ns.
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time still to sleep back into req, so after a signal the loop sleeps
    // only what is left. Any other error ends the sleep.
    while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

namespace {
// Guards the lazily made production backend and its release.
std::mutex g_linux_mu;
backend* g_linux = nullptr;
}  // namespace

backend& linux_backend() {
  std::lock_guard<std::mutex> lk(g_linux_mu);
  // Made on first use, and again after release_linux_backend.
  if (!g_linux) g_linux = new linux_backend_impl();
  return *g_linux;
}

void release_linux_backend() {
  std::lock_guard<std::mutex> lk(g_linux_mu);
  // References to the old object become invalid; the next linux_backend call makes a new one.
  delete g_linux;
  g_linux = nullptr;
}

}  // namespace plat
}  // namespace rx
