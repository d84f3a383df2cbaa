// The HID transport against the in-process virtual token. The
// assertions read the token's transfer record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "card_os.h"
#include "sim_backend.h"
#include "transport/hid_frame.h"
#include "transport/hid_usb.h"
#include "transport/linux_device_hid.h"
#include "transport/transport_reset.h"
#include "vtok_fixture.h"
#include "vtok_hid_host.h"

using vtok::fault_kind;
using vtok::transfer_entry;
using kind = vtok::transfer_entry::kind;

namespace {

// Uses the same naming as discovery, so the device opens the fixture token.
std::string path_of(const vtok::token& t) {
  char p[64];
  std::snprintf(p, sizeof(p), "hid_vid_%04x&pid_%04x&addr_%04x", t.vid(), t.pid(),
                (t.bus() << 8) | t.address());
  return p;
}

// Keeps the record's order, so indexes follow the order of the transfers.
std::vector<transfer_entry> of_kind(const vtok::token& t, kind k) {
  std::vector<transfer_entry> out;
  for (const auto& e : t.record())
    if (e.what == k) out.push_back(e);
  return out;
}

// A case-3E APDU of exactly `total` bytes (INS EE: the echo handler).
std::vector<uint8_t> apdu_of_size(int total) {
  // Bytes 5 and 6 hold n = total - 7 big-endian, and the data counts up from 0 modulo 256. For
  // total 10, n is 3 and the data is 00 01 02.
  std::vector<uint8_t> a = {0x80, 0xEE, 0x00, 0x00, 0x00};
  int n = total - 7;
  a.push_back(static_cast<uint8_t>(n >> 8));
  a.push_back(static_cast<uint8_t>(n));
  for (int i = 0; i < n; ++i) a.push_back(static_cast<uint8_t>(i));
  return a;
}

class hid_transport : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<vtok_env>();
    rx::transport::reset_state();
    // The handler returns the command data unchanged; the tests below see it come back followed by
    // 90 00.
    token().os().register_handler(0x80, 0xEE, [](vtok::card_os&, const vtok::command& c) {
      vtok::response r;
      r.data = c.data;
      return r;
    });
    // The device is built but not opened; each test opens it itself, and NoHandleFailsWithOne
    // relies on that.
    dev_ = std::make_unique<linux_device_hid>(path_of(token()).c_str());
  }
  // The device is destroyed first, then transport state, then the environment it used.
  void TearDown() override {
    dev_.reset();
    rx::transport::reset_state();
    env_.reset();
  }
  vtok::token& token() { return *env_->token; }
  vtok::virtual_clock& clock() { return env_->clock; }

  // One full exchange; returns device_io's result and the response.
  int exchange(const std::vector<uint8_t>& cmd, std::vector<uint8_t>* resp = nullptr) {
    std::vector<uint8_t> buf(2048);
    int len = static_cast<int>(buf.size());
    int r = dev_->device_io(cmd.data(), static_cast<int>(cmd.size()), buf.data(), &len);
    // resp is filled only on success, using the length that device_io wrote back.
    if (resp && r == 0) resp->assign(buf.begin(), buf.begin() + len);
    return r;
  }

  std::unique_ptr<vtok_env> env_;
  std::unique_ptr<linux_device_hid> dev_;
};

// After open, the device reports type 1, interface 0, IN endpoint 0x81 and OUT endpoint 0x01. The
// record holds an open and a kernel-driver entry.
TEST_F(hid_transport, OpenDetachesKernelDriverAndFindsEndpoints) {
  ASSERT_EQ(dev_->open(), 0);
  EXPECT_TRUE(dev_->is_open());
  EXPECT_EQ(dev_->get_device_type(), 1);
  EXPECT_EQ(dev_->interface_index(), 0);
  EXPECT_EQ(dev_->in_endpoint(), 0x81);
  EXPECT_EQ(dev_->out_endpoint(), 0x01);
  EXPECT_FALSE(of_kind(token(), kind::open).empty());
  EXPECT_FALSE(of_kind(token(), kind::kernel_driver).empty());
}

// Ten bytes carry 3 data bytes (00 01 02), so the echo answer is those 3 bytes plus 90 00. The
// record shows that one exchange begins with a claim and ends with a release.
TEST_F(hid_transport, EchoRoundTripAndClaimRelease) {
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(apdu_of_size(10), &resp), 0);
  ASSERT_EQ(resp.size(), 3u + 2u);
  EXPECT_EQ(resp[0], 0);
  EXPECT_EQ(resp[3], 0x90);
  EXPECT_EQ(resp[4], 0x00);
  auto rec = token().record();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.front().what, kind::claim);
  EXPECT_EQ(rec.back().what, kind::release);
}

// command_len is the APDU size, and flag_bytes lists the expected byte 0 of each 64-byte OUT
// report, in order.
struct framing_case {
  int command_len;
  std::vector<uint8_t> flag_bytes;
};

void PrintTo(const framing_case& c, std::ostream* os) { *os << "command of " << c.command_len << " bytes"; }

class hid_framing : public hid_transport, public ::testing::WithParamInterface<framing_case> {};

TEST_P(hid_framing, ReportsAndFlags) {
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  auto cmd = apdu_of_size(GetParam().command_len);
  ASSERT_EQ(dev_->send_data(cmd.data(), static_cast<int>(cmd.size())), 0);
  auto outs = of_kind(token(), kind::interrupt_out);
  ASSERT_EQ(outs.size(), GetParam().flag_bytes.size());
  for (size_t i = 0; i < outs.size(); ++i) {
    ASSERT_EQ(outs[i].bytes.size(), 64u);
    EXPECT_EQ(outs[i].bytes[0], GetParam().flag_bytes[i]) << "report " << i;
    EXPECT_EQ(outs[i].endpoint, 0x01);
  }
  // Header of the request frame in the first report.
  const auto& r0 = outs[0].bytes;
  // The request header starts at byte 1 of the first report. For a 40-byte command the length byte
  // at 1+16 is 43 (40 + 3), and the length byte at 1+22 is 40.
  EXPECT_EQ(r0[1], 0xFE);
  EXPECT_EQ(r0[2], 0x01);
  EXPECT_EQ(r0[1 + 16], (GetParam().command_len + 3) & 0xff);
  EXPECT_EQ(r0[1 + 20], 0x12);
  EXPECT_EQ(r0[1 + 22], GetParam().command_len & 0xff);
  std::vector<uint8_t> buf(2048);
  int len = 2048;
  // The answer is read so that the exchange completes.
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 0);
}

// The report count follows ceil((len + 23) / 63): 40 gives 63 bytes and one report, 41 gives 64
// and two, 103 gives 126 and exactly two, and 104 gives 127 and three.
INSTANTIATE_TEST_SUITE_P(Edges, hid_framing,
                         ::testing::Values(framing_case{40, {0xFF}},
                                           framing_case{41, {0xBF, 0x41}},
                                           framing_case{103, {0xBF, 0x7F}},
                                           framing_case{104, {0xBF, 0x3F, 0x41}},
                                           framing_case{7, {0xDE}}),
                         [](const ::testing::TestParamInfo<framing_case>& i) {
                           return "command" + std::to_string(i.param.command_len);
                         });

// A 1134-byte command returns 1 before any transfer. 1133 bytes take ceil(1156 / 63) = 19 reports.
TEST_F(hid_transport, CommandLongerThan1133IsRefusedBeforeAnyTransfer) {
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  std::vector<uint8_t> cmd(1134, 0x11);
  EXPECT_EQ(dev_->send_data(cmd.data(), 1134), 1);
  EXPECT_TRUE(token().record().empty());
  auto ok = apdu_of_size(1133);
  EXPECT_EQ(dev_->send_data(ok.data(), 1133), 0);
  EXPECT_EQ(of_kind(token(), kind::interrupt_out).size(), (1133u + 23u + 62u) / 63u);
}

// Without open there is no handle, so send, receive and device_io each return 1.
TEST_F(hid_transport, NoHandleFailsWithOne) {
  auto cmd = apdu_of_size(10);
  EXPECT_EQ(dev_->send_data(cmd.data(), 10), 1);
  std::vector<uint8_t> buf(2048);
  int len = 2048;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 1);
  EXPECT_EQ(dev_->device_io(cmd.data(), 10, buf.data(), &len), 1);
}

TEST_F(hid_transport, EmptyReportsBeforeTheAnswerAreAccepted) {
  ASSERT_EQ(dev_->open(), 0);
  // With this fault, five reports whose byte 0 is zero come before the real answer, six IN reads
  // in all. The 9-byte APDU carries 2 data bytes, so the answer is 4 bytes.
  token().arm_fault({fault_kind::empty_reports, 1, 5, 0});
  token().clear_record();
  std::vector<uint8_t> resp;
  ASSERT_EQ(exchange(apdu_of_size(9), &resp), 0);
  EXPECT_EQ(resp.size(), 4u);
  auto ins = of_kind(token(), kind::interrupt_in);
  ASSERT_EQ(ins.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ins[i].bytes[0], 0);
}

// fault is the response defect to inject, param is its parameter, and expected is receive_data's
// return code.
struct recv_fault_case {
  fault_kind fault;
  uint32_t param;
  int expected;
};

void PrintTo(const recv_fault_case& c, std::ostream* os) { *os << vtok::to_string(c.fault) << " (param " << c.param << ")"; }

class hid_receive_faults : public hid_transport,
                           public ::testing::WithParamInterface<recv_fault_case> {};

TEST_P(hid_receive_faults, ResultCodes) {
  ASSERT_EQ(dev_->open(), 0);
  token().arm_fault({GetParam().fault, 1, GetParam().param, 0});
  auto cmd = apdu_of_size(12);
  // The send succeeds in every case; only the answer carries the fault.
  ASSERT_EQ(dev_->send_data(cmd.data(), 12), 0);
  std::vector<uint8_t> buf(2048);
  int len = 2048;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), GetParam().expected);
}

// Each malformed answer maps to its own code. declared_length_long gives RECV_DATA_LENGTH with
// parameter 0 and with parameter 1.
INSTANTIATE_TEST_SUITE_P(
    Faults, hid_receive_faults,
    ::testing::Values(recv_fault_case{fault_kind::bad_signature, 0, rx::hid::RECV_NO_SIGNATURE},
                      recv_fault_case{fault_kind::header_length_too_big, 0,
                                      rx::hid::RECV_HEADER_LENGTH},
                      recv_fault_case{fault_kind::bad_tag, 0, rx::hid::RECV_BAD_TAG},
                      recv_fault_case{fault_kind::declared_length_long, 1,
                                      rx::hid::RECV_DATA_LENGTH},
                      recv_fault_case{fault_kind::declared_length_long, 0,
                                      rx::hid::RECV_DATA_LENGTH},
                      recv_fault_case{fault_kind::drop_response, 0, rx::hid::RECV_READ_FAILED}),
    [](const ::testing::TestParamInfo<recv_fault_case>& i) {
      return std::string(vtok::to_string(i.param.fault)) + "_" + std::to_string(i.param.param);
    });

// A 27-byte APDU echoes 20 bytes, so the answer is 22 bytes with the SW. A capacity of 21 fails
// with RECV_DATA_LENGTH, and a capacity of 22 succeeds and reports 22. The command is sent again
// before the second receive.
TEST_F(hid_transport, DeclaredLengthAboveCapacityIsAReceiveFailure) {
  ASSERT_EQ(dev_->open(), 0);
  auto cmd = apdu_of_size(7 + 20);  // echo: 20 bytes + SW
  ASSERT_EQ(dev_->send_data(cmd.data(), static_cast<int>(cmd.size())), 0);
  std::vector<uint8_t> buf(2048);
  int len = 21;  // one short
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), rx::hid::RECV_DATA_LENGTH);
  ASSERT_EQ(dev_->send_data(cmd.data(), static_cast<int>(cmd.size())), 0);
  len = 22;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 0);
  EXPECT_EQ(len, 22);
}

TEST(hid_frame_parse, SignatureInByteOneOnlyIsAccepted) {
  uint8_t frame[2048] = {0};
  // A minimal frame: 0xAA in byte 1, length 5 in byte 2, tag 0x12 at byte 20, data length 2 at
  // byte 22 and data from byte 23. That makes 25 bytes in all.
  frame[1] = 0xAA;
  frame[2] = 5;
  frame[20] = 0x12;
  frame[22] = 2;
  frame[23] = 0x90;
  uint8_t out[16];
  int len = sizeof(out);
  EXPECT_EQ(rx::hid::parse_response_frame(frame, 25, out, &len), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(out[0], 0x90);
  // With byte 1 cleared, the frame is refused for its signature.
  frame[1] = 0;
  len = sizeof(out);
  EXPECT_EQ(rx::hid::parse_response_frame(frame, 25, out, &len), rx::hid::RECV_NO_SIGNATURE);
  frame[0] = 0xAA;
  // Bytes 2 and 3 are read little-endian, so 0x0435 is 1077 and 0x0434 is 1076.
  frame[2] = 0x35;  // 1077
  frame[3] = 0x04;
  EXPECT_EQ(rx::hid::parse_response_frame(frame, 25, out, &len), rx::hid::RECV_HEADER_LENGTH);
  frame[2] = 0x34;  // 1076: allowed
  len = sizeof(out);
  EXPECT_EQ(rx::hid::parse_response_frame(frame, 25, out, &len), 0);
  frame[20] = 0x13;
  EXPECT_EQ(rx::hid::parse_response_frame(frame, 25, out, &len), rx::hid::RECV_BAD_TAG);
  frame[20] = 0x12;
  frame[22] = 3;  // one more than received
  len = sizeof(out);
  EXPECT_EQ(rx::hid::parse_response_frame(frame, 25, out, &len), rx::hid::RECV_DATA_LENGTH);
}

// In a raw answer, byte 2 is the data length and the data starts at byte 20. Null output pointers
// discard the data but still check the frame.
TEST(hid_frame_parse, RawResponse) {
  uint8_t r[2048] = {0};
  r[1] = 0xAA;
  r[2] = 3;
  r[20] = 7;
  r[21] = 8;
  r[22] = 9;
  uint8_t out[8];
  long len = sizeof(out);
  EXPECT_EQ(rx::hid::parse_raw_response(r, out, &len), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(rx::hid::parse_raw_response(r, nullptr, nullptr), 0);  // discarded
  len = 2;
  // A capacity of 2 is below the 3 announced bytes.
  EXPECT_EQ(rx::hid::parse_raw_response(r, out, &len), rx::hid::RAW_LENGTH);
  // 49 is refused even when the data is discarded, and 48 is accepted.
  r[2] = 49;
  EXPECT_EQ(rx::hid::parse_raw_response(r, nullptr, nullptr), rx::hid::RAW_LENGTH);
  r[2] = 48;
  len = 48;
  uint8_t big[48];
  EXPECT_EQ(rx::hid::parse_raw_response(r, big, &len), 0);
  r[1] = 0;
  EXPECT_EQ(rx::hid::parse_raw_response(r, nullptr, nullptr), rx::hid::RAW_NO_SIGNATURE);
}

// A timeout of 0 becomes 5000 ms on both directions, and 30000 is used as given. The insert flag
// is lowered first so that it cannot shorten these transfers to 3000 ms.
TEST_F(hid_transport, TimeoutZeroIsRaisedTo5000) {
  ASSERT_EQ(dev_->open(), 0);
  rx::hid::insert_flag() = 0;
  dev_->set_comm_timeout(0);
  token().clear_record();
  ASSERT_EQ(exchange(apdu_of_size(9)), 0);
  for (const auto& e : token().record()) {
    if (e.what == kind::interrupt_out || e.what == kind::interrupt_in) {
      EXPECT_EQ(e.timeout_ms, 5000u);
    }
  }
  dev_->set_comm_timeout(30000);
  token().clear_record();
  ASSERT_EQ(exchange(apdu_of_size(9)), 0);
  for (const auto& e : of_kind(token(), kind::interrupt_out)) EXPECT_EQ(e.timeout_ms, 30000u);
}

// The first two IN reads time out. A timeout sets the short-timeout flag, so later reads use 3000
// ms until one succeeds; that success clears the flag.
TEST_F(hid_transport, AfterATimeoutThreeSecondsUntilASuccess) {
  ASSERT_EQ(dev_->open(), 0);
  rx::hid::insert_flag() = 0;
  dev_->set_comm_timeout(10000);
  token().arm_fault({fault_kind::read_timeout, 2, 0, 0});
  token().clear_record();
  auto cmd = apdu_of_size(9);
  ASSERT_EQ(dev_->send_data(cmd.data(), 9), 0);
  std::vector<uint8_t> buf(2048);
  int len = 2048;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 1);  // IN timed out
  EXPECT_EQ(dev_->short_timeout_flag(), 1);
  len = 2048;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 1);  // still short: 3000
  len = 2048;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 0);  // the queued answer
  EXPECT_EQ(dev_->short_timeout_flag(), 0);
  auto ins = of_kind(token(), kind::interrupt_in);
  ASSERT_GE(ins.size(), 3u);
  EXPECT_EQ(ins[0].timeout_ms, 10000u);
  EXPECT_EQ(ins[0].result, rx::plat::USB_ERROR_TIMEOUT);
  EXPECT_EQ(ins[1].timeout_ms, 3000u);
  EXPECT_EQ(ins[1].result, rx::plat::USB_ERROR_TIMEOUT);
  EXPECT_EQ(ins[2].timeout_ms, 3000u);  // the successful one still used 3000
  EXPECT_EQ(ins[2].result, 0);
  // After the success: back to the (raised) communication timeout.
  token().clear_record();
  ASSERT_EQ(exchange(cmd), 0);
  for (const auto& e : of_kind(token(), kind::interrupt_out)) EXPECT_EQ(e.timeout_ms, 5000u);
}

// A raised insert flag makes the next exchange's OUT transfer use 3000 ms in place of the 10000
// set here, and the exchange lowers the flag.
TEST_F(hid_transport, InsertFlagMakesTheNextTransferShort) {
  ASSERT_EQ(dev_->open(), 0);
  rx::hid::insert_flag() = 1;
  dev_->set_comm_timeout(10000);
  token().clear_record();
  ASSERT_EQ(exchange(apdu_of_size(9)), 0);
  auto outs = of_kind(token(), kind::interrupt_out);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].timeout_ms, 3000u);
  EXPECT_EQ(rx::hid::insert_flag(), 0);
}

// Against a busy interface the claim is tried once and retried 50 times, 20 ms apart on the
// virtual clock, and then the send fails with no OUT transfer.
TEST_F(hid_transport, ClaimRetriesAgainstAHeldInterface) {
  ASSERT_EQ(dev_->open(), 0);
  token().arm_fault({fault_kind::claim_busy, 51, 0, 0});
  token().clear_record();
  uint64_t t0 = clock().now_ms();
  auto cmd = apdu_of_size(9);
  EXPECT_EQ(dev_->send_data(cmd.data(), 9), 1);
  auto claims = of_kind(token(), kind::claim);
  EXPECT_EQ(claims.size(), 51u);  // the attempt and 50 retries
  for (const auto& c : claims) EXPECT_EQ(c.result, rx::plat::USB_ERROR_BUSY);
  // Each of the 50 retries waits 20 ms: 50 × 20 = 1000 ms.
  EXPECT_EQ(clock().now_ms() - t0, 50u * 20u);
  EXPECT_TRUE(of_kind(token(), kind::interrupt_out).empty());

  // Busy for the attempt and 49 retries: the 50th retry succeeds.
  token().clear_faults();
  // With 50 busy answers, the 51st claim succeeds.
  token().arm_fault({fault_kind::claim_busy, 50, 0, 0});
  token().clear_record();
  EXPECT_EQ(dev_->send_data(cmd.data(), 9), 0);
  EXPECT_EQ(of_kind(token(), kind::claim).size(), 51u);
}

// A second host handle that holds the interface produces the same 51 claim attempts and a failed
// send as the armed fault.
TEST_F(hid_transport, InterfaceHeldByAnotherHandleIsBusy) {
  ASSERT_EQ(dev_->open(), 0);
  vtok_test::hid_host other(env_->backend);
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other.claim(), 0);
  auto cmd = apdu_of_size(9);
  token().clear_record();
  EXPECT_EQ(dev_->send_data(cmd.data(), 9), 1);
  EXPECT_EQ(of_kind(token(), kind::claim).size(), 51u);
}

// After the unplug the first claim fails, one 20 ms wait follows, and the retry's no-device result
// ends the send at once.
TEST_F(hid_transport, NoDeviceOnARetryFailsAtOnce) {
  ASSERT_EQ(dev_->open(), 0);
  env_->bus.unplug(token().serial());
  uint64_t t0 = clock().now_ms();
  auto cmd = apdu_of_size(9);
  EXPECT_EQ(dev_->send_data(cmd.data(), 9), 1);
  EXPECT_EQ(clock().now_ms() - t0, 20u);  // one retry only
}

// Opening an absent path still returns 0, but no handle is held, so the send fails with 1.
TEST_F(hid_transport, OpenOnAnUnpluggedPathReturnsZeroAndSendFails) {
  env_->bus.unplug(token().serial());
  EXPECT_EQ(dev_->open(), 0);
  EXPECT_FALSE(dev_->is_open());
  auto cmd = apdu_of_size(9);
  EXPECT_EQ(dev_->send_data(cmd.data(), 9), 1);
}

// A 200-byte command needs four reports, and the device disappears on the second one. The send
// returns 1 after two OUT transfers and still ends with a release.
TEST_F(hid_transport, NoDeviceMidFrameFailsTheSend) {
  ASSERT_EQ(dev_->open(), 0);
  token().arm_fault({fault_kind::no_device_mid_frame, 1, 0, 0});
  token().clear_record();
  auto cmd = apdu_of_size(200);
  EXPECT_EQ(dev_->send_data(cmd.data(), 200), 1);
  auto outs = of_kind(token(), kind::interrupt_out);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1].result, rx::plat::USB_ERROR_NO_DEVICE);
  auto rec = token().record();
  EXPECT_EQ(rec.back().what, kind::release);
}

// One raw report carries the 16-byte command block in bytes 0 to 15, the data length in bytes 16
// and 17, and the data from byte 20.
TEST_F(hid_transport, RawSendIsOneReportWithTheCommandBlock) {
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  uint8_t cdb[16] = {0xFC, 0x01, 0xAA};
  uint8_t data[4] = {0x3B, 0x7E, 0x08, 0xDB};
  EXPECT_EQ(dev_->send_raw_data(cdb, 16, data, 4), 0);
  auto raws = of_kind(token(), kind::raw_command);
  ASSERT_EQ(raws.size(), 1u);
  const auto& r = raws[0].bytes;
  EXPECT_EQ(r[0], 0xFC);
  EXPECT_EQ(r[1], 0x01);
  EXPECT_EQ(r[2], 0xAA);
  EXPECT_EQ(r[16], 4);
  EXPECT_EQ(r[17], 0);
  EXPECT_EQ(r[20], 0x3B);
  EXPECT_EQ(r[23], 0xDB);
  // The send alone leaves nothing claimed: a command without an answer
  // must not keep the interface.
  EXPECT_EQ(token().record().back().what, kind::release);
  long len = 16;
  uint8_t buf[16];
  // The raw receive ends with a release as well.
  EXPECT_EQ(dev_->receive_raw_data(cdb, 16, buf, &len), rx::hid::RAW_OK);
  EXPECT_EQ(token().record().back().what, kind::release);
}

// One raw report carries 44 data bytes after its 20-byte header; longer
// data is refused before anything is sent, rather than cut while the
// length field announces all of it.
TEST_F(hid_transport, RawSendRefusesDataThatDoesNotFitOneReport) {
  // 45 bytes are refused with 1 and leave the record empty. 44 bytes fill the report, and the last
  // data byte lands at 20 + 44 - 1 = 63.
  ASSERT_EQ(dev_->open(), 0);
  token().clear_record();
  uint8_t cdb[16] = {0xFC, 0x02, 0xAA};
  std::vector<uint8_t> data(45, 0x55);
  EXPECT_EQ(dev_->send_raw_data(cdb, 16, data.data(), 45), 1);
  EXPECT_TRUE(token().record().empty());
  EXPECT_EQ(dev_->send_raw_data(cdb, 16, data.data(), 44), 0);
  auto raws = of_kind(token(), kind::raw_command);
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].bytes[16], 44);
  EXPECT_EQ(raws[0].bytes[63], 0x55);
}

// A virtual token whose IN pipe, once flooded, answers every read with the
// given report (the device model never produces these endless streams).
class flooding_backend : public vtok::sim_backend {
 public:
  using vtok::sim_backend::sim_backend;
  // The override applies only while flood is true; before that, all traffic goes to the normal
  // token.
  bool flood = false;
  uint8_t flood_byte0 = 0;  // 0: empty reports; 0x3F: 63 bytes, never last
  // Counts the flooded IN reads.
  long reads = 0;
  int usb_interrupt_transfer(rx::plat::usb_device_handle* h, uint8_t ep, uint8_t* data, int length,
                             int* transferred, unsigned int timeout_ms) override {
    // Bit 0x80 marks an IN endpoint. Each flooded read fills the whole buffer with 0x5A, puts
    // flood_byte0 in byte 0, reports the full length and calls monotonic_ms. OUT transfers, and
    // all transfers while flood is false, go to the base class.
    if (flood && (ep & 0x80)) {
      ++reads;
      std::memset(data, 0x5A, length);
      data[0] = flood_byte0;
      *transferred = length;
      monotonic_ms();
      return 0;
    }
    return vtok::sim_backend::usb_interrupt_transfer(h, ep, data, length, transferred, timeout_ms);
  }
};

TEST_F(hid_transport, EndlessEmptyReportsEndAtTheDeadline) {
  flooding_backend fb(env_->bus, env_->clock, 0);
  // The flooding backend replaces the platform backend, and transport state is reset so nothing
  // opened through the old backend is reused. Both are restored at the end of the test.
  rx::plat::set(&fb);
  rx::transport::reset_state();
  linux_device_hid dev(path_of(token()).c_str());
  ASSERT_EQ(dev.open(), 0);
  auto cmd = apdu_of_size(9);
  // The command goes through the normal token first; only the answer is flooded.
  ASSERT_EQ(dev.send_data(cmd.data(), 9), 0);
  fb.flood = true;
  std::vector<uint8_t> buf(2048);
  int len = 2048;
  EXPECT_EQ(dev.receive_data(buf.data(), &len), rx::hid::RECV_READ_FAILED);
  // Budget: twice the 10000 ms transfer timeout, one empty report per ms.
  EXPECT_LE(fb.reads, 20001);
  EXPECT_GT(fb.reads, 0);
  fb.flood = false;
  dev.close();
  rx::transport::reset_state();
  rx::plat::set(&env_->backend);
}

// Reports of 63 bytes that never end the frame fill the 2048-byte buffer after 2048 / 63 = 32
// reads. The 33rd read would overrun it, so the receive fails there.
TEST_F(hid_transport, ReassemblyStopsBefore2048Bytes) {
  flooding_backend fb(env_->bus, env_->clock, 0);
  rx::plat::set(&fb);
  rx::transport::reset_state();
  linux_device_hid dev(path_of(token()).c_str());
  ASSERT_EQ(dev.open(), 0);
  auto cmd = apdu_of_size(9);
  ASSERT_EQ(dev.send_data(cmd.data(), 9), 0);
  fb.flood = true;
  fb.flood_byte0 = 0x3F;
  std::vector<uint8_t> buf(2048);
  int len = 2048;
  EXPECT_EQ(dev.receive_data(buf.data(), &len), rx::hid::RECV_READ_FAILED);
  EXPECT_EQ(fb.reads, 2048 / 63 + 1);  // the read that would overrun ends it
  fb.flood = false;
  dev.close();
  rx::transport::reset_state();
  rx::plat::set(&env_->backend);
}

// A virtual token whose IN reports, once cut, arrive short: only the first
// `cut` bytes of each 64-byte report are transferred (the device model
// always sends whole reports).
class short_report_backend : public vtok::sim_backend {
 public:
  using vtok::sim_backend::sim_backend;
  // A cut of 0 or less passes every transfer through unchanged.
  int cut = 0;
  int usb_interrupt_transfer(rx::plat::usb_device_handle* h, uint8_t ep, uint8_t* data, int length,
                             int* transferred, unsigned int timeout_ms) override {
    // OUT transfers are never cut.
    if (cut <= 0 || !(ep & 0x80))
      return vtok::sim_backend::usb_interrupt_transfer(h, ep, data, length, transferred, timeout_ms);
    uint8_t whole[rx::hid::kReportSize] = {0};
    int got = 0;
    // The whole report is read into a local buffer and only its first cut bytes are handed on. An
    // error from the base call is returned as is.
    int r = vtok::sim_backend::usb_interrupt_transfer(h, ep, whole, sizeof(whole), &got, timeout_ms);
    if (r != 0) return r;
    const int n = got < cut ? got : cut;
    std::memcpy(data, whole, static_cast<size_t>(n));
    *transferred = n;
    return 0;
  }
};

// A report whose length field announces more payload than the transfer
// delivered is refused, rather than reassembled with the missing bytes
// taken from whatever the report buffer held.
TEST_F(hid_transport, ShortReportIsNotReassembled) {
  short_report_backend sb(env_->bus, env_->clock, 0);
  rx::plat::set(&sb);
  rx::transport::reset_state();
  linux_device_hid dev(path_of(token()).c_str());
  ASSERT_EQ(dev.open(), 0);
  // A 40-byte APDU echoes 33 bytes, and 33 + 2 SW bytes make a 35-byte answer.
  auto cmd = apdu_of_size(40);  // the echo answer fills the first report
  ASSERT_EQ(dev.send_data(cmd.data(), 40), 0);
  // The cut applies only to the answer, so the send above was not affected.
  sb.cut = 30;
  std::vector<uint8_t> buf(2048);
  int len = 2048;
  EXPECT_EQ(dev.receive_data(buf.data(), &len), rx::hid::RECV_READ_FAILED);

  // Whole reports still go through.
  sb.cut = 0;
  ASSERT_EQ(dev.send_data(cmd.data(), 40), 0);
  len = 2048;
  ASSERT_EQ(dev.receive_data(buf.data(), &len), rx::hid::RECV_OK);
  ASSERT_EQ(len, 33 + 2);
  // The echoed data counts up from 0, so its last byte, at index 32, is 32.
  EXPECT_EQ(buf[32], 32);
  dev.close();
  rx::transport::reset_state();
  rx::plat::set(&env_->backend);
}

}  // namespace
