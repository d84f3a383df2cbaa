// Set-up of the application, container and certificate tests: one
// connected in-process virtual token, device authentication with the
// factory key, and counting the commands the token received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_os.h"
#include "cmd_fixture.h"
#include "skf.h"
#include "skf_device_test_env.h"

// The 16 raw bytes that VKF_DevAuth takes for device authentication; they are not NUL-terminated.
inline unsigned char kFactoryAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                                            '4', '6', '0', '5', '9', '3', '8', '1'};
constexpr const char* kAdminPin = "admin-pin-1";
constexpr const char* kUserPin = "user-pin-1";

// The pointer lives only as long as s, so pass a named string or use the pointer within the same
// full expression.
inline char* cs(const std::string& s) { return const_cast<char*>(s.c_str()); }

class SkfObjectsTest : public SkfDeviceTest {
 protected:
  // Only plugs and connects the token. Device authentication and applications are left to each
  // test, through authenticate and create_app.
  void SetUp() override {
    SkfDeviceTest::SetUp();
    token_ = &plug("OBJ1");
    dev_ = connect("OBJ1");
    ASSERT_NE(nullptr, dev_);
  }

  vtok::token& token() { return *token_; }
  vtok::card_os& os() { return token_->os(); }

  void authenticate() { ASSERT_EQ(SAR_OK, VKF_DevAuth(dev_, kFactoryAuthKey, 16)); }

  HAPPLICATION create_app(const std::string& name, const char* user_pin = kUserPin) {
    HAPPLICATION app = nullptr;
    // Both PINs get 6 tries, and 0xFF is passed as the create-file rights.
    EXPECT_EQ(SAR_OK, SKF_CreateApplication(dev_, cs(name), const_cast<char*>(kAdminPin), 6,
                                            const_cast<char*>(user_pin), 6, 0xFF, &app))
        << name;
    return app;
  }

  HAPPLICATION open_app(const std::string& name) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SAR_OK, SKF_OpenApplication(dev_, cs(name), &app)) << name;
    return app;
  }

  void login(HAPPLICATION app) {
    ULONG retry = 99;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retry));
  }

  // An application with the user logged in through the handle returned.
  HAPPLICATION logged_in_app(const std::string& name = "APP") {
    // Device authentication has to come first, because create_app creates the application on the
    // device.
    authenticate();
    HAPPLICATION app = create_app(name);
    login(app);
    return app;
  }

  HCONTAINER create_container(HAPPLICATION app, const std::string& name) {
    HCONTAINER c = nullptr;
    EXPECT_EQ(SAR_OK, SKF_CreateContainer(app, cs(name), &c)) << name;
    return c;
  }

  // Commands with this INS the token received since the record was cleared.
  size_t commands_with_ins(uint8_t ins) {
    size_t n = 0;
    for (const auto& a : cmdtest::apdus_seen(token()))
      if (a.size() > 1 && a[1] == ins) ++n;
    return n;
  }
  size_t commands() { return cmdtest::apdus_seen(token()).size(); }

  template <class List>
  static std::string list_of(const List& names) {
    // Builds a name list in the form the enumeration calls return: each name ends with a NUL and
    // one more NUL closes the list. {"A","B"} gives "A\0B\0\0", and no names give an empty string.
    std::string s;
    for (const auto& n : names) s += n + std::string(1, '\0');
    if (!s.empty()) s.push_back('\0');
    return s;
  }

  DEVHANDLE dev_ = nullptr;
  vtok::token* token_ = nullptr;
};
