// Files through the rx7100-vtoken service: contents, sizes and rights are
// kept across a restart of the service; the PIN verification that allowed
// reading is not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using namespace skfsvc;

using namespace std::string_literals;

// Uses the shared lock-directory setup; the fixture adds nothing.
class SkfFilesService : public skfsvc::lock_dir_test {};

TEST_F(SkfFilesService, FilesSurviveARestart) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("F1", svc.plug({"--serial", "F1"}));
  // The 5000-byte file spans several pieces. Its pattern, i*13+5 wrapping at 256, makes a shifted
  // or cut-short read show up in the comparison.
  std::vector<BYTE> big(5000), small = {1, 2, 3};
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 13 + 5);

  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("F1"), &dev));
    // The device is authenticated before the application is created.
    ASSERT_EQ(SAR_OK, VKF_DevAuth(dev, kAuthKey, 16));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, cs("APP"), cs("admin-1"), 5, cs("user-1"), 5,
                                            0xFF, &app));
    ULONG retry = 0;
    // The user PIN is verified here, and later reads of "private", created with rights 0x10,
    // depend on that verification.
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-1"), &retry));
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs("private"), 5000, 0x10, 0x10));
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs("public"), 3, 0xFF, 0xFF));
    // "gone" is created and then deleted, so the listing after the restart must not show it.
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs("gone"), 1, 0xFF, 0xFF));
    ASSERT_EQ(SAR_OK, SKF_WriteFile(app, cs("private"), 0, big.data(), 5000));
    ASSERT_EQ(SAR_OK, SKF_WriteFile(app, cs("public"), 0, small.data(), 3));
    ASSERT_EQ(SAR_OK, SKF_DeleteFile(app, cs("gone")));
  }

  ASSERT_TRUE(svc.stop()) << svc.log();
  ASSERT_TRUE(svc.start()) << svc.log();

  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("F1"), &dev));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, cs("APP"), &app));
    char list[256];
    ULONG size = sizeof list;
    ASSERT_EQ(SAR_OK, SKF_EnumFiles(app, list, &size));
    // Exactly the two files left, as a NUL-separated list ending in a double NUL.
    EXPECT_EQ("private\0public\0\0"s, std::string(list, size));
    FILEATTRIBUTE info{};
    ASSERT_EQ(SAR_OK, SKF_GetFileInfo(app, cs("private"), &info));
    EXPECT_EQ(5000u, info.FileSize);
    EXPECT_EQ(0x10u, info.ReadRights);
    EXPECT_EQ(0x10u, info.WriteRights);

    std::vector<BYTE> back(5000);
    ULONG len = 3;
    ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs("public"), 0, 3, back.data(), &len));
    EXPECT_EQ(small, std::vector<BYTE>(back.begin(), back.begin() + 3));
    len = 5000;
    // The rights survived, but with no verification since the restart the private file cannot be
    // read.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ReadFile(app, cs("private"), 0, 5000, back.data(), &len));
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-1"), &retry));
    len = 5000;
    // After a fresh PIN verification the full 5000 bytes read back unchanged.
    ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs("private"), 0, 5000, back.data(), &len));
    EXPECT_EQ(5000u, len);
    EXPECT_EQ(big, back);
  }
  EXPECT_TRUE(svc.stop()) << svc.log();
}

}  // namespace
