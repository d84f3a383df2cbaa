// Slot events of the PKCS#11 module: the monitor thread, C_WaitForSlotEvent
// blocking and with CKF_DONT_BLOCK, waits in the caller's thread, stopping
// in C_Finalize and starting again after a new C_Initialize, and events
// that a slot-list refresh saw first. Every change is made once the device
// wait is polling (paced_backend counts its polls), so outcomes follow the
// order of events, not time.
#include "p11_test_env.h"

#include <future>

namespace {

class P11SlotEvents : public P11Test {
 protected:
  // Lets the running device wait take its baseline and poll.
  void wait_polling() { paced().await_more_reads(3); }

  std::future<std::pair<CK_RV, CK_SLOT_ID>> wait_async() {
    return std::async(std::launch::async, [] {
      CK_SLOT_ID s = 12345;
      const CK_RV rv = C_WaitForSlotEvent(0, &s, nullptr);
      return std::make_pair(rv, s);
    });
  }

  static CK_RV poll(CK_SLOT_ID* s) { return C_WaitForSlotEvent(CKF_DONT_BLOCK, s, nullptr); }
};

TEST_F(P11SlotEvents, MonitorReportsPlugAndUnplugOnceAndTheSlotListFollows) {
  monitor();
  plug("EV1");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());  // starts the monitor
  CK_SLOT_ID s = 99;
  // The token that was there from the start is no event.
  EXPECT_EQ(CKR_NO_EVENT, poll(&s));
  EXPECT_EQ(99u, s);
  CK_SESSION_HANDLE old_session = open(0);
  wait_polling();

  plug("EV2");
  auto arrival = wait_async();
  ASSERT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{1}), arrival.get());
  EXPECT_EQ(CKR_NO_EVENT, poll(&s));  // reported once
  EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), slots());  // within the cache time

  wait_polling();
  bus().unplug("EV1");
  auto removal = wait_async();
  ASSERT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{0}), removal.get());
  EXPECT_EQ(std::vector<CK_SLOT_ID>{1}, slots());
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_DEVICE_REMOVED, C_GetSessionInfo(old_session, &info));

  // A new token takes the freed slot; the old session stays removed.
  wait_polling();
  plug("EV3");
  auto third = wait_async();
  ASSERT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{0}), third.get());
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 0}), slots());
  EXPECT_EQ(CKR_DEVICE_REMOVED, C_GetSessionInfo(old_session, &info));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_EQ("EV3", std::string(reinterpret_cast<char*>(ti.serialNumber), 3));
}

TEST_F(P11SlotEvents, DontBlockStartsTheMonitorAndReportsEachSlotOnce) {
  monitor();
  init();
  CK_SLOT_ID s = 99;
  EXPECT_EQ(CKR_NO_EVENT, poll(&s));  // right after start-up
  EXPECT_TRUE(rx::p11::g_pkcs11_core.monitor_running());
  wait_polling();
  plug("DB1");
  // The monitor records the slot on its own thread; wait for it.
  auto arrival = wait_async();
  ASSERT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{0}), arrival.get());
  EXPECT_EQ(CKR_NO_EVENT, poll(&s));
}

TEST_F(P11SlotEvents, FinalizeEndsABlockingWaitAndANewInitializeStartsAFreshMonitor) {
  monitor();
  plug("FIN1");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  ASSERT_TRUE(rx::p11::g_pkcs11_core.monitor_running());
  wait_polling();
  auto waiter = wait_async();
  // The wait is parked (nothing changes); finalising ends it without a slot.
  ASSERT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(20)));
  ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
  EXPECT_EQ(std::make_pair(CKR_CRYPTOKI_NOT_INITIALIZED, CK_SLOT_ID{12345}), waiter.get());
  EXPECT_FALSE(rx::p11::g_pkcs11_core.monitor_running());
  CK_SLOT_ID s = 0;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_WaitForSlotEvent(0, &s, nullptr));

  // A second life follows the devices again.
  init();
  EXPECT_EQ(CKR_NO_EVENT, poll(&s));
  EXPECT_TRUE(rx::p11::g_pkcs11_core.monitor_running());
  wait_polling();
  bus().unplug("FIN1");
  auto removal = wait_async();
  EXPECT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{0}), removal.get());
}

TEST_F(P11SlotEvents, FinalizeWithoutAWaitSpendsNoTime) {
  plug("IDLE1");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  ASSERT_FALSE(rx::p11::g_pkcs11_core.monitor_running());  // switched off in this test
  const uint64_t before = clock().now_ms();
  ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
  EXPECT_EQ(before, clock().now_ms()) << "no device wait to cancel, no grace time slept";
}

TEST_F(P11SlotEvents, WithoutTheMonitorTheCallerWaitsOnTheDevicesItself) {
  plug("OWN1");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  auto arrival = wait_async();
  wait_polling();
  plug("OWN2");
  EXPECT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{1}), arrival.get());
  EXPECT_FALSE(rx::p11::g_pkcs11_core.monitor_running());

  // Finalising cancels the caller's device wait until it has left.
  auto waiter = wait_async();
  wait_polling();
  ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
  EXPECT_EQ(std::make_pair(CKR_CRYPTOKI_NOT_INITIALIZED, CK_SLOT_ID{12345}), waiter.get());
}

TEST_F(P11SlotEvents, ChangesASlotListRefreshSawFirstAreStillReported) {
  // No monitor: the slot-list refresh is the first to see every change,
  // and a later wait still reports it.
  plug("R1");
  plug("R2");
  init();
  ASSERT_EQ((std::vector<CK_SLOT_ID>{0, 1}), slots());
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));  // connected: the refresh can tell it is gone
  bus().unplug("R1");
  later();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{1}, slots());
  plug("R3");
  later();
  ASSERT_EQ((std::vector<CK_SLOT_ID>{1, 0}), slots());
  CK_SLOT_ID s = 99;
  ASSERT_EQ(CKR_OK, poll(&s));
  EXPECT_EQ(0u, s);  // removed and taken again: one entry
  EXPECT_EQ(CKR_NO_EVENT, poll(&s));
}

TEST_F(P11SlotEvents, NineTokensRemovedAtOnceReportEightSlots) {
  for (int i = 0; i < 9; ++i) plug("N" + std::to_string(i));
  init();
  ASSERT_EQ(9u, slots().size());
  for (int i = 0; i < 9; ++i) bus().unplug("N" + std::to_string(i));
  later();
  ASSERT_TRUE(slots().empty());
  std::vector<CK_SLOT_ID> reported;
  CK_SLOT_ID s = 0;
  while (poll(&s) == CKR_OK) reported.push_back(s);
  EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1, 2, 3, 4, 5, 6, 7}), reported);
}

TEST_F(P11SlotEvents, AFailingDeviceWaitIsAnsweredInsteadOfWaitingForever) {
  monitor();
  char saved_p11[sizeof g_p11_device_criteria];
  char saved_skf[sizeof g_szDeviceID];
  std::memcpy(saved_p11, g_p11_device_criteria, sizeof saved_p11);
  std::memcpy(saved_skf, g_szDeviceID, sizeof saved_skf);
  std::strcpy(g_p11_device_criteria, "no-fields");  // not a usable criteria string
  init();
  CK_SLOT_ID s = 99;
  // The token API's invalid-parameter code, as a PKCS#11 value.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(0, &s, nullptr));
  EXPECT_EQ(99u, s);
  EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
  std::memcpy(g_p11_device_criteria, saved_p11, sizeof saved_p11);
  std::memcpy(g_szDeviceID, saved_skf, sizeof saved_skf);
}

TEST_F(P11SlotEvents, CallsGoOnWhileTheMonitorFollowsPlugAndUnplug) {
  monitor();
  plug("T0");
  make_app("T0");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done) {
      CK_SESSION_HANDLE h = 0;
      if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK) {
        (void)login(h, CKU_USER, "user-pin-1");
        CK_TOKEN_INFO ti;
        (void)C_GetTokenInfo(0, &ti);
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
      }
      CK_ULONG n = 0;
      EXPECT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
    }
  });
  for (int round = 0; round < 3; ++round) {
    const std::string serial = "T1-" + std::to_string(round);
    wait_polling();
    plug(serial);
    auto in = wait_async();
    EXPECT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{1}), in.get());
    wait_polling();
    bus().unplug(serial);
    auto out = wait_async();
    EXPECT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{1}), out.get());
  }
  done = true;
  worker.join();
  EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
}

}  // namespace
