// Fingerprint command functions on the wire: the bytes each builder sends
// and how each function reads the token's answers (scripted answers stand
// in for a token that answers short or odd).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "cmd_fixture.h"
#include "rx7100_app.h"
#include "rx7100_finger.h"

using cmdtest::apdu_bytes;
using cmdtest::bytes;

namespace {

// Adds no members: every test here uses only the helpers that cmdtest::cmd_fixture gives.
class FingerCommands : public cmdtest::cmd_fixture {};

// Its two bytes differ, so the rows can check that each builder sends the application id
// big-endian, as 0x01 0x02, at the start of the command data.
constexpr int kApp = 0x0102;

TEST_F(FingerCommands, BuildersSendTheDocumentedBytes) {
  // The expected value is the whole APDU, built by apdu_bytes from the four header bytes, the
  // command data and, for commands that read an answer, a trailing value. That makes a wrong
  // header byte fail just as a wrong data byte would.
  struct row {
    const char* what;
    std::function<int(void*)> call;
    bytes expected;
  };
  // Sixteen different bytes, so a descriptor copied out of order or cut short shows up in the
  // expected data.
  const unsigned char desc[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Three slot numbers. The expected data puts their count, 3, in front of them.
  const unsigned char list[3] = {2, 4, 6};
  // Argument mapping these rows pin down: in the enrol and verify rows the third argument goes to
  // P2, the fourth to P1 and the fifth to the last data byte. The descriptor row passes index 3
  // but expects P1 0x04. Clean, enable, unblock and descriptor set all share INS 0xB5 and differ
  // only in P1. The mode call's 7 and 1 come out as P1 and P2 in the reverse order.
  const std::vector<row> rows = {
      {"create record", [](void* h) { return app_create_finger_record(h, kApp, 0, 0, 10, 5, 1, 1); },
       apdu_bytes({0xC0, 0xB0, 0x00, 0x00}, {0x01, 0x02, 10, 5, 1, 1})},
      {"enrol start", [](void* h) { return app_enroll_finger(h, kApp, 3, 1, 1); },
       apdu_bytes({0xC0, 0xB1, 0x01, 0x03}, {0x01, 0x02, 0x01}, 0)},
      {"verify start", [](void* h) { return app_verify_finger(h, kApp, 1, 1, 0, nullptr, nullptr, nullptr, nullptr); },
       apdu_bytes({0xC0, 0xB2, 0x01, 0x01}, {0x01, 0x02, 0x00}, 0)},
      {"delete all", [](void* h) { return app_delete_finger(h, kApp, 255, 0); },
       apdu_bytes({0xC0, 0xB3, 0x00, 0xFF}, {0x01, 0x02})},
      {"descriptor of slot 4", [](void* h) { return app_get_finger_descriptor(h, kApp, 3, 1, nullptr, nullptr, nullptr); },
       apdu_bytes({0xC0, 0xB4, 0x04, 0x01}, {0x01, 0x02}, 19)},
      {"clean", [](void* h) { return app_clean_all_finger(h); }, apdu_bytes({0xC0, 0xB5, 0x00, 0x00})},
      {"enable", [](void* h) { return app_enable_finger(h, kApp, 1, 2); },
       apdu_bytes({0xC0, 0xB5, 0x02, 0x01}, {0x01, 0x02})},
      {"unblock", [](void* h) { return app_unblock_finger(h, kApp, 1); },
       apdu_bytes({0xC0, 0xB5, 0x01, 0x01}, {0x01, 0x02})},
      {"descriptor set", [&desc](void* h) { return app_set_finger_descriptor(h, kApp, 2, 1, desc, 0x1234, 7); },
       apdu_bytes({0xC0, 0xB5, 0x04, 0x02},
                  {0x01, 0x02, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x12, 0x34, 7}, 0)},
      {"cancel", [](void* h) { return app_cancel_finger(h); }, apdu_bytes({0xC0, 0xBC, 0x00, 0x00})},
      {"mode", [](void* h) { return app_set_finger_mode(h, 1, 7); }, apdu_bytes({0xC0, 0xBD, 0x07, 0x01})},
      // No slot list: the app id alone (Lc 2).
      {"list of none", [](void* h) { return app_verify_fingers(h, kApp, 1, 0, 0, nullptr, nullptr); },
       apdu_bytes({0xC0, 0xBE, 0x00, 0x01}, {0x01, 0x02}, 0)},
      {"list of three", [&list](void* h) { return app_verify_fingers(h, kApp, 1, 1, 3, list, nullptr); },
       apdu_bytes({0xC0, 0xBE, 0x01, 0x01}, {0x01, 0x02, 3, 2, 4, 6}, 0)},
      {"container", [](void* h) { return app_verify_finger_ex(h, kApp, 0x0003, 2, 1, 0, nullptr); },
       apdu_bytes({0xC0, 0xBF, 0x00, 0x01}, {0x01, 0x02, 0x00, 0x03, 0x02}, 0)},
  };
  for (const row& r : rows) {
    // INS is byte 1 of each expected APDU, so the scripted answer always fits the command the row
    // sends.
    const uint8_t ins = r.expected[1];
    // A single 0x00 answer byte lets every builder finish. This test checks only the bytes sent,
    // not how the answer is read.
    answer(0xC0, ins, {0x00});
    // Clearing the record means only_apdu sees this row's command alone, not the one before it.
    token().clear_record();
    r.call(h_);
    EXPECT_EQ(r.expected, only_apdu()) << r.what;
  }
}

TEST_F(FingerCommands, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  // A list of 126 slots is refused even though the array is valid.
  const unsigned char list[126] = {};
  int len = 10;
  EXPECT_EQ(1, app_verify_fingers(h_, kApp, 1, 0, 126, list, nullptr));
  // A count of 2 with no list to read from is refused.
  EXPECT_EQ(1, app_verify_fingers(h_, kApp, 1, 0, 2, nullptr, nullptr));
  // Slot 256 does not fit the one-byte P2, and application id 0x10000 on the next line does not
  // fit two bytes.
  EXPECT_EQ(1, app_enroll_finger(h_, kApp, 256, 0, 1));
  EXPECT_EQ(1, app_create_finger_record(h_, 0x10000, 0, 0, 1, 1, 1, 1));
  EXPECT_EQ(1, app_set_finger_descriptor(h_, kApp, 1, 1, nullptr, 0, 0));
  // Index 255 is refused, while index 3 went out as P1 0x04 in the builder rows.
  EXPECT_EQ(1, app_get_finger_descriptor(h_, kApp, 255, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, app_get_finger_info(h_, kApp, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  len = -1;
  // A negative room length is refused as well as a null one.
  EXPECT_EQ(1, app_get_finger_info(h_, kApp, 1, nullptr, nullptr, nullptr, nullptr, nullptr, &len));
  // The last refusal leaves status 0x8001 behind for the caller to read.
  EXPECT_EQ(0x8001, get_last_sw());
  // None of the refusals above reached the token.
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

TEST_F(FingerCommands, VerifyReadsTheMatchAndTheQueryAnswer) {
  // Mode 1 with one byte: only the match is set.
  answer(0xC0, 0xB2, {0x04});
  // The -1 starting values show which outputs a call left alone.
  int match = -1, value = -1, byte = -1;
  unsigned char extra[16];
  // The 0xEE filler shows whether anything was written into extra.
  std::memset(extra, 0xEE, sizeof extra);
  EXPECT_EQ(0, app_verify_finger(h_, kApp, 1, 0, 1, &match, extra, &value, &byte));
  EXPECT_EQ(4, match);
  EXPECT_EQ(-1, value);
  EXPECT_EQ(-1, byte);
  EXPECT_EQ(0xEE, extra[0]);

  // Mode 2 needs 20 bytes: 19 give 4.
  bytes q(20);
  // Layout of the mode-2 answer: byte 0 is the match, bytes 1..16 go to extra, bytes 17..18 form
  // value big-endian, and byte 19 goes to byte.
  q[0] = 2;
  for (int i = 1; i <= 16; ++i) q[i] = static_cast<uint8_t>(0x10 + i);
  q[17] = 0xAB;
  q[18] = 0xCD;
  q[19] = 0x05;
  // Nineteen bytes are one short of that layout, so the call returns 4 rather than reading past
  // the answer.
  answer(0xC0, 0xB2, bytes(q.begin(), q.begin() + 19));
  EXPECT_EQ(4, app_verify_finger(h_, kApp, 1, 0, 2, &match, extra, &value, &byte));
  answer(0xC0, 0xB2, q);
  EXPECT_EQ(0, app_verify_finger(h_, kApp, 1, 0, 2, &match, extra, &value, &byte));
  EXPECT_EQ(2, match);
  EXPECT_EQ(0x11, extra[0]);
  EXPECT_EQ(0x20, extra[15]);
  // 0xAB and 0xCD at bytes 17 and 18 combine as 0xAB << 8 | 0xCD.
  EXPECT_EQ(0xABCD, value);
  EXPECT_EQ(5, byte);

  // No answer byte at all: 3, for every verify form.
  answer(0xC0, 0xB2, {});
  EXPECT_EQ(3, app_verify_finger(h_, kApp, 1, 0, 0, &match, nullptr, nullptr, nullptr));
  answer(0xC0, 0xBE, {});
  EXPECT_EQ(3, app_verify_fingers(h_, kApp, 1, 0, 0, nullptr, &match));
  answer(0xC0, 0xBF, {});
  EXPECT_EQ(3, app_verify_finger_ex(h_, kApp, 0, 0, 1, 0, &match));
  // A wrong finger: the status word is the caller's to read.
  answer(0xC0, 0xB2, {}, 0x63C3);
  EXPECT_EQ(2, app_verify_finger(h_, kApp, 1, 0, 0, &match, nullptr, nullptr, nullptr));
  EXPECT_EQ(0x63C3, get_last_sw());
}

TEST_F(FingerCommands, EnrolStepChecksTheEchoedByte) {
  // The continuing step, with the fourth argument 0, reads one echoed byte: 0x01 gives 0, 0x00
  // gives 4, and no byte at all gives 3.
  answer(0xC0, 0xB1, {0x01});
  EXPECT_EQ(0, app_enroll_finger(h_, kApp, 2, 0, 1));
  answer(0xC0, 0xB1, {0x00});
  EXPECT_EQ(4, app_enroll_finger(h_, kApp, 2, 0, 1));
  answer(0xC0, 0xB1, {});
  EXPECT_EQ(3, app_enroll_finger(h_, kApp, 2, 0, 1));
  // The start step reads nothing.
  answer(0xC0, 0xB1, {});
  EXPECT_EQ(0, app_enroll_finger(h_, kApp, 2, 1, 1));
  // A non-success status turns into 2 even on the step that reads an answer, and the status is
  // kept.
  answer(0xC0, 0xB1, {}, 0x6F28);
  EXPECT_EQ(2, app_enroll_finger(h_, kApp, 2, 0, 1));
  EXPECT_EQ(0x6F28, get_last_sw());
}

TEST_F(FingerCommands, InfoIsCopiedOnlyIntoRoom) {
  // The first four bytes go to b0..b3 and the remaining ten form the map. These fourteen bytes are
  // the least the call accepts.
  bytes info = {1, 10, 5, 4, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  int b0 = -1, b1 = -1, b2 = -1, b3 = -1;
  unsigned char map[16];
  std::memset(map, 0xEE, sizeof map);
  // Room for exactly ten map bytes.
  int len = 10;
  answer(0xC0, 0xB4, info);
  ASSERT_EQ(0, app_get_finger_info(h_, kApp, 1, &b0, &b1, &b2, &b3, map, &len));
  EXPECT_EQ((std::vector<int>{1, 10, 5, 4}), (std::vector<int>{b0, b1, b2, b3}));
  EXPECT_EQ(10, len);
  EXPECT_EQ(bytes(info.begin() + 4, info.end()), bytes(map, map + 10));
  // map[10] still holds filler, so the copy stopped at the map's own length.
  EXPECT_EQ(0xEE, map[10]);

  // A map longer than the room: nothing copied, the length needed given.
  bytes longer = info;
  // Sixteen map bytes against room for twelve: the call returns 3, writes 16 into len and copies
  // nothing.
  longer.resize(4 + 16, 1);
  answer(0xC0, 0xB4, longer);
  std::memset(map, 0xEE, sizeof map);
  len = 12;
  EXPECT_EQ(3, app_get_finger_info(h_, kApp, 1, nullptr, nullptr, nullptr, nullptr, map, &len));
  EXPECT_EQ(16, len);
  EXPECT_EQ(0xEE, map[0]);

  // Fewer than 14 bytes: 3.
  answer(0xC0, 0xB4, bytes(info.begin(), info.begin() + 13));
  len = 16;
  EXPECT_EQ(3, app_get_finger_info(h_, kApp, 1, nullptr, nullptr, nullptr, nullptr, map, &len));

  // The descriptor needs 19 bytes.
  bytes d(19, 0x33);
  // A descriptor answer is 16 descriptor bytes, a big-endian two-byte value and one more byte, 19
  // in all. Eighteen bytes give 3.
  answer(0xC0, 0xB4, bytes(d.begin(), d.begin() + 18));
  EXPECT_EQ(3, app_get_finger_descriptor(h_, kApp, 0, 1, map, nullptr, nullptr));
  d[16] = 0x01;
  d[17] = 0x02;
  d[18] = 0x07;
  answer(0xC0, 0xB4, d);
  int value = 0, byte = 0;
  EXPECT_EQ(0, app_get_finger_descriptor(h_, kApp, 0, 1, map, &value, &byte));
  EXPECT_EQ(0x33, map[15]);
  // Bytes 16 and 17, 0x01 and 0x02, become value 0x0102.
  EXPECT_EQ(0x0102, value);
  EXPECT_EQ(7, byte);
}

}  // namespace
