// Discovery, presence counting and the token API over the production libusb
// backend, with the tokens presented by umockdev: names by bus and address,
// the criteria's id list, tokens that come and go while libusb runs, the
// sysfs device count, SCSI generic nodes, and tokens of the three
// transports listed, connected and asked through SKF_* calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rx7100_app.h"
#include "skf.h"
#include "skf_crypto.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/device_manager.h"
#include "transport/hid_device_discover.h"
#include "transport/hid_usb.h"
#include "transport/linux_device_hid.h"
#include "transport/linux_device_hid_ctrio.h"
#include "transport/os_mutex.h"
#include "transport/os_presence.h"
#include "usb_emulated_fixture.h"

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class discovery_on_usbfs : public usb_emulated {
 protected:
  void SetUp() override {
    usb_emulated::SetUp();
    mgr_ = os_selector::get_device_discover();
  }

  std::vector<std::string> discovered(const char* hid_list) {
    static char names[kNameTableEntries][kNameLen];
    std::memset(names, 0, sizeof(names));
    const int n = mgr_->hid_discoverer().discover_devices(hid_list, names);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(names[i]);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> paths_in_state(int state) {
    std::vector<std::string> out;
    void* pos = nullptr;
    for (device_base* d = mgr_->get_first_device(pos); d; d = mgr_->get_next_device(pos))
      if (d->get_dev_state() == state) out.push_back(d->get_dev_path());
    std::sort(out.begin(), out.end());
    return out;
  }

  device_manager* mgr_ = nullptr;
};

TEST_F(discovery_on_usbfs, TokensAreNamedByBusAndAddressAndFilteredByTheIdList) {
  vtok::token& a = bed().plug(config(vtok::transport_kind::hid, "A", 1, 5));
  vtok::token& b = bed().plug(config(vtok::transport_kind::hid, "B", 2, 5));  // same address, bus 2
  vtok::token& c = bed().plug(config(vtok::transport_kind::hidctr, "C"));
  vtok::token_config other_pid = config(vtok::transport_kind::hid, "D");
  other_pid.pid = 0xf603;
  vtok::token& d = bed().plug(other_pid);
  bus().plug_other(0x7e3c, 0xe618, 3, 1);  // another vendor's HID device
  bed().sync();

  EXPECT_EQ(path_of(a), "hid_vid_7e3b&pid_e618&addr_0105");
  EXPECT_EQ(path_of(b), "hid_vid_7e3b&pid_e618&addr_0205");
  EXPECT_EQ(discovered("vid_7e3b&pid_e618"), sorted({path_of(a), path_of(b), path_of(c)}));
  EXPECT_EQ(discovered("vid_7e3b&pid_e618|vid_7e3b&pid_f603"),
            sorted({path_of(a), path_of(b), path_of(c), path_of(d)}));
  EXPECT_EQ(discovered("vid_0000&pid_0000"), std::vector<std::string>{});

  // The device manager makes the transport each name calls for.
  int removed = -1, added = -1;
  EXPECT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 4);
  EXPECT_EQ(added, 4);
  void* pos = nullptr;
  for (device_base* dev = mgr_->get_first_device(pos); dev; dev = mgr_->get_next_device(pos)) {
    const std::string p = dev->get_dev_path();
    if (p.rfind("hidctr_", 0) == 0)
      EXPECT_NE(dynamic_cast<linux_device_hid_ctrio*>(dev), nullptr) << p;
    else
      EXPECT_NE(dynamic_cast<linux_device_hid*>(dev), nullptr) << p;
  }
}

// libusb keeps its device list from udev events once it runs: tokens that
// arrive or leave after the first pass are seen by the next one.
TEST_F(discovery_on_usbfs, ArrivalsAndRemovalsWhileLibusbRunsReachTheNextPass) {
  vtok::token& a = bed().plug(config(vtok::transport_kind::hid, "A"));
  int removed = -1, added = -1;
  ASSERT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 1);
  EXPECT_EQ(paths_in_state(DEV_STATE_ARRIVED), std::vector<std::string>{path_of(a)});

  vtok::token& b = bed().plug(config(vtok::transport_kind::hid, "B"));
  ASSERT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 2);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(paths_in_state(DEV_STATE_ARRIVED), std::vector<std::string>{path_of(b)});
  EXPECT_EQ(rx::hid::insert_flag(), 1);

  const std::string a_path = path_of(a);
  bed().unplug("A");
  ASSERT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 1);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(paths_in_state(DEV_STATE_REMOVED), std::vector<std::string>{a_path});
  EXPECT_EQ(paths_in_state(DEV_STATE_PRESENT), std::vector<std::string>{path_of(b)});

  // Back at its address before the removed object was destroyed: present again.
  bus().replug("A", true);
  bed().sync();
  ASSERT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 2);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(paths_in_state(DEV_STATE_PRESENT), sorted({a_path, path_of(b)}));
}

// SCSI generic nodes are served too: discovery asks every node's INQUIRY
// and names the tokens by their node; a disk that is no token is left out.
TEST_F(discovery_on_usbfs, ScsiTokensAreNamedByTheirSgNode) {
  vtok::scsi_identity disk;
  disk.peripheral_type = 0;
  disk.vendor = "ACME";
  disk.product = "Disk";
  ASSERT_EQ(bus().plug_scsi_disk(disk, 0), 0);
  vtok::token_config scsi = config(vtok::transport_kind::scsi, "S");
  scsi.sg_index = 1;
  bed().plug(scsi);
  bed().plug(config(vtok::transport_kind::hid, "H"));

  int removed = -1, added = -1;
  EXPECT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 2);
  std::vector<std::string> scsi_paths;
  void* pos = nullptr;
  for (device_base* d = mgr_->get_first_device(pos); d; d = mgr_->get_next_device(pos))
    if (d->get_device_type() != 1) scsi_paths.push_back(d->get_dev_path());
  EXPECT_EQ(scsi_paths, std::vector<std::string>{"/dev/sg1"});

  // Pulled, the node goes and so does the device.
  bed().unplug("S");
  EXPECT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 1);
  EXPECT_EQ(removed, 1);
}

// The sg numbers of a real machine have gaps (a disk or card reader
// removed since boot): the nodes sysfs lists are asked, not a count from 0.
TEST_F(discovery_on_usbfs, ScsiTokensBehindGapsInTheSgNumbersAreFound) {
  vtok::token_config a = config(vtok::transport_kind::scsi, "SA");
  a.sg_index = 2;
  bed().plug(a);
  vtok::token_config b = config(vtok::transport_kind::scsi, "SB", 2);
  b.sg_index = 7;
  bed().plug(b);
  // Listed where the kernel lists them.
  for (const char* n : {"sg2", "sg7"})
    EXPECT_EQ(0, ::access((bed().root_dir() + "/sys/class/scsi_generic/" + n).c_str(), F_OK)) << n;
  EXPECT_EQ(rx::plat::linux_backend().sg_node_numbers(), (std::vector<int>{2, 7}));

  int removed = -1, added = -1;
  EXPECT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 2);
  std::vector<std::string> paths;
  void* pos = nullptr;
  for (device_base* d = mgr_->get_first_device(pos); d; d = mgr_->get_next_device(pos))
    paths.push_back(d->get_dev_path());
  EXPECT_EQ(sorted(paths), (std::vector<std::string>{"/dev/sg2", "/dev/sg7"}));

  // The first leaves: its number leaves sysfs too, the other stays found.
  bed().unplug("SA");
  EXPECT_EQ(rx::plat::linux_backend().sg_node_numbers(), (std::vector<int>{7}));
  EXPECT_EQ(mgr_->update_devices(&removed, &added, kRxDefaultDeviceCriteria), 1);
  EXPECT_EQ(removed, 1);
}

TEST_F(discovery_on_usbfs, PresenceCountIsTheSysfsDeviceCount) {
  rx::plat::backend& be = rx::plat::linux_backend();
  EXPECT_EQ(be.usb_device_count(), 2);  // the root hubs
  bed().plug(config(vtok::transport_kind::hid, "A"));
  bed().plug(config(vtok::transport_kind::hidctr, "B", 2));
  bus().plug_other(0x046d, 0xc077, 3, 1);
  bed().sync();
  EXPECT_EQ(be.usb_device_count(), 5);
  EXPECT_EQ(be.usb_device_count(), bus().usb_device_count());
  bed().unplug("A");
  EXPECT_EQ(be.usb_device_count(), 4);
}

// ------------------------------------------------------- the token API

class token_api_on_usbfs : public usb_emulated {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rx-usbemu-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    rx::os::set_lock_dir((dir_ + "/").c_str());
    usb_emulated::SetUp();
    rx::os::presence_reset();
  }
  void TearDown() override {
    gm_sc_mgr::get_dev_ptr()->clear();
    rx::os::presence_reset();
    usb_emulated::TearDown();
    rx::os::set_lock_dir(nullptr);
    (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

TEST_F(token_api_on_usbfs, TokensAreListedConnectedAndAnswerCommands) {
  vtok::token_config hid = config(vtok::transport_kind::hid, "RX-EMU-HID");
  hid.label = "emulated hid";
  bed().plug(hid);
  bed().plug(config(vtok::transport_kind::hidctr, "RX-EMU-CTR"));
  bed().plug(config(vtok::transport_kind::scsi, "RX-EMU-SCSI"));

  char names[256];
  ULONG size = sizeof(names);
  ASSERT_EQ(SKF_EnumDev(TRUE, names, &size), SAR_OK);
  std::vector<std::string> listed;
  for (const char* p = names; *p; p += std::strlen(p) + 1) listed.push_back(p);
  EXPECT_EQ(sorted(listed), (std::vector<std::string>{"RX-EMU-CTR", "RX-EMU-HID", "RX-EMU-SCSI"}));

  for (const char* name : {"RX-EMU-HID", "RX-EMU-CTR", "RX-EMU-SCSI"}) {
    SCOPED_TRACE(name);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(name), &h), SAR_OK);
    DEVINFO info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), name);
    if (std::strcmp(name, "RX-EMU-HID") == 0) {
      EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), "emulated hid");
    }
    BYTE random[200];
    std::memset(random, 0, sizeof(random));
    ASSERT_EQ(SKF_GenRandom(h, random, sizeof(random)), SAR_OK);
    EXPECT_NE(std::count(random, random + sizeof(random), 0), 200);
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  }
}

}  // namespace
