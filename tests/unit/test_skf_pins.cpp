// PINs through the token API against the in-process virtual token: retry
// counting to lock, unblocking, changing, PIN information, the security
// state, the _MS forms, remote unblocking and device authentication with its
// key change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "rx7100_objects.h"
#include "token_api/mac_sm4.h"
#include "token_api/sar_map.h"
#include "rx7100_pin.h"
#include "skf_objects_test_env.h"
#include "token_api/gm_sc_mgr.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes hex(const std::string& h) {
  bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return v;
}

struct pin_info {
  ULONG max = 99, left = 99;
  BOOL def = 99;
};

class SkfPinTest : public SkfObjectsTest {
 protected:
  pin_info info(HAPPLICATION app, ULONG type) {
    pin_info i;
    EXPECT_EQ(SAR_OK, SKF_GetPINInfo(app, type, &i.max, &i.left, &i.def));
    return i;
  }
  ULONG verify(HAPPLICATION app, ULONG type, const std::string& pin, ULONG* retry = nullptr) {
    ULONG r = 77;
    const ULONG rv = SKF_VerifyPIN(app, type, cs(pin), retry ? retry : &r);
    return rv;
  }
  gm_sc_app* object(HAPPLICATION h) {
    gm_sc_dev* d = nullptr;
    return gm_sc_mgr::get_dev_ptr()->find_app(h, &d);
  }
  void* transport() {
    gm_sc_dev* d = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(dev_);
    return d ? d->get_transport() : nullptr;
  }
};

TEST_F(SkfPinTest, WrongUserPinsCountDownToLockAndTheAdministratorUnblocks) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  pin_info i = info(app, USER_TYPE);
  EXPECT_EQ(6u, i.max);
  EXPECT_EQ(6u, i.left);
  EXPECT_EQ(TRUE, i.def);

  for (ULONG left = 5; left >= 1; --left) {
    ULONG retry = 99;
    EXPECT_EQ(SAR_PIN_INCORRECT, verify(app, USER_TYPE, "wrong", &retry));
    EXPECT_EQ(left, retry);
    EXPECT_EQ(left, info(app, USER_TYPE).left);
  }
  ULONG retry = 99;
  EXPECT_EQ(SAR_PIN_LOCKED, verify(app, USER_TYPE, "wrong", &retry));
  EXPECT_EQ(0u, retry);
  // Blocked: even the right PIN is refused (6983), and costs nothing.
  retry = 99;
  EXPECT_EQ(SAR_PIN_LOCKED, verify(app, USER_TYPE, kUserPin, &retry));
  EXPECT_EQ(0u, retry);
  EXPECT_EQ(0x6983u, SKF_GetLastDevError(dev_));
  EXPECT_EQ(0u, info(app, USER_TYPE).left);

  // A wrong administrator PIN costs an administrator try and unblocks
  // nothing.
  retry = 99;
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_UnblockPIN(app, cs("not-admin"), cs("fresh-user"), &retry));
  EXPECT_EQ(5u, retry);
  EXPECT_EQ(5u, info(app, ADMIN_TYPE).left);
  EXPECT_EQ(0u, info(app, USER_TYPE).left);

  ASSERT_EQ(SAR_OK, SKF_UnblockPIN(app, cs(kAdminPin), cs("fresh-user"), &retry));
  EXPECT_EQ(6u, info(app, ADMIN_TYPE).left) << "a right administrator PIN restores its tries";
  i = info(app, USER_TYPE);
  EXPECT_EQ(6u, i.left);
  EXPECT_EQ(FALSE, i.def);
  EXPECT_EQ(SAR_PIN_INCORRECT, verify(app, USER_TYPE, kUserPin));
  EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, "fresh-user"));
  EXPECT_EQ(6u, info(app, USER_TYPE).left) << "success restores the tries";
}

TEST_F(SkfPinTest, ChangePinForBothTypesAndLengthsAroundSixteen) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  struct step {
    ULONG type;
    std::string from, to;
  };
  // 20 and 33 characters: VerifyPin hashes up to 32, the change key 16.
  const std::string twenty = "abcdefghijklmnopqrst", long_pin(40, 'L');
  const step steps[] = {{USER_TYPE, kUserPin, "123456"},
                        {USER_TYPE, "123456", twenty},
                        {USER_TYPE, twenty, "newpin-1234567"},
                        {ADMIN_TYPE, kAdminPin, long_pin},
                        {ADMIN_TYPE, long_pin, "admin-2"}};
  for (const step& s : steps) {
    SCOPED_TRACE(s.from + " -> " + s.to);
    ULONG retry = 99;
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(app, s.type, cs(s.from), cs(s.to), &retry));
    EXPECT_EQ(99u, retry) << "written only on a failure";
    EXPECT_EQ(SAR_PIN_INCORRECT, verify(app, s.type, s.from));
    EXPECT_EQ(SAR_OK, verify(app, s.type, s.to));
    EXPECT_EQ(FALSE, info(app, s.type).def);
  }
  // A PIN beyond 32 characters counts by its first 32.
  EXPECT_EQ(SAR_OK, SKF_ChangePIN(app, ADMIN_TYPE, cs("admin-2"), cs(long_pin), nullptr));
  EXPECT_EQ(SAR_OK, verify(app, ADMIN_TYPE, std::string(32, 'L') + "xyz"));

  // A wrong old PIN costs a try and sets the count; the user flag is set
  // only once the old PIN is verified (for either type).
  HAPPLICATION fresh = open_app("APP");
  ULONG retry = 99;
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_ChangePIN(fresh, USER_TYPE, cs("wrong"), cs("x12345"), &retry));
  EXPECT_EQ(5u, retry);
  EXPECT_EQ(0u, object(fresh)->get_user_logged_in());
  EXPECT_EQ(SAR_OK, SKF_ChangePIN(fresh, ADMIN_TYPE, cs(long_pin), cs("admin-3"), &retry));
  EXPECT_EQ(1u, object(fresh)->get_user_logged_in());
  EXPECT_EQ(0u, object(fresh)->get_admin_logged_in());

  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ChangePIN(app, 2, cs("a"), cs("b"), &retry));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ChangePIN(nullptr, 1, cs("a"), cs("b"), &retry));
}

// A wrong MAC is refused (6988) without touching the PIN or any counter:
// the plain ChangePin carries a zero MAC, and an UnblockPin whose MAC was
// made from another initial value than the token's challenge.
TEST_F(SkfPinTest, AWrongMacLeavesTheRetryCountersAlone) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  login(app);
  void* t = transport();
  const int id = object(app)->get_app_id();
  unsigned char iv[16] = {};
  ASSERT_EQ(RX_APP_OK, app_gen_random(t, iv, 8));
  EXPECT_EQ(2, app_change_pin(t, iv, USER_TYPE, id, kUserPin, "654321"));
  EXPECT_EQ(0x6988, get_last_sw());

  unsigned char other[16] = {};
  ASSERT_EQ(RX_APP_OK, app_gen_random(t, iv, 8));
  EXPECT_EQ(2, app_unblock_pin(t, other, id, kAdminPin, "654321"));
  EXPECT_EQ(0x6988, get_last_sw());

  EXPECT_EQ(6u, info(app, USER_TYPE).left);
  EXPECT_EQ(6u, info(app, ADMIN_TYPE).left);
  EXPECT_EQ(TRUE, info(app, USER_TYPE).def);
  EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, kUserPin));

  // The same commands with the token's challenge go through, whatever
  // padding mode the MAC module holds: a 16-character PIN is where the two
  // modes differ. Making a remote-unlock response leaves the mode alone.
  unsigned char request[16] = {}, response[64];
  ULONG len = sizeof response;
  rx::skf::set_mac_state(1);
  ASSERT_EQ(0u, VKF_GenRemoteUnlockResponse(request, cs("a"), cs("b"), response, &len));
  ASSERT_EQ(1, rx::skf::get_mac_state());
  ASSERT_EQ(RX_APP_OK, app_gen_random(t, iv, 8));
  EXPECT_EQ(0, app_unblock_pin(t, iv, id, kAdminPin, "0123456789abcdef"));
  EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, "0123456789abcdef"));
  EXPECT_EQ(SAR_OK, SKF_ChangePIN(app, USER_TYPE, cs("0123456789abcdef"), cs("fedcba9876543210"),
                                  nullptr));
  EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, "fedcba9876543210"));
  rx::skf::set_mac_state(0);
  len = sizeof response;
  ASSERT_EQ(0u, VKF_GenRemoteUnlockResponseEx(request, cs("a"), cs("b"), response, &len));
  EXPECT_EQ(0, rx::skf::get_mac_state());
}

TEST_F(SkfPinTest, SecurityStateAndLoginFlags) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  EXPECT_EQ(0u, SKF_IsVerifyPIN(app, USER_TYPE));
  login(app);
  EXPECT_EQ(1u, SKF_IsVerifyPIN(app, USER_TYPE));
  EXPECT_EQ(0u, SKF_IsVerifyPIN(app, ADMIN_TYPE)) << "type 0 is never reported";
  EXPECT_EQ(SAR_OK, verify(app, ADMIN_TYPE, kAdminPin));
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app));
  EXPECT_EQ(0u, object(app)->get_user_logged_in());
  EXPECT_EQ(1u, object(app)->get_admin_logged_in()) << "the administrator flag stays";
  EXPECT_EQ(0u, SKF_IsVerifyPIN(app, USER_TYPE));
  // The token dropped both: reloading the user PIN needs the administrator
  // again.
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_UnloadUPIN(app, cs("reloaded")));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ClearSecureState(nullptr));
  ULONG m = 0, l = 0;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetPINInfo(app, 2, &m, &l, nullptr));
  EXPECT_EQ(SAR_OK, SKF_GetPINInfo(app, ADMIN_TYPE, &m, &l, nullptr));
}

TEST_F(SkfPinTest, ReloadTheUserPinAfterAnAdministratorLogin) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  for (int i = 0; i < 6; ++i) verify(app, USER_TYPE, "wrong");
  ASSERT_EQ(0u, info(app, USER_TYPE).left);
  ASSERT_EQ(SAR_OK, verify(app, ADMIN_TYPE, kAdminPin));
  ASSERT_EQ(SAR_OK, SKF_UnloadUPIN(app, cs("reloaded-pin")));
  EXPECT_EQ(6u, info(app, USER_TYPE).left);
  EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, "reloaded-pin"));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_UnloadUPIN(app, cs("")));
}

TEST_F(SkfPinTest, MsFormsCarryTheCallersBytes) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  auto item = [](const std::string& pin) {
    bytes b{static_cast<unsigned char>(pin.size())};
    b.insert(b.end(), pin.begin(), pin.end());
    return b;
  };
  bytes user = item(kUserPin), wrong = item("nope");
  ULONG retry = 99;
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPinMS(app, USER_TYPE, wrong.data(),
                                               static_cast<ULONG>(wrong.size()), &retry));
  EXPECT_EQ(5u, retry);
  ASSERT_EQ(SAR_OK, SKF_VerifyPinMS(app, ADMIN_TYPE, item(kAdminPin).data(),
                                    static_cast<ULONG>(item(kAdminPin).size()), &retry));
  EXPECT_EQ(1u, object(app)->get_user_logged_in()) << "set for either type";

  const std::string next = "ms-new-pin";
  ASSERT_EQ(SAR_OK, SKF_ChangePinMS(app, USER_TYPE, user.data(), static_cast<ULONG>(user.size()),
                                    reinterpret_cast<BYTE*>(const_cast<char*>(next.data())),
                                    static_cast<ULONG>(next.size()), &retry));
  EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, next));

  bytes admin = item(kAdminPin), bad_admin = item("bad-admin");
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_UnblockPinMS(app, bad_admin.data(),
                                                static_cast<ULONG>(bad_admin.size()), cs("u-2"),
                                                &retry));
  EXPECT_EQ(5u, retry);
  ASSERT_EQ(SAR_OK, SKF_UnblockPinMS(app, admin.data(), static_cast<ULONG>(admin.size()),
                                     cs("unblocked-ms"), &retry));
  EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, "unblocked-ms"));
  // A PIN item whose length byte runs past the data: 6700, nothing counted.
  bytes cut = {9, 'a', 'b'};
  EXPECT_EQ(static_cast<ULONG>(SAR_INDATALENERR),
            SKF_VerifyPinMS(app, USER_TYPE, cut.data(), 3, &retry));
  EXPECT_EQ(6u, info(app, USER_TYPE).left);
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_VerifyPinMS(app, USER_TYPE, cut.data(), 255, &retry));
}

// The user asks the token for a request, the issuer answers it with the
// administrator PIN, the token checks the answer against the request it
// issued.
TEST_F(SkfPinTest, RemoteUnblockRoundTrip) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  for (int i = 0; i < 6; ++i) verify(app, USER_TYPE, "wrong");
  for (const std::string new_pin : {"654321", "abcdefghijklmnop"}) {
    SCOPED_TRACE(new_pin);
    unsigned char request[16] = {};
    ASSERT_EQ(SAR_OK, SKF_GenRemoteUnblockRequest(app, request, 8));
    // Other commands in between do not lose the request.
    ULONG m = 0, l = 0;
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app, USER_TYPE, &m, &l, nullptr));
    unsigned char rnd[8];
    ASSERT_EQ(RX_APP_OK, app_gen_random(transport(), rnd, 8));
    unsigned char response[128];
    ULONG len = sizeof response;
    ASSERT_EQ(0u, VKF_GenRemoteUnlockResponseEx(request, cs(kAdminPin), cs(new_pin), response, &len));
    EXPECT_EQ(new_pin.size() < 14 ? 20u : 36u, len);
    ULONG retry = 99;
    ASSERT_EQ(SAR_OK, SKF_RemoteUnblockPIN(app, response, len, &retry));
    EXPECT_EQ(SAR_OK, verify(app, USER_TYPE, new_pin));
    // The request served once.
    EXPECT_EQ(rx::skf::sw_to_sar(0x6985), SKF_RemoteUnblockPIN(app, response, len, &retry));
    EXPECT_EQ(0x6985u, SKF_GetLastDevError(dev_));
  }
  // The plain form pads a 16-character PIN with a whole block: the token
  // checks the Ex form and refuses its MAC without counting.
  unsigned char request[16] = {};
  ASSERT_EQ(SAR_OK, SKF_GenRemoteUnblockRequest(app, request, 8));
  unsigned char response[128];
  ULONG len = sizeof response;
  ASSERT_EQ(0u, VKF_GenRemoteUnlockResponse(request, cs(kAdminPin), cs("abcdefghijklmnop"), response,
                                            &len));
  ULONG retry = 99;
  EXPECT_EQ(0x6988u, SKF_RemoteUnblockPIN(app, response, len, &retry));
  EXPECT_EQ(6u, info(app, ADMIN_TYPE).left);
  // An issuer with the wrong administrator PIN costs an administrator try.
  ASSERT_EQ(SAR_OK, SKF_GenRemoteUnblockRequest(app, request, 8));
  len = sizeof response;
  ASSERT_EQ(0u, VKF_GenRemoteUnlockResponseEx(request, cs("wrong-admin"), cs("123456"), response,
                                              &len));
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_RemoteUnblockPIN(app, response, len, &retry));
  EXPECT_EQ(5u, retry);

  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRemoteUnblockRequest(app, request, 32));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRemoteUnblockRequest(app, nullptr, 8));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GenRemoteUnblockRequest(nullptr, request, 8));
}

// Vectors made with the openssl command line: administrator PIN
// "12345678" (key SHA-1 of it and 8 zero bytes: 002fe525...), request
// 1112131415161718 and 8 zero bytes.
TEST(RemoteUnlockResponse, MatchesVectorsWithoutAToken) {
  unsigned char request[16] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  struct vec {
    const char* pin;
    bool ex;
    const char* response;
  };
  const vec vectors[] = {
      {"654321", false, "4b700b987dcca37a46ffff83f23dab7e" "a874a377"},
      {"654321", true, "4b700b987dcca37a46ffff83f23dab7e" "a874a377"},
      {"abcdefghijklmnop", false,
       "a712d8f38bfcbbc9614cf809c1a7baaea70dc42ba20445d39fa74d7a75ade1f1" "06b8649d"},
      {"abcdefghijklmnop", true,
       "a712d8f38bfcbbc9614cf809c1a7baaea70dc42ba20445d39fa74d7a75ade1f1" "19a9f207"},
  };
  // Each form pads its own way whatever the MAC module's process-wide mode
  // is, and leaves that mode as it found it.
  for (int mode : {0, 1})
  for (const vec& v : vectors) {
    SCOPED_TRACE(std::string(v.pin) + (v.ex ? " ex" : "") + " mode " + std::to_string(mode));
    rx::skf::set_mac_state(mode);
    unsigned char out[128];
    ULONG len = sizeof out;
    const auto gen = v.ex ? VKF_GenRemoteUnlockResponseEx : VKF_GenRemoteUnlockResponse;
    ASSERT_EQ(0u, gen(request, cs("12345678"), cs(v.pin), out, &len));
    EXPECT_EQ(hex(v.response), bytes(out, out + len));
    EXPECT_EQ(mode, rx::skf::get_mac_state());
    // One byte short: 1, nothing written, the length unchanged.
    std::memset(out, 0xEE, sizeof out);
    ULONG short_len = len - 1;
    EXPECT_EQ(1u, gen(request, cs("12345678"), cs(v.pin), out, &short_len));
    EXPECT_EQ(len - 1, short_len);
    EXPECT_EQ(0xEE, out[0]);
  }
  // Only the administrator PIN's first 16 characters count.
  unsigned char a[64], b[64];
  ULONG la = sizeof a, lb = sizeof b;
  ASSERT_EQ(0u, VKF_GenRemoteUnlockResponseEx(request, cs("0123456789abcdefXX"), cs("pin"), a, &la));
  ASSERT_EQ(0u, VKF_GenRemoteUnlockResponseEx(request, cs("0123456789abcdefYY"), cs("pin"), b, &lb));
  EXPECT_EQ(bytes(a, a + la), bytes(b, b + lb));
  ULONG l = 64;
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GenRemoteUnlockResponseEx(nullptr, cs("a"), cs("b"), a, &l));
  rx::skf::set_mac_state(0);
}

TEST_F(SkfPinTest, DeviceAuthenticationCountsAndLocks) {
  unsigned char wrong[16] = {};
  // Fewer than 16 bytes, or not whole blocks: refused before anything is
  // sent.
  for (ULONG len : {0ul, 8ul, 15ul, 17ul, 24ul}) {
    token().clear_record();
    EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_DevAuth(dev_, kFactoryAuthKey, len)) << len;
    EXPECT_EQ(0u, commands()) << len;
  }
  // Two in a row with the right key: a fresh block each time.
  EXPECT_EQ(SAR_OK, VKF_DevAuth(dev_, kFactoryAuthKey, 16));
  EXPECT_EQ(SAR_OK, VKF_DevAuth(dev_, kFactoryAuthKey, 16));

  for (ULONG left = 14; left >= 1; --left) EXPECT_EQ(left, VKF_DevAuth(dev_, wrong, 16));
  // No tries left: locked, never a bare 0 that reads as SAR_OK.
  EXPECT_EQ(SAR_PIN_LOCKED, VKF_DevAuth(dev_, wrong, 16));
  EXPECT_EQ(SAR_PIN_LOCKED, VKF_DevAuth(dev_, kFactoryAuthKey, 16));
  EXPECT_EQ(0x6983u, SKF_GetLastDevError(dev_));
}

TEST_F(SkfPinTest, ChangeDevAuthKeyNeedsAnAuthenticatedHandle) {
  unsigned char next[16];
  for (int i = 0; i < 16; ++i) next[i] = static_cast<unsigned char>(0xA0 + i);
  token().clear_record();
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ChangeDevAuthKey(dev_, next, 16));
  EXPECT_EQ(0u, commands());
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ChangeDevAuthKey(nullptr, next, 16));
  authenticate();
  ASSERT_EQ(SAR_OK, SKF_ChangeDevAuthKey(dev_, next, 16));
  EXPECT_EQ(14u, VKF_DevAuth(dev_, kFactoryAuthKey, 16));
  EXPECT_EQ(SAR_OK, VKF_DevAuth(dev_, next, 16));
  // SKF_DevAuth with the caller's own block.
  unsigned char block[16] = {};
  ASSERT_EQ(RX_APP_OK, app_gen_random(transport(), block, 8));
  EXPECT_EQ(14u, SKF_DevAuth(dev_, block, 16)) << "the challenge in clear is a wrong answer";
}

}  // namespace
