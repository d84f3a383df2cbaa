// An emulated USB bus for the production libusb backend.
//
// A umockdev testbed mirrors a virtual_bus: every device of the bus (root
// hubs, plugged tokens, other devices) appears in the testbed's sysfs with
// the attributes libusb reads (busnum, devnum, speed, bConfigurationValue and
// the binary "descriptors"), and as a node /dev/bus/usb/BBB/DDD whose usbfs
// ioctls (claims, kernel driver queries, URBs, reset) are answered by the
// virtual bus, so the card OS behind each token answers the commands that
// libusb carries. The bus's SCSI generic nodes appear as /dev/sg<n>, whose
// SG_IO requests the bus answers (usbfs_bed_sg.cpp). The process must run under umockdev's preload library
// (usb_emulated_main.cpp re-executes itself under it).
//
// OUT and control URBs complete when they are submitted; an IN URB completes
// with the report the token has queued, or waits for one (see
// fail_unanswered_reads). The bus is driven with timeouts of 0: the
// timeouts the callers give stay with libusb.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "virtual_bus.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
struct usbdevfs_urb;

namespace usbemu {

// Whether umockdev's preload library is loaded in this process.
bool preload_active();

// The binary descriptors of a device as sysfs shows them: the 18-byte device
// descriptor followed by the configuration (interfaces, a HID class
// descriptor after each HID interface, endpoints).
std::vector<uint8_t> sysfs_descriptors(const rx::plat::usb_device_descriptor& dev,
                                       const rx::plat::usb_config_descriptor& cfg);

class usbfs_bed {
 public:
  usbfs_bed();
  ~usbfs_bed();
  usbfs_bed(const usbfs_bed&) = delete;
  usbfs_bed& operator=(const usbfs_bed&) = delete;

  vtok::virtual_clock clock;
  vtok::virtual_bus bus{clock};

  // Plugs a token on the bus and shows it in the testbed (sync()).
  vtok::token& plug(const vtok::token_config& cfg);
  // Pulls a token: gone from the bus and from sysfs.
  void unplug(const std::string& serial);
  // Brings the testbed in line with the bus: devices that left are removed
  // (a "remove" uevent first), new ones are added (then an "add" uevent).
  void sync();

  // The testbed's root (UMOCKDEV_DIR) and the sysfs path of a device.
  std::string root_dir() const;
  std::string sys_path(uint8_t bus, uint8_t address) const;

  // Ioctl requests the emulation does not serve (answered ENOTTY), as
  // "0x%08lx" strings; tests expect none.
  std::vector<std::string> unserved_ioctls();

  // An IN URB the token has no answer for waits, as a real device NAKs,
  // until data arrives or libusb discards it when the caller's timeout
  // expires (LIBUSB_ERROR_TIMEOUT, after that time in real time). With this
  // on it completes at once with -ETIMEDOUT instead, which libusb reports as
  // LIBUSB_ERROR_IO: for tests of the callers' failure paths, whose
  // timeouts are seconds long.
  void fail_unanswered_reads(bool on);

  // Makes every later interrupt IN URB of `serial`'s node complete with
  // this URB status (for instance -EPIPE) instead of going to the bus; 0
  // restores normal service.
  void force_in_status(const std::string& serial, int status);

  // A URB that completed and waits to be reaped: its resolved memory.
  struct completed_urb {
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;  // null for a URB without data
  };

 private:
  struct client_state {
    uint32_t handle = 0;  // bus handle; 0 when the open failed
    std::vector<completed_urb> completed;  // to reap, oldest first
    std::vector<completed_urb> pending;    // IN URBs the token has no answer for yet
  };
  struct node {
    usbfs_bed* bed = nullptr;
    uint64_t device = 0;
    std::string serial;
    std::string sys_path;  // empty once the device left
    std::vector<std::string> interface_paths;
    std::string dev_node;
    UMockdevIoctlBase* handler = nullptr;
    bool attached = false;  // false once a newer device took the node's path
    std::map<UMockdevIoctlClient*, client_state> clients;
    int forced_in_status = 0;
  };

  static int on_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* user);
  static void on_connected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* user);
  static void on_vanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* user);

  bool serve(node& n, UMockdevIoctlClient* client);
  void submit_urb(node& n, client_state& cs, UMockdevIoctlClient* client);
  int run_urb(node& n, uint32_t h, const struct usbdevfs_urb& urb, uint8_t* data, int* status,
              int* actual);
  void retry_pending(node& n, client_state& cs);
  void discard_urb(client_state& cs, UMockdevIoctlClient* client);
  void add_node(const vtok::usb_device_info& info);
  void remove_node(uint64_t device);

  // SCSI generic nodes (usbfs_bed_sg.cpp): /dev/sg<n> files whose SG_IO
  // requests go to the bus's sg nodes.
  struct sg_node {
    usbfs_bed* bed = nullptr;
    int index = 0;
    std::string dev_node;
    UMockdevIoctlBase* handler = nullptr;
    bool present = true;
    std::string sys_path;  // its entry under /sys/class/scsi_generic (empty while gone)
    std::map<UMockdevIoctlClient*, int> fds;  // bus descriptor per open file (-1: the open failed)
  };
  static int on_sg_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* user);
  static void on_sg_connected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* user);
  bool serve_sg(sg_node& n, UMockdevIoctlClient* client);
  void sync_sg();
  // The sysfs device "sg<index>" of class scsi_generic, as the kernel shows
  // an sg node; its path.
  std::string add_sg_sysfs(int index);
  void note_unserved(unsigned long request);
  // Creates the node's file and attaches `handler` to it.
  void attach(const std::string& dev_node, UMockdevIoctlBase* handler);

  static constexpr int kClient = 1;  // this process on the bus

  UMockdevTestbed* testbed_ = nullptr;
  std::mutex mu_;  // the node maps, their client maps and the settings (handlers run on umockdev's thread)
  std::map<uint64_t, std::unique_ptr<node>> nodes_;
  std::map<int, std::unique_ptr<sg_node>> sg_nodes_;
  std::vector<std::string> unserved_;
  bool fail_unanswered_ = false;
};

}  // namespace usbemu
