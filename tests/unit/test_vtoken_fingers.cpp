// The virtual token's fingerprint commands, driven with APDUs built here:
// the status sequences of enrolment and verification, who may manage
// fingerprints, the information and query answers, and the saved form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "card_os.h"
#include "finger_store.h"
#include "vtok_hid_host.h"

using namespace vtok;
using vtok_test::apdu1;
using vtok_test::apdu3e;
using vtok_test::apdu4e;
using vtok_test::sw_of;

namespace {

using bytes = std::vector<uint8_t>;

// Application id 5 as two big-endian bytes; it begins the data of every fingerprint command in
// these tests.
const bytes kAppId = {0x00, 0x05};

bytes with_app(bytes tail) {
  bytes d = kAppId;
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

// Each test gets a card with one open application, id 5, and a feature word of 3; the
// malformed-command test shows that this word decides whether the fingerprint commands answer at
// all.
class VtokenFingers : public ::testing::Test {
 protected:
  void SetUp() override {
    os.persistent().serial = "VTFING01";
    os.persistent().feature_word = 3;
    application_record a;
    a.name = "APP";
    a.id = 5;
    os.persistent().fs.applications.push_back(std::move(a));
    os.volatiles().open_apps[5] = 1;
  }
  finger_sensor& sensor() { return os.volatiles().sensor; }
  // Sets the verification bits of application 5; in these tests 1 stands for the administrator's
  // PIN, 2 for the user's, and 0 for neither.
  void grant(uint32_t bits) { os.volatiles().security[5] = bits; }

  bytes run(const bytes& apdu) { return os.process(apdu); }
  // INS 0xB1 with P1 1 starts an enrolment of the given type (0 for the administrator, 1 for the
  // user) in the slot named by P2; P1 0 takes the next sample.
  uint16_t enrol_start(uint8_t type, uint8_t slot) {
    return sw_of(run(apdu4e(0xC0, 0xB1, 1, slot, with_app({type}), 0)));
  }
  bytes enrol_step(uint8_t type, uint8_t slot) { return run(apdu4e(0xC0, 0xB1, 0, slot, with_app({type}), 0)); }
  uint16_t verify_start(uint8_t type) {
    return sw_of(run(apdu4e(0xC0, 0xB2, 1, type, with_app({0}), 0)));
  }
  // Mode 0 verifies, mode 1 tests without costing a try, and mode 2 answers the 20-byte query
  // form.
  bytes verify_step(uint8_t type, uint8_t mode = 0) {
    return run(apdu4e(0xC0, 0xB2, 0, type, with_app({mode}), 0));
  }
  // INS 0xB4 answers the information for the type in P2. Byte 0 is 1 while verification is
  // enabled, byte 1 is the slot count, and bytes 2 and 3 are the maximum and remaining tries.
  bytes info(uint8_t type) { return run(apdu4e(0xC0, 0xB4, 0, type, kAppId, 0)); }

  card_os os;
};

TEST_F(VtokenFingers, EnrolmentSequence) {
  grant(2);  // the user's PIN
  // A busy count of 1 makes a single start fail with 0x6F0D; the repeated start below succeeds.
  sensor().busy = 1;
  EXPECT_EQ(0x6F0D, enrol_start(1, 2));
  ASSERT_EQ(0x9000, enrol_start(1, 2));
  EXPECT_EQ(0x6F01, sw_of(enrol_step(1, 2))) << "nothing on the sensor";
  // Three samples of a finger finish an enrolment: two give progress statuses, and the third
  // answers the type followed by 0x9000.
  sensor().finger = 8;
  EXPECT_EQ(0x6F18, sw_of(enrol_step(1, 2)));
  EXPECT_EQ(0x6F28, sw_of(enrol_step(1, 2)));
  EXPECT_EQ((bytes{0x01, 0x90, 0x00}), enrol_step(1, 2)) << "done: the type echoed";
  EXPECT_EQ(0x6985, sw_of(enrol_step(1, 2))) << "no enrolment running";
  EXPECT_EQ((bytes{1, 10, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x00}), info(1));
  // The same finger again: 6F09 at its first sample.
  ASSERT_EQ(0x9000, enrol_start(1, 3));
  // Finger 8 is already enrolled in slot 2, so the first sample for slot 3 is refused.
  EXPECT_EQ(0x6F09, sw_of(enrol_step(1, 3)));
  EXPECT_EQ(0x6F09, enrol_start(1, 2)) << "an occupied slot";
  // A user may not touch the administrator's fingerprints.
  EXPECT_EQ(0x6982, enrol_start(0, 1));
  EXPECT_EQ(0x6982, sw_of(run(apdu3e(0xC0, 0xB3, 0, 0xFF, kAppId))));
  EXPECT_EQ(0x6982, sw_of(run(apdu3e(0xC0, 0xB5, 0x01, 1, kAppId)))) << "unblock: administrator only";
  grant(0);
  // With no PIN verified, even the user's own fingerprints can be neither enrolled nor deleted
  // with INS 0xB3.
  EXPECT_EQ(0x6982, enrol_start(1, 1));
  EXPECT_EQ(0x6982, sw_of(run(apdu3e(0xC0, 0xB3, 1, 2, kAppId))));
  // Device authentication serves.
  os.volatiles().device_authenticated = true;
  EXPECT_EQ(0x9000, sw_of(run(apdu3e(0xC0, 0xB3, 1, 2, kAppId))));
}

TEST_F(VtokenFingers, VerificationSequenceAndTries) {
  grant(1);
  ASSERT_EQ(0x9000, enrol_start(1, 1));
  sensor().finger = 4;
  // Three samples complete the enrolment of finger 4 in user slot 1; their statuses are not
  // checked here.
  for (int i = 0; i < 3; ++i) enrol_step(1, 1);
  grant(0);
  sensor().finger = finger_sensor::nothing;

  EXPECT_EQ(0x6F0A, verify_start(0)) << "no administrator finger";
  EXPECT_EQ(0x6F02, sw_of(verify_step(1))) << "nothing started";
  ASSERT_EQ(0x9000, verify_start(1));
  // The sensor answers that nothing is there twice and gives up at the third step, which ends the
  // verification.
  sensor().idle_limit = 3;
  EXPECT_EQ(0x6F01, sw_of(verify_step(1)));
  EXPECT_EQ(0x6F01, sw_of(verify_step(1)));
  EXPECT_EQ(0x6F02, sw_of(verify_step(1))) << "the sensor gave up";
  EXPECT_EQ(0x6F02, sw_of(verify_step(1)));

  sensor().finger = finger_sensor::unknown_finger;
  // Each wrong finger costs a try and needs a new start. The status is 0x63C0 | left, so 0x63C4
  // after the first of five tries, down to 0x63C0; after that the start itself is refused.
  for (int left = 4; left >= 0; --left) {
    ASSERT_EQ(0x9000, verify_start(1));
    EXPECT_EQ(0x63C0 | left, sw_of(verify_step(1)));
  }
  EXPECT_EQ(0x6983, verify_start(1));
  // The administrator unblocks; the right finger logs the user in.
  grant(1);
  // INS 0xB5 needs the administrator bit; P1 1 unblocks the type in P2, P1 3 below disables
  // verification, and P1 4 writes a slot's descriptor.
  ASSERT_EQ(0x9000, sw_of(run(apdu3e(0xC0, 0xB5, 0x01, 1, kAppId))));
  grant(0);
  sensor().finger = 4;
  ASSERT_EQ(0x9000, verify_start(1));
  EXPECT_EQ((bytes{0x01, 0x90, 0x00}), verify_step(1));
  // A match grants bit 2, the same bit that verifying the user PIN gives.
  EXPECT_EQ(2u, os.volatiles().security[5]);

  // Test mode: a wrong finger costs nothing; query mode answers 20 bytes.
  sensor().finger = finger_sensor::unknown_finger;
  ASSERT_EQ(0x9000, verify_start(1));
  EXPECT_EQ(0x6F02, sw_of(verify_step(1, 1)));
  EXPECT_EQ(5, info(1)[3]);
  sensor().finger = 4;
  ASSERT_EQ(0x9000, verify_start(1));
  const bytes q = verify_step(1, 2);
  // The query answer is 20 bytes plus the status; byte 0 is the type.
  ASSERT_EQ(22u, q.size());
  EXPECT_EQ(1, q[0]);
  EXPECT_EQ(0xFF, q[19]) << "no container linked";
  // Cancel ends the operation.
  ASSERT_EQ(0x9000, verify_start(1));
  EXPECT_EQ(0x9000, sw_of(run(apdu1(0xC0, 0xBC, 0, 0))));
  EXPECT_EQ(0x6F02, sw_of(verify_step(1)));
  // Disabled verification refuses to start.
  grant(1);
  ASSERT_EQ(0x9000, sw_of(run(apdu3e(0xC0, 0xB5, 0x03, 1, kAppId))));
  EXPECT_EQ(0x6985, verify_start(1));
  EXPECT_EQ(0, info(1)[0]);
}

TEST_F(VtokenFingers, MalformedCommandsAndNoSensor) {
  grant(1);
  EXPECT_EQ(0x6A80, enrol_start(2, 1)) << "type";
  EXPECT_EQ(0x6A80, enrol_start(1, 11)) << "slot";
  EXPECT_EQ(0x6A80, enrol_start(1, 0)) << "slot";
  EXPECT_EQ(0x6700, sw_of(run(apdu4e(0xC0, 0xB1, 1, 1, kAppId, 0)))) << "no type byte";
  EXPECT_EQ(0x6700, sw_of(run(apdu4e(0xC0, 0xBE, 1, 1, with_app({3, 1, 2}), 0)))) << "list shorter than n";
  // A descriptor write needs the type, 16 bytes and 3 more bytes, as the next test sends, so 3
  // bytes are too short.
  EXPECT_EQ(0x6700, sw_of(run(apdu3e(0xC0, 0xB5, 0x04, 1, with_app({1, 2, 3})))));
  EXPECT_EQ(0x6A88, sw_of(run(apdu4e(0xC0, 0xB4, 0, 1, {0x00, 0x09}, 0)))) << "unknown application";
  // INS 0xB0 takes administrator tries, user tries and two more bytes; the next test has 15
  // administrator tries accepted, and here 16 are refused.
  EXPECT_EQ(0x6A80, sw_of(run(apdu3e(0xC0, 0xB0, 0, 0, with_app({16, 5, 0, 0}))))) << "16 administrator tries";
  EXPECT_EQ(0x6A80, sw_of(run(apdu3e(0xC0, 0xB0, 0, 0, with_app({5, 0, 0, 0}))))) << "no user tries";
  // Only the effect of these words is checked: 1 makes the commands unknown, and 5 keeps them
  // working.
  os.persistent().feature_word = 1;
  EXPECT_EQ(0x6D00, sw_of(info(1)));
  EXPECT_EQ(0x6D00, sw_of(run(apdu1(0xC0, 0xBC, 0, 0))));
  os.persistent().feature_word = 5;
  EXPECT_EQ(0x9000, sw_of(info(1))) << "finger veins";
}

TEST_F(VtokenFingers, RecordDescriptorsAndSavedState) {
  grant(1);
  // Administrator fingerprints get 15 tries, the user's 3 (the PIN retry
  // counts an initialisation gives), in ten slots each.
  ASSERT_EQ(0x9000, sw_of(run(apdu3e(0xC0, 0xB0, 0, 0, with_app({15, 3, 1, 1})))));
  // The initialisation's 15 and 3 tries become both the maximum and the remaining count of each
  // set.
  const bytes head = info(0);
  EXPECT_EQ((bytes{1, 10, 15, 15}), bytes(head.begin(), head.begin() + 4));
  const bytes user_head = info(1);
  EXPECT_EQ((bytes{1, 10, 3, 3}), bytes(user_head.begin(), user_head.begin() + 4));
  EXPECT_EQ(0x6A80, enrol_start(0, 11)) << "ten slots";
  ASSERT_EQ(0x9000, enrol_start(0, 4));
  sensor().finger = 200;
  for (int i = 0; i < 3; ++i) enrol_step(0, 4);
  // The descriptor data is the application id, type 0, the 16 bytes 0 to 15, then 0x01 0x02 0x03;
  // the saved slot shows those last three as length 0x0102 and container 3.
  bytes set = with_app({0});
  for (int i = 0; i < 16; ++i) set.push_back(static_cast<uint8_t>(i));
  set.insert(set.end(), {0x01, 0x02, 0x03});
  ASSERT_EQ(0x9000, sw_of(run(apdu3e(0xC0, 0xB5, 0x04, 4, set))));
  // P1 names the slot to read back; Le 19 returns the 19 descriptor bytes and the status, 21 bytes
  // in all.
  const bytes d = run(apdu4e(0xC0, 0xB4, 4, 0, kAppId, 19));
  ASSERT_EQ(21u, d.size());
  EXPECT_EQ(bytes(set.begin() + 3, set.end()), bytes(d.begin(), d.begin() + 19));
  // Slot 3 was never filled.
  EXPECT_EQ(0x6A93, sw_of(run(apdu4e(0xC0, 0xB4, 3, 0, kAppId, 19))));

  // The state saved and restored keeps every fingerprint fact.
  persistent_state restored;
  ASSERT_TRUE(restored.from_json(os.persistent().to_json()));
  const finger_record& r = restored.fingers.apps.at(5);
  EXPECT_EQ(10, r.slot_count);
  EXPECT_EQ(200, r.sets[0].slots.at(4).finger);
  EXPECT_EQ(0x0102, r.sets[0].slots.at(4).length);
  EXPECT_EQ(3, r.sets[0].slots.at(4).container);
  EXPECT_EQ(3, r.sets[1].max_retries);
  // A malformed fingerprint document is refused whole.
  nlohmann::json j = os.persistent().to_json();
  // Slot 11 lies outside the 10 slots, so the whole document is refused with a message naming the
  // slot.
  j["fingers"]["apps"][0]["sets"][0]["slots"][0]["slot"] = 11;
  std::string why;
  EXPECT_FALSE(restored.from_json(j, &why));
  EXPECT_NE(std::string::npos, why.find("slot"));
  // A format forgets them; so does deleting the application.
  os.persistent().clear_card_file_system();
  EXPECT_TRUE(os.persistent().fingers.apps.empty());
}

}  // namespace
