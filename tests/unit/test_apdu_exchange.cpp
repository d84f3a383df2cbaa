// Device_mgr, transmit_apdu, chaining and the exported app_*
// device functions over the HID transport, against the in-process virtual
// token (assertions on its transfer record and card OS).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "apdu/apdu_chain.h"
#include "apdu/apdu_registry.h"
#include "card_os.h"
#include "rx7100_app.h"
#include "transport/device_discover.h"
#include "transport/transport_reset.h"
#include "vtok_fixture.h"

using kind = vtok::transfer_entry::kind;

namespace {

// The APDUs the token received, from the OUT reports of its transfer record.
std::vector<std::vector<uint8_t>> commands_seen(const vtok::token& t) {
  // Rebuilds each APDU from the 64-byte OUT reports. Byte 0 of a report is a flag byte: 0x80
  // starts a frame, 0x40 ends it, and the low six bits give how many payload bytes follow. The
  // completed frame holds a 23-byte header whose bytes 21 and 22 are the APDU length, big-endian.
  // For example, a 7-byte APDU sent in one report has 30 payload bytes, so its flag byte is 0xC0 |
  // 30 = 0xDE.
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> frame;
  for (const auto& e : t.record()) {
    // Failed transfers, IN reports and reports that are not exactly 64 bytes are ignored, so only
    // reports that reached the token are counted.
    if (e.what != kind::interrupt_out || e.result != 0 || e.bytes.size() != 64) continue;
    uint8_t f = e.bytes[0];
    // A start bit throws away any unfinished frame, so a transfer cut off mid-frame does not
    // corrupt the next APDU.
    if (f & 0x80) frame.clear();
    frame.insert(frame.end(), e.bytes.begin() + 1, e.bytes.begin() + 1 + (f & 0x3f));
    // The size check keeps a short final frame from reading its length bytes out of bounds.
    if ((f & 0x40) && frame.size() >= 23) {
      int n = (frame[21] << 8) | frame[22];
      out.emplace_back(frame.begin() + 23, frame.begin() + 23 + n);
    }
  }
  return out;
}

class app_exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test builds a fresh virtual environment. The transport state is reset here and again in
    // TearDown so that no test inherits handles from an earlier one.
    env_ = std::make_unique<vtok_env>();
    rx::transport::reset_state();
    // ChainingSplitsIntoMaxTransmitChunks expects 1024-byte parts. Tests that change this limit
    // set it back to 1024 before they end.
    set_max_transmit_len(1024);
    // A test handler that accepts anything, answering its data (for chaining).
    token().os().register_handler(0x80, 0xEE, [this](vtok::card_os&, const vtok::command& c) {
      last_data_ = c.data;
      ++completed_;
      vtok::response r;
      r.data = c.data.size() <= 16 ? c.data : std::vector<uint8_t>();
      return r;
    });
    // Exactly one token is on the bus. Its handle is the first one in the initial state.
    ASSERT_EQ(app_enum_device(kRxDefaultDeviceCriteria), 1);
    ASSERT_NE(app_get_first_dev(&h_, RX_DEV_STATE_INITIAL), nullptr);
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(app_connect_device(h_), 0);
  }
  void TearDown() override {
    rx::transport::reset_state();
    // The transport is reset before the environment is destroyed, so nothing refers to the backend
    // while it is torn down.
    env_.reset();
  }
  vtok::token& token() { return *env_->token; }

  std::unique_ptr<vtok_env> env_;
  // An opaque handle from app_get_first_dev. Later tests show that a stale value is refused.
  void* h_ = nullptr;
  std::vector<uint8_t> last_data_;
  int completed_ = 0;
};

// Case 18 with Le 16 encodes as the header, 00, then Le as 00 10: seven bytes in all, which is the
// last APDU the token records.
TEST_F(app_exchange, GenRandomThroughTransmitApdu) {
  apdu a(18, 0x80, 0x50, 0x00, 0x00, "GenRandom");
  a.set_le(16);
  int sw = 0;
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h_, &a, &sw), 0);
  EXPECT_EQ(sw, 0x9000);
  int len = 0;
  EXPECT_NE(a.get_response_data(&len), nullptr);
  EXPECT_EQ(len, 16);
  auto cmds = commands_seen(token());
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back(), (std::vector<uint8_t>{0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10}));
}

// transmit_apdu reports success (0) even for a non-9000 status. The card's status word goes back
// through sw unchanged.
TEST_F(app_exchange, UnknownInsPassesTheStatusThrough) {
  apdu a(1, 0x80, 0x77, 0x00, 0x00, "Nope");
  int sw = 0;
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h_, &a, &sw), 0);
  EXPECT_EQ(sw, 0x6D00);
}

// Both records fail validation. The first is case 19 with an Le. The second has Lc set to 2 but 3
// data bytes. Both give result 1 and status 0x8001. The empty record shows that validation happens
// before any report is sent.
TEST_F(app_exchange, InvalidRecordIs8001AndNothingIsSent) {
  apdu a(19, 0x80, 0xEE, 0, 0, "Bad");
  const uint8_t d[] = {1, 2, 3};
  a.set_lc_data(d, 3);
  a.set_le(4);
  token().clear_record();
  int sw = 0;
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h_, &a, &sw), 1);
  EXPECT_EQ(sw, 0x8001);
  apdu b(19, 0x80, 0xEE, 0, 0, "Bad2");
  b.set_lc_data(d, 3);
  b.set_lc(2);
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h_, &b, &sw), 1);
  EXPECT_EQ(sw, 0x8001);
  EXPECT_TRUE(token().record().empty());
}

// When the response is only a status word, the record returns no data pointer and sets the length
// to 0.
TEST_F(app_exchange, TwoByteAndOneByteResponses) {
  token().os().register_handler(0x80, 0xE1, [](vtok::card_os&, const vtok::command&) {
    return vtok::response::status(0x6A82);
  });
  apdu a(1, 0x80, 0xE1, 0, 0, "Two");
  int sw = 0;
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h_, &a, &sw), 0);
  EXPECT_EQ(sw, 0x6A82);
  int len = -1;
  EXPECT_EQ(a.get_response_data(&len), nullptr);
  EXPECT_EQ(len, 0);
  // A 1-byte response: through the raw exchange the frame delivers 1 byte,
  // which the record cannot decode.
  apdu b(1, 0x80, 0xE1, 0, 0, "One");
  // A lone status byte cannot be split into data plus SW1 SW2, so deserialize rejects it.
  const uint8_t one[] = {0x90};
  EXPECT_EQ(b.deserialize(one, 1), APDU_ERR_RESPONSE);
}

// The virtual token always answers data + SW1 SW2, so a 1-byte response is
// made by rewriting the declared data length of its response frame to 1 on
// the way in (a thin wrapper over the in-process backend).
class one_byte_backend : public vtok::sim_backend {
 public:
  using vtok::sim_backend::sim_backend;
  // The cut stays false while the device is enumerated and connected, so those exchanges go
  // through unchanged.
  bool cut = false;
  int usb_interrupt_transfer(rx::plat::usb_device_handle* h, uint8_t ep, uint8_t* data, int length,
                             int* transferred, unsigned int timeout_ms) override {
    // The rewrite applies only to a successful read from an IN endpoint (bit 0x80) whose first
    // report starts a frame. The header's length bytes sit at 21 and 22, shifted by one for the
    // flag byte.
    int r = vtok::sim_backend::usb_interrupt_transfer(h, ep, data, length, transferred, timeout_ms);
    if (cut && (ep & 0x80) && r == 0 && (data[0] & 0x80)) {
      data[1 + 21] = 0;
      data[1 + 22] = 1;
    }
    return r;
  }
};

// This test installs its own backend through rx::plat::set, on the same bus and clock. It restores
// the environment's backend at the end so that TearDown works against the original.
TEST_F(app_exchange, OneByteResponseIs8005Result6) {
  one_byte_backend b(env_->bus, env_->clock, 0);
  rx::transport::reset_state();
  rx::plat::set(&b);
  ASSERT_EQ(app_enum_device(kRxDefaultDeviceCriteria), 1);
  void* h = nullptr;
  ASSERT_NE(app_get_first_dev(&h, RX_DEV_STATE_INITIAL), nullptr);
  ASSERT_EQ(app_connect_device(h), 0);
  b.cut = true;
  apdu a(18, 0x80, 0x50, 0, 0, "GenRandom");
  a.set_le(8);
  int sw = 0;
  // A declared response length of 1 gives result 6 and status 0x8005.
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h, &a, &sw), 6);
  EXPECT_EQ(sw, 0x8005);
  rx::transport::reset_state();
  rx::plat::set(&env_->backend);
}

TEST_F(app_exchange, DeclaredLengthLongIs8004Result7) {
  token().arm_fault({vtok::fault_kind::declared_length_long, 1, 5, 0});
  apdu a(18, 0x80, 0x50, 0, 0, "GenRandom");
  a.set_le(8);
  int sw = 0;
  // With this fault armed, the exchange gives result 7 and status 0x8004.
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h_, &a, &sw), 7);
  EXPECT_EQ(sw, 0x8004);
}

// The handle was connected but its device has left the bus. The result is 7, the same as the
// length fault, but the status is 0x8003, which tells the two apart.
TEST_F(app_exchange, UnplugBetweenDiscoveryAndExchangeIs8003) {
  env_->bus.unplug(token().serial());
  apdu a(18, 0x80, 0x50, 0, 0, "GenRandom");
  a.set_le(8);
  int sw = 0;
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(h_, &a, &sw), 7);
  EXPECT_EQ(sw, 0x8003);
}

TEST_F(app_exchange, UnknownHandleIs8003Result3) {
  apdu a(18, 0x80, 0x50, 0, 0, "GenRandom");
  int sw = 0;
  // A pointer that was never handed out is refused with result 3 and status 0x8003. A null handle
  // to device_io is refused with result 1 and status 0x8002.
  EXPECT_EQ(get_dev_mgr()->transmit_apdu(reinterpret_cast<void*>(0x1), &a, &sw), 3);
  EXPECT_EQ(sw, 0x8003);
  unsigned char buf[16];
  int len = 16;
  EXPECT_EQ(get_dev_mgr()->device_io(nullptr, buf, 4, buf, &len, &sw, 0), 1);
  EXPECT_EQ(sw, 0x8002);
}

// 2500 bytes are sent with a 1024-byte limit. The token receives four commands: the head (Lc 2,
// carrying 0x09C4 = 2500), then parts of 1024, 1024 and 2500 - 2048 = 452 bytes. Every command
// except the last has CLA 0x90; the last has 0x80.
TEST_F(app_exchange, ChainingSplitsIntoMaxTransmitChunks) {
  std::vector<uint8_t> data(2500);
  // The pattern i*13 is not periodic at the part boundaries, so a misplaced offset would fail the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  apdu head(19, 0x80, 0xEE, 0x00, 0x00, "ImportCertificate");
  const uint8_t total[] = {0x09, 0xC4};  // the head carries the total length
  head.set_lc_data(total, 2);
  token().clear_record();
  EXPECT_EQ(app_transmit_chained(h_, &head, data.data(), 2500), 0);
  EXPECT_EQ(get_last_sw(), 0x9000);
  auto cmds = commands_seen(token());
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0][0], 0x90);
  EXPECT_EQ(cmds[0].size(), 7u + 2u);
  const int sizes[] = {1024, 1024, 452};
  const uint8_t clas[] = {0x90, 0x90, 0x80};
  size_t off = 0;
  for (int i = 0; i < 3; ++i) {
    const auto& c = cmds[i + 1];
    EXPECT_EQ(c[0], clas[i]) << i;
    EXPECT_EQ(c[1], 0xEE);
    // The extended Lc sits at bytes 5 and 6, after the 0x00 marker at byte 4.
    EXPECT_EQ((c[5] << 8) | c[6], sizes[i]);
    ASSERT_EQ(c.size(), 7u + sizes[i]);
    EXPECT_TRUE(std::equal(c.begin() + 7, c.end(), data.begin() + off));
    off += sizes[i];
  }
  // The card OS saw one completed command with head and chunks joined.
  EXPECT_EQ(completed_, 1);
  // The card OS joins the 2 head bytes and the 2500 chunk bytes into one command: 2502 bytes,
  // completed once.
  EXPECT_EQ(last_data_.size(), 2502u);
}

TEST_F(app_exchange, ChainingStopsAtARejectedPart) {
  // A forced 0x6A80 partway through makes app_transmit_chained return 2, and get_last_sw reports
  // that status. 3000 is 0x0BB8.
  token().arm_fault({vtok::fault_kind::force_sw, 2, 0xEE, 0x6A80});
  std::vector<uint8_t> data(3000, 1);
  apdu head(19, 0x80, 0xEE, 0, 0, "ImportCertificate");
  const uint8_t total[] = {0x0B, 0xB8};
  head.set_lc_data(total, 2);
  EXPECT_EQ(app_transmit_chained(h_, &head, data.data(), 3000), 2);
  EXPECT_EQ(get_last_sw(), 0x6A80);
}

// Each case is refused with result 1 before sending: null data, zero length, and a maximum of 0 or
// below.
TEST_F(app_exchange, ChainingWithoutDataOrWithBadMaxIsRefusedBeforeSending) {
  apdu head(19, 0x80, 0xEE, 0, 0, "ImportCertificate");
  const uint8_t total[] = {0, 0};
  head.set_lc_data(total, 2);
  token().clear_record();
  const uint8_t d[] = {1};
  EXPECT_EQ(app_transmit_chained(h_, &head, nullptr, 0), 1);
  EXPECT_EQ(get_last_sw(), 0x8001);
  EXPECT_EQ(app_transmit_chained(h_, &head, d, 0), 1);
  set_max_transmit_len(0);
  EXPECT_EQ(app_transmit_chained(h_, &head, d, 1), 1);
  set_max_transmit_len(-5);
  EXPECT_EQ(app_transmit_chained(h_, &head, d, 1), 1);
  set_max_transmit_len(1024);
  EXPECT_TRUE(token().record().empty());
}

TEST_F(app_exchange, AppTransmitCapacity) {
  // This asks for 32 random bytes, so the full answer is 32 + 2 status bytes = 34.
  std::vector<uint8_t> cmd = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x20};  // 32 random bytes
  unsigned char resp[2048];
  int len = sizeof(resp);
  EXPECT_EQ(app_transmit(h_, cmd.data(), 7, resp, &len), 0);
  EXPECT_EQ(len, 34);
  EXPECT_EQ(resp[32], 0x90);
  // If the buffer is too small, or is null with length 0, the call returns RX_APP_BUFFER_TOO_SMALL
  // and writes the needed 34 into len, so the call can be used as a size query.
  len = 33;
  EXPECT_EQ(app_transmit(h_, cmd.data(), 7, resp, &len), RX_APP_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 34);
  len = 0;
  EXPECT_EQ(app_transmit(h_, cmd.data(), 7, nullptr, &len), RX_APP_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 34);
  // A null length pointer, a null handle and an oversized 1134-byte command each give result 1.
  // The null handle also sets status 0x8003.
  EXPECT_EQ(app_transmit(h_, cmd.data(), 7, resp, nullptr), 1);
  len = sizeof(resp);
  EXPECT_EQ(app_transmit(nullptr, cmd.data(), 7, resp, &len), 1);
  EXPECT_EQ(get_last_sw(), 0x8003);
  std::vector<uint8_t> huge(1134, 0);
  len = sizeof(resp);
  EXPECT_EQ(app_transmit(h_, huge.data(), 1134, resp, &len), 1);
}

TEST_F(app_exchange, HandlesAreOpaqueAndNeverReused) {
  void* first = h_;
  char path[256] = {0};
  EXPECT_EQ(app_dev_get_os_path(first, path), 0);
  // The OS path is compared only on its fixed 27-byte prefix. The address part follows the prefix
  // and is not checked.
  EXPECT_EQ(std::strncmp(path, "hid_vid_7e3b&pid_e618&addr_", 27), 0);
  int type = -1;
  EXPECT_EQ(app_get_dev_type(first, &type), 0);
  EXPECT_EQ(type, 1);
  // Unplug, destroy, replug at the same address: a new object, a new handle.
  env_->bus.unplug(token().serial());
  // Once the only device is gone, enumeration finds 0, and the old handle's state query fails.
  EXPECT_EQ(app_enum_device(kRxDefaultDeviceCriteria), 0);
  int state = -1;
  EXPECT_EQ(app_get_dev_state(first, &state), 1);
  env_->bus.replug(token().serial(), true);
  EXPECT_EQ(app_enum_device(kRxDefaultDeviceCriteria), 1);
  void* second = nullptr;
  ASSERT_NE(app_get_first_dev(&second, RX_DEV_STATE_INITIAL), nullptr);
  // Replugging at the same address gives the same path but a different handle. Every call on the
  // old handle then returns 1, or null for the name.
  EXPECT_NE(second, first);
  char path2[256] = {0};
  EXPECT_EQ(app_dev_get_os_path(second, path2), 0);
  EXPECT_STREQ(path, path2);
  EXPECT_EQ(app_dev_get_os_path(first, path2), 1);
  EXPECT_EQ(app_connect_device(first), 1);
  EXPECT_EQ(app_disconnect_device(first), 1);
  EXPECT_EQ(app_set_dev_name(first, "x"), 1);
  EXPECT_EQ(app_get_dev_name(first), nullptr);
}

TEST_F(app_exchange, NamesStatesAndIteration) {
  EXPECT_EQ(app_set_dev_name(h_, "TOKEN-A"), 0);
  EXPECT_STREQ(app_get_dev_name(h_), "TOKEN-A");
  EXPECT_EQ(app_get_dev_by_name("TOKEN-A"), h_);
  EXPECT_EQ(app_get_dev_by_name("nope"), nullptr);
  void* h2 = nullptr;
  EXPECT_EQ(app_connect_device_by_name("TOKEN-A", &h2), 0);
  EXPECT_EQ(h2, h_);
  EXPECT_EQ(app_connect_device_by_name("nope", &h2), 1);

  // A second token is plugged. The update reports 0 removed and 1 added, and only the new device
  // is in the ARRIVED state.
  env_->bus.plug({});
  int removed = -1, added = -1;
  EXPECT_EQ(app_update_dev_state(&removed, &added, kRxDefaultDeviceCriteria), 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(added, 1);
  void* h = nullptr;
  EXPECT_NE(app_get_first_dev(&h, RX_DEV_STATE_ARRIVED), nullptr);
  EXPECT_NE(h, h_);
  // At the end of iteration, get_next returns null and also clears the cursor.
  EXPECT_EQ(app_get_next_dev(&h, RX_DEV_STATE_ARRIVED), nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_STREQ(app_get_first_dev(&h, RX_DEV_STATE_PRESENT), "TOKEN-A");
  EXPECT_EQ(h, h_);
  int n = 0;
  // INITIAL iteration visits both devices, so n is 2.
  for (const char* s = app_get_first_dev(&h, RX_DEV_STATE_INITIAL); s;
       s = app_get_next_dev(&h, RX_DEV_STATE_INITIAL))
    ++n;
  EXPECT_EQ(n, 2);

  EXPECT_EQ(app_set_dev_state(h_, RX_DEV_STATE_ARRIVED), 0);
  int state = -1;
  EXPECT_EQ(app_get_dev_state(h_, &state), 0);
  EXPECT_EQ(state, RX_DEV_STATE_ARRIVED);
  // Only enmDevState values are taken.
  for (int bad : {-1, 4, 1000}) {
    EXPECT_EQ(app_set_dev_state(h_, bad), 2) << bad;
    EXPECT_EQ(app_get_dev_state(h_, &state), 0);
    EXPECT_EQ(state, RX_DEV_STATE_ARRIVED) << bad;
  }
  // With a null handle the result is 1, even though the state 9 is also out of range.
  EXPECT_EQ(app_set_dev_state(nullptr, 9), 1);
  void* os = reinterpret_cast<void*>(1);
  // The OS handle is written as null, overwriting the sentinel 1.
  EXPECT_EQ(app_get_dev_os_handle(h_, &os), 0);
  EXPECT_EQ(os, nullptr);
  EXPECT_EQ(app_lock_device(h_, 1000), 0);
  EXPECT_EQ(app_unlock_device(h_), 0);
  EXPECT_EQ(app_begin_transaction(h_), 0);
  EXPECT_EQ(app_end_transaction(h_), 0);
  EXPECT_EQ(app_lock_device(nullptr, 1000), 1);
  int size = -1;
  // The high-speed data size is 0 for this device, and enabling high speed still returns 0.
  EXPECT_EQ(app_dev_get_hs_data_size(h_, &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(app_dev_enable_high_speed(h_, 1), 0);
  EXPECT_EQ(app_dev_get_hs_data_size(nullptr, &size), 1);
  // app_add_exist_device returns null here. Deleting, destroying removed devices and disconnecting
  // each return 0.
  EXPECT_EQ(app_add_exist_device("x", nullptr), nullptr);
  EXPECT_EQ(app_delete_device(h_), 0);
  EXPECT_EQ(app_destroy_removed_devs(), 0);
  EXPECT_EQ(app_disconnect_device(h_), 0);
}

// Two tokens are present, and a cursor sits on the first one.
TEST_F(app_exchange, RemovedDeviceCursorEndsIterationSafely) {
  env_->bus.plug({});
  ASSERT_EQ(app_enum_device(kRxDefaultDeviceCriteria), 2);
  void* h = nullptr;
  ASSERT_NE(app_get_first_dev(&h, RX_DEV_STATE_INITIAL), nullptr);
  env_->bus.unplug(token().serial());
  int removed = 0, added = 0;
  // One removal is reported. After destroy, get_next from the old cursor ends iteration: it
  // returns null and nulls the cursor.
  app_update_dev_state(&removed, &added, kRxDefaultDeviceCriteria);
  EXPECT_EQ(removed, 1);
  app_destroy_removed_devs();
  EXPECT_EQ(app_get_next_dev(&h, RX_DEV_STATE_INITIAL), nullptr);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
