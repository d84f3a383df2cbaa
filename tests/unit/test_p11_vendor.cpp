// The vendor pass-through functions of the PKCS#11 module against the
// in-process virtual token: application files, device capabilities, the
// application's information, the label, sectors and the inquiry string,
// with their argument checks.
#include "p11_test_env.h"

#include "skf_files.h"

namespace {

// Each test gets one token carrying an application, seen by the module as its only slot 0, and a
// session h_ opened on that slot without login.
class P11Vendor : public P11Test {
 protected:
  // The token must be plugged and given its application before init() so the module finds it as a
  // slot; the slot assertion stops the test before open(0) could use a slot that is missing.
  void SetUp() override {
    P11Test::SetUp();
    plug("VEN1");
    make_app("VEN1");
    init();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
    h_ = open(0);
  }
  // The vendor functions take CK_CHAR*, so string literals reach them through this cast.
  static CK_CHAR* name(const char* s) { return reinterpret_cast<CK_CHAR*>(const_cast<char*>(s)); }
  // FilesOfTheApplication offsets this by 50 to get a session handle the module never issued.
  CK_SESSION_HANDLE h_ = 0;
};

TEST_F(P11Vendor, FilesOfTheApplication) {
  // The file work runs with the user logged in; the file is made readable by anyone and writable
  // by the user, and V_GetFileInfo reports both rights back.
  ASSERT_EQ(CKR_OK, login(h_, CKU_USER, "user-pin-1"));
  ASSERT_EQ(CKR_OK, V_CreateFile(h_, name("notes"), 64, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  CK_BYTE data[5] = {'h', 'e', 'l', 'l', 'o'};
  // Five bytes at offset 10 of the 64-byte file; reading 5 bytes at offset 10 returns exactly
  // them.
  ASSERT_EQ(CKR_OK, V_WriteFile(h_, name("notes"), 10, data, sizeof data));
  CK_BYTE out[16] = {};
  CK_ULONG n = sizeof out;
  ASSERT_EQ(CKR_OK, V_ReadFile(h_, name("notes"), 10, 5, out, &n));
  EXPECT_EQ(5u, n);
  EXPECT_EQ(0, std::memcmp(out, data, 5));
  // A 2-byte buffer for a 5-byte read: the token API's SAR_BUFFER_TOO_SMALL comes back as the
  // CK_RV and n is set to the 5 bytes needed.
  n = 2;
  EXPECT_EQ(static_cast<CK_RV>(SAR_BUFFER_TOO_SMALL), V_ReadFile(h_, name("notes"), 0, 5, out, &n));
  EXPECT_EQ(5u, n);
  CK_ULONG size = 0, rd = 0, wr = 0;
  ASSERT_EQ(CKR_OK, V_GetFileInfo(h_, name("notes"), &size, &rd, &wr));
  EXPECT_EQ(64u, size);
  EXPECT_EQ(static_cast<CK_ULONG>(SECURE_ANYONE_ACCOUNT), rd);
  EXPECT_EQ(static_cast<CK_ULONG>(SECURE_USER_ACCOUNT), wr);
  // Numbers that would be cut to 32 bits are refused, not wrapped.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_WriteFile(h_, name("notes"), 0x100000000ul + 10, data, 5));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_ReadFile(h_, name("notes"), 0, 0x100000005ul, out, &n));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_CreateFile(h_, name("big"), 0x100000040ul, 0xFF, 0xFF));
  // A null length, name or size pointer is refused before anything reaches the token.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_ReadFile(h_, name("notes"), 0, 5, out, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_WriteFile(h_, nullptr, 0, data, 5));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_GetFileInfo(h_, name("notes"), nullptr, &rd, &wr));
  ASSERT_EQ(CKR_OK, V_DeleteFile(h_, name("notes")));
  EXPECT_NE(CKR_OK, V_GetFileInfo(h_, name("notes"), &size, &rd, &wr));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, V_DeleteFile(h_ + 50, name("notes")));
}

TEST_F(P11Vendor, DeviceAndApplicationInformation) {
  // feature starts at 99 so a call that left it untouched would fail the bit check.
  CK_ULONG caps = 0, feature = 99;
  ASSERT_EQ(CKR_OK, V_GetDevCaps(0, &caps, &feature));
  EXPECT_EQ(0u, feature & 0x2);  // no sensor on this token
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_GetDevCaps(0, nullptr, &feature));
  // There is no slot 3; it is reported as a removed device.
  EXPECT_EQ(CKR_DEVICE_REMOVED, V_GetDevCaps(3, &caps, &feature));

  CK_CHAR app[64];
  // Filled with 'x' first, so the check proves the name is padded with zero bytes over all 64, not
  // just terminated.
  std::memset(app, 'x', sizeof app);
  CK_BYTE b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  CK_ULONG state = 99;
  ASSERT_EQ(CKR_OK, V_GetApplicationInfo(0, app, &b1, &b2, &b3, &b4, &state));
  EXPECT_EQ(std::string("RX7100RSA") + std::string(64 - 9, '\0'),
            std::string(reinterpret_cast<char*>(app), 64));
  EXPECT_EQ(0u, state);  // nothing verified
  ASSERT_EQ(CKR_OK, login(h_, CKU_USER, "user-pin-1"));
  ASSERT_EQ(CKR_OK, V_GetApplicationInfo(0, app, &b1, &b2, &b3, &b4, &state));
  EXPECT_NE(0u, state);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_GetApplicationInfo(0, app, &b1, nullptr, &b3, &b4, &state));
}

TEST_F(P11Vendor, LabelSectorsAndInquiryString) {
  ASSERT_EQ(CKR_OK, V_SetTokenLabel(h_, utf8("relabelled")));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  // Only the first 10 bytes of the fixed-width label field are compared.
  EXPECT_EQ("relabelled", std::string(reinterpret_cast<char*>(ti.label), 10));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_SetTokenLabel(h_, nullptr));
  // A HID token has no CD-ROM partition and no SCSI inquiry text: the
  // token API's refusal reaches the caller.
  CK_BYTE sector[2048];
  EXPECT_EQ(static_cast<CK_RV>(SAR_INVALIDPARAMERR), V_ReadSectors(h_, 0, 1, sector));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_ReadSectors(h_, 0, 1, nullptr));
  // A start sector beyond 32 bits is refused like the file offsets above.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_WriteSectors(h_, 0x100000000ul, 1, sector));
  EXPECT_EQ(static_cast<CK_RV>(SAR_INVALIDPARAMERR),
            V_SetInqString(0, name("VENDOR"), name("PRODUCT")));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_SetInqString(0, nullptr, name("PRODUCT")));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_RemoteUnblockUserPin(h_, nullptr, 4));
  CK_ULONG retries = 0;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_RemoteUnblockUserPinMS(h_, nullptr, 4, nullptr, &retries));
}

}  // namespace
