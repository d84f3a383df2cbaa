// Login by finger (C_Login with an empty PIN) on a virtual token with a
// fingerprint sensor: the protected authentication path flag, a finger
// placed while the module waits, a wrong finger counting down, the bounded
// wait, and the module's lock file left free between polls.
#include "p11_test_env.h"

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include "finger_store.h"
#include "pkcs11/p11_lock.h"
#include "skf_finger.h"
#include "transport/os_mutex.h"

namespace {

class P11FingerLogin : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    vtok::token_config c;
    c.serial = "FPL1";
    c.feature = 3;  // fingerprint sensor
    token_ = &bus().plug(c);
    make_app("FPL1");
    init();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  }
  void TearDown() override {
    paced().after_sleep = nullptr;
    P11Test::TearDown();
  }

  void sensor(const std::function<void(vtok::finger_sensor&)>& f) {
    bus().with_lock([&] { f(token_->os().volatiles().sensor); });
  }
  void place(int finger) { sensor([finger](vtok::finger_sensor& s) { s.finger = finger; }); }
  void lift() { sensor([](vtok::finger_sensor& s) { s.finger = vtok::finger_sensor::nothing; }); }

  // Enrols finger 7 for the user through the token API (user PIN verified).
  void enrol_user_finger() {
    DEVHANDLE d = connect(serial_device_name("FPL1").c_str());
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(d, const_cast<char*>("RX7100RSA"), &app));
    ULONG retries = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, 1, const_cast<char*>("user-pin-1"), &retries));
    place(7);
    ULONG rv = SKF_EnrollFingerInit(app, 1, 1);
    for (int i = 0; rv == SAR_OK && i < 20; ++i) {
      ULONG p = 0;
      rv = SKF_EnrollFinger(app, 1, 1, &p);
      if (rv == SAR_FINGER_CONTINUE) rv = SAR_OK;
      else break;
    }
    ASSERT_EQ(SAR_OK, rv);
    lift();
    SKF_ClearSecureState(app);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
  }

  CK_FLAGS flags() {
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    return ti.flags;
  }

  vtok::token* token_ = nullptr;
};

TEST_F(P11FingerLogin, ProtectedPathOnceTheUserHasAFinger) {
  EXPECT_EQ(0u, flags() & CKF_PROTECTED_AUTHENTICATION_PATH);
  enrol_user_finger();
  C_Finalize(nullptr);
  rx::p11::g_pkcs11_core.reset();
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  EXPECT_NE(0u, flags() & CKF_PROTECTED_AUTHENTICATION_PATH);
}

TEST_F(P11FingerLogin, AFingerPlacedWhileTheModuleWaitsLogsIn) {
  enrol_user_finger();
  CK_SESSION_HANDLE h = open(0);
  const int start = paced().sleeps;
  paced().after_sleep = [&](int n) {
    if (n == start + 3) place(7);
  };
  ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, nullptr, 0));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), state_of(h));
  EXPECT_GE(paced().sleeps - start, 3);
}

TEST_F(P11FingerLogin, AWrongFingerCountsLikeAWrongPin) {
  enrol_user_finger();
  CK_SESSION_HANDLE h = open(0);
  sensor([](vtok::finger_sensor& s) { s.finger = vtok::finger_sensor::unknown_finger; });
  EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, nullptr, 0));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(h));
}

TEST_F(P11FingerLogin, NobodyTouchingTheSensorEndsTheWaitAndOtherProcessesGetTheLock) {
  enrol_user_finger();
  sensor([](vtok::finger_sensor& s) { s.idle_limit = 100000; });  // the token never gives up
  CK_SESSION_HANDLE h = open(0);
  char name[128];
  rx::p11::global_lock_name(name, sizeof name);
  std::string path;
  ASSERT_TRUE(rx::os::lock_path(name, &path));
  int free_polls = 0;
  const int start = paced().sleeps;
  paced().after_sleep = [&](int) {
    // Another process's attempt at the module's lock file while this one
    // sleeps between two polls.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ++free_polls;
      ::flock(fd, LOCK_UN);
    }
    if (fd >= 0) ::close(fd);
  };
  EXPECT_EQ(CKR_FUNCTION_CANCELED, C_Login(h, CKU_USER, nullptr, 0));
  const int polls = paced().sleeps - start;
  EXPECT_GE(polls, 40);
  EXPECT_LE(polls, 60);  // about ten seconds of 200 ms polls
  EXPECT_EQ(polls, free_polls);
  // Between calls the file lock is free; inside one it is not.
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(h));
}

}  // namespace
