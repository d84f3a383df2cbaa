// The HID transports over the production libusb backend and the kernel's
// usbfs interface, as umockdev presents it: opening (kernel driver
// detached), claims with their retries, interrupt reports, HID class
// control requests, raw vendor reports, stalls, timeouts, a port reset and a
// token pulled while open. The token's side is read from its transfer
// record.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/hid_frame.h"
#include "transport/hid_usb.h"
#include "transport/linux_device_hid.h"
#include "transport/linux_device_hid_ctrio.h"
#include "transport/linux_device_scsi.h"
#include "transport/sg_command.h"
#include "usb_emulated_fixture.h"
#include "vtok_hid_host.h"

using kind = vtok::transfer_entry::kind;

namespace {

std::vector<uint8_t> with_sw(std::vector<uint8_t> data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

// The data of an echo APDU built by echo_apdu().
std::vector<uint8_t> echo_data(const std::vector<uint8_t>& apdu) {
  return std::vector<uint8_t>(apdu.begin() + 7, apdu.end());
}

template <class Device>
class transport_on_usbfs : public usb_emulated {
 protected:
  void SetUp() override {
    usb_emulated::SetUp();
    const bool ctr = std::is_same<Device, linux_device_hid_ctrio>::value;
    token_ = &bed().plug(config(ctr ? vtok::transport_kind::hidctr : vtok::transport_kind::hid, "EMU-1"));
    add_echo(*token_);
    // Reads the token has no answer for fail at once rather than after the
    // transports' timeouts of seconds.
    bed().fail_unanswered_reads(true);
    dev_ = std::make_unique<Device>(path_of(*token_).c_str());
  }
  void TearDown() override {
    dev_.reset();
    usb_emulated::TearDown();
  }

  // One device_io exchange; the response (data and SW) when it succeeds.
  int exchange(const std::vector<uint8_t>& cmd, std::vector<uint8_t>* resp = nullptr) {
    std::vector<uint8_t> buf(rx::hid::kMaxFrame);
    int len = static_cast<int>(buf.size());
    const int r = dev_->device_io(cmd.data(), static_cast<int>(cmd.size()), buf.data(), &len);
    if (resp) resp->assign(buf.begin(), buf.begin() + (r == 0 ? len : 0));
    return r;
  }

  vtok::token& token() { return *token_; }
  vtok::token* token_ = nullptr;
  std::unique_ptr<Device> dev_;
};

using hid_on_usbfs = transport_on_usbfs<linux_device_hid>;
using hidctr_on_usbfs = transport_on_usbfs<linux_device_hid_ctrio>;

// ------------------------------------------------------------ the backend

TEST_F(usb_emulated, BackendListsDevicesWithTheirDescriptorsAndPaths) {
  vtok::token& hid = bed().plug(config(vtok::transport_kind::hid, "H1"));
  vtok::token& ctr = bed().plug(config(vtok::transport_kind::hidctr, "C1", 2));
  bus().plug_other(0x046d, 0xc077, 3, 1);
  bed().sync();

  rx::plat::backend& be = rx::plat::linux_backend();
  rx::plat::usb_context* ctx = nullptr;
  ASSERT_EQ(be.usb_init(&ctx), 0);
  std::vector<rx::plat::usb_device_ref> list;
  ASSERT_EQ(be.usb_get_device_list(ctx, &list), 5);  // two root hubs, two tokens, a mouse

  int hubs = 0;
  std::vector<std::string> paths;
  for (const auto& d : list) {
    rx::plat::usb_device_descriptor desc;
    ASSERT_EQ(be.usb_get_device_descriptor(d.get(), &desc), 0);
    if (desc.bDeviceClass == 9) {
      ++hubs;
      EXPECT_EQ(be.usb_get_device_address(d.get()), 1);
      continue;
    }
    char path[64];
    ASSERT_TRUE(rx::hid::device_path(be, d.get(), path, sizeof(path)));
    paths.push_back(path);
    if (desc.idVendor != 0x7e3b) continue;
    rx::plat::usb_config_descriptor cfg;
    ASSERT_EQ(be.usb_get_active_config_descriptor(d.get(), &cfg), 0);
    EXPECT_EQ(cfg.bConfigurationValue, 1);
    ASSERT_GE(cfg.interfaces.size(), 1u);
    const auto& alt = cfg.interfaces[0].altsettings.at(0);
    EXPECT_EQ(alt.bInterfaceClass, rx::plat::USB_CLASS_HID);
    ASSERT_EQ(alt.endpoints.size(), 2u);
    EXPECT_EQ(alt.endpoints[0].bEndpointAddress, 0x81);
    EXPECT_EQ(alt.endpoints[0].bmAttributes & 3, 3);  // interrupt
    EXPECT_EQ(alt.endpoints[0].wMaxPacketSize, 64);
    EXPECT_EQ(alt.endpoints[1].bEndpointAddress, 0x01);
    EXPECT_EQ(rx::hid::is_ctr_layout(be, d.get()), cfg.interfaces.size() == 2);
  }
  EXPECT_EQ(hubs, 2);
  std::sort(paths.begin(), paths.end());
  char mouse[64];
  rx::hid::format_path(mouse, sizeof(mouse), false, 0x046d, 0xc077, 0x0100 | 3);
  std::vector<std::string> want = {path_of(hid), path_of(ctr), mouse};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
  EXPECT_EQ(path_of(ctr).rfind("hidctr_vid_7e3b&pid_e618&addr_02", 0), 0u) << path_of(ctr);
  list.clear();
  be.usb_exit(ctx);
}

// A read the token has no answer for waits until libusb's timeout expires;
// libusb then discards the URB and reports a timeout, and the handle stays
// usable for the answer that comes later.
TEST_F(usb_emulated, UnansweredReadTimesOutThroughTheDiscardedUrb) {
  vtok::token& t = bed().plug(config(vtok::transport_kind::hid, "T"));
  add_echo(t);
  rx::plat::backend& be = rx::plat::linux_backend();
  rx::plat::usb_context* ctx = nullptr;
  ASSERT_EQ(be.usb_init(&ctx), 0);
  std::vector<rx::plat::usb_device_ref> list;
  ASSERT_GT(be.usb_get_device_list(ctx, &list), 0);
  rx::plat::usb_device_handle* h = nullptr;
  for (const auto& d : list) {
    rx::plat::usb_device_descriptor desc;
    if (be.usb_get_device_descriptor(d.get(), &desc) == 0 && desc.idVendor == 0x7e3b) {
      ASSERT_EQ(be.usb_open(d.get(), &h), 0);
    }
  }
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(be.usb_detach_kernel_driver(h, 0), 0);
  ASSERT_EQ(be.usb_claim_interface(h, 0), 0);

  uint8_t report[64] = {0};
  int transferred = -1;
  EXPECT_EQ(be.usb_interrupt_transfer(h, 0x81, report, 64, &transferred, 20),
            rx::plat::USB_ERROR_TIMEOUT);
  EXPECT_EQ(transferred, 0);

  // A one-report request frame, built by the test host, then its answer.
  const auto reports = vtok_test::frame_reports(vtok_test::request_frame(echo_apdu(10)));
  ASSERT_EQ(reports.size(), 1u);
  vtok_test::report out = reports[0];
  ASSERT_EQ(be.usb_interrupt_transfer(h, 0x01, out.data(), 64, &transferred, 1000), 0);
  EXPECT_EQ(transferred, 64);
  ASSERT_EQ(be.usb_interrupt_transfer(h, 0x81, report, 64, &transferred, 1000), 0);
  EXPECT_EQ(transferred, 64);
  EXPECT_EQ(report[0] & 0x40, 0x40);  // the whole answer in one report
  EXPECT_EQ(report[1] == 0xAA || report[2] == 0xAA, true);

  EXPECT_EQ(be.usb_release_interface(h, 0), 0);
  be.usb_close(h);
  list.clear();
  be.usb_exit(ctx);
}

// ------------------------------------------------ interrupt transport

TEST_F(hid_on_usbfs, OpenDetachesTheKernelDriverAndFramesOfEverySizeRoundTrip) {
  ASSERT_EQ(dev_->open(), 0);
  ASSERT_TRUE(dev_->is_open());
  EXPECT_EQ(dev_->interface_index(), 0);
  EXPECT_EQ(dev_->in_endpoint(), 0x81);
  EXPECT_EQ(dev_->out_endpoint(), 0x01);
  // The query (libusb asks again before it detaches), then the detach.
  const auto drv = of_kind(token(), kind::kernel_driver);
  ASSERT_GE(drv.size(), 2u);
  EXPECT_EQ(drv.front().result, 1);
  EXPECT_EQ(drv.back().request, 1);
  EXPECT_EQ(drv.back().result, 0);

  // One report, exactly one full report, two, many, the longest command.
  for (int size : {7, 40, 64, 200, 1063}) {
    SCOPED_TRACE(size);
    token().clear_record();
    const auto cmd = echo_apdu(size);
    std::vector<uint8_t> resp;
    ASSERT_EQ(exchange(cmd, &resp), 0);
    EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
    const auto outs = of_kind(token(), kind::interrupt_out);
    const size_t frame = 23 + static_cast<size_t>(size);
    EXPECT_EQ(outs.size(), (frame + 62) / 63);
    for (const auto& e : outs) {
      EXPECT_EQ(e.endpoint, 0x01);
      EXPECT_EQ(e.bytes.size(), 64u);  // full reports, whatever the payload
      EXPECT_EQ(e.result, 0);
    }
    EXPECT_EQ(outs.front().bytes[0] & 0x80, 0x80);  // first flag
    EXPECT_EQ(outs.back().bytes[0] & 0x40, 0x40);   // last flag
    // The interface is claimed before the reports and released after the answer.
    const auto rec = token().record();
    EXPECT_EQ(rec.front().what, kind::claim);
    EXPECT_EQ(rec.back().what, kind::release);
    EXPECT_EQ(rec.back().result, 0);
  }
}

// The longest command a frame carries (1133 bytes, 19 reports) crosses as
// well; the card OS refuses data beyond its own limit with 6700.
TEST_F(hid_on_usbfs, TheLongestCommandCrossesInNineteenReports) {
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(echo_apdu(rx::hid::kMaxCommand), &resp), 0);
  EXPECT_EQ(resp, (std::vector<uint8_t>{0x67, 0x00}));
  EXPECT_EQ(of_kind(token(), kind::interrupt_out).size(), 19u);
  EXPECT_EQ(dev_->send_data(echo_apdu(rx::hid::kMaxCommand + 1).data(), rx::hid::kMaxCommand + 1), 1);
}

TEST_F(hid_on_usbfs, SeparateSendAndReceiveCarryTheSameFrames) {
  ASSERT_EQ(dev_->open(), 0);
  const auto cmd = echo_apdu(300);
  ASSERT_EQ(dev_->send_data(cmd.data(), static_cast<int>(cmd.size())), 0);
  std::vector<uint8_t> buf(2048);
  int len = static_cast<int>(buf.size());
  ASSERT_EQ(dev_->receive_data(buf.data(), &len), rx::hid::RECV_OK);
  buf.resize(static_cast<size_t>(len));
  EXPECT_EQ(buf, with_sw(echo_data(cmd), 0x9000));

  // A capacity below the data length is refused, not overrun.
  ASSERT_EQ(dev_->send_data(cmd.data(), static_cast<int>(cmd.size())), 0);
  std::vector<uint8_t> small(100, 0xCC);
  len = static_cast<int>(small.size());
  EXPECT_EQ(dev_->receive_data(small.data(), &len), rx::hid::RECV_DATA_LENGTH);
}

TEST_F(hid_on_usbfs, BusyClaimsAreRetriedUntilTheInterfaceIsFree) {
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  token().arm_fault({vtok::fault_kind::claim_busy, 2});
  const auto cmd = echo_apdu(20);
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
  const auto claims = of_kind(token(), kind::claim);
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0].result, rx::plat::USB_ERROR_BUSY);
  EXPECT_EQ(claims[1].result, rx::plat::USB_ERROR_BUSY);
  EXPECT_EQ(claims[2].result, 0);
}

// Failures of the IN side end the exchange with "no answer" at once and
// leave the device usable: a token that never answers (the URB times out),
// a stalled endpoint, an answer announcing more payload than the report
// carries.
TEST_F(hid_on_usbfs, FailedReadsEndTheExchangeAndTheNextOneWorks) {
  ASSERT_EQ(dev_->open(), 0);
  const auto cmd = echo_apdu(30);

  token().clear_record();
  token().arm_fault({vtok::fault_kind::drop_response, 1});
  EXPECT_EQ(exchange(cmd), 2);
  auto ins = of_kind(token(), kind::interrupt_in);
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins.back().result, rx::plat::USB_ERROR_TIMEOUT);
  EXPECT_EQ(token().record().back().what, kind::release);

  bed().force_in_status("EMU-1", -EPIPE);
  EXPECT_EQ(exchange(cmd), 2);
  bed().force_in_status("EMU-1", -EOVERFLOW);
  EXPECT_EQ(exchange(cmd), 2);
  bed().force_in_status("EMU-1", 0);

  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
}

TEST_F(hid_on_usbfs, ResponseFramesThatFailTheirChecksAreRefused) {
  ASSERT_EQ(dev_->open(), 0);
  const auto cmd = echo_apdu(30);
  struct fault_case {
    vtok::fault_kind fault;
  };
  for (auto f : {vtok::fault_kind::bad_signature, vtok::fault_kind::header_length_too_big,
                 vtok::fault_kind::bad_tag, vtok::fault_kind::declared_length_long}) {
    SCOPED_TRACE(vtok::to_string(f));
    token().arm_fault({f, 1});
    EXPECT_EQ(exchange(cmd), 2);
  }
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
}

TEST_F(hid_on_usbfs, RawVendorReportAndItsAnswer) {
  token().os().register_raw_handler(0xFC, 0x7A, [](vtok::card_os&, const vtok::raw_command& c) {
    std::vector<uint8_t> a(c.data.rbegin(), c.data.rend());
    return vtok::raw_answer(a);
  });
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  const uint8_t cdb[16] = {0xFC, 0x7A, 0x01};
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(dev_->send_raw_data(cdb, 16, data, 5), 0);
  const auto raws = of_kind(token(), kind::raw_command);
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].bytes[16], 5);
  EXPECT_EQ(raws[0].bytes[20], 1);
  uint8_t buf[48] = {0};
  long len = sizeof(buf);
  ASSERT_EQ(dev_->receive_raw_data(cdb, 16, buf, &len), rx::hid::RAW_OK);
  ASSERT_EQ(len, 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(token().record().back().what, kind::release);

  // No answer queued: the read fails and says so.
  len = sizeof(buf);
  EXPECT_EQ(dev_->receive_raw_data(cdb, 16, buf, &len), rx::hid::RAW_READ_FAILED);
}

TEST_F(hid_on_usbfs, PortResetStartsTheTokenOverAndKeepsTheHandle) {
  ASSERT_EQ(dev_->open(), 0);
  // A frame left half sent is forgotten by the reset.
  const auto cmd = echo_apdu(200);
  token().arm_fault({vtok::fault_kind::read_timeout, 1});
  EXPECT_EQ(exchange(cmd), 2);
  token().clear_record();
  EXPECT_EQ(dev_->reconnect(), 0);
  EXPECT_EQ(of_kind(token(), kind::reset).size(), 1u);
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
}

TEST_F(hid_on_usbfs, PulledTokenFailsEveryCallAndIsNotFoundAgain) {
  ASSERT_EQ(dev_->open(), 0);
  const auto cmd = echo_apdu(100);
  ASSERT_EQ(exchange(cmd), 0);

  // Gone in the middle of a frame: the report fails with NO_DEVICE, the
  // command counts as not sent and the interface is released.
  token().clear_record();
  token().arm_fault({vtok::fault_kind::no_device_mid_frame, 1});
  EXPECT_EQ(exchange(cmd), 1);
  const auto outs = of_kind(token(), kind::interrupt_out);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1].result, rx::plat::USB_ERROR_NO_DEVICE);
  EXPECT_EQ(token().record().back().what, kind::release);

  bed().unplug("EMU-1");
  EXPECT_EQ(exchange(cmd), 1);  // the claim fails with NO_DEVICE: nothing sent
  EXPECT_EQ(dev_->send_data(cmd.data(), static_cast<int>(cmd.size())), 1);
  std::vector<uint8_t> buf(64);
  int len = 64;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), rx::hid::RECV_READ_FAILED);
  EXPECT_EQ(dev_->reconnect(), rx::plat::USB_ERROR_NO_DEVICE);
  // Opening again finds no device of the path.
  EXPECT_EQ(dev_->open(), 0);
  EXPECT_FALSE(dev_->is_open());

  // Plugged again at the same address: the path opens again.
  bus().replug("EMU-1", true);
  bed().sync();
  add_echo(token());
  ASSERT_EQ(dev_->open(), 0);
  ASSERT_TRUE(dev_->is_open());
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
}

// ------------------------------------------- control-channel transport

TEST_F(hidctr_on_usbfs, FramesTravelAsSetReportAndGetReportRequests) {
  ASSERT_EQ(dev_->open(), 0);
  for (int size : {7, 64, 500, 1063}) {
    SCOPED_TRACE(size);
    token().clear_record();
    const auto cmd = echo_apdu(size);
    std::vector<uint8_t> resp;
    ASSERT_EQ(exchange(cmd, &resp), 0);
    EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
    const auto outs = of_kind(token(), kind::control_out);
    EXPECT_EQ(outs.size(), (23 + static_cast<size_t>(size) + 62) / 63);
    for (const auto& e : outs) {
      EXPECT_EQ(e.request_type, 0x21);
      EXPECT_EQ(e.request, 0x09);  // SET_REPORT
      EXPECT_EQ(e.bytes.size(), 64u);
      EXPECT_EQ(e.result, 64);
    }
    const auto ins = of_kind(token(), kind::control_in);
    ASSERT_FALSE(ins.empty());
    for (const auto& e : ins) {
      EXPECT_EQ(e.request_type, 0xA1);
      EXPECT_EQ(e.request, 0x01);  // GET_REPORT
    }
    EXPECT_TRUE(of_kind(token(), kind::interrupt_out).empty());
  }
}

TEST_F(hidctr_on_usbfs, StalledRequestsFailTheExchangeAndTheNextOneWorks) {
  ASSERT_EQ(dev_->open(), 0);
  const auto cmd = echo_apdu(100);
  token().arm_fault({vtok::fault_kind::control_out_fail, 1});
  EXPECT_EQ(exchange(cmd), 1);
  token().arm_fault({vtok::fault_kind::control_in_fail, 1});
  EXPECT_EQ(exchange(cmd), 2);
  auto ins = of_kind(token(), kind::control_in);
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins.back().result, rx::plat::USB_ERROR_PIPE);
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
}

// A token busy with a long command answers empty reports first; the
// transport backs off and keeps asking.
TEST_F(hidctr_on_usbfs, EmptyReportsBeforeTheAnswerAreWaitedThrough) {
  ASSERT_EQ(dev_->open(), 0);
  const auto cmd = echo_apdu(50);
  token().arm_fault({vtok::fault_kind::empty_reports, 1, 3});
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
}

// ----------------------------------------------------- SCSI generic

// The SCSI transport over the production backend's sg calls: vendor write
// and read requests through a node's SG_IO, a CHECK CONDITION with its
// sense data, and the node gone once the token is pulled.
TEST_F(usb_emulated, ScsiTransportCarriesFramesThroughSgIo) {
  vtok::token_config cfg = config(vtok::transport_kind::scsi, "S");
  cfg.sg_index = 0;
  vtok::token& t = bed().plug(cfg);
  add_echo(t);
  linux_device_scsi dev("/dev/sg0");
  ASSERT_EQ(dev.open(), 0);
  ASSERT_TRUE(dev.is_open());
  auto exchange = [&](const std::vector<uint8_t>& cmd, std::vector<uint8_t>* resp) {
    std::vector<uint8_t> buf(4096);
    int len = static_cast<int>(buf.size());
    const int r = dev.device_io(cmd.data(), static_cast<int>(cmd.size()), buf.data(), &len);
    if (resp) resp->assign(buf.begin(), buf.begin() + (r == 0 ? len : 0));
    return r;
  };
  for (int size : {7, 600, 1063}) {
    SCOPED_TRACE(size);
    const auto cmd = echo_apdu(size);
    std::vector<uint8_t> resp;
    ASSERT_EQ(exchange(cmd, &resp), 0);
    EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));
  }
  const auto sg = of_kind(t, kind::sg_io);
  ASSERT_FALSE(sg.empty());
  EXPECT_EQ(sg.back().result, 0);  // GOOD

  // A write refused with CHECK CONDITION fails the exchange; sense data
  // reaches the caller; the next exchange works.
  t.arm_fault({vtok::fault_kind::sg_check_on_write, 1});
  const auto cmd = echo_apdu(20);
  EXPECT_NE(exchange(cmd, nullptr), 0);
  // An opcode the target does not know: CHECK CONDITION, ILLEGAL REQUEST.
  uint8_t sense[rx::scsi::kSenseSize] = {0};
  const uint8_t rest[11] = {0};
  EXPECT_EQ(dev.scsi_user_cmd_write(0xEE, rest, cmd.data(), static_cast<long>(cmd.size()), sense), 1);
  EXPECT_EQ(sense[0] & 0x7F, 0x70);  // fixed-format sense data came back
  EXPECT_EQ(sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(cmd, &resp), 0);
  EXPECT_EQ(resp, with_sw(echo_data(cmd), 0x9000));

  bed().unplug("S");
  EXPECT_NE(exchange(cmd, nullptr), 0);
  EXPECT_FALSE(rx::plat::linux_backend().sg_node_exists(0));
}

}  // namespace
