// The token API's device functions through the rx7100-vtoken service: what a
// token keeps across a restart of the service (label, OEM information) and
// what it does not (device authentication).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands/sm4.h"
#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using namespace std::string_literals;

const uint8_t kDefaultAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                                     '4', '6', '0', '5', '9', '3', '8', '1'};

// One "process" of the library talking to the service, with a listing helper.
class library_session : public skfsvc::library_session {
 public:
  using skfsvc::library_session::library_session;
  // SKF_EnumDev fills a NUL-separated list ending in an extra NUL. The returned string keeps size
  // bytes, embedded NULs included, so comparisons with literals such as "P1\0\0"s check the exact
  // list.
  std::string enum_list() {
    char buf[1024];
    ULONG size = sizeof buf;
    EXPECT_EQ(SAR_OK, SKF_EnumDev(TRUE, buf, &size));
    return std::string(buf, size);
  }
};

// Goes from the API handle to the device object's transport for the command-layer calls. The
// handle must belong to a connected device, because the lookup result is used without a check.
void* transport_of(DEVHANDLE h) { return gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h)->get_transport(); }

// Answers the token's device-authentication challenge. It puts 8 random bytes from the token into
// a zeroed 16-byte block, passes all 16 bytes through vtok::sm4_ecb under kDefaultAuthKey, and
// sends the result. It returns -1 on a local failure, otherwise app_dev_auth's result.
int authenticate(void* t) {
  uint8_t block[16] = {};
  if (app_gen_random(t, block, 8) != 0) return -1;
  uint8_t answer[16];
  if (!vtok::sm4_ecb(true, kDefaultAuthKey, block, sizeof block, answer)) return -1;
  return app_dev_auth(t, 0, answer, sizeof answer);
}

class SkfDeviceService : public ::testing::Test {
 protected:
  // Each test gets its own fresh lock directory, so library locks never meet those of another run.
  // The OEM filter starts at "*", which lists every token.
  void SetUp() override {
    char tmpl[] = "/tmp/rx-skfsvc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    lock_dir_ = tmpl;
    rx::os::set_lock_dir(lock_dir_.c_str());
    std::strcpy(g_szOEMID, "*");
  }
  // Restores the "*" filter so a later test does not inherit this test's OEM filter. It also
  // unsets the lock directory before deleting it.
  void TearDown() override {
    std::strcpy(g_szOEMID, "*");
    rx::os::set_lock_dir(nullptr);
    (void)!system(("rm -rf '" + lock_dir_ + "'").c_str());
  }
  std::string lock_dir_;
};

TEST_F(SkfDeviceService, LabelAndOemSurviveARestartDeviceAuthenticationDoesNot) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("P1", svc.plug({"--serial", "P1", "--oem", "ACME", "--label", "first"}));
  ASSERT_EQ("P2", svc.plug({"--serial", "P2", "--oem", "OTHER"}));

  {
    library_session lib(svc.dir());
    std::strcpy(g_szOEMID, "ACME,XYZ");
    // The "ACME,XYZ" filter keeps only tokens whose OEM is in the list. P1 (ACME) is listed and P2
    // (OTHER) is not.
    ASSERT_EQ("P1\0\0"s, lib.enum_list());
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("P1"), &h));
    ASSERT_EQ(SAR_OK, SKF_SetLabel(h, const_cast<char*>("kept across restarts")));
    // Device authentication must succeed before the key change below is allowed.
    ASSERT_EQ(0, authenticate(transport_of(h)));
    // Authenticated: the key may be replaced (by the same key here).
    EXPECT_EQ(0, app_change_dev_auth_key(transport_of(h), 0, kDefaultAuthKey, 16));
  }

  ASSERT_TRUE(svc.stop()) << svc.log();
  ASSERT_TRUE(svc.start()) << svc.log();

  {
    library_session lib(svc.dir());
    std::strcpy(g_szOEMID, "ACME,XYZ");
    EXPECT_EQ("P1\0\0"s, lib.enum_list());  // the OEM information is still there
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("P1"), &h));
    DEVINFO info;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    // strnlen bounds the read to the 32-byte label field, which need not end in a NUL.
    EXPECT_EQ("kept across restarts", std::string(info.Label, strnlen(info.Label, 32)));
    // With no authentication since the restart, the same key change now returns 2, and the last
    // status word is 0x6982.
    EXPECT_EQ(2, app_change_dev_auth_key(transport_of(h), 0, kDefaultAuthKey, 16));
    EXPECT_EQ(0x6982, get_last_sw());

    // Widening the filter back to "*" lists P2 again within the same session.
    std::strcpy(g_szOEMID, "*");
    EXPECT_EQ("P1\0P2\0\0"s, lib.enum_list());
  }
  EXPECT_TRUE(svc.stop()) << svc.log();
}

TEST_F(SkfDeviceService, TwoTokensListedAndDescribedThroughTheService) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("A1", svc.plug({"--serial", "A1"}));
  ASSERT_EQ("B2", svc.plug({"--serial", "B2"}));
  library_session lib(svc.dir());
  // Six bytes is one short of "A1\0B2\0\0", which needs 2+1+2+1+1 = 7. The call refuses and writes
  // the needed size back into size.
  ULONG size = 6;
  char buf[16];
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumDev(TRUE, buf, &size));
  EXPECT_EQ(7u, size);
  EXPECT_EQ("A1\0B2\0\0"s, lib.enum_list());
  for (const char* name : {"A1", "B2"}) {
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(name), &h));
    DEVINFO info;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    EXPECT_EQ(name, std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)));
    // The reported device buffer size matches the library's transmit length of 1024.
    EXPECT_EQ(1024u, ULONG{info.MaxBufferSize});
    EXPECT_EQ(1024, get_max_transmit_len());
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(h));
  }
}

// Device state for a token of each transport, as another process sees it:
// present once listed, with no SKF_ConnectDev before; still present after
// a connection was made and closed; absent once unplugged.
TEST_F(SkfDeviceService, DeviceStateIsPresentAfterListingOnEveryTransport) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("H1", svc.plug({"--serial", "H1"}));
  ASSERT_EQ("C1", svc.plug({"--serial", "C1", "--transport", "hidctr"}));
  ASSERT_EQ("S1", svc.plug({"--serial", "S1", "--transport", "scsi"}));
  library_session lib(svc.dir());
  const std::string list = lib.enum_list();
  for (const char* name : {"H1", "C1", "S1"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos, list.find(name));
    // The 7 is neither 0 nor 1, so the check shows SKF_GetDevState actually wrote the state.
    ULONG state = 7;
    EXPECT_EQ(SAR_OK, SKF_GetDevState(const_cast<char*>(name), &state));
    EXPECT_EQ(1u, state);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(name), &h));
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(h));
    state = 7;
    EXPECT_EQ(SAR_OK, SKF_GetDevState(const_cast<char*>(name), &state));
    EXPECT_EQ(1u, state);
  }
  // The unplug is done through the service's command line. The next queries show the same process
  // then reading 0 for S1 and still 1 for H1.
  ASSERT_EQ(0, svc.cli({"unplug", "S1"}).status);
  ULONG state = 7;
  EXPECT_EQ(SAR_OK, SKF_GetDevState(const_cast<char*>("S1"), &state));
  EXPECT_EQ(0u, state);
  state = 7;
  EXPECT_EQ(SAR_OK, SKF_GetDevState(const_cast<char*>("H1"), &state));
  EXPECT_EQ(1u, state);
  EXPECT_TRUE(svc.stop()) << svc.log();
}

}  // namespace
