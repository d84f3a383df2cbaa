// The PKCS#11 module's entry: C_Initialize arguments, the function tables,
// module information, the slot list with its cache and placeholders, slot
// and token information.
#include "p11_test_env.h"

#include <thread>

#include "pkcs11/p11_lock.h"

namespace {

// The mutex object is a counter. Each fake_lock increments it, so a test can later read g_pMutex
// and see whether the application's lock was taken.
CK_RV fake_create(void** m) {
  *m = new int(0);
  return CKR_OK;
}
CK_RV fake_destroy(void* m) {
  delete static_cast<int*>(m);
  return CKR_OK;
}
CK_RV fake_lock(void* m) {
  ++*static_cast<int*>(m);
  return CKR_OK;
}
CK_RV fake_unlock(void*) { return CKR_OK; }
// A create callback that always fails, used to show that C_Initialize passes the failure through.
CK_RV failing_create(void**) { return CKR_HOST_MEMORY; }

using P11Module = P11Test;

TEST_F(P11Module, InitializeArgumentTable) {
  struct row {
    const char* what;
    bool null_args;
    // Bit 1 sets CreateMutex, bit 2 DestroyMutex, bit 4 LockMutex and bit 8 UnlockMutex. 0xF sets
    // all four.
    int callbacks;  // bit mask: create, destroy, lock, unlock
    CK_FLAGS flags;
    bool reserved;
    CK_RV want;
  } rows[] = {
      {"null arguments", true, 0, 0, false, CKR_OK},
      {"no callbacks, OS locking", false, 0, CKF_OS_LOCKING_OK, false, CKR_OK},
      {"no callbacks, no flags", false, 0, 0, false, CKR_OK},
      {"all four callbacks", false, 0xF, 0, false, CKR_OK},
      {"reserved set", false, 0, 0, true, CKR_ARGUMENTS_BAD},
      {"create only", false, 0x1, 0, false, CKR_ARGUMENTS_BAD},
      {"two callbacks", false, 0x3, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
      {"three callbacks", false, 0x7, 0, false, CKR_ARGUMENTS_BAD},
  };
  // Each row checks the all-or-none rule for the callbacks and that pReserved must be null. For
  // example, 0x3 gives only create and destroy and is refused even with CKF_OS_LOCKING_OK set.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    CK_C_INITIALIZE_ARGS a{};
    if (r.callbacks & 1) a.CreateMutex = fake_create;
    if (r.callbacks & 2) a.DestroyMutex = fake_destroy;
    if (r.callbacks & 4) a.LockMutex = fake_lock;
    if (r.callbacks & 8) a.UnlockMutex = fake_unlock;
    a.flags = r.flags;
    int dummy = 0;
    a.pReserved = r.reserved ? &dummy : nullptr;
    EXPECT_EQ(r.want, C_Initialize(r.null_args ? nullptr : &a));
    // After a successful init, a second C_Initialize must report CKR_CRYPTOKI_ALREADY_INITIALIZED.
    // C_Finalize then resets the module for the next row.
    if (r.want == CKR_OK) {
      EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(nullptr));
      CK_INFO info;
      EXPECT_EQ(CKR_OK, C_GetInfo(&info));
      if (r.callbacks == 0xF) {
        // The application's lock is the one taken.
        EXPECT_GE(*static_cast<int*>(rx::p11::g_pMutex), 1);
      }
      EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    } else {
      // A refused C_Initialize leaves the module uninitialised.
      CK_INFO info;
      EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
    }
  }
}

TEST_F(P11Module, FailedCreateMutexFailsInitialize) {
  CK_C_INITIALIZE_ARGS a{};
  a.CreateMutex = failing_create;
  a.DestroyMutex = fake_destroy;
  a.LockMutex = fake_lock;
  a.UnlockMutex = fake_unlock;
  EXPECT_EQ(CKR_HOST_MEMORY, C_Initialize(&a));
  CK_ULONG n = 0;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotList(CK_FALSE, nullptr, &n));
  // The failed create left no partial state, so a plain C_Initialize still succeeds afterwards.
  EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
}

TEST_F(P11Module, OwnLockNameKeepsSlashesOutOfTheOemPart) {
  // The OEM id is global, so it is saved here and restored at the end for the tests that follow.
  char saved[sizeof g_p11_oem_id];
  std::memcpy(saved, g_p11_oem_id, sizeof saved);
  std::strcpy(g_p11_oem_id, "../etc/x");
  char name[128];
  rx::p11::global_lock_name(name, sizeof name);
  // The slashes in "../etc/x" become underscores, so the OEM part cannot add path separators to
  // the lock name.
  EXPECT_STREQ("Global\\ZERora11Ridev_.._etc_x", name);
  // The lock can be made with that OEM id, and excludes another thread.
  init();
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  // inside counts the threads between lock and unlock. Each time a thread enters while inside is
  // already nonzero, overlap grows. The yield widens the window in which another thread could slip
  // in.
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      CK_INFO info;
      rx::p11::CK_I_ext_functions.lock(rx::p11::g_pMutex);
      if (inside++ != 0) ++overlap;
      std::this_thread::yield();
      --inside;
      rx::p11::CK_I_ext_functions.unlock(rx::p11::g_pMutex);
      (void)C_GetInfo(&info);
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  EXPECT_EQ(0, overlap.load());
  std::memcpy(g_p11_oem_id, saved, sizeof saved);
}

TEST_F(P11Module, NotInitialisedAndArgumentChecks) {
  CK_INFO info;
  CK_ULONG n = 0;
  CK_SESSION_HANDLE h = 0;
  CK_SLOT_ID s = 0;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotList(CK_FALSE, nullptr, &n));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED,
            C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr));
  int dummy;
  // A non-null reserved pointer is refused with CKR_ARGUMENTS_BAD even before the module is
  // initialised.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Finalize(&dummy));
  init();
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetInfo(nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSlotList(CK_FALSE, nullptr, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSlotInfo(0, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetTokenInfo(0, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetMechanismList(0, nullptr, nullptr));
  // Flag value 2 is not accepted by C_WaitForSlotEvent. With CKF_DONT_BLOCK and no pending event,
  // the call returns CKR_NO_EVENT.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(2, &s, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
  EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr));
  // Leaving out CKF_SERIAL_SESSION is refused as CKR_SESSION_PARALLEL_NOT_SUPPORTED, before the
  // output pointer is checked on the next line.
  EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, C_OpenSession(0, 0, nullptr, nullptr, &h));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
  // Slot 0 is a placeholder slot without a token; 88888 is no slot.
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(0, reinterpret_cast<CK_TOKEN_INFO*>(&info)));
  EXPECT_EQ(CKR_OK, C_CloseAllSessions(0));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, C_OpenSession(88888, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetTokenInfo(88888, reinterpret_cast<CK_TOKEN_INFO*>(&info)));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, C_CloseAllSessions(88888));
  EXPECT_EQ(CKR_FUNCTION_NOT_PARALLEL, C_CancelFunction(1));
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_GetOperationState(1, nullptr, &n));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_FindObjectsFinal(12345));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_FindObjectsInit(12345, nullptr, 0));
  CK_MECHANISM m{CKM_SHA256, nullptr, 0};
  // No session exists. A null mechanism is reported as CKR_ARGUMENTS_BAD, while a valid mechanism
  // on handle 1 gets CKR_SESSION_HANDLE_INVALID.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_EncryptInit(1, nullptr, 0));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_DigestInit(1, &m));
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_VerifyRecoverInit(1, &m, 0));
  EXPECT_EQ(CKR_DEVICE_REMOVED, V_ForceLogout(3));
}

TEST_F(P11Module, FunctionTablesAndModuleInformation) {
  CK_FUNCTION_LIST* fl = nullptr;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetFunctionList(nullptr));
  ASSERT_EQ(CKR_OK, C_GetFunctionList(&fl));
  // The function list reports version 2.2. C_GetInfo below reports cryptoki 2.20.
  EXPECT_EQ(2, fl->version.major);
  EXPECT_EQ(2, fl->version.minor);
  EXPECT_EQ(&C_Initialize, fl->C_Initialize);
  EXPECT_EQ(&C_GetSessionInfo, fl->C_GetSessionInfo);
  EXPECT_EQ(&C_DecryptVerifyUpdate, fl->C_DecryptVerifyUpdate);
  EXPECT_EQ(&C_WaitForSlotEvent, fl->C_WaitForSlotEvent);
  V_FUNCTION_LIST* vl = nullptr;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_GetExtFunctionList(nullptr));
  ASSERT_EQ(CKR_OK, V_GetExtFunctionList(&vl));
  EXPECT_EQ(1, vl->version.major);
  EXPECT_EQ(0, vl->version.minor);
  EXPECT_EQ(&V_GetUserInfo, vl->V_GetUserInfo);
  EXPECT_EQ(&V_SetEnumString, vl->V_SetEnumString);
  EXPECT_EQ(&V_ConstructMSCMapFiles, vl->V_ConstructMSCMapFiles);
  // Every reserved entry of the extension table is null.
  for (void* p : vl->reserved) EXPECT_EQ(nullptr, p);

  init();
  CK_INFO info;
  ASSERT_EQ(CKR_OK, C_GetInfo(&info));
  EXPECT_EQ(2, info.cryptokiVersion.major);
  EXPECT_EQ(20, info.cryptokiVersion.minor);
  // Blank padded, no terminator.
  EXPECT_EQ(std::string("Tavrin Technology") + std::string(15, ' '),
            field(info.manufacturerID, 32));
  EXPECT_EQ(std::string("Tavrin PKCS11# Library") + std::string(10, ' '),
            field(info.libraryDescription, 32));
  EXPECT_EQ(2, info.libraryVersion.major);
  EXPECT_EQ(0, info.libraryVersion.minor);
}

TEST_F(P11Module, SlotListSizeProtocolWithPlaceholders) {
  init();
  CK_ULONG n = 99;
  // With no token plugged, the present-only list is empty. The count is overwritten with 0 both
  // for a size query and when a buffer is given.
  ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(0u, n);
  n = 77;
  CK_SLOT_ID list[8];
  ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, list, &n));
  EXPECT_EQ(0u, n);  // set, not left as given
  ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, nullptr, &n));
  // Without a token, all-slots queries show 4 placeholder slots, numbered 0 to 3. A 3-entry buffer
  // is refused, and the count is corrected to 4.
  EXPECT_EQ(4u, n);
  n = 3;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetSlotList(CK_FALSE, list, &n));
  EXPECT_EQ(4u, n);
  n = 8;
  ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, list, &n));
  ASSERT_EQ(4u, n);
  for (CK_ULONG i = 0; i < 4; ++i) EXPECT_EQ(i, list[i]);

  // later() comes before each check that must see a change on the bus. Once a token is plugged,
  // the placeholders disappear from both lists.
  plug("P1");
  later();
  EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, slots(CK_TRUE));
  EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, slots(CK_FALSE));  // no placeholders with a token
  plug("P2");
  later();
  EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), slots());
  n = 1;
  // Two present slots do not fit a one-entry buffer, and n is corrected to 2.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetSlotList(CK_TRUE, list, &n));
  EXPECT_EQ(2u, n);
}

TEST_F(P11Module, SlotIdsFollowPlugAndUnplugAndTheCacheHoldsThreeSeconds) {
  init();
  plug("A");
  later();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  // Connect the token so that the presence check has something to ask.
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  plug("B");
  // Within the cache time the list is not enumerated again.
  EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  later();
  ASSERT_EQ((std::vector<CK_SLOT_ID>{0, 1}), slots());
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(1, &ti));
  // Both gone at once: one refresh drops both.
  bus().unplug("A");
  bus().unplug("B");
  later();
  EXPECT_TRUE(slots().empty());
  plug("C");
  later();
  EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  plug("D");
  later();
  EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), slots());
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(1, &ti));
  // The first removed, a third plugged: the third takes the freed slot 0.
  bus().unplug("C");
  later();
  // Slot 1 keeps its id after C is removed. E then takes the freed id 0, so the list reads {1, 0},
  // and slot 0 now reports E's serial number.
  EXPECT_EQ(std::vector<CK_SLOT_ID>{1}, slots());
  plug("E");
  later();
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 0}), slots());
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_EQ("E", std::string(reinterpret_cast<char*>(ti.serialNumber), 1));
}

TEST_F(P11Module, SlotInformation) {
  init();
  CK_SLOT_INFO si;
  // Only the slots the slot list can name exist.
  EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(17, &si));
  ASSERT_EQ(CKR_OK, C_GetSlotInfo(3, &si));
  EXPECT_EQ("Virtual Slot 3" + std::string(64 - 14, ' '), field(si.slotDescription, 64));
  EXPECT_EQ(std::string(32, ' '), field(si.manufacturerID, 32));
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT), si.flags);
  EXPECT_EQ(1, si.hardwareVersion.major);
  plug("S1");
  later();
  slots();
  ASSERT_EQ(CKR_OK, C_GetSlotInfo(0, &si));
  // With a token plugged and the list refreshed, slot 0 gains CKF_TOKEN_PRESENT.
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT), si.flags);
  // A module that never listed its slots reports the plugged token at the
  // first slot call.
  C_Finalize(nullptr);
  // Finalising and resetting the core gives a module that has never listed its slots. Its first
  // C_GetSlotInfo must already find the token in slot 0, slot 1 is a placeholder, and 4 is past
  // the four slots.
  rx::p11::g_pkcs11_core.reset();
  init();
  ASSERT_EQ(CKR_OK, C_GetSlotInfo(0, &si));
  EXPECT_NE(0u, si.flags & CKF_TOKEN_PRESENT);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(1, &ti));  // a placeholder slot
  EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetTokenInfo(4, &ti));
}

TEST_F(P11Module, TokenInformationFreshAndInitialisedToken) {
  vtok::token_config c;
  c.serial = "TI1";
  c.label = "my token";
  bus().plug(c);
  init();
  slots();
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  // Text fields are blank padded to their fixed widths. The manufacturer field must contain no
  // NUL, and utcTime is all blanks.
  EXPECT_EQ("my token" + std::string(24, ' '), field(ti.label, 32));
  EXPECT_EQ("RX7100" + std::string(10, ' '), field(ti.model, 16));
  EXPECT_EQ("TI1" + std::string(13, ' '), field(ti.serialNumber, 16));
  EXPECT_EQ(std::string::npos, field(ti.manufacturerID, 32).find('\0'));
  EXPECT_EQ(std::string(16, ' '), field(ti.utcTime, 16));
  // A fresh token is not initialised yet, but it already reports an RNG and requires a login. PINs
  // must be 4 to 16 characters.
  EXPECT_EQ(0u, ti.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_RNG | CKF_LOGIN_REQUIRED),
            ti.flags & (CKF_RNG | CKF_LOGIN_REQUIRED));
  EXPECT_EQ(16u, ti.ulMaxPinLen);
  EXPECT_EQ(4u, ti.ulMinPinLen);

  // After an application is made on the token, the module is restarted so that it reads the token
  // again. The token then reports both the token and the user PIN as initialised.
  make_app("TI1");
  C_Finalize(nullptr);
  rx::p11::g_pkcs11_core.reset();
  init();
  slots();
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_NE(0u, ti.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_NE(0u, ti.flags & CKF_USER_PIN_INITIALIZED);
}

}  // namespace
