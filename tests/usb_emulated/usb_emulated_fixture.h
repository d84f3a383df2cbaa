// A test on the emulated USB bus: a fresh testbed (with the virtual bus's
// two root hubs) per test, the production backend in use, and the
// transport's process-wide state (device objects, libusb contexts, insert
// flag) dropped before and after, so that every test starts libusb on its
// own testbed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "card_os.h"
#include "transport/platform.h"
#include "transport/transport_reset.h"
#include "usbfs_bed.h"

class usb_emulated : public ::testing::Test {
 protected:
  void SetUp() override {
    rx::plat::set(nullptr);
    ASSERT_EQ(&rx::plat::get(), &rx::plat::linux_backend());
    rx::transport::reset_state();
    bed_ = std::make_unique<usbemu::usbfs_bed>();
  }
  void TearDown() override {
    rx::transport::reset_state();  // libusb ends before its testbed goes
    EXPECT_EQ(bed_->unserved_ioctls(), std::vector<std::string>{});
    bed_.reset();
  }

  usbemu::usbfs_bed& bed() { return *bed_; }
  vtok::virtual_bus& bus() { return bed_->bus; }

  static vtok::token_config config(vtok::transport_kind kind, const std::string& serial = "",
                                   int bus = -1, int address = -1) {
    vtok::token_config c;
    c.transport = kind;
    c.serial = serial;
    c.bus = bus;
    c.address = address;
    return c;
  }

  // The path discovery gives a token ("hid_..." or "hidctr_...").
  static std::string path_of(const vtok::token& t) {
    char p[64];
    std::snprintf(p, sizeof(p), "%svid_%04x&pid_%04x&addr_%04x",
                  t.transport() == vtok::transport_kind::hidctr ? "hidctr_" : "hid_", t.vid(),
                  t.pid(), (t.bus() << 8) | t.address());
    return p;
  }

  // Registers the echo command (80 EE: answers its data) on a token.
  static void add_echo(vtok::token& t) {
    t.os().register_handler(0x80, 0xEE, [](vtok::card_os&, const vtok::command& c) {
      vtok::response r;
      r.data = c.data;
      return r;
    });
  }

  // A case-3E echo APDU of exactly `total` bytes (at least 7).
  static std::vector<uint8_t> echo_apdu(int total) {
    std::vector<uint8_t> a = {0x80, 0xEE, 0x00, 0x00, 0x00};
    const int n = total - 7;
    a.push_back(static_cast<uint8_t>(n >> 8));
    a.push_back(static_cast<uint8_t>(n));
    for (int i = 0; i < n; ++i) a.push_back(static_cast<uint8_t>(i * 7 + 3));
    return a;
  }

  // The transfer record entries of one kind.
  static std::vector<vtok::transfer_entry> of_kind(const vtok::token& t,
                                                   vtok::transfer_entry::kind k) {
    std::vector<vtok::transfer_entry> out;
    for (const auto& e : t.record())
      if (e.what == k) out.push_back(e);
    return out;
  }

  std::unique_ptr<usbemu::usbfs_bed> bed_;
};
