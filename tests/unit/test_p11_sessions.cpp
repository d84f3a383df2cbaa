// PKCS#11 sessions and login: session states, handles, sessions of a
// removed token, and the login table against the in-process virtual token.
#include "p11_test_env.h"

#include <thread>

namespace {

// Every test starts with token SES1 plugged and its application made, in slot 0, so the PINs
// "user-pin-1" and "so-pin-12" log in.
class P11Sessions : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    plug("SES1");
    make_app("SES1");
    init();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  }
};

TEST_F(P11Sessions, HandlesAreCountersNeverReused) {
  CK_SESSION_HANDLE a = open(0);
  CK_SESSION_HANDLE b = open(0, CKF_SERIAL_SESSION);
  EXPECT_NE(0u, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(CKR_OK, C_CloseSession(a));
  // A closed handle is invalid from then on, even for a second close.
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(a));
  CK_SESSION_HANDLE c = open(0);
  // The new session gets a fresh handle, not the one just freed.
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(a, &info));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSessionInfo(c, nullptr));
  ASSERT_EQ(CKR_OK, C_GetSessionInfo(b, &info));
  EXPECT_EQ(0u, info.slotID);
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), info.state);
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_SERIAL_SESSION), info.flags);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  // b is read-only and c read-write, so 2 sessions in all and 1 read-write; a no longer counts.
  EXPECT_EQ(2u, ti.ulSessionCount);
  EXPECT_EQ(1u, ti.ulRwSessionCount);
  EXPECT_EQ(CKR_OK, C_CloseAllSessions(0));
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_EQ(0u, ti.ulSessionCount);
  EXPECT_EQ(0u, ti.ulRwSessionCount);
}

TEST_F(P11Sessions, LoginStatesFollowAcrossSessionsOfTheSlot) {
  CK_SESSION_HANDLE rw = open(0);
  CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(rw));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(rw));
  // Login belongs to the slot, not the session: logging in on the read-only session also moves the
  // read-write session to user functions.
  ASSERT_EQ(CKR_OK, login(ro, CKU_USER, "user-pin-1"));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), state_of(rw));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS), state_of(ro));
  // The SO while the user is in, and the SO with a read-only session open.
  EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, login(rw, CKU_SO, "so-pin-12"));
  ASSERT_EQ(CKR_OK, C_Logout(ro));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(rw));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), state_of(ro));
  ASSERT_EQ(CKR_OK, C_CloseSession(ro));
  ASSERT_EQ(CKR_OK, login(rw, CKU_SO, "so-pin-12"));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_SO_FUNCTIONS), state_of(rw));
  // No read-only session beside the SO, and none left behind.
  CK_SESSION_HANDLE h = 0;
  // While the SO is logged in, a read-only open fails, and the session count stays 1, so the
  // failed open leaves no session behind.
  EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS,
            C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_EQ(1u, ti.ulSessionCount);
  EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, login(rw, CKU_USER, "user-pin-1"));
  // Closing the last session logs out.
  ASSERT_EQ(CKR_OK, C_CloseSession(rw));
  // The new session starts public, so closing rw ended the SO login.
  CK_SESSION_HANDLE again = open(0, CKF_SERIAL_SESSION);
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), state_of(again));
}

TEST_F(P11Sessions, LoginTable) {
  CK_SESSION_HANDLE h = open(0);
  EXPECT_EQ(CKR_USER_TYPE_INVALID, login(h, 3, "user-pin-1"));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Login(h, CKU_USER, nullptr, 4));
  // 17 bytes, one past the 16-byte maximum.
  EXPECT_EQ(CKR_PIN_LEN_RANGE, login(h, CKU_USER, "12345678901234567"));  // 17 bytes
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, login(h + 100, CKU_USER, "user-pin-1"));
  // A token failure that is not a PIN verdict is not reported as one.
  env().token = bus().find("SES1");
  // The armed fault makes the token's answer a failure that is not a PIN verdict; the result must
  // be neither success nor a PIN error.
  env().token->arm_fault({vtok::fault_kind::force_sw, 1, 0x18, 0x6F00});
  const CK_RV transport = login(h, CKU_USER, "user-pin-1");
  EXPECT_NE(CKR_OK, transport);
  EXPECT_NE(CKR_PIN_INCORRECT, transport);
  EXPECT_NE(CKR_PIN_LOCKED, transport);
  env().token->clear_faults();
  // Wrong PIN counting down to locked (3 tries).
  EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_USER, "wrong-pin"));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_USER, "wrong-pin"));
  EXPECT_EQ(CKR_PIN_LOCKED, login(h, CKU_USER, "wrong-pin"));
  // Once locked, even the right PIN is refused.
  EXPECT_EQ(CKR_PIN_LOCKED, login(h, CKU_USER, "user-pin-1"));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(h));
  // The SO is not affected.
  EXPECT_EQ(CKR_OK, login(h, CKU_SO, "so-pin-12"));
}

TEST_F(P11Sessions, SessionOfARemovedTokenStaysRemovedWhenANewTokenTakesItsSlot) {
  CK_SESSION_HANDLE old_session = open(0);
  ASSERT_EQ(CKR_OK, login(old_session, CKU_USER, "user-pin-1"));
  // later() lets the module notice the change, so the slot list is empty before SES2 arrives.
  bus().unplug("SES1");
  later();
  EXPECT_TRUE(slots().empty());
  plug("SES2");
  make_app("SES2");
  later();
  // SES2 takes slot 0, the slot number the old session was opened on.
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  CK_SESSION_INFO info;
  // The old handle stays tied to the removed token: every call through it reports DEVICE_REMOVED
  // instead of reaching SES2.
  EXPECT_EQ(CKR_DEVICE_REMOVED, C_GetSessionInfo(old_session, &info));
  EXPECT_EQ(CKR_DEVICE_REMOVED, login(old_session, CKU_USER, "user-pin-1"));
  EXPECT_EQ(CKR_DEVICE_REMOVED, C_FindObjectsInit(old_session, nullptr, 0));
  // A session on the new token is public and counts alone.
  CK_SESSION_HANDLE fresh = open(0);
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(fresh));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  // Only the fresh session counts for the new token, and closing the removed one is allowed
  // without changing that count.
  EXPECT_EQ(1u, ti.ulSessionCount);
  EXPECT_EQ(CKR_OK, C_CloseSession(old_session));
  EXPECT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_EQ(1u, ti.ulSessionCount);
}

TEST_F(P11Sessions, SearchWithoutObjectStoreFindsNothing) {
  CK_SESSION_HANDLE h = open(0);
  CK_OBJECT_HANDLE objs[4];
  CK_ULONG n = 9;
  // C_FindObjects before any C_FindObjectsInit.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, objs, 4, &n));
  ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit(h, nullptr, 0));  // the search goes on
  // A null count pointer is rejected while the search is active.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjects(h, objs, 4, nullptr));
  ASSERT_EQ(CKR_OK, C_FindObjects(h, objs, 4, &n));
  // No objects are found, so n, preset to 9, is set to 0.
  EXPECT_EQ(0u, n);
  EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjectsFinal(h));  // the search is over
}

TEST_F(P11Sessions, TwoThreadsAtOnce) {
  // Each thread opens and closes 20 sessions while reading token info and the slot list; only
  // thread 0 logs in. An ASSERT failure returns from the lambda, ending that thread's loop.
  auto worker = [&](int id) {
    for (int i = 0; i < 20; ++i) {
      CK_SESSION_HANDLE h = 0;
      ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
      CK_TOKEN_INFO ti;
      ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
      CK_ULONG n = 0;
      ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
      ASSERT_EQ(1u, n);
      if (id == 0) {
        EXPECT_EQ(CKR_OK, login(h, CKU_USER, "user-pin-1"));
      }
      ASSERT_EQ(CKR_OK, C_CloseSession(h));
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  // All 40 sessions are closed, so none are left for slot 0.
  EXPECT_EQ(0u, ti.ulSessionCount);
}

}  // namespace
