// Applications, containers and certificates through the rx7100-vtoken
// service: what a token keeps across a restart of the service (the card
// file system) and what it does not (PIN verification, open applications).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rx7100_app.h"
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

// Returns the NUL-separated application list, embedded NULs included, so it can be compared
// exactly.
std::string list_apps(DEVHANDLE dev) {
  char buf[1024];
  ULONG size = sizeof buf;
  EXPECT_EQ(SAR_OK, SKF_EnumApplication(dev, buf, &size));
  return std::string(buf, size);
}

// Returns the container list the same way. An empty result means the call reported a size of 0.
std::string list_containers(HAPPLICATION app) {
  char buf[2048];
  ULONG size = sizeof buf;
  EXPECT_EQ(SAR_OK, SKF_EnumContainer(app, buf, &size));
  return std::string(buf, size);
}

class SkfObjectsService : public skfsvc::lock_dir_test {};

TEST_F(SkfObjectsService, ApplicationsContainersAndCertificatesSurviveARestart) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("K1", svc.plug({"--serial", "K1"}));
  std::vector<BYTE> cert(2500);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<BYTE>(i * 7 + 3);

  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("K1"), &dev));
    ASSERT_EQ(SAR_OK, VKF_DevAuth(dev, kAuthKey, 16));
    HAPPLICATION app = nullptr;
    // Two applications are created. app is overwritten by the second, so every later call in this
    // block acts on SECOND.
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, cs("KEPT"), cs("admin-1"), 5, cs("user-1"), 5,
                                            0x11, &app));
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, cs("SECOND"), cs("admin-2"), 5, cs("user-2"), 5,
                                            0xFF, &app));
    ULONG retry = 0;
    // The user PIN is verified before creating the container and importing the certificate.
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-2"), &retry));
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, cs("signing"), &c));
    // The 2500-byte certificate spans several pieces. Its i*7+3 pattern lets the comparison after
    // the restart catch any misplaced byte.
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(c, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
    BYTE ext[4] = {1, 2, 3, 4};
    // Stores four bytes under tag 0x0A0B; the restart later checks that they are still there.
    ASSERT_EQ(0u, SKF_SetContainerExInfo(c, 0x0A0B, sizeof ext, ext));
    // One wrong PIN: the count of tries is kept too.
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, ADMIN_TYPE, cs("nope"), &retry));
    EXPECT_EQ(4u, retry);
  }

  // Restarting keeps applications, containers, certificates and try counts, and drops the PIN
  // verification.
  ASSERT_TRUE(svc.stop()) << svc.log();
  ASSERT_TRUE(svc.start()) << svc.log();

  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("K1"), &dev));
    EXPECT_EQ("KEPT\0SECOND\0\0"s, list_apps(dev));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, cs("SECOND"), &app));
    EXPECT_EQ("signing\0\0"s, list_containers(app));
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, cs("signing"), &c));
    ULONG len = 0;
    // The first call passes a null buffer and learns the length; the second fetches that many
    // bytes.
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(c, TRUE, nullptr, &len));
    std::vector<BYTE> back(len);
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(c, TRUE, back.data(), &len));
    EXPECT_EQ(cert, back);
    BYTE ext[8] = {};
    // The last stored byte, 4, comes back at index 3.
    EXPECT_EQ(0u, SKF_GetContainerExInfo(c, 0x0A0B, sizeof ext, ext));
    EXPECT_EQ(4, ext[3]);

    // The verification was not kept: the token refuses what needs the user.
    ULONG retry = 0;
    // With no user verification since the restart, the import is refused.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ImportCertificate(c, FALSE, cert.data(), 100));
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, ADMIN_TYPE, cs("nope"), &retry));
    // The count went 5, then 4 before the restart, then 3 now, so the earlier wrong try was kept.
    EXPECT_EQ(3u, retry);
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-2"), &retry));
    ASSERT_EQ(SAR_OK, SKF_DeleteContainer(app, cs("signing")));
    // Deleting the only container leaves a list of size 0, not a lone NUL.
    EXPECT_EQ(""s, list_containers(app));
  }
  EXPECT_TRUE(svc.stop()) << svc.log();
}

}  // namespace
