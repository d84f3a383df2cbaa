// One exchange story told over the three transports: discovery with the
// default criteria, connect, short and long APDUs through app_transmit,
// then an unplug. Each transport must carry the traffic on its own channel
// (interrupt reports, class control requests, SG_IO) and nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "transport/device_discover.h"
#include "transport/device_manager.h"
#include "transport/transport_reset.h"
#include "vtok_fixture.h"
#include "vtok_transport.h"

using vtok::transport_kind;
using vtt::bytes;
using vtt::kind;

namespace {

// One parameter row: the transport the virtual token is plugged with, the device type
// app_get_dev_type must report for it, and the prefix its discovered path must start with.
struct transport_case {
  const char* name;
  transport_kind transport;
  int device_type;
  const char* path_prefix;
};

// Printed as its name rather than as raw bytes.
void PrintTo(const transport_case& c, std::ostream* os) { *os << c.name; }

class all_transports : public ::testing::TestWithParam<transport_case> {
 protected:
  // The environment starts with no token so that the token can be plugged with this case's
  // transport. Transport state is reset before plugging, so that discovery below sees only this
  // token.
  void SetUp() override {
    env_ = std::make_unique<vtok_env>(/*plug_token=*/false);
    rx::transport::reset_state();
    vtok::token_config cfg;
    cfg.transport = GetParam().transport;
    token_ = &env_->bus.plug(cfg);
    vtt::add_echo(*token_);
  }
  // Transport state is reset while the environment it was used with still exists, the reverse of
  // SetUp's order.
  void TearDown() override {
    rx::transport::reset_state();
    env_.reset();
  }

  std::unique_ptr<vtok_env> env_;
  vtok::token* token_ = nullptr;
};

TEST_P(all_transports, DiscoverConnectExchangeUnplug) {
  ASSERT_EQ(app_enum_device(kRxDefaultDeviceCriteria), 1);
  void* h = nullptr;
  ASSERT_NE(app_get_first_dev(&h, RX_DEV_STATE_INITIAL), nullptr);
  ASSERT_NE(h, nullptr);
  // The cursor is a copy, so that h keeps the first device's handle for the calls below.
  void* next = h;
  EXPECT_EQ(app_get_next_dev(&next, RX_DEV_STATE_INITIAL), nullptr) << "exactly one device";
  int type = -1;
  ASSERT_EQ(app_get_dev_type(h, &type), 0);
  EXPECT_EQ(type, GetParam().device_type);
  device_base* dev = os_selector::get_device_discover()->get_device(0);
  ASSERT_NE(dev, nullptr);
  // rfind(prefix, 0) == 0 is a starts-with test: "/dev/sg3" passes for "/dev/sg", and "hidctr_..."
  // fails for "hid_" because its fourth character is 'c'.
  EXPECT_EQ(std::string(dev->get_dev_path()).rfind(GetParam().path_prefix, 0), 0u)
      << dev->get_dev_path();
  ASSERT_EQ(app_connect_device(h), 0);
  // Counters are cleared after connect, so the checks below count only the two APDUs.
  token_->reset_stats();

  // Each size gives one round trip: a short APDU of 10 bytes, then a long one of 1007 bytes.
  for (int size : {10, 1007}) {
    SCOPED_TRACE(size);
    const bytes cmd = vtt::echo_apdu(size);
    bytes resp(RX_MAX_RESPONSE);
    int len = static_cast<int>(resp.size());
    // len goes in as the buffer's capacity and comes back as the response length, which trims resp
    // on the next line.
    ASSERT_EQ(app_transmit(h, cmd.data(), static_cast<int>(cmd.size()), resp.data(), &len), RX_APP_OK);
    resp.resize(static_cast<size_t>(len));
    bytes expect = vtt::echo_data(cmd);
    // The expected answer is the echoed data followed by the status word 90 00.
    expect.push_back(0x90);
    expect.push_back(0x00);
    EXPECT_EQ(resp, expect);
  }

  const vtok::token_stats st = token_->stats();
  EXPECT_EQ(st.apdus, 2u);
  const bool hid = GetParam().transport == transport_kind::hid;
  const bool ctr = GetParam().transport == transport_kind::hidctr;
  const bool scsi = GetParam().transport == transport_kind::scsi;
  // Each flag is true only for its own transport, so these pairs assert that the case's channel
  // carried traffic and that the other channels stayed unused.
  EXPECT_EQ(st.reports_out > 0, hid);
  EXPECT_EQ(st.reports_in > 0, hid);
  EXPECT_EQ(st.control_out > 0, ctr);
  EXPECT_EQ(st.control_in > 0, ctr);
  EXPECT_EQ(st.sg_commands, scsi ? 4u : 0u);  // one write and one read per APDU

  // After the unplug, the same handle's exchange must fail at the send, and that failure must be
  // visible through the last status word.
  env_->bus.unplug(token_->serial());
  const bytes cmd = vtt::echo_apdu(10);
  bytes resp(RX_MAX_RESPONSE);
  int len = static_cast<int>(resp.size());
  EXPECT_EQ(app_transmit(h, cmd.data(), static_cast<int>(cmd.size()), resp.data(), &len),
            RX_APP_EXCHANGE_FAILED);
  EXPECT_EQ(get_last_sw(), RX_SW_SEND_FAILED);
}

// The name generator gives the tests the suffixes hid, hidctr and scsi. Both HID layouts report
// device type 1, and SCSI reports 0.
INSTANTIATE_TEST_SUITE_P(
    transports, all_transports,
    ::testing::Values(transport_case{"hid", transport_kind::hid, 1, "hid_"},
                      transport_case{"hidctr", transport_kind::hidctr, 1, "hidctr_"},
                      transport_case{"scsi", transport_kind::scsi, 0, "/dev/sg"}),
    [](const ::testing::TestParamInfo<transport_case>& i) { return std::string(i.param.name); });

}  // namespace
