// Status words and command results into token API result codes, checked as
// tables and through a real exchange with the virtual token.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "apdu/app_session_key.h"
#include "card_os.h"
#include "rx7100_app.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/sar_map.h"
#include "transport/device_discover.h"
#include "transport/transport_reset.h"
#include "vtok_fixture.h"

namespace {

using rx::skf::app_result_to_sar;
using rx::skf::sw_to_sar;

// Each row pairs a status word with the token API code it must map to.
TEST(StatusWordTable, EveryEntryAndUnmappedWordsPassThrough) {
  struct row {
    unsigned sw;
    ULONG rv;
  };
  const row rows[] = {
      {0x9000, SAR_OK},
      {0x6581, SAR_UNKNOWNERR}, {0x6A86, SAR_UNKNOWNERR}, {0x6E00, SAR_UNKNOWNERR},
      {0x6700, SAR_INDATALENERR},
      {0x6982, SAR_USER_NOT_LOGGED_IN},
      {0x6983, SAR_PIN_LOCKED},
      {0x6984, SAR_INDATAERR},
      {0x6A80, SAR_INVALIDPARAMERR},
      {0x6A84, SAR_NO_ROOM},
      {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A8B, SAR_APPLICATION_NOT_EXISTS},
      {0x6A89, SAR_APPLICATION_EXISTS},
      {0x6A8C, SAR_KEYNOTFOUNTERR}, {0x6A95, SAR_KEYNOTFOUNTERR},
      {0x6A91, SAR_COS_6A91}, {0x6A94, SAR_COS_6A91},
      {0x6A92, SAR_FILE_ALREADY_EXIST},
      {0x6A93, SAR_FILE_NOT_EXIST},
      {0x6A96, SAR_CERTNOTFOUNTERR},
      {0x6A98, SAR_HASHNOTEQUALERR},
      {0x6A9A, SAR_COS_6A9A},
      {0x6B00, SAR_INCORRECT_P1P2},
      {0x6E01, SAR_BUFFER_TOO_SMALL},
      {0x6E02, SAR_COS_6E02},
      {0x6F01, SAR_FINGER_CONTINUE}, {0x6F0D, SAR_FINGER_CONTINUE},
      {0x6F02, SAR_FINGER_WAITING}, {0x6F0C, SAR_FINGER_WAITING},
      {0x6F09, SAR_FINGER_EXISTS},
      {0x6F0A, SAR_FINGER_NONE},
      {0x6F0B, SAR_FINGER_6F0B},
      // Without an entry: the status word itself.
      {0x6A8D, 0x6A8Du}, {0x6D00, 0x6D00u}, {0x63C3, 0x63C3u}, {0x8000, 0x8000u}, {0x8006, 0x8006u},
      // The command layer's pseudo status words never leave as they are.
      {0x8001, SAR_INVALIDPARAMERR},
      {0x8002, SAR_DEVICE_REMOVED}, {0x8003, SAR_DEVICE_REMOVED}, {0x8004, SAR_DEVICE_REMOVED},
      {0x8005, SAR_FAIL},
  };
  // The word is printed in hex, so a failing row names its status word.
  for (const row& r : rows) EXPECT_EQ(r.rv, sw_to_sar(r.sw)) << std::hex << r.sw;
}

TEST(StatusWordTable, VendorCodesHaveTheirValues) {
  // These vendor codes have fixed numeric values.
  EXPECT_EQ(0x0B000033u, SAR_USER_NOT_VERIFIED);
  EXPECT_EQ(0x0B000038u, SAR_COS_6A9A);
  EXPECT_EQ(0x0B000040u, SAR_FINGER_WAITING);
  EXPECT_EQ(0x0C000003u, SAR_FINGER_6F0B);
  EXPECT_EQ(0x0A000022u, SAR_NOT_EVENTERR);
  // The API layout assumes a 4-byte ULONG and a pointer-sized HANDLE.
  EXPECT_EQ(4u, sizeof(ULONG));
  EXPECT_EQ(sizeof(void*), sizeof(HANDLE));
}

TEST(CommandResult, FailureIsNeverReportedAsSuccess) {
  struct row {
    int result;
    unsigned sw;
    ULONG rv;
  };
  // Result 0 with 9000 is the only success. Result 1 maps the pseudo word, result 2 maps the
  // status word through the table, and any other result is SAR_FAIL.
  const row rows[] = {
      {0, 0x9000, SAR_OK},
      {3, 0x9000, SAR_FAIL},  // the answer did not fit: not a success
      {1, 0x8003, SAR_DEVICE_REMOVED},  // exchange failed: the pseudo word, mapped
      {1, 0x8005, SAR_FAIL},
      {1, 0x8001, SAR_INVALIDPARAMERR},
      {1, 0x9000, SAR_FAIL},
      {2, 0x6982, SAR_USER_NOT_LOGGED_IN},
      {2, 0x6A8D, 0x6A8Du},
      {2, 0x0000, SAR_FAIL},
      {-1, 0x9000, SAR_FAIL},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.rv, app_result_to_sar(r.result, r.sw)) << r.result << " " << std::hex << r.sw;
}

// The version function returns this exact text.
TEST(Version, IsTheReleaseText) { EXPECT_STREQ("Version:20200522", get_version()); }

// The last status word of a real exchange.
class LastStatusWord : public vtok_fixture {
 protected:
  void SetUp() override {
    vtok_fixture::SetUp();
    // Clears transport state so a status word left by an earlier test cannot show up here.
    rx::transport::reset_state();
    // The INS 0xC4 handler answers with whatever `answer_` holds when the command arrives, so each
    // test sets the reply just before calling.
    token().os().register_handler(0x80, 0xC4, [this](vtok::card_os&, const vtok::command&) {
      return vtok::response::status(answer_);
    });
    // Exactly one device must be found, its first entry taken in the initial state, and then
    // connected.
    ASSERT_EQ(1, app_enum_device(kRxDefaultDeviceCriteria));
    ASSERT_NE(nullptr, app_get_first_dev(&h_, RX_DEV_STATE_INITIAL));
    ASSERT_EQ(0, app_connect_device(h_));
  }
  void TearDown() override {
    // Transport state is cleared again so nothing carries into the next test.
    rx::transport::reset_state();
    vtok_fixture::TearDown();
  }
  void* h_ = nullptr;
  uint16_t answer_ = 0x9000;
};

TEST_F(LastStatusWord, MapsWhatTheTokenAnswered) {
  struct row {
    uint16_t sw;
    int result;
    ULONG rv;
  };
  for (const row& r : {row{0x6A8D, 2, 0x6A8Du}, row{0x6A95, 2, SAR_KEYNOTFOUNTERR}, row{0x9000, 0, SAR_OK}}) {
    answer_ = r.sw;
    // The session key destroy command is the exchange under test; it returns 2 on a refusing
    // status word and 0 on 9000.
    const int result = app_destroy_session_key(h_, 1, 2, 3);
    EXPECT_EQ(r.result, result);
    EXPECT_EQ(r.sw, get_last_sw());
    EXPECT_EQ(r.rv, get_last_sw_err());
    EXPECT_EQ(r.rv, app_result_to_sar(result));
    // The raw word comes back whatever device handle is passed, even a made-up one.
    EXPECT_EQ(static_cast<ULONG>(r.sw), SKF_GetLastDevError(reinterpret_cast<DEVHANDLE>(0x1234)));
  }
}

TEST_F(LastStatusWord, AFailedExchangeMapsToATokenApiCode) {
  // Sending fails (the token is gone): the last status word is the pseudo
  // word, the token API code is SAR_DEVICE_REMOVED.
  bus().unplug(token().serial());
  // Result 1 means the exchange itself failed.
  EXPECT_EQ(1, app_destroy_session_key(h_, 1, 2, 3));
  EXPECT_EQ(0x8003, get_last_sw());
  EXPECT_EQ(SAR_DEVICE_REMOVED, get_last_sw_err());
  EXPECT_EQ(SAR_DEVICE_REMOVED, app_result_to_sar(1));
  EXPECT_EQ(0x8003u, SKF_GetLastDevError(nullptr)) << "the raw word stays readable";
}

TEST_F(LastStatusWord, ReadWithoutALockWhileOtherThreadsExchange) {
  // Writers store whole status words; a reader that takes no lock sees only
  // words some exchange stored.
  answer_ = 0x9000;
  // Stores 0x9000 first, so the reader never starts on a word from an earlier exchange.
  ASSERT_EQ(0, app_destroy_session_key(h_, 1, 2, 3));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const ULONG w = SKF_GetLastDevError(nullptr);
      // Any other value would mean the reader saw a torn or foreign word.
      EXPECT_TRUE(w == 0x9000u || w == 0x6A8Du) << std::hex << w;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Alternates the two words the reader may see.
    answer_ = i % 2 ? 0x6A8D : 0x9000;
    app_destroy_session_key(h_, 1, 2, 3);
  }
  stop = true;
  reader.join();
}

TEST_F(LastStatusWord, OutOfRangeIdentifiersAreRefusedBeforeSending) {
  token().clear_record();
  // -1 and 0x10000 lie outside 16 bits. Each is refused with result 1 and the pseudo word 0x8001,
  // and nothing is sent.
  for (int bad : {-1, 0x10000}) {
    EXPECT_EQ(1, app_destroy_session_key(h_, bad, 0, 0));
    EXPECT_EQ(1, app_destroy_session_key(h_, 0, bad, 0));
    EXPECT_EQ(1, app_destroy_session_key(h_, 0, 0, bad));
  }
  EXPECT_EQ(0x8001, get_last_sw());
  EXPECT_TRUE(token().record().empty());
  // 0xFFFF, the top of the range, is accepted and sent.
  EXPECT_EQ(0, app_destroy_session_key(h_, 0xFFFF, 0xFFFF, 0));  // "all keys"
}

}  // namespace
