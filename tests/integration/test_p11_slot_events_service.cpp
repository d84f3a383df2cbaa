// The PKCS#11 module as an application loads it (dlopen, the function
// list) against the rx7100-vtoken service: plugging and unplugging tokens
// is seen by a blocking C_WaitForSlotEvent and by a fresh slot list, a
// session of a removed token stays removed when a new token takes its
// slot, and C_Finalize ends a blocking wait. These run on the real clock:
// each event takes the presence monitor's few seconds.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rx7100_pkcs11.h"
#include "vtoken_service_harness.h"

namespace {

using namespace std::chrono_literals;

class P11SlotEventsService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start()) << svc_.log();
    char tmpl[] = "/tmp/rx-p11ev-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    work_ = tmpl;
    // Read by the module when it first needs them.
    setenv("RX7100_VTOKEN", svc_.dir().c_str(), 1);
    setenv("RX7100_LOCK_DIR", (work_ + "/").c_str(), 1);
    lib_ = dlopen(RX_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib_) << dlerror();
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib_, "C_GetFunctionList"));
    ASSERT_NE(nullptr, get);
    ASSERT_EQ(CKR_OK, get(&p11_));
    ASSERT_EQ(CKR_OK, p11_->C_Initialize(nullptr));
  }
  void TearDown() override {
    if (p11_ != nullptr) p11_->C_Finalize(nullptr);
    // The module stays loaded, as in most applications (unloading has its
    // own test).
    (void)lib_;
    unsetenv("RX7100_VTOKEN");
    unsetenv("RX7100_LOCK_DIR");
    svc_.stop();
    (void)!std::system(("rm -rf '" + work_ + "'").c_str());
  }

  std::vector<CK_SLOT_ID> slots() {
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, nullptr, &n));
    std::vector<CK_SLOT_ID> v(n);
    EXPECT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, v.data(), &n));
    v.resize(n);
    return v;
  }

  std::future<std::pair<CK_RV, CK_SLOT_ID>> wait_async() {
    CK_FUNCTION_LIST* p11 = p11_;
    return std::async(std::launch::async, [p11] {
      CK_SLOT_ID s = 12345;
      const CK_RV rv = p11->C_WaitForSlotEvent(0, &s, nullptr);
      return std::make_pair(rv, s);
    });
  }

  // The result of a blocking wait, or a failure after a generous bound
  // (the presence monitor polls every two seconds).
  static std::pair<CK_RV, CK_SLOT_ID> result_of(std::future<std::pair<CK_RV, CK_SLOT_ID>>& f) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no slot event within a minute";
      std::abort();  // the waiting thread cannot be abandoned
    }
    return f.get();
  }

  // The monitor has just been started: let its first device wait take the
  // count of devices present before anything changes.
  static void let_monitor_start() { std::this_thread::sleep_for(500ms); }

  vtsvc::service svc_;
  std::string work_;
  void* lib_ = nullptr;
  CK_FUNCTION_LIST* p11_ = nullptr;
};

TEST_F(P11SlotEventsService, PlugAndUnplugSeenByTheWaitAndByAFreshSlotList) {
  svc_.plug({"--serial", "EVS1"});
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());  // starts the monitor
  CK_SLOT_ID s = 99;
  EXPECT_EQ(CKR_NO_EVENT, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr));
  CK_SESSION_HANDLE old_session = 0;
  ASSERT_EQ(CKR_OK, p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &old_session));
  let_monitor_start();

  auto arrival = wait_async();
  svc_.plug({"--serial", "EVS2"});
  EXPECT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{1}), result_of(arrival));
  EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), slots());

  auto removal = wait_async();
  ASSERT_EQ(0, svc_.cli({"unplug", "EVS1"}).status);
  EXPECT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{0}), result_of(removal));
  EXPECT_EQ(std::vector<CK_SLOT_ID>{1}, slots());
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_DEVICE_REMOVED, p11_->C_GetSessionInfo(old_session, &info));

  // A new token takes slot 0; the session of the removed one stays removed.
  auto third = wait_async();
  svc_.plug({"--serial", "EVS3", "--label", "third"});
  EXPECT_EQ(std::make_pair(CKR_OK, CK_SLOT_ID{0}), result_of(third));
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 0}), slots());
  EXPECT_EQ(CKR_DEVICE_REMOVED, p11_->C_GetSessionInfo(old_session, &info));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ("third", std::string(reinterpret_cast<char*>(ti.label), 5));
  EXPECT_EQ(CKR_OK, p11_->C_CloseSession(old_session));
}

TEST_F(P11SlotEventsService, FinalizeEndsABlockingWait) {
  svc_.plug({"--serial", "FIN1"});
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  auto waiter = wait_async();
  ASSERT_EQ(std::future_status::timeout, waiter.wait_for(200ms));
  ASSERT_EQ(CKR_OK, p11_->C_Finalize(nullptr));
  EXPECT_EQ(std::make_pair(CKR_CRYPTOKI_NOT_INITIALIZED, CK_SLOT_ID{12345}), result_of(waiter));
  // A new life sees the token again.
  ASSERT_EQ(CKR_OK, p11_->C_Initialize(nullptr));
  EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
}

}  // namespace
