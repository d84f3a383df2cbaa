// PKCS#11 PIN management against the in-process virtual token: C_SetPIN,
// C_InitPIN, V_UnblockUserPin, V_GetUserInfo, V_ForceLogout and the
// PIN-state flags of the token information, which follow the token's
// counters in both directions.
#include "p11_test_env.h"

namespace {

// Mask of the four user PIN-state bits of CK_TOKEN_INFO.flags; tests compare `flags() &
// k_user_flags`, so other bits such as CKF_TOKEN_INITIALIZED or CKF_USER_PIN_INITIALIZED never
// affect the result.
constexpr CK_FLAGS k_user_flags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
// The same four states for the SO PIN, kept apart so a test can show that user failures leave the
// SO bits alone.
constexpr CK_FLAGS k_so_flags =
    CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;

class P11Pins : public P11Test {
 protected:
  // Plug, then make the application, then initialise: the module must find token PIN1 with its
  // application already present, so every test starts with exactly one slot, numbered 0.
  void SetUp() override {
    P11Test::SetUp();
    plug("PIN1");
    make_app("PIN1");  // SO "so-pin-12", user "user-pin-1", 3 tries each
    init();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  }

  // Reads slot 0 again on each call, so the flags show the counters as they stand after the
  // preceding login or PIN call.
  CK_FLAGS flags() {
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    return ti.flags;
  }

  // Both lengths come from strlen, so these PINs cannot contain a NUL; the arguments-bad case
  // calls C_SetPIN directly.
  static CK_RV set_pin(CK_SESSION_HANDLE h, const char* old_pin, const char* new_pin) {
    return C_SetPIN(h, utf8(old_pin), std::strlen(old_pin), utf8(new_pin), std::strlen(new_pin));
  }
  // The SO length is passed explicitly so a test can hand over a buffer longer than the SO PIN;
  // only the new PIN's length comes from strlen.
  static CK_RV unblock(CK_SESSION_HANDLE h, const char* so, CK_ULONG so_len, const char* pin) {
    return V_UnblockUserPin(h, utf8(so), so_len, utf8(pin), std::strlen(pin));
  }
};

// Row order matters: the rejected rows run first and the last row changes the PIN to "new-pin-1",
// which the lines below rely on. The read-only row is refused for the session alone, although its
// PINs are valid; 3 bytes is too short and 17 is one past the 16-byte limit.
TEST_F(P11Pins, SetPinChecksItsArgumentsAndChangesTheUserPin) {
  CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
  CK_SESSION_HANDLE rw = open(0);
  struct row {
    const char* what;
    CK_SESSION_HANDLE h;
    const char* old_pin;
    const char* new_pin;
    CK_RV want;
  } rows[] = {
      {"read-only session", ro, "user-pin-1", "new-pin-1", CKR_SESSION_READ_ONLY},
      {"old PIN too short", rw, "abc", "new-pin-1", CKR_PIN_LEN_RANGE},
      {"new PIN too short", rw, "user-pin-1", "abc", CKR_PIN_LEN_RANGE},
      {"new PIN of 17 bytes", rw, "user-pin-1", "12345678901234567", CKR_PIN_LEN_RANGE},
      {"wrong old PIN", rw, "wrong-pin", "new-pin-1", CKR_PIN_INCORRECT},
      {"right old PIN", rw, "user-pin-1", "new-pin-1", CKR_OK},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.want, set_pin(r.h, r.old_pin, r.new_pin));
  }
  // A null old PIN with a nonzero length is rejected as a bad argument, not as a length or PIN
  // error.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_SetPIN(rw, nullptr, 8, utf8("new-pin-2"), 9));
  // rw + 100 is a handle that was never issued.
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, set_pin(rw + 100, "new-pin-1", "new-pin-2"));
  // The new PIN logs in, the old one no longer does.
  EXPECT_EQ(CKR_PIN_INCORRECT, login(rw, CKU_USER, "user-pin-1"));
  EXPECT_EQ(CKR_OK, login(rw, CKU_USER, "new-pin-1"));
  // Changed while logged in as the user.
  EXPECT_EQ(CKR_OK, set_pin(rw, "new-pin-1", "new-pin-2"));
  ASSERT_EQ(CKR_OK, C_Logout(rw));
  EXPECT_EQ(CKR_OK, login(rw, CKU_USER, "new-pin-2"));
}

TEST_F(P11Pins, SetPinInAnSoSessionChangesTheSoPin) {
  CK_SESSION_HANDLE h = open(0);
  ASSERT_EQ(CKR_OK, login(h, CKU_SO, "so-pin-12"));
  EXPECT_EQ(CKR_PIN_INCORRECT, set_pin(h, "so-pin-xx", "so-pin-34"));
  ASSERT_EQ(CKR_OK, set_pin(h, "so-pin-12", "so-pin-34"));
  // Changing the SO PIN keeps the session logged in as the SO.
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_SO_FUNCTIONS), state_of(h));
  ASSERT_EQ(CKR_OK, C_Logout(h));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_SO, "so-pin-12"));
  EXPECT_EQ(CKR_OK, login(h, CKU_SO, "so-pin-34"));
}

// The user PIN has 3 tries. One wrong try leaves 2 (count low), two leave 1 (final try as well),
// and a good login restores all 3 and clears both bits. Throughout, TO_BE_CHANGED stays set
// because the PIN is still the one it was created with.
TEST_F(P11Pins, PinStateFlagsFollowTheCountersBothWays) {
  CK_SESSION_HANDLE h = open(0);
  // Fresh application: both PINs are still the ones it was created with.
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED),
            flags() & (k_user_flags | k_so_flags));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_USER, "wrong-pin"));
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED),
            flags() & k_user_flags);
  EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_USER, "wrong-pin"));
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                  CKF_USER_PIN_TO_BE_CHANGED),
            flags() & k_user_flags);
  // A good login gives the tries back: the flags go again.
  ASSERT_EQ(CKR_OK, login(h, CKU_USER, "user-pin-1"));
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_TO_BE_CHANGED), flags() & k_user_flags);
  ASSERT_EQ(CKR_OK, C_Logout(h));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_USER, "wrong-pin"));
  // The third wrong try answers PIN_LOCKED instead of PIN_INCORRECT. In the flags, LOCKED then
  // replaces FINAL_TRY, and COUNT_LOW stays set.
  EXPECT_EQ(CKR_PIN_LOCKED, login(h, CKU_USER, "wrong-pin"));
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED |
                                  CKF_USER_PIN_TO_BE_CHANGED),
            flags() & k_user_flags);
  // The user's failures touch no SO bit except the TO_BE_CHANGED it already had.
  EXPECT_EQ(0u, flags() & k_so_flags & ~static_cast<CK_FLAGS>(CKF_SO_PIN_TO_BE_CHANGED));
  // Unblocked by the SO: not locked, not to be changed any more.
  ASSERT_EQ(CKR_OK, unblock(h, "so-pin-12", 9, "fresh-pin-1"));
  // Unblocking sets a PIN chosen by the SO, so TO_BE_CHANGED goes together with LOCKED and
  // COUNT_LOW.
  EXPECT_EQ(0u, flags() & k_user_flags);
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "fresh-pin-1"));
}

TEST_F(P11Pins, UnblockTakesTheSoPinByItsLength) {
  CK_SESSION_HANDLE h = open(0);
  // Three wrong tries lock the user PIN, so an unblock is the only way back in.
  for (int i = 0; i < 3; ++i) (void)login(h, CKU_USER, "wrong-pin");
  // The SO PIN followed by bytes that are not part of it (no NUL): only
  // its length counts.
  const char so_and_more[] = "so-pin-12GARBAGE";
  // With length 16 the SO PIN taken is "so-pin-12GARBAGE", which is wrong and costs an SO try, 3
  // to 2.
  EXPECT_EQ(CKR_PIN_INCORRECT, unblock(h, so_and_more, 16, "fresh-pin-1"));
  V_USER_INFO ui{};
  ASSERT_EQ(CKR_OK, V_GetUserInfo(0, CKU_SO, &ui));
  EXPECT_EQ(2u, ui.ulRemainRetries);  // that try counted
  // 17 is the array's full size including its NUL, still in bounds, and one byte past the 16-byte
  // limit.
  EXPECT_EQ(CKR_PIN_LEN_RANGE, unblock(h, so_and_more, 17, "fresh-pin-1"));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, unblock(h, "so-pin-12", 9, "12345678901234567"));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_UnblockUserPin(h, nullptr, 0, utf8("fresh-pin-1"), 11));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, unblock(h + 100, "so-pin-12", 9, "fresh-pin-1"));
  // Length 9 takes exactly "so-pin-12", so the same buffer now unblocks.
  ASSERT_EQ(CKR_OK, unblock(h, so_and_more, 9, "fresh-pin-1"));
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "fresh-pin-1"));
}

TEST_F(P11Pins, GetUserInfoReportsTheCounters) {
  CK_SESSION_HANDLE h = open(0);
  // A null info pointer is accepted and returns CKR_OK.
  EXPECT_EQ(CKR_OK, V_GetUserInfo(0, CKU_USER, nullptr));
  V_USER_INFO ui{};
  // Slot 5 holds no token.
  EXPECT_EQ(CKR_DEVICE_REMOVED, V_GetUserInfo(5, CKU_USER, &ui));
  EXPECT_EQ(CKR_USER_TYPE_INVALID, V_GetUserInfo(0, 2, &ui));
  struct row {
    int wrong_tries;
    CK_ULONG remaining;
    CK_BYTE count_low, final_try, locked;
  } rows[] = {{0, 3, 0, 0, 0}, {1, 2, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 0, 1, 0, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.remaining);
    for (int i = 0; i < r.wrong_tries; ++i) (void)login(h, CKU_USER, "wrong-pin");
    ASSERT_EQ(CKR_OK, V_GetUserInfo(0, CKU_USER, &ui));
    EXPECT_EQ(r.remaining, ui.ulRemainRetries);
    EXPECT_EQ(3u, ui.ulMaxRetries);
    EXPECT_EQ(r.count_low, ui.bCountLow);
    EXPECT_EQ(r.final_try, ui.bFinalTry);
    EXPECT_EQ(r.locked, ui.bLocked);
    EXPECT_EQ(1, ui.bDefaultPin);
  }
}

TEST_F(P11Pins, InitPinNeedsTheSoAndTheSameLengthsAsAChange) {
  CK_SESSION_HANDLE h = open(0);
  // C_InitPIN needs an SO login.
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_InitPIN(h, utf8("fresh-pin-1"), 11));
  ASSERT_EQ(CKR_OK, login(h, CKU_SO, "so-pin-12"));
  const std::string long_pin(64, 'p');
  // 64 and 17 bytes are both over the 16-byte limit and 3 is under the minimum, the same bounds
  // C_SetPIN applies.
  EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN(h, utf8(long_pin.c_str()), 64));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN(h, utf8(long_pin.c_str()), 17));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN(h, utf8("abc"), 3));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitPIN(h, nullptr, 8));
  // Exactly 16 bytes is accepted, so the limit is inclusive; the login below uses the same 16 'p'
  // bytes.
  ASSERT_EQ(CKR_OK, C_InitPIN(h, utf8(long_pin.c_str()), 16));
  EXPECT_NE(0u, flags() & CKF_USER_PIN_INITIALIZED);
  ASSERT_EQ(CKR_OK, C_Logout(h));
  // The PIN the application was created with stops working once C_InitPIN replaces it.
  EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_USER, "user-pin-1"));
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, long_pin.substr(0, 16).c_str()));
}

TEST_F(P11Pins, ForceLogoutEndsTheTokensVerifiedState) {
  CK_SESSION_HANDLE h = open(0);
  ASSERT_EQ(CKR_OK, login(h, CKU_USER, "user-pin-1"));
  // Slot 4 holds no token.
  EXPECT_EQ(CKR_DEVICE_REMOVED, V_ForceLogout(4));
  ASSERT_EQ(CKR_OK, V_ForceLogout(0));
  // The module's side: the session falls back to public without being closed.
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(h));
  // The token forgot the PIN as well: the application reports nothing
  // verified.
  HAPPLICATION app = nullptr;
  // The token's side, checked through a separate token-API connection: after the forced logout,
  // SKF_IsVerifyPIN reports nothing verified.
  DEVHANDLE d = connect(serial_device_name("PIN1").c_str());
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(d, const_cast<char*>("RX7100RSA"), &app));
  EXPECT_EQ(0u, SKF_IsVerifyPIN(app, 1));
  SKF_CloseApplication(app);
  SKF_DisConnectDev(d);
}

}  // namespace
