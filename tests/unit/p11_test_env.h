// Set-up of the PKCS#11 module tests: the in-process virtual token with no
// token plugged, a private lock directory, an injected slot-list clock and
// the module object emptied after each test. The slot monitor is off unless
// a test turns it on (monitor()); its waits run on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/pkcs11_core.h"
#include "rx7100_pkcs11.h"
#include "skf_device_test_env.h"
#include "skf_objects.h"

inline std::atomic<int64_t> g_p11_test_seconds{1000};

// The in-process backend for tests with a waiting thread: long sleeps (the
// presence monitor's ticks, its settling time, the cancel grace) advance
// the virtual clock and yield a moment of real time instead of spinning;
// reads of the USB device count are counted so a test can act once a
// device wait is polling.
class paced_backend : public vtok::sim_backend {
 public:
  using vtok::sim_backend::sim_backend;
  void sleep_ms(unsigned int ms) override {
    if (ms >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vtok::sim_backend::sleep_ms(ms);
    const int n = ++sleeps;
    if (after_sleep) after_sleep(n);
  }
  // Runs after every sleep on the sleeping thread, with the number of
  // sleeps so far (a test playing the user while a call waits).
  std::function<void(int)> after_sleep;
  std::atomic<int> sleeps{0};
  int usb_device_count() override {
    const int n = vtok::sim_backend::usb_device_count();
    std::lock_guard<std::mutex> g(mu_);
    ++reads_;
    cv_.notify_all();
    return n;
  }
  // Blocks until `n` more reads of the device count happened.
  void await_more_reads(int n) {
    std::unique_lock<std::mutex> l(mu_);
    const long target = reads_ + n;
    cv_.wait(l, [&] { return reads_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long reads_ = 0;
};

class P11Test : public SkfDeviceTest {
 protected:
  void SetUp() override {
    SkfDeviceTest::SetUp();
    paced_ = std::make_unique<paced_backend>(bus(), clock(), 0);
    rx::plat::set(paced_.get());
    g_p11_test_seconds = 1000;
    rx::p11::Pkcs11Core::set_clock([] { return g_p11_test_seconds.load(); });
    saved_mondev_ = g_mondev_with_thread;
    g_mondev_with_thread = 0;
  }
  void TearDown() override {
    C_Finalize(nullptr);
    rx::p11::g_pkcs11_core.reset();
    rx::p11::Pkcs11Core::set_clock(nullptr);
    g_mondev_with_thread = saved_mondev_;
    SkfDeviceTest::TearDown();
    paced_.reset();
  }

  // Slot events from the monitor thread (the module's default).
  void monitor() { g_mondev_with_thread = 1; }
  paced_backend& paced() { return *paced_; }

  void init() { ASSERT_EQ(CKR_OK, C_Initialize(nullptr)); }
  // Moves the slot-list clock past its cache time.
  void later() { g_p11_test_seconds += 4; }

  std::vector<CK_SLOT_ID> slots(CK_BBOOL present = CK_TRUE) {
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, C_GetSlotList(present, nullptr, &n));
    std::vector<CK_SLOT_ID> v(n);
    EXPECT_EQ(CKR_OK, C_GetSlotList(present, v.data(), &n));
    v.resize(n);
    return v;
  }

  // Gives the token the application the module opens, with these PINs
  // and 3 tries each, through the token API.
  void make_app(const std::string& serial, const char* so_pin = "so-pin-12",
                const char* user_pin = "user-pin-1") {
    DEVHANDLE d = nullptr;
    std::string name = serial_device_name(serial);
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(name.c_str()), &d));
    unsigned char key[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                             '4', '6', '0', '5', '9', '3', '8', '1'};
    ASSERT_EQ(SAR_OK, VKF_DevAuth(d, key, 16));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(d, const_cast<char*>("RX7100RSA"),
                                            const_cast<char*>(so_pin), 3,
                                            const_cast<char*>(user_pin), 3, 0xFF, &app));
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
  }

  // The token API name of the plugged token with this serial.
  std::string serial_device_name(const std::string& serial) {
    const std::string list = enum_list();
    std::vector<std::string> names;
    for (size_t p = 0; p < list.size();) {
      size_t n = strnlen(list.data() + p, list.size() - p);
      if (n == 0) break;
      names.emplace_back(list.data() + p, n);
      p += n + 1;
    }
    for (const auto& n : names) {
      DEVHANDLE d = nullptr;
      if (SKF_ConnectDev(const_cast<char*>(n.c_str()), &d) != SAR_OK) continue;
      DEVINFO info{};
      SKF_GetDevInfo(d, &info);
      SKF_DisConnectDev(d);
      if (serial == std::string(info.SerialNumber, strnlen(info.SerialNumber, 32))) return n;
    }
    ADD_FAILURE() << "no device with serial " << serial;
    return {};
  }

  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_OK, C_OpenSession(slot, flags, nullptr, nullptr, &h));
    return h;
  }

  CK_STATE state_of(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
    return info.state;
  }

  static CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE u, const char* pin) {
    return C_Login(h, u, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), std::strlen(pin));
  }

  std::unique_ptr<paced_backend> paced_;
  unsigned char saved_mondev_ = 1;
};

inline CK_UTF8CHAR* utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s));
}

inline std::string field(const CK_UTF8CHAR* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
