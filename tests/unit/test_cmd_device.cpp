// Device information, random numbers, label, LED and device authentication
// commands against the virtual token: the exact APDUs it received and the
// result convention.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "rx7100_app.h"
#include "rx7100_cmd.h"

using cmdtest::apdu_bytes;
using cmdtest::bytes;

namespace {

// Builds n bytes that step by 7 from start and wrap modulo 256. For example, seq(3, 0x11) gives 11
// 18 1F. A copy that is shifted or cut short therefore shows up in a comparison, where an
// all-equal pattern would hide it.
bytes seq(size_t n, uint8_t start) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

// These fixed 16-byte and 24-byte buffers sit at namespace scope so the capture-free lambdas in
// the tables can use them directly.
const bytes kAuth = seq(16, 0x11);
const bytes kKey = seq(24, 0x40);

// Commands without output: what each call must put on the wire.
struct plain_case {
  const char* name;
  // The test must register a scripted answer for this same CLA/INS pair before invoking call, or
  // the token has nothing to reply with.
  uint8_t cla, ins;
  // Runs one library command on the given handle and returns its result code.
  std::function<int(void*)> call;
  // The complete request the token must receive: the four header bytes followed by the body, as
  // assembled by apdu_bytes.
  bytes expected;
};

// The string locals repeat the literals that the lambdas pass. The expected bodies are built from
// them without a terminating zero, so a label that carried its NUL onto the wire would not match.
std::vector<plain_case> plain_cases() {
  const std::string label = "My Token";
  const std::string serial = "SN-0001";
  // Label and serial share CLA/INS and differ only in P1 (0 or 1). The LED selector becomes P2 and
  // its 32-bit value goes into the body big-endian (0x01020304 becomes 01 02 03 04). The key ids 2
  // and 0xFE become P2, and the Ex variant always sends P2 0.
  return {
      {"SetLabel", 0x80, 0x02, [](void* h) { return app_set_label(h, "My Token"); },
       apdu_bytes({0x80, 0x02, 0x00, 0x00}, bytes(label.begin(), label.end()))},
      {"SetSerialNumber", 0x80, 0x02, [](void* h) { return app_set_serial_number(h, "SN-0001"); },
       apdu_bytes({0x80, 0x02, 0x01, 0x00}, bytes(serial.begin(), serial.end()))},
      {"LedControl", 0xC0, 0x40, [](void* h) { return app_sys_led_control(h, 3, 0x01020304u); },
       apdu_bytes({0xC0, 0x40, 0x00, 0x03}, {0x01, 0x02, 0x03, 0x04})},
      {"DevAuth", 0x80, 0x10,
       [](void* h) { return app_dev_auth(h, 2, kAuth.data(), static_cast<int>(kAuth.size())); },
       apdu_bytes({0x80, 0x10, 0x00, 0x02}, kAuth)},
      {"ChangeDevAuthKey", 0x84, 0x12,
       [](void* h) {
         return app_change_dev_auth_key(h, 0xFE, kKey.data(), static_cast<int>(kKey.size()));
       },
       apdu_bytes({0x84, 0x12, 0x00, 0xFE}, kKey)},
      {"ChangeDevAuthKeyEx", 0xC0, 0x36,
       [](void* h) {
         return app_change_dev_auth_key_ex(h, kKey.data(), static_cast<int>(kKey.size()));
       },
       apdu_bytes({0xC0, 0x36, 0x00, 0x00}, kKey)},
  };
}

class cmd_device : public cmdtest::cmd_fixture {};

TEST_F(cmd_device, CommandsWithoutOutputSendTheirExactApdu) {
  for (const auto& c : plain_cases()) {
    SCOPED_TRACE(c.name);
    // Clearing the record before each case leaves only_apdu with just this call's request.
    token().clear_record();
    // An empty answer with the default status, which the next check shows ends up as 0x9000.
    answer(c.cla, c.ins, {});
    EXPECT_EQ(c.call(h_), RX_APP_OK);
    EXPECT_EQ(get_last_sw(), 0x9000);
    EXPECT_EQ(only_apdu(), c.expected);
  }
}

// Every non-9000 status, including the warning-class 0x6300, maps to the rejection result, and the
// token's own status stays readable afterwards.
TEST_F(cmd_device, RejectedStatusIsResult2WithTheStatusKept) {
  const uint16_t statuses[] = {0x6982, 0x6A80, 0x6300};
  for (const auto& c : plain_cases()) {
    for (uint16_t sw : statuses) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sw));
      // The answer is registered again for each status. The record is not cleared because only the
      // result and the status are checked here.
      answer(c.cla, c.ins, {}, sw);
      EXPECT_EQ(c.call(h_), RX_APP_STATUS_REJECTED);
      EXPECT_EQ(get_last_sw(), sw);
    }
  }
}

TEST_F(cmd_device, TransportFailureIsResult1With8003) {
  // A single unplug covers the whole loop and the two output-returning commands after it. None of
  // them reconnects.
  unplug();
  for (const auto& c : plain_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(h_), RX_APP_EXCHANGE_FAILED);
    EXPECT_EQ(get_last_sw(), RX_SW_SEND_FAILED);
  }
  unsigned char buf[64];
  int len = sizeof(buf);
  EXPECT_EQ(app_get_dev_info(h_, buf, &len), RX_APP_EXCHANGE_FAILED);
  EXPECT_EQ(get_last_sw(), RX_SW_SEND_FAILED);
  EXPECT_EQ(app_gen_random(h_, buf, 8), RX_APP_EXCHANGE_FAILED);
  EXPECT_EQ(get_last_sw(), RX_SW_SEND_FAILED);
}

// This handle was never returned by the library. The call fails the same way as a transport
// failure, and nothing reaches the token.
TEST_F(cmd_device, UnknownHandleFailsWithoutTraffic) {
  void* bogus = reinterpret_cast<void*>(0x7777);
  EXPECT_EQ(app_set_label(bogus, "x"), RX_APP_EXCHANGE_FAILED);
  EXPECT_EQ(get_last_sw(), RX_SW_SEND_FAILED);
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

TEST_F(cmd_device, BadArgumentsAreRefusedBeforeSending) {
  // 70000 bytes exceeds the 65535 limit that the case name states.
  std::string too_long(70000, 'a');
  const struct {
    const char* name;
    std::function<int(void*)> call;
  } cases[] = {
      {"null label", [](void* h) { return app_set_label(h, nullptr); }},
      {"empty label", [](void* h) { return app_set_label(h, ""); }},
      {"label over 65535", [&](void* h) { return app_set_label(h, too_long.c_str()); }},
      {"null serial", [](void* h) { return app_set_serial_number(h, nullptr); }},
      {"led selector 256", [](void* h) { return app_sys_led_control(h, 256, 1); }},
      {"auth null data", [](void* h) { return app_dev_auth(h, 1, nullptr, 16); }},
      {"auth negative length", [](void* h) { return app_dev_auth(h, 1, kAuth.data(), -1); }},
      {"auth key id -1", [](void* h) { return app_dev_auth(h, -1, kAuth.data(), 16); }},
      {"auth zero length", [](void* h) { return app_dev_auth(h, 1, kAuth.data(), 0); }},
      {"change key id 256",
       [](void* h) { return app_change_dev_auth_key(h, 256, kKey.data(), 24); }},
      {"change key ex null", [](void* h) { return app_change_dev_auth_key_ex(h, nullptr, 4); }},
      {"random null buffer", [](void* h) { return app_gen_random(h, nullptr, 8); }},
      {"random length 0",
       [](void* h) {
         unsigned char b[1];
         return app_gen_random(h, b, 0);
       }},
      {"info negative capacity",
       [](void* h) {
         unsigned char b[1];
         int len = -1;
         return app_get_dev_info(h, b, &len);
       }},
      {"info null length",
       [](void* h) {
         unsigned char b[1];
         return app_get_dev_short_info(h, b, nullptr);
       }},
  };
  // Every bad argument gives the exchange-failure result with the encode-failed status rather than
  // a token status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(h_), RX_APP_EXCHANGE_FAILED);
    EXPECT_EQ(get_last_sw(), RX_SW_ENCODE_FAILED);
  }
  // Nothing is recorded on the token and handled_ stays zero, so each refusal happens before any
  // send.
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
  EXPECT_EQ(handled_, 0);
}

TEST_F(cmd_device, DeviceInformationIsCopiedWholeOrNotAtAll) {
  const bytes info = seq(300, 3);
  const bytes short_info = seq(40, 9);
  const struct {
    const char* name;
    uint8_t p1;
    const bytes* answer;
    int (*call)(void*, unsigned char*, int*);
  } kinds[] = {{"GetDevInfo", 0x00, &info, app_get_dev_info},
               {"GetShortDevInfo", 0x01, &short_info, app_get_dev_short_info}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const int n = static_cast<int>(k.answer->size());
    // The handler returns data only when P1 matches this kind. A request sent with the other P1
    // would get an empty answer and fail the copy check.
    os().register_handler(0x80, 0x04, [&](vtok::card_os&, const vtok::command& c) {
      vtok::response r;
      r.data = c.p1 == k.p1 ? *k.answer : bytes{};
      return r;
    });
    // Capacity is traced with n = 300 for full info. Capacities 300 and 400 succeed and set len to
    // 300. Capacities 299 and 0 give buffer-too-small, leave len as passed, and leave every byte
    // untouched.
    for (int cap : {n, n + 100, n - 1, 0}) {
      SCOPED_TRACE(cap);
      token().clear_record();
      // The extra 100 bytes of 0xEE act as a sentinel that catches writes past n.
      bytes buf(n + 100, 0xEE);
      int len = cap;
      const int r = k.call(h_, buf.data(), &len);
      // An empty body with Le 0 asks the token for whatever length it has.
      EXPECT_EQ(only_apdu(), apdu_bytes({0x80, 0x04, k.p1, 0x00}, {}, 0));
      if (cap >= n) {
        EXPECT_EQ(r, RX_APP_OK);
        EXPECT_EQ(len, n) << "the length of the answer, not the capacity";
        EXPECT_TRUE(std::equal(k.answer->begin(), k.answer->end(), buf.begin()));
        EXPECT_EQ(buf[n], 0xEE);
      } else {
        EXPECT_EQ(r, RX_APP_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, cap);
        EXPECT_EQ(buf, bytes(n + 100, 0xEE));
      }
    }
  }
}

TEST_F(cmd_device, GenRandomAcceptsExactlyTheLengthAsked) {
  const int asked = 16;
  const struct {
    const char* name;
    size_t answered;
    uint16_t sw;
    int result;
    int last_sw;
  } cases[] = {
      {"exact", 16, 0x9000, RX_APP_OK, 0x9000},
      {"more than asked", 17, 0x9000, RX_APP_BUFFER_TOO_SMALL, 0x9000},
      {"far more than asked", 200, 0x9000, RX_APP_BUFFER_TOO_SMALL, 0x9000},
      {"fewer than asked", 15, 0x9000, RX_APP_EXCHANGE_FAILED, RX_SW_DECODE_FAILED},
      {"none", 0, 0x9000, RX_APP_EXCHANGE_FAILED, RX_SW_DECODE_FAILED},
      {"refused", 0, 0x6A86, RX_APP_STATUS_REJECTED, 0x6A86},
  };
  // The expectations in this table show that data longer than asked counts as too small, while
  // data shorter than asked, including none, counts as a decode failure. The buffer changes only
  // for an exact-length answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes data = seq(c.answered, 0x21);
    // The answer is registered before clearing, because only the request recorded by the call is
    // wanted.
    answer(0x80, 0x50, data, c.sw);
    token().clear_record();
    bytes buf(asked + 8, 0xEE);
    EXPECT_EQ(app_gen_random(h_, buf.data(), asked), c.result);
    EXPECT_EQ(get_last_sw(), c.last_sw);
    // Le carries the requested count, 16.
    EXPECT_EQ(only_apdu(), apdu_bytes({0x80, 0x50, 0x00, 0x00}, {}, asked));
    if (c.result == RX_APP_OK) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
      EXPECT_EQ(buf[asked], 0xEE);
    } else {
      EXPECT_EQ(buf, bytes(asked + 8, 0xEE)) << "nothing copied";
    }
  }
}

// No answer is scripted here, so the token's default handler supplies the bytes. Two 32-byte draws
// that match each other or are all zero would show that no generator ran.
TEST_F(cmd_device, GenRandomFromTheTokensOwnGenerator) {
  bytes a(32, 0), b(32, 0);
  ASSERT_EQ(app_gen_random(h_, a.data(), 32), RX_APP_OK);
  ASSERT_EQ(app_gen_random(h_, b.data(), 32), RX_APP_OK);
  EXPECT_NE(a, b);
  EXPECT_NE(a, bytes(32, 0));
}

}  // namespace
