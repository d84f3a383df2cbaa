// What crosses the wire when PINs are set: every PKCS#11 entry that gives
// the token a new PIN (C_InitToken, V_FormatToken, C_InitPIN, C_SetPIN for
// the user and the SO, V_UnblockUserPin) is run against the in-process
// virtual token, and every command APDU the token received is searched for
// the PINs involved and for their 16-byte PIN keys (SHA-1 of the PIN
// zero-padded to 16 bytes, computed here with OpenSSL from the wire format
// alone). Then the PINs are shown to work, so the test cannot pass by
// setting nothing.
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "p11_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes pin_key(const std::string& pin) {
  bytes buf(std::max<size_t>(16, pin.size()), 0);
  std::copy(pin.begin(), pin.end(), buf.begin());
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(buf.data(), buf.size(), d);
  return bytes(d, d + 16);
}

bool contains(const bytes& hay, const bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class P11PinWire : public P11Test {
 protected:
  // Runs `step` with a fresh record and fails for every command that
  // carried one of `pins` or its key.
  template <typename F>
  void expect_no_pin_sent(vtok::token& t, const char* what, std::vector<std::string> pins, F step) {
    SCOPED_TRACE(what);
    t.clear_record();
    ASSERT_EQ(CKR_OK, step());
    const auto apdus = cmdtest::apdus_seen(t);
    EXPECT_FALSE(apdus.empty());
    for (const std::string& pin : pins) {
      const bytes text(pin.begin(), pin.end());
      const bytes key = pin_key(pin);
      for (const bytes& a : apdus) {
        EXPECT_FALSE(contains(a, text)) << pin << " in clear in a command of INS " << std::hex
                                        << int(a[1]);
        EXPECT_FALSE(contains(a, key)) << "the key of " << pin << " in a command of INS "
                                       << std::hex << int(a[1]);
      }
    }
  }

  static CK_RV set_pin(CK_SESSION_HANDLE h, const std::string& old_pin, const std::string& new_pin) {
    return C_SetPIN(h, utf8(old_pin.c_str()), old_pin.size(), utf8(new_pin.c_str()), new_pin.size());
  }
};

TEST_F(P11PinWire, NewPinsTravelOnlyInsideEncryptedBlocks) {
  vtok::token& t = plug("PW1");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  std::string label(32, ' ');
  label.replace(0, 4, "wire");
  const std::string so1 = "So1!wire-secret";
  expect_no_pin_sent(t, "C_InitToken on a fresh token", {so1}, [&] {
    return C_InitToken(0, utf8(so1.c_str()), so1.size(), utf8(label.c_str()));
  });

  CK_SESSION_HANDLE h = open(0);
  ASSERT_EQ(CKR_OK, login(h, CKU_SO, so1.c_str()));
  const std::string user1 = "Us1#first-user";
  expect_no_pin_sent(t, "C_InitPIN", {user1},
                     [&] { return C_InitPIN(h, utf8(user1.c_str()), user1.size()); });
  ASSERT_EQ(CKR_OK, C_Logout(h));

  ASSERT_EQ(CKR_OK, login(h, CKU_USER, user1.c_str()));
  const std::string user2 = "Us2#second-usr16";
  expect_no_pin_sent(t, "C_SetPIN by the user", {user1, user2}, [&] { return set_pin(h, user1, user2); });
  ASSERT_EQ(CKR_OK, C_Logout(h));

  ASSERT_EQ(CKR_OK, login(h, CKU_SO, so1.c_str()));
  const std::string so2 = "So2!next-so";
  expect_no_pin_sent(t, "C_SetPIN by the SO", {so1, so2}, [&] { return set_pin(h, so1, so2); });
  const std::string user3 = "Us3#unblocked";
  expect_no_pin_sent(t, "V_UnblockUserPin", {so2, user3}, [&] {
    return V_UnblockUserPin(h, utf8(so2.c_str()), so2.size(), utf8(user3.c_str()), user3.size());
  });
  ASSERT_EQ(CKR_OK, C_Logout(h));
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, user3.c_str()));
  ASSERT_EQ(CKR_OK, C_Logout(h));

  // A format with a user PIN of the caller's own.
  CK_TOKEN_INIT_PARAM p = g_device_init_param;
  const std::string so3 = "So3!formatted", user4 = "Us4#formatted";
  std::memset(p.soPin, 0, sizeof p.soPin);
  std::memcpy(p.soPin, so3.data(), so3.size());
  std::memset(p.userPin, 0, sizeof p.userPin);
  std::memcpy(p.userPin, user4.data(), user4.size());
  expect_no_pin_sent(t, "V_FormatToken", {so3, user4}, [&] { return V_FormatToken(h, &p); });
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, user4.c_str()));
  ASSERT_EQ(CKR_OK, C_Logout(h));
  EXPECT_EQ(CKR_OK, login(h, CKU_SO, so3.c_str()));
  ASSERT_EQ(CKR_OK, C_CloseSession(h));

  // Again on the initialised token (verified with the current SO PIN).
  const std::string so4 = "So4!re-init";
  expect_no_pin_sent(t, "C_InitToken on an initialised token", {so3, so4}, [&] {
    if (CK_RV rv = C_InitToken(0, utf8(so3.c_str()), so3.size(), utf8(label.c_str()))) return rv;
    h = open(0);
    if (CK_RV rv = login(h, CKU_SO, so3.c_str())) return rv;
    return set_pin(h, so3, so4);
  });
  ASSERT_EQ(CKR_OK, C_Logout(h));
  EXPECT_EQ(CKR_OK, login(h, CKU_SO, so4.c_str()));
  ASSERT_EQ(CKR_OK, C_Logout(h));
  // The default user PIN of C_InitToken is the module's published default
  // and stays marked as one to be changed.
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_NE(0u, ti.flags & CKF_USER_PIN_TO_BE_CHANGED);
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "60917253"));
}

// A token left with an application whose SO PIN did not take (the PIN
// change refused) is not left initialised with a PIN nobody knows.
TEST_F(P11PinWire, AFailedPinChangeLeavesNoApplication) {
  vtok::token& t = plug("PW2");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  t.arm_fault({vtok::fault_kind::force_sw, 1, 0x16, 0x6F00});
  std::string label(32, ' ');
  label.replace(0, 4, "fail");
  EXPECT_EQ(CKR_DEVICE_ERROR, C_InitToken(0, utf8("So5!failing"), 11, utf8(label.c_str())));
  t.clear_faults();
  CK_TOKEN_INFO ti{};
  C_GetTokenInfo(0, &ti);
  EXPECT_EQ(0u, ti.flags & CKF_TOKEN_INITIALIZED);
  // So any SO PIN initialises it now.
  EXPECT_EQ(CKR_OK, C_InitToken(0, utf8("So6!works"), 9, utf8(label.c_str())));
  CK_SESSION_HANDLE h = open(0);
  EXPECT_EQ(CKR_OK, login(h, CKU_SO, "So6!works"));
}

}  // namespace
