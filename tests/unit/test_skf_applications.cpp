// Applications through the token API against the in-process virtual token:
// creation, opening, closing, deletion and their error codes, the name list
// in pieces, the hidden application, device authentication and PIN
// verification.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rx7100_cmd.h"
#include "rx7100_objects.h"
#include "skf_objects_test_env.h"
#include "token_api/gm_sc_mgr.h"

namespace {

using namespace std::string_literals;

// Two calls: a size query with a null buffer, then the fill; the string is cut to the size
// reported, so it keeps the double terminator ("APP\0\0" is 5 bytes) and an empty list comes back
// as "".
std::string enum_apps(DEVHANDLE dev) {
  ULONG size = 0;
  EXPECT_EQ(SAR_OK, SKF_EnumApplication(dev, nullptr, &size));
  std::string list(size, '\0');
  EXPECT_EQ(SAR_OK, SKF_EnumApplication(dev, list.data(), &size));
  list.resize(size);
  return list;
}

TEST_F(SkfObjectsTest, ApplicationsAreCreatedOpenedClosedAndDeleted) {
  authenticate();
  HAPPLICATION created = create_app("APP");
  ASSERT_NE(nullptr, created);
  EXPECT_EQ("APP\0\0"s, enum_apps(dev_));

  HAPPLICATION again = nullptr;
  // A name that exists fails with SAR_APPLICATION_EXISTS, and the token's status word stays
  // readable through SKF_GetLastDevError.
  EXPECT_EQ(SAR_APPLICATION_EXISTS, SKF_CreateApplication(dev_, cs("APP"), cs("a"), 3, cs("u"), 3,
                                                         0x11, &again));
  EXPECT_EQ(0x6A89u, SKF_GetLastDevError(dev_));

  // Two opens, two handles; closing one leaves the other working.
  HAPPLICATION one = open_app("APP"), two = open_app("APP");
  // Each open returns a new handle, also distinct from the one returned by create.
  ASSERT_NE(one, two);
  ASSERT_NE(created, one);
  EXPECT_EQ(SAR_OK, SKF_CloseApplication(one));
  // A closed handle is no longer known, so closing it again fails.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseApplication(one));
  ULONG size = 0;
  EXPECT_EQ(SAR_OK, SKF_EnumContainer(two, nullptr, &size));

  // Deletion ends every handle of the application on this device.
  EXPECT_EQ(SAR_OK, SKF_DeleteApplication(dev_, cs("APP")));
  // Both the opened handle and the one from creation stop working.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EnumContainer(two, nullptr, &size));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EnumContainer(created, nullptr, &size));
  EXPECT_EQ(""s, enum_apps(dev_));

  HAPPLICATION gone = nullptr;
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev_, cs("APP"), &gone));
  // Opening a deleted application records its own status word, different from the one for an
  // existing name.
  EXPECT_EQ(0x6A88u, SKF_GetLastDevError(dev_));
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_DeleteApplication(dev_, cs("APP")));
}

TEST_F(SkfObjectsTest, DeletionNeedsDeviceAuthenticationOfThisDeviceHandle) {
  authenticate();
  create_app("KEEP");
  // A second handle on the same token "OBJ1".
  DEVHANDLE other = connect("OBJ1");  // a handle that never authenticated
  // Clearing the record makes commands() count only what follows; zero proves the refusal came
  // from the library without a command.
  token().clear_record();
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_DeleteApplication(other, cs("KEEP")));
  EXPECT_EQ(0u, commands());
  EXPECT_EQ("KEEP\0\0"s, enum_apps(other));
  // The token refuses it too when asked directly without authentication.
  os().volatiles().device_authenticated = false;
  void* t = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(dev_)->get_transport();
  EXPECT_EQ(2, app_delete_application(t, "KEEP"));
  EXPECT_EQ(0x6982, get_last_sw());
  EXPECT_EQ("KEEP\0\0"s, enum_apps(dev_));
}

// Values the application record cannot hold are refused before anything is
// sent instead of being cut (a cut PIN could never be verified).
TEST_F(SkfObjectsTest, RecordValuesThatDoNotFitAreRefusedWithoutACommand) {
  authenticate();
  struct row {
    const char* what;
    std::string name, admin, user;
    DWORD rights;
  };
  // Each row has one value out of range and the rest valid: a 32-byte name fails while 31 bytes
  // work below, a 17-byte admin PIN fails while 16 work, and empty name or user PIN fail.
  const std::vector<row> rows = {
      {"rights 0x20", "A", "admin", "user", 0x20},
      {"32-byte name", std::string(32, 'n'), "admin", "user", 0xFF},
      {"17-byte admin PIN", "A", std::string(17, '1'), "user", 0xFF},
      {"32-byte user PIN", "A", "admin", std::string(32, '2'), 0xFF},
      {"empty name", "", "admin", "user", 0xFF},
      {"empty user PIN", "A", "admin", "", 0xFF},
  };
  // Cleared once, so the final count of zero covers every row and the null-pointer calls.
  token().clear_record();
  for (const row& r : rows) {
    HAPPLICATION app = nullptr;
    // Create and update are checked against the same row; the row's text names the failure.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateApplication(dev_, cs(r.name), cs(r.admin), 5,
                                                         cs(r.user), 5, r.rights, &app))
        << r.what;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_UpdateApplication(dev_, cs(r.name), cs(r.admin), 5,
                                                         cs(r.user), 5, r.rights, &app))
        << r.what;
  }
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateApplication(dev_, nullptr, cs("a"), 5, cs("u"), 5, 0xFF, &app));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateApplication(dev_, cs("A"), cs("a"), 5, cs("u"), 5, 0xFF, nullptr));
  // An unknown device handle is refused as a parameter error here.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateApplication(reinterpret_cast<DEVHANDLE>(0x7777), cs("A"),
                                                       cs("a"), 5, cs("u"), 5, 0xFF, &app));
  EXPECT_EQ(0u, commands());

  // The longest values that fit work end to end.
  const std::string name(31, 'N'), pin(16, '7');
  // The same 16-byte PIN serves as admin and user PIN; both verify, so neither was cut.
  ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev_, cs(name), cs(pin), 5, cs(pin), 5, 0x11, &app));
  ULONG retry = 0;
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs(pin), &retry));
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, ADMIN_TYPE, cs(pin), &retry));
}

TEST_F(SkfObjectsTest, TheHiddenApplicationIsNeverListedAndSurvivesFormat) {
  const std::string hidden = "\xC8\xB0\xD9\xB7\xA1\xD4\xD5\xD5";
  EXPECT_EQ(""s, enum_apps(dev_));
  // Opened without any authentication, with its container.
  HAPPLICATION app = open_app(hidden);
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, cs(hidden), &cont));
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, SKF_EnumContainer(app, nullptr, &size));
  EXPECT_EQ(0u, size);
  authenticate();
  // The status word comes back as it is, not as an SAR code.
  EXPECT_EQ(0x6985u, SKF_DeleteApplication(dev_, cs(hidden)));
  HAPPLICATION dup = nullptr;
  EXPECT_EQ(SAR_APPLICATION_EXISTS,
            SKF_CreateApplication(dev_, cs(hidden), cs("a"), 5, cs("u"), 5, 0xFF, &dup));

  create_app("GONE");
  void* t = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(dev_)->get_transport();
  const std::vector<unsigned char> devinfo(RX_FORMAT_DEVINFO_LEN, 0), extra(RX_FORMAT_EXTRA_LEN, 0);
  // Format through the command layer with zeroed device information: the ordinary application is
  // gone, the hidden one still opens with its container.
  ASSERT_EQ(0, app_dev_format(t, devinfo.data(), extra.data(), 0, 0, 0));
  EXPECT_EQ(""s, enum_apps(dev_));
  HAPPLICATION after = nullptr;
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev_, cs("GONE"), &after));
  after = open_app(hidden);
  EXPECT_EQ(SAR_OK, SKF_OpenContainer(after, cs(hidden), &cont));
}

TEST_F(SkfObjectsTest, ManyApplicationsAreListedAcrossSeveralPieces) {
  authenticate();
  std::vector<std::string> names;
  // Sixteen names of 31 bytes (29 letters and a two-digit number from 10 to 25), large enough that
  // a listing needs more than one piece.
  for (int i = 0; i < 16; ++i) {
    names.push_back(std::string(29, static_cast<char>('a' + i)) + std::to_string(10 + i));
    create_app(names.back());
  }
  HAPPLICATION extra = nullptr;
  // A seventeenth application finds no room on this token.
  EXPECT_EQ(SAR_NO_ROOM, SKF_CreateApplication(dev_, cs("ONE-TOO-MANY"), cs("a"), 5, cs("u"), 5,
                                               0xFF, &extra));
  token().clear_record();
  const std::string expected = list_of(names);
  EXPECT_EQ(expected, enum_apps(dev_));
  // enum_apps lists twice (size query and fill), each listing taking two 0x22 commands, hence 4.
  EXPECT_EQ(2u * 2, commands_with_ins(0x22)) << "two listings of two pieces each";

  char small[8];
  // A size one byte short of the list gives SAR_BUFFER_TOO_SMALL and sets size to the full length.
  ULONG size = static_cast<ULONG>(expected.size() - 1);
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumApplication(dev_, small, &size));
  EXPECT_EQ(expected.size(), size);
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EnumApplication(dev_, small, nullptr));
}

// A token that keeps answering "more follows" cannot hold the caller: an
// empty piece ends the list, and a list beyond the bound fails.
TEST_F(SkfObjectsTest, ListsEndOnAnEmptyPieceAndFailBeyondTheirBound) {
  // Counts calls across both listings made by enum_apps.
  int calls = 0;
  // Replaces the token's 0x80/0x22 command; the status always says more follows, so only the empty
  // piece on odd calls ends each listing with "X\0".
  os().register_handler(0x80, 0x22, [&calls](vtok::card_os&, const vtok::command&) {
    vtok::response r;
    // Every listing: one name, then an empty piece.
    if (calls++ % 2 == 0) r.data = {'X', 0};
    r.sw = 0x6A9E;
    return r;
  });
  EXPECT_EQ("X\0"s, enum_apps(dev_));

  calls = 0;
  // Every piece is 1000 bytes ending in a zero and always says more follows, so only the library's
  // bound stops it: SAR_FAIL after at most 66 commands.
  os().register_handler(0x80, 0x22, [&calls](vtok::card_os&, const vtok::command&) {
    ++calls;
    vtok::response r;
    r.data.assign(1000, 'y');
    r.data.back() = 0;
    r.sw = 0x6A9E;
    return r;
  });
  ULONG size = 0;
  EXPECT_EQ(SAR_FAIL, SKF_EnumApplication(dev_, nullptr, &size));
  EXPECT_LE(calls, 66);
}

TEST_F(SkfObjectsTest, ExtendedApplicationInformation) {
  HAPPLICATION app = nullptr;
  // Without device authentication the extended create is refused.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateApplicationEx(dev_, cs("EX"), cs(kAdminPin), 5,
                                                         cs(kUserPin), 5, 0xFF, 1, 2, 3, 4, &app));
  authenticate();
  // Only the low bytes of the four values travel; the rights are not checked.
  ASSERT_EQ(SAR_OK, SKF_CreateApplicationEx(dev_, cs("EX"), cs(kAdminPin), 5, cs(kUserPin), 5,
                                            0x20, 0x1A1, 0x2B2, 0x3C3, 0x4D4, &app));
  BYTE b[4] = {};
  ULONG value = 7;
  ASSERT_EQ(SAR_OK, SKF_GetApplicationInfoEx(app, &b[0], &b[1], &b[2], &b[3], &value));
  EXPECT_EQ((std::vector<BYTE>{0xA1, 0xB2, 0xC3, 0xD4}), std::vector<BYTE>(b, b + 4));
  // The value is 0 before any PIN, 0x10 after the user login, 0x11 once the admin PIN is verified
  // as well.
  EXPECT_EQ(0u, value);
  login(app);
  ASSERT_EQ(SAR_OK, SKF_GetApplicationInfoEx(app, &b[0], &b[1], &b[2], &b[3], &value));
  EXPECT_EQ(0x10u, value);
  ULONG retry = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, ADMIN_TYPE, cs(kAdminPin), &retry));
  ASSERT_EQ(SAR_OK, SKF_GetApplicationInfoEx(app, &b[0], &b[1], &b[2], &b[3], &value));
  EXPECT_EQ(0x11u, value);

  // A short answer is refused rather than read past.
  os().register_handler(0xC0, 0x60, [](vtok::card_os&, const vtok::command&) {
    vtok::response r;
    r.data = {1, 2, 3, 4, 5, 6};
    return r;
  });
  EXPECT_EQ(SAR_FAIL, SKF_GetApplicationInfoEx(app, &b[0], &b[1], &b[2], &b[3], &value));
  // A null application handle is reported as an invalid handle.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetApplicationInfoEx(nullptr, &b[0], &b[1], &b[2], &b[3], &value));
}

TEST_F(SkfObjectsTest, PinVerificationCountsTriesAndLocks) {
  authenticate();
  HAPPLICATION app = create_app("PINS");
  ULONG retry = 99;
  // A fresh application reports 5 tries after one wrong PIN.
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, USER_TYPE, cs("wrong"), &retry));
  EXPECT_EQ(5u, retry);
  login(app);  // success restores the tries
  // After the reset each wrong PIN reports the tries left, 5 down to 1; the next one locks with 0.
  for (ULONG left = 5; left > 0; --left) {
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, USER_TYPE, cs("wrong"), &retry));
    EXPECT_EQ(left, retry);
  }
  EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyPIN(app, USER_TYPE, cs("wrong"), &retry));
  EXPECT_EQ(0u, retry);
  // Set to 99 so the check proves the locked call writes 0 even for the right PIN.
  retry = 99;
  EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyPIN(app, USER_TYPE, cs(kUserPin), &retry));
  EXPECT_EQ(0u, retry);
  EXPECT_EQ(0x6983u, SKF_GetLastDevError(dev_));
  // The administrator PIN is counted apart.
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, ADMIN_TYPE, cs(kAdminPin), &retry));

  // Type 2 is neither the user nor the admin type.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_VerifyPIN(app, 2, cs(kUserPin), &retry));
  // A PIN beyond 32 bytes counts by its first 32: a wrong one costs a try.
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, ADMIN_TYPE, cs(std::string(33, '1')), &retry));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_VerifyPIN(nullptr, USER_TYPE, cs(kUserPin), &retry));
  // An empty PIN asks for a fingerprint: a token without a sensor does not
  // know the fingerprint commands (6D00, passed through unmapped).
  EXPECT_EQ(0x6D00u, SKF_VerifyPIN(app, USER_TYPE, cs(""), &retry));
}

TEST_F(SkfObjectsTest, UpdateReplacesThePinsOfAnExistingApplication) {
  authenticate();
  HAPPLICATION app = create_app("UPD");
  HAPPLICATION updated = nullptr;
  ASSERT_EQ(SAR_OK, SKF_UpdateApplication(dev_, cs("UPD"), cs("new-admin"), 3, cs("new-user"), 3,
                                          0x10, &updated));
  ASSERT_NE(app, updated);
  ULONG retry = 0;
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(updated, USER_TYPE, cs(kUserPin), &retry));
  // The update set the user tries to 3, so one wrong PIN leaves 2.
  EXPECT_EQ(2u, retry);
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(updated, USER_TYPE, cs("new-user"), &retry));
  HAPPLICATION none = nullptr;
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_UpdateApplication(dev_, cs("NONE"), cs("a"), 3,
                                                              cs("u"), 3, 0x10, &none));
}

TEST_F(SkfObjectsTest, DeviceAuthenticationReportsTriesLeftAsABareCount) {
  unsigned char wrong[16] = {};
  // The result is the bare count of tries left, not an SAR code: a wrong key leaves 14 of the 15
  // restored at the end.
  EXPECT_EQ(14u, VKF_DevAuth(dev_, wrong, 16));
  unsigned char random[16] = {};
  // Only 8 random bytes are filled; the other 8 stay zero, and this wrong key leaves 13.
  ASSERT_EQ(0, app_gen_random(gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(dev_)->get_transport(),
                              random, 8));
  EXPECT_EQ(13u, SKF_DevAuth(dev_, random, 16));
  // An unknown handle fails with SAR_FAIL; a null key or an 8-byte key is a parameter error.
  EXPECT_EQ(SAR_FAIL, VKF_DevAuth(reinterpret_cast<DEVHANDLE>(0x7777), kFactoryAuthKey, 16));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DevAuth(dev_, nullptr, 16));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_DevAuth(dev_, kFactoryAuthKey, 8));
  authenticate();
  // A successful authentication restores the count to 15.
  EXPECT_EQ(15, os().persistent().dev_auth_retries);
}

}  // namespace
