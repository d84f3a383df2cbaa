// Set-up of the fingerprint tests: a connected in-process virtual token
// with a fingerprint sensor (feature word 3), device authentication, one
// application, and a backend whose sleeps run on the virtual clock and can
// play the user (a finger placed, a cancel) after a given number of pauses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card_os.h"
#include "cmd_fixture.h"
#include "finger_store.h"
#include "skf.h"
#include "skf_device_test_env.h"
#include "skf_objects_test_env.h"

class hooked_sim_backend : public vtok::sim_backend {
 public:
  using vtok::sim_backend::sim_backend;
  // Runs after every sleep of the middleware, on the sleeping thread, with
  // the number of sleeps so far.
  std::function<void(int)> after_sleep;
  std::atomic<int> sleeps{0};
  void sleep_ms(unsigned int ms) override {
    vtok::sim_backend::sleep_ms(ms);
    const int n = ++sleeps;
    if (after_sleep) after_sleep(n);
  }
};

class SkfFingerTest : public SkfDeviceTest {
 protected:
  void SetUp() override {
    SkfDeviceTest::SetUp();
    hooked_ = std::make_unique<hooked_sim_backend>(bus(), middleware_clock(), 0);
    rx::plat::set(hooked_.get());
    vtok::token_config c;
    c.serial = "FP1";
    c.feature = feature_word();
    token_ = &bus().plug(c);
    dev_ = connect("FP1");
    ASSERT_NE(nullptr, dev_);
    ASSERT_EQ(SAR_OK, VKF_DevAuth(dev_, kFactoryAuthKey, 16));
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev_, cs("FAPP"), const_cast<char*>(kAdminPin), 6,
                                            const_cast<char*>(kUserPin), 6, 0xFF, &app_));
  }
  void TearDown() override {
    hooked_->after_sleep = nullptr;
    SkfDeviceTest::TearDown();
    hooked_.reset();
  }
  virtual uint16_t feature_word() const { return 3; }
  // The clock the middleware waits on (the virtual one unless a test
  // needs the real one).
  virtual vtok::clock_source& middleware_clock() { return clock(); }

  vtok::card_os& os() { return token_->os(); }
  void sensor(const std::function<void(vtok::finger_sensor&)>& f) {
    bus().with_lock([&] { f(os().volatiles().sensor); });
  }
  void place(int finger) {
    sensor([finger](vtok::finger_sensor& s) { s.finger = finger; });
  }
  void wrong() { sensor([](vtok::finger_sensor& s) { s.finger = vtok::finger_sensor::unknown_finger; }); }
  void lift() { sensor([](vtok::finger_sensor& s) { s.finger = vtok::finger_sensor::nothing; }); }

  // Enrols `finger` into the slot: start, then steps while the token asks
  // for more; the progress reported on the way goes to *progress.
  ULONG enroll(ULONG type, ULONG slot, int finger, std::vector<ULONG>* progress = nullptr,
               HAPPLICATION app = nullptr) {
    if (!app) app = app_;
    place(finger);
    ULONG rv = SKF_EnrollFingerInit(app, type, slot);
    for (int i = 0; rv == SAR_OK && i < 20; ++i) {
      ULONG p = 99;
      rv = SKF_EnrollFinger(app, type, slot, &p);
      if (rv != SAR_FINGER_CONTINUE) break;
      if (progress) progress->push_back(p);
      rv = SAR_OK;
    }
    lift();
    return rv;
  }

  // The enrolment map of the user type.
  std::vector<unsigned char> map_of(ULONG type, ULONG* retries = nullptr) {
    unsigned char m[64] = {};
    ULONG len = sizeof m;
    ULONG v1 = 0, v2 = 0, v3 = 0, r = 0;
    EXPECT_EQ(SAR_OK, SKF_GetFingerInfo(app_, type, &v1, &v2, &v3, &r, m, &len));
    if (retries) *retries = r;
    return std::vector<unsigned char>(m, m + len);
  }

  // Whether the token holds the PIN type of the application verified.
  bool token_verified(uint8_t type) {
    bool v = false;
    bus().with_lock([&] {
      const vtok::application_record* a = os().persistent().fs.find(std::string("FAPP"));
      auto& sec = os().volatiles().security;
      auto it = a ? sec.find(a->id) : sec.end();
      v = it != sec.end() && (it->second & (1u << type)) != 0;
    });
    return v;
  }

  size_t commands_with_ins(uint8_t ins) {
    size_t n = 0;
    for (const auto& a : cmdtest::apdus_seen(*token_))
      if (a.size() > 1 && a[1] == ins) ++n;
    return n;
  }

  std::unique_ptr<hooked_sim_backend> hooked_;
  vtok::token* token_ = nullptr;
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
};
