// Fingerprints through the rx7100-vtoken service, the sensor scripted with
// `rx7100-vtoken finger`: enrolment and verification from a script's
// fingers, a blocking verification that waits for a finger placed while it
// polls, fingerprints and tries kept across a restart, and the command
// line's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "skf.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using namespace skfsvc;
using namespace std::chrono_literals;

class SkfFingersService : public skfsvc::lock_dir_test {
 protected:
  // Puts "finger F1" in front of the given action, so each call scripts token F1's sensor. It
  // expects the command line to exit with 0.
  void finger(vtsvc::service& svc, std::vector<std::string> args) {
    args.insert(args.begin(), {"finger", "F1"});
    const vtsvc::cli_result r = svc.cli(args);
    EXPECT_EQ(0, r.status) << r.err;
  }
};

TEST_F(SkfFingersService, ScriptedSensorEnrolsVerifiesAndIsKept) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("F1", svc.plug({"--serial", "F1", "--feature", "3"}));
  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("F1"), &dev));
    ASSERT_EQ(SAR_OK, VKF_DevAuth(dev, kAuthKey, 16));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, cs("FING"), cs("admin-1"), 6, cs("user-1"), 6,
                                            0xFF, &app));
    // The finger is placed before enrolment starts, so each enrolment step finds finger 6 on the
    // sensor.
    finger(svc, {"place", "6"});
    ASSERT_EQ(SAR_OK, SKF_EnrollFingerInit(app, USER_TYPE, 2));
    ULONG progress = 0, rv = SAR_FINGER_CONTINUE;
    // Enrols into slot 2 for at most five rounds, as long as the token answers
    // SAR_FINGER_CONTINUE. Any other answer ends the loop and must be SAR_OK.
    for (int i = 0; i < 5 && rv == SAR_FINGER_CONTINUE; ++i)
      rv = SKF_EnrollFinger(app, USER_TYPE, 2, &progress);
    ASSERT_EQ(SAR_OK, rv);
    // Lifting the finger leaves the sensor empty, so the verification below cannot pass until the
    // finger is placed again.
    finger(svc, {"lift"});

    // A blocking verification polls until the script places the finger.
    ULONG retry = 0, verified = SAR_FAIL;
    // VKF_VerifyFinger blocks, so it runs on a thread. verified is written there and read only
    // after join.
    std::thread waiting([&] { verified = VKF_VerifyFinger(app, USER_TYPE, &retry); });
    // The 600 ms pause lets the verification start polling before the finger arrives.
    std::this_thread::sleep_for(600ms);
    finger(svc, {"place", "6"});
    waiting.join();
    EXPECT_EQ(SAR_OK, verified);

    ULONG slot = 0, tries = 1;
    // The fingerprint that matches is the one enrolled in slot 2.
    EXPECT_EQ(SAR_OK, SKF_VerifyFingerEx(app, USER_TYPE, &slot, &tries, 0));
    EXPECT_EQ(2u, slot);
    // With a wrong finger scripted, a verification given an empty PIN fails and leaves 4 tries.
    finger(svc, {"wrong"});
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, USER_TYPE, cs(""), &retry));
    EXPECT_EQ(4u, retry);
  }
  ASSERT_TRUE(svc.stop()) << svc.log();
  ASSERT_TRUE(svc.start()) << svc.log();
  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("F1"), &dev));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, cs("FING"), &app));
    unsigned char map[16] = {};
    ULONG len = sizeof map, v1 = 0, v2 = 0, v3 = 0, left = 0;
    ASSERT_EQ(SAR_OK, SKF_GetFingerInfo(app, USER_TYPE, &v1, &v2, &v3, &left, map, &len));
    // The count of 4 tries from before the restart is still there.
    EXPECT_EQ(4u, left);
    ASSERT_EQ(10u, len);
    EXPECT_EQ(1, map[1]);
    // The sensor itself starts empty: nothing verifies until a finger comes.
    finger(svc, {"timeout", "2"});
    ULONG retry = 0;
    EXPECT_EQ(SAR_FINGER_WAITING, VKF_VerifyFinger(app, USER_TYPE, &retry));
    EXPECT_EQ(4u, retry);
  }
  EXPECT_TRUE(svc.stop()) << svc.log();
}

// Every row must give a nonzero exit status and a message on stderr.
TEST_F(SkfFingersService, CommandLineRefusesWhatItCannotScript) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("F1", svc.plug({"--serial", "F1", "--feature", "5"}));
  struct row {
    std::vector<std::string> args;
    const char* why;
  };
  for (const row& r : {row{{"finger", "F1", "place"}, "no finger number"},
                       row{{"finger", "F1", "place", "256"}, "finger beyond 255"},
                       row{{"finger", "F1", "place", "0"}, "finger 0"},
                       row{{"finger", "F1", "lift", "3"}, "lift takes no number"},
                       row{{"finger", "F1", "jump"}, "unknown action"},
                       row{{"finger", "F1", "timeout", "0"}, "timeout 0"},
                       row{{"finger", "NOPE", "wrong"}, "no such token"}}) {
    const vtsvc::cli_result res = svc.cli(r.args);
    EXPECT_NE(0, res.status) << r.why;
    EXPECT_FALSE(res.err.empty()) << r.why;
  }
  // A well-formed action on the same token is accepted, so the refusals above come from their
  // arguments and not from the token.
  EXPECT_EQ(0, svc.cli({"finger", "F1", "busy", "2"}).status);
  EXPECT_TRUE(svc.stop()) << svc.log();
}

}  // namespace
