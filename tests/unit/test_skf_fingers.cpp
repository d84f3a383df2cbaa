// Fingerprint functions of the token API against the in-process virtual
// token with a sensor: enrolment, the verification forms, the blocking
// verifications with their budgets on the virtual clock, cancel, unblock,
// descriptors, listing and deleting.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "skf_finger_test_env.h"
#include "token_api/skf_finger.h"
#include "token_api/skf_objects.h"

namespace {

using bytes = std::vector<unsigned char>;

// No members of its own; every helper it uses comes from SkfFingerTest.
class SkfFingers : public SkfFingerTest {};

TEST_F(SkfFingers, EnrolmentReportsProgressAndFillsTheMap) {
  std::vector<ULONG> progress;
  // Enrols slot 3 of the user type with finger 7. The progress values reported along the way are
  // collected and must be 1, then 2.
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 3, 7, &progress));
  EXPECT_EQ((std::vector<ULONG>{1, 2}), progress);

  ULONG v1 = 0, v2 = 0, v3 = 0, retries = 0, len = 0;
  // A null map buffer makes len receive the map's size, 10 bytes. The five outputs are compared as
  // one vector, so a failure shows them all.
  ASSERT_EQ(SAR_OK, SKF_GetFingerInfo(app_, USER_TYPE, &v1, &v2, &v3, &retries, nullptr, &len));
  EXPECT_EQ((std::vector<ULONG>{1, 10, 5, 5, 10}), (std::vector<ULONG>{v1, v2, v3, retries, len}));
  // One byte per slot, counted from 1: slot 3 sets the byte at index 2.
  EXPECT_EQ((bytes{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), map_of(USER_TYPE));
  ULONG count = 0;
  EXPECT_EQ(SAR_OK, SKF_GetFingerCount(app_, USER_TYPE, &count));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(1u, SKF_HasFinger(app_, USER_TYPE));
  // The SKF_ and VKF_ forms of the check agree.
  EXPECT_EQ(1u, VKF_HasFinger(app_, USER_TYPE));
  // The administrator's fingers are apart.
  EXPECT_EQ(0u, VKF_HasFinger(app_, ADMIN_TYPE));
  EXPECT_EQ(SAR_OK, SKF_GetFingerCount(app_, ADMIN_TYPE, &count));
  EXPECT_EQ(0u, count);
  // Enrolling a finger the sensor does not see yet just waits.
  ASSERT_EQ(SAR_OK, SKF_EnrollFingerInit(app_, ADMIN_TYPE, 1));
  ULONG p = 99;
  EXPECT_EQ(SAR_FINGER_CONTINUE, SKF_EnrollFinger(app_, ADMIN_TYPE, 1, &p));
  EXPECT_EQ(SAR_OK, SKF_CancelEnrollFinger(app_));
  EXPECT_NE(SAR_FINGER_CONTINUE, SKF_EnrollFinger(app_, ADMIN_TYPE, 1, &p)) << "cancelled";
}

TEST_F(SkfFingers, AFingerEnrolsOncePerUserType) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 7));
  EXPECT_EQ(SAR_FINGER_EXISTS, enroll(USER_TYPE, 2, 7)) << "the same finger again";
  // An occupied slot is refused at init, before any sensor step.
  EXPECT_EQ(SAR_FINGER_EXISTS, SKF_EnrollFingerInit(app_, USER_TYPE, 1)) << "an occupied slot";
  EXPECT_EQ(SAR_OK, enroll(ADMIN_TYPE, 2, 7)) << "the administrator's set is another";
  // Slot 1 is index 0 of the user map and slot 2 is index 1 of the administrator map, so one
  // finger lives in two separate maps.
  EXPECT_EQ((bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), map_of(USER_TYPE));
  EXPECT_EQ((bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), map_of(ADMIN_TYPE));
}

TEST_F(SkfFingers, StepVerificationLogsInOnAMatch) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 4, 9));
  ASSERT_EQ(SAR_OK, SKF_VerifyFingerInit(app_, USER_TYPE));
  ULONG slot = 0, retry = 99;
  // A step with no finger placed returns SAR_FINGER_CONTINUE and leaves the token unverified.
  EXPECT_EQ(SAR_FINGER_CONTINUE, SKF_VerifyFinger(app_, USER_TYPE, &slot, &retry));
  EXPECT_FALSE(token_verified(USER_TYPE));
  place(9);
  // After the enrolled finger 9 is placed, the step matches, reports slot 4 and verifies the
  // token.
  EXPECT_EQ(SAR_OK, SKF_VerifyFinger(app_, USER_TYPE, &slot, &retry));
  EXPECT_EQ(4u, slot);
  EXPECT_TRUE(token_verified(USER_TYPE));
  gm_sc_dev* dev = nullptr;
  // find_app resolves the handle to the library's application object, and its logged-in flag must
  // follow the token's verification.
  EXPECT_EQ(1u, rx::skf::find_app(app_, &dev)->get_user_logged_in());
  // The verification is over: another step is told to start again.
  EXPECT_EQ(SAR_FINGER_WAITING, SKF_VerifyFinger(app_, USER_TYPE, &slot, &retry));
  EXPECT_EQ(SAR_OK, SKF_ClearSecureState(app_));
  // Clearing the secure state drops that flag back to 0.
  EXPECT_EQ(0u, rx::skf::find_app(app_, &dev)->get_user_logged_in());
  // An empty PIN is a fingerprint verification.
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, cs(""), &retry));
  EXPECT_EQ(1u, rx::skf::find_app(app_, &dev)->get_user_logged_in());
}

TEST_F(SkfFingers, WrongFingersCountDownToLockAndTheAdministratorUnblocks) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 7));
  wrong();
  ULONG retry = 99;
  // The slot starts with 5 tries, so four wrong fingers count retry down 4, 3, 2, 1. The fifth
  // locks it with 0 left.
  for (ULONG left = 4; left >= 1; --left) {
    EXPECT_EQ(SAR_PIN_INCORRECT, VKF_VerifyFinger(app_, USER_TYPE, &retry));
    EXPECT_EQ(left, retry);
  }
  EXPECT_EQ(SAR_PIN_LOCKED, VKF_VerifyFinger(app_, USER_TYPE, &retry));
  EXPECT_EQ(0u, retry);
  place(7);
  retry = 99;
  EXPECT_EQ(SAR_PIN_LOCKED, VKF_VerifyFinger(app_, USER_TYPE, &retry)) << "even the right finger";
  EXPECT_EQ(0u, retry);
  // A locked user type is refused at init too, not only by the blocking call.
  EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyFingerInit(app_, USER_TYPE));

  // Unblocking needs the administrator: a wrong PIN changes nothing.
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_UnblockFinger(app_, USER_TYPE));
  // SKF_UnblockPIN with the administrator PIN and an empty new PIN unblocks the fingers.
  // Afterwards map_of reports the full 5 tries, and the placed finger verifies again.
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_UnblockPIN(app_, cs("not-admin"), cs(""), &retry));
  ASSERT_EQ(SAR_OK, SKF_UnblockPIN(app_, cs(kAdminPin), cs(""), &retry));
  ULONG left = 0;
  map_of(USER_TYPE, &left);
  EXPECT_EQ(5u, left);
  EXPECT_EQ(SAR_OK, VKF_VerifyFinger(app_, USER_TYPE, &retry));
}

TEST_F(SkfFingers, BlockingVerificationEndsWhenTheSensorGivesUpOrOnCancel) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 7));
  ULONG retry = 99;
  // Nobody touches the sensor: it gives up after 100 polls of 200 ms.
  const uint64_t t0 = clock().now_ms();
  EXPECT_EQ(SAR_FINGER_WAITING, VKF_VerifyFinger(app_, USER_TYPE, &retry));
  // When the sensor gives up, the call costs no try: retry stays at 5.
  EXPECT_EQ(5u, retry);
  // 100 polls of 200 ms are 20000 ms on the virtual clock; the bound of 19800 ms is 99 polls.
  EXPECT_GE(clock().now_ms() - t0, 19800u);

  // A cancel from another thread: the blocking call ends within one poll.
  sensor([](vtok::finger_sensor& s) { s.idle_limit = 100000; });
  std::atomic<int> sleeps_at_cancel{-1};
  // after_sleep runs after each poll's sleep with the count so far. At the 30th sleep it cancels
  // from a separate thread and joins it, so the cancel is done before the loop polls again.
  hooked_->after_sleep = [&](int n) {
    if (n == 30) {
      std::thread([&, n] {
        sleeps_at_cancel = n;
        EXPECT_EQ(SAR_OK, SKF_CancelVerifyFinger(app_));
      }).join();
    }
  };
  hooked_->sleeps = 0;
  EXPECT_EQ(SAR_FINGER_WAITING, VKF_VerifyFinger(app_, USER_TYPE, &retry));
  EXPECT_EQ(30, sleeps_at_cancel.load());
  // The sleep count stays at 30: the loop checked for the cancel before sleeping again.
  EXPECT_EQ(30, hooked_->sleeps.load()) << "no further poll after the cancel";
  EXPECT_EQ(5u, retry) << "a cancel costs no try";
}

TEST_F(SkfFingers, VerifyFingerExWithoutPrompt) {
  ULONG slot = 0, tries = 0;
  // Before any enrolment, the call reports SAR_FILE_NOT_EXIST.
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0));
  EXPECT_EQ(0u, tries) << "left as it was";
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 2, 5));

  place(5);
  tries = 0;
  // With 0 as the last argument no prompt is used. The match reports slot 2 and the full 5 tries
  // and verifies the token.
  EXPECT_EQ(SAR_OK, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0));
  EXPECT_EQ(2u, slot);
  EXPECT_EQ(5u, tries);
  EXPECT_TRUE(token_verified(USER_TYPE));

  // Three attempts (0 means 3), each a wrong finger.
  wrong();
  tries = 0;
  // Three wrong attempts inside one call take the tries from 5 to 2.
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0));
  EXPECT_EQ(2u, tries);
  tries = 2;
  // The next call uses up the last two and locks, so tries is 0, and further calls stay locked.
  EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0));
  EXPECT_EQ(0u, tries);
  EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0));
}

TEST_F(SkfFingers, WorkerSpendsItsTenSecondsOnTheVirtualClock) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 7));
  struct row {
    const char* what;
    uint32_t idle_limit;  // the sensor's own patience, in polls
  };
  // A sensor that keeps asking to call again, and one that keeps giving up
  // at once (answering "waiting"): both end within the budget.
  for (const row r : {row{"continue", 100000}, row{"waiting", 1}}) {
    sensor([&r](vtok::finger_sensor& s) { s.idle_limit = r.idle_limit; });
    token_->clear_record();
    ULONG slot = 0, tries = 1;
    const uint64_t t0 = clock().now_ms();
    EXPECT_EQ(SAR_FINGER_CONTINUE, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0)) << r.what;
    const uint64_t spent = clock().now_ms() - t0;
    EXPECT_GE(spent, 10000u) << r.what;
    EXPECT_LT(spent, 11000u) << r.what;
    EXPECT_EQ(5u, tries) << r.what;
    EXPECT_EQ(1u, commands_with_ins(0xBC)) << r.what << ": the token's operation is cancelled";
  }
  // Cancel reaches the worker too.
  sensor([](vtok::finger_sensor& s) { s.idle_limit = 100000; });
  hooked_->sleeps = 0;
  // The cancel comes after the fifth sleep. The call ends with SAR_FINGER_WAITING well inside 2
  // virtual seconds and reports all 5 tries.
  hooked_->after_sleep = [&](int n) {
    if (n == 5) std::thread([&] { SKF_CancelVerifyFinger(app_); }).join();
  };
  ULONG slot = 0, tries = 3;
  const uint64_t t0 = clock().now_ms();
  EXPECT_EQ(SAR_FINGER_WAITING, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0));
  EXPECT_LT(clock().now_ms() - t0, 2000u) << "no further attempt after a cancel";
  EXPECT_EQ(5u, tries);
}

TEST_F(SkfFingers, MissingPromptPluginFailsOnlyThatRequest) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 7));
  // Points the prompt loader at a library that is not installed. A call that asks for the prompt
  // (last argument 1) fails before sending anything and leaves tries at 3, while calls without the
  // prompt still work.
  rx::skf::finger::set_prompt_library("libTouchNotice-not-installed.so");
  token_->clear_record();
  ULONG slot = 0, tries = 3;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 1));
  EXPECT_EQ(3u, tries);
  EXPECT_TRUE(cmdtest::apdus_seen(*token_).empty()) << "nothing sent";
  place(7);
  EXPECT_EQ(SAR_OK, SKF_VerifyFingerEx(app_, USER_TYPE, &slot, &tries, 0)) << "the rest works";
  // Reset with nullptr, so the missing library does not carry over into later tests.
  rx::skf::finger::set_prompt_library(nullptr);
}

TEST_F(SkfFingers, ListsAndDescriptorsNarrowTheVerification) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 11));
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 2, 12));
  ULONG slot = 0, retry = 0;
  BYTE only_two[] = {2};
  // Narrows verification to slot 2 only. Slot 1's finger, though enrolled, then counts as wrong
  // and costs a try, from 5 to 4.
  ASSERT_EQ(SAR_OK, SKF_VerifyFingersInit(app_, USER_TYPE, 1, only_two));
  place(11);
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyFingers(app_, USER_TYPE, 1, only_two, &slot, &retry));
  EXPECT_EQ(4u, retry);
  ASSERT_EQ(SAR_OK, SKF_VerifyFingersInit(app_, USER_TYPE, 1, only_two));
  place(12);
  EXPECT_EQ(SAR_OK, SKF_VerifyFingers(app_, USER_TYPE, 1, only_two, &slot, &retry));
  EXPECT_EQ(2u, slot);
  BYTE many[126] = {};
  // A list of 126 entries is refused.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_VerifyFingersInit(app_, USER_TYPE, 126, many));

  // Slot 2 linked to the second container, with a descriptor.
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app_, cs("first"), &c));
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app_, cs("second"), &c));
  BYTE desc[16];
  for (int i = 0; i < 16; ++i) desc[i] = static_cast<BYTE>(0xA0 + i);
  // Container index 1 picks "second", the second container created, and 0x0456 comes back in the
  // length output.
  ASSERT_EQ(SAR_OK, SKF_SetFingerDescriptor(app_, USER_TYPE, 2, desc, 1, 0x0456));
  BYTE got[16] = {};
  ULONG length = 0, name_len = 0;
  // A null name buffer asks for the size: "second" plus its terminator is 7.
  ASSERT_EQ(SAR_OK, VKF_GetFingerDescriptor(app_, USER_TYPE, 2, got, &length, nullptr, &name_len));
  EXPECT_EQ(7u, name_len);
  char name[8];
  name_len = 6;
  // A 6-byte buffer is one byte short; the call refuses it and writes back the 7 it needs.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, VKF_GetFingerDescriptor(app_, USER_TYPE, 2, got, &length, name, &name_len));
  EXPECT_EQ(7u, name_len);
  ASSERT_EQ(SAR_OK, VKF_GetFingerDescriptor(app_, USER_TYPE, 2, got, &length, name, &name_len));
  EXPECT_STREQ("second", name);
  EXPECT_EQ(0, std::memcmp(desc, got, 16));
  EXPECT_EQ(0x0456u, length);
  // Slot 1 has no descriptor, so reading one is SAR_FILE_NOT_EXIST.
  EXPECT_EQ(SAR_FILE_NOT_EXIST, VKF_GetFingerDescriptor(app_, USER_TYPE, 1, got, &length, name, &name_len));

  // Query: the slot, its descriptor and container, no login.
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
  ASSERT_EQ(SAR_OK, SKF_VerifyFingerInit(app_, USER_TYPE));
  std::memset(got, 0, sizeof got);
  name_len = sizeof name;
  // Finger 12 is still on the sensor. The query names its slot, descriptor and container but
  // leaves the token unverified.
  ASSERT_EQ(SAR_OK, VKF_QueryFinger(app_, USER_TYPE, &slot, got, &length, name, &name_len));
  EXPECT_EQ(2u, slot);
  EXPECT_STREQ("second", name);
  EXPECT_EQ(0, std::memcmp(desc, got, 16));
  EXPECT_FALSE(token_verified(USER_TYPE));

  // Container-bound verification: only fingers linked to the container.
  ASSERT_EQ(SAR_OK, SKF_VerifyContainerFingerInit(app_, USER_TYPE, 1, 0));
  EXPECT_EQ(SAR_OK, SKF_VerifyContainerFinger(app_, USER_TYPE, 1, 0, &slot, &retry));
  EXPECT_EQ(2u, slot);
  EXPECT_TRUE(token_verified(USER_TYPE));
  ASSERT_EQ(SAR_OK, SKF_VerifyContainerFingerInit(app_, USER_TYPE, 0, 0));
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyContainerFinger(app_, USER_TYPE, 0, 0, &slot, &retry));
}

// The prototypes of the standard carry no size for the container name: the
// name goes into the documented 64-byte buffer, terminated, and a longer
// name on the token is cut there, never written past it. The VKF_ forms
// give the whole name under a size argument.
TEST_F(SkfFingers, DesignedPrototypesBoundTheNameByTheDocumentedBuffer) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 3, 13));
  ULONG retry = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(kUserPin), &retry));
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app_, cs("short"), &c));
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app_, cs("long"), &c));
  // A name as long as the token keeps, longer than the buffer.
  const std::string long_name(120, 'L');
  // Renames the container in the token's stored state, under the bus lock, so the library reads
  // back a 120-character name.
  bus().with_lock([&] {
    auto* a = const_cast<vtok::application_record*>(os().persistent().fs.find(std::string("FAPP")));
    a->find_container("long")->name = long_name;
  });
  BYTE desc[16];
  for (int i = 0; i < 16; ++i) desc[i] = static_cast<BYTE>(0x30 + i);

  struct linked {
    ULONG container;
    std::string whole;
  };
  // Three links: the short name, the 120-character name, and 0xFF, for which the expected name is
  // empty.
  for (const linked& l : {linked{0, "short"}, linked{1, long_name}, linked{0xFF, ""}}) {
    SCOPED_TRACE(l.whole.size());
    ASSERT_EQ(SAR_OK, SKF_SetFingerDescriptor(app_, USER_TYPE, 3, desc, l.container, 0x0789));
    // The fixed-buffer forms must show the name cut to SKF_FINGER_CONTAINER_NAME_BUFFER - 1
    // characters, which leaves room for the terminator.
    const std::string shown = l.whole.substr(0, SKF_FINGER_CONTAINER_NAME_BUFFER - 1);

    // 32 guard bytes of '#' past the documented buffer; any write beyond the buffer changes one of
    // them.
    std::vector<char> buf(SKF_FINGER_CONTAINER_NAME_BUFFER + 32, '#');
    BYTE got[16] = {};
    ULONG length = 0;
    ASSERT_EQ(SAR_OK, SKF_GetFingerDescriptor(app_, USER_TYPE, 3, got, buf.data(), &length));
    EXPECT_EQ(shown, std::string(buf.data()));
    for (size_t i = SKF_FINGER_CONTAINER_NAME_BUFFER; i < buf.size(); ++i) ASSERT_EQ('#', buf[i]) << i;
    EXPECT_EQ(0, std::memcmp(desc, got, 16));
    EXPECT_EQ(0x0789u, length);
    // This form accepts null descriptor and name buffers.
    EXPECT_EQ(SAR_OK, SKF_GetFingerDescriptor(app_, USER_TYPE, 3, nullptr, nullptr, &length));

    std::fill(buf.begin(), buf.end(), '#');
    ULONG slot = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyFingerInit(app_, USER_TYPE));
    place(13);
    // The query form has the same bound: the cut name and untouched guard bytes.
    ASSERT_EQ(SAR_OK, SKF_QueryFinger(app_, USER_TYPE, &slot, got, buf.data(), &length));
    EXPECT_EQ(3u, slot);
    EXPECT_EQ(shown, std::string(buf.data()));
    for (size_t i = SKF_FINGER_CONTAINER_NAME_BUFFER; i < buf.size(); ++i) ASSERT_EQ('#', buf[i]) << i;
    EXPECT_EQ(0x0789u, length);

    // The safer form: the whole name, or the size it needs.
    ULONG name_len = 0;
    ASSERT_EQ(SAR_OK, VKF_GetFingerDescriptor(app_, USER_TYPE, 3, got, &length, nullptr, &name_len));
    // A null name asks for the whole name's size plus the terminator, for example 121 for the long
    // name and 1 for the empty one.
    EXPECT_EQ(l.whole.size() + 1, name_len);
    std::vector<char> whole(name_len);
    ASSERT_EQ(SAR_OK, VKF_GetFingerDescriptor(app_, USER_TYPE, 3, got, &length, whole.data(), &name_len));
    EXPECT_EQ(l.whole, std::string(whole.data()));
  }
  // Calls with all output pointers null are refused as parameter errors.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_QueryFinger(app_, USER_TYPE, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetFingerDescriptor(app_, USER_TYPE, 3, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SkfFingers, TestModeNeitherLogsInNorCostsATry) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 6, 3));
  ULONG slot = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyFingerInit(app_, USER_TYPE));
  wrong();
  // With a wrong finger, test mode ends with SAR_FINGER_WAITING.
  EXPECT_EQ(SAR_FINGER_WAITING, SKF_TestFinger(app_, USER_TYPE, &slot));
  ASSERT_EQ(SAR_OK, SKF_VerifyFingerInit(app_, USER_TYPE));
  place(3);
  EXPECT_EQ(SAR_OK, SKF_TestFinger(app_, USER_TYPE, &slot));
  EXPECT_EQ(6u, slot);
  // A match reports slot 6 but leaves the token unverified. map_of still reports the full 5 tries
  // after the wrong finger.
  EXPECT_FALSE(token_verified(USER_TYPE));
  ULONG left = 0;
  map_of(USER_TYPE, &left);
  EXPECT_EQ(5u, left);
}

TEST_F(SkfFingers, DeleteOneAllAndWithTheApplication) {
  // Slots 1 to 3 of the user type get fingers 1 to 3, and administrator slot 1 gets finger 1.
  for (ULONG s = 1; s <= 3; ++s) ASSERT_EQ(SAR_OK, enroll(USER_TYPE, s, static_cast<int>(s)));
  ASSERT_EQ(SAR_OK, enroll(ADMIN_TYPE, 1, 1));
  ASSERT_EQ(SAR_OK, SKF_DeleteFinger(app_, USER_TYPE, 2));
  EXPECT_EQ((bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 0}), map_of(USER_TYPE));
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_DeleteFinger(app_, USER_TYPE, 2));
  // Slot 255 removes all of the user's fingers and leaves the administrator's.
  ASSERT_EQ(SAR_OK, SKF_DeleteFinger(app_, USER_TYPE, 255));
  EXPECT_EQ(0u, SKF_HasFinger(app_, USER_TYPE));
  EXPECT_EQ(1u, SKF_HasFinger(app_, ADMIN_TYPE));
  // Deleting the application takes its fingerprints: a new one of the same
  // name (and id) starts without.
  ASSERT_EQ(SAR_OK, SKF_CloseApplication(app_));
  token_->clear_record();
  ASSERT_EQ(SAR_OK, SKF_DeleteApplication(dev_, cs("FAPP")));
  EXPECT_EQ(2u, commands_with_ins(0xB3)) << "user, then administrator";
  ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev_, cs("FAPP"), const_cast<char*>(kAdminPin), 6,
                                          const_cast<char*>(kUserPin), 6, 0xFF, &app_));
  EXPECT_EQ(0u, SKF_HasFinger(app_, ADMIN_TYPE));
  // CleanAllFingers empties every application.
  ASSERT_EQ(SAR_OK, enroll(ADMIN_TYPE, 1, 1));
  ASSERT_EQ(SAR_OK, SKF_CleanAllFingers(dev_));
  EXPECT_EQ(0u, SKF_HasFinger(app_, ADMIN_TYPE));
}

TEST_F(SkfFingers, SettingsArgumentsAndBusySensor) {
  ASSERT_EQ(SAR_OK, enroll(USER_TYPE, 1, 7));
  token_->clear_record();
  // Modes 2 and 16 are refused before any command is sent, mode 3 is accepted, and a null device
  // handle is a parameter error.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetFingerMode(dev_, 2));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetFingerMode(dev_, 16));
  EXPECT_TRUE(cmdtest::apdus_seen(*token_).empty());
  EXPECT_EQ(SAR_OK, SKF_SetFingerMode(dev_, 3));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetFingerMode(nullptr, 3));

  // The enable flag: 1 sends 2, 0 sends 3; disabled fingers do not verify.
  token_->clear_record();
  ASSERT_EQ(SAR_OK, SKF_EnableFinger(app_, USER_TYPE, 0));
  ASSERT_EQ(SAR_OK, SKF_EnableFinger(app_, USER_TYPE, 1));
  const auto sent = cmdtest::apdus_seen(*token_);
  ASSERT_EQ(2u, sent.size());
  // The flag is read from byte 2 of each command, in the order of the two calls.
  EXPECT_EQ(0x03, sent[0][2]);
  EXPECT_EQ(0x02, sent[1][2]);
  ASSERT_EQ(SAR_OK, SKF_EnableFinger(app_, USER_TYPE, 0));
  // While the fingers are disabled, verification cannot even start.
  EXPECT_NE(SAR_OK, SKF_VerifyFingerInit(app_, USER_TYPE));
  ASSERT_EQ(SAR_OK, SKF_EnableFinger(app_, USER_TYPE, 1));

  // A busy sensor: the start is repeated every 300 ms.
  sensor([](vtok::finger_sensor& s) { s.busy = 3; });
  uint64_t t0 = clock().now_ms();
  EXPECT_EQ(SAR_OK, SKF_VerifyFingerInit(app_, USER_TYPE));
  // Three busy answers cost 300 ms each, at least 900 ms, and the call ends before a fourth wait
  // would reach 1000 ms.
  EXPECT_GE(clock().now_ms() - t0, 900u);
  EXPECT_LT(clock().now_ms() - t0, 1000u);
  // One that stays busy is given up on after 30 seconds.
  sensor([](vtok::finger_sensor& s) { s.busy = 100000; });
  t0 = clock().now_ms();
  EXPECT_EQ(SAR_FINGER_CONTINUE, SKF_EnrollFingerInit(app_, USER_TYPE, 2));
  // 29700 ms is 99 waits of 300 ms. Giving up returns SAR_FINGER_CONTINUE, not an error.
  EXPECT_GE(clock().now_ms() - t0, 29700u);
  EXPECT_LT(clock().now_ms() - t0, 30000u);
  sensor([](vtok::finger_sensor& s) { s.busy = 0; });

  // Handles, types and buffers.
  ULONG v = 0, len = 2;
  unsigned char m[2];
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_VerifyFingerInit(nullptr, USER_TYPE));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetFingerInfo(nullptr, USER_TYPE, &v, &v, &v, &v, m, &len));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_VerifyFingerInit(app_, 2));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetFingerInfo(app_, USER_TYPE, &v, &v, &v, &v, m, nullptr));
  // A 2-byte map buffer is too small, and len is set to the 10 bytes the map needs.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_GetFingerInfo(app_, USER_TYPE, &v, &v, &v, &v, m, &len));
  EXPECT_EQ(10u, len);
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_HasFinger(nullptr, USER_TYPE));
  // A cancel with a null handle still returns SAR_OK.
  EXPECT_EQ(SAR_OK, SKF_CancelVerifyFinger(nullptr));
}

// Maps of odd sizes from a token: counted as documented, and one beyond the
// 512 bytes the library reads is refused by every reader, never copied.
TEST_F(SkfFingers, MapsOfEverySizeAreReadIntoOneBoundedBuffer) {
  // rv is the expected result of both the count and the info call. has is SKF_HasFinger's expected
  // result, which is the error code itself when the map is refused.
  struct row {
    const char* what;
    size_t map_size;
    std::vector<size_t> set;  // non-zero bytes
    ULONG rv, count, has;
  };
  // The count looks only at the first ten bytes, while SKF_HasFinger sees any non-zero byte. A
  // single set byte at index 12 therefore gives a count of 0 but has 1.
  const row rows[] = {
      {"ten slots", 10, {0, 9}, SAR_OK, 2, 1},
      {"eighteen bytes: the first ten count", 18, {1, 10, 11, 17}, SAR_OK, 1, 1},
      {"eighteen bytes, none in the first ten", 18, {12}, SAR_OK, 0, 1},
      {"all 512", 512, {0, 511}, SAR_OK, 2, 1},
      {"empty map", 10, {}, SAR_OK, 0, 0},
      {"513 bytes", 513, {0}, SAR_FAIL, 0, SAR_FAIL},
      {"1000 bytes", 1000, {0}, SAR_FAIL, 0, SAR_FAIL},
  };
  for (const row& r : rows) {
    // The scripted answer is four fixed bytes followed by the map; the handler is replaced under
    // the bus lock for each row.
    bytes answer = {1, 10, 5, 5};
    bytes map(r.map_size, 0);
    for (size_t i : r.set) map[i] = 1;
    answer.insert(answer.end(), map.begin(), map.end());
    bus().with_lock([&] {
      os().register_handler(0xC0, 0xB4, [answer](vtok::card_os&, const vtok::command&) {
        vtok::response resp;
        resp.data = answer;
        return resp;
      });
    });
    ULONG count = 99;
    EXPECT_EQ(r.rv, SKF_GetFingerCount(app_, USER_TYPE, &count)) << r.what;
    if (r.rv == SAR_OK) {
      EXPECT_EQ(r.count, count) << r.what;
    }
    EXPECT_EQ(r.has, SKF_HasFinger(app_, USER_TYPE)) << r.what;
    std::vector<unsigned char> out(600, 0xEE);
    ULONG len = static_cast<ULONG>(out.size()), v = 0;
    EXPECT_EQ(r.rv, SKF_GetFingerInfo(app_, USER_TYPE, &v, &v, &v, &v, out.data(), &len)) << r.what;
    if (r.rv == SAR_OK) {
      EXPECT_EQ(r.map_size, len) << r.what;
      // The whole map is copied, bytes past the tenth included, and len becomes its size.
      EXPECT_EQ(map, bytes(out.begin(), out.begin() + static_cast<long>(len))) << r.what;
    } else {
      // A refused map leaves the first output byte at its 0xEE fill.
      EXPECT_EQ(0xEE, out[0]) << r.what << ": nothing copied";
    }
  }
}

// A token without a sensor does not know the commands.
class SkfNoSensor : public SkfFingerTest {
  // Feature word 1 makes the token answer fingerprint commands with status 0x6D00, which each call
  // returns as is.
  uint16_t feature_word() const override { return 1; }
};

TEST_F(SkfNoSensor, FingerprintCommandsAreUnknown) {
  EXPECT_EQ(0x6D00u, SKF_HasFinger(app_, USER_TYPE));
  EXPECT_EQ(0x6D00u, SKF_EnrollFingerInit(app_, USER_TYPE, 1));
  ULONG retry = 0;
  // An empty PIN takes the fingerprint path, so it gets 0x6D00 too.
  EXPECT_EQ(0x6D00u, SKF_VerifyPIN(app_, USER_TYPE, cs(""), &retry));
}

// Finger-vein tokens (feature word 5) take the same commands.
class SkfVein : public SkfFingerTest {
  // Feature word 5 turns on the same fingerprint commands.
  uint16_t feature_word() const override { return 5; }
};

TEST_F(SkfVein, VeinsEnrolAndVerifyLikeFingerprints) {
  ASSERT_EQ(SAR_OK, enroll(ADMIN_TYPE, 1, 4));
  place(4);
  ULONG retry = 0;
  // The administrator's vein verifies and the token records the administrator as verified.
  EXPECT_EQ(SAR_OK, VKF_VerifyFinger(app_, ADMIN_TYPE, &retry));
  EXPECT_TRUE(token_verified(ADMIN_TYPE));
}

}  // namespace
