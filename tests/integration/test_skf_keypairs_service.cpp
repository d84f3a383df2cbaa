// Key pairs through the rx7100-vtoken service: a generated SM2 key pair
// survives a restart of the service, and a script confirms or refuses an
// interactive signature with "rx7100-vtoken button".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_asym.h"
#include "skf.h"
#include "skf_asym.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/skf_objects.h"
#include "transport/os_mutex.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using namespace skfsvc;

class SkfKeyPairsService : public skfsvc::lock_dir_test {};

TEST_F(SkfKeyPairsService, KeyPairSurvivesARestartAndTheButtonConfirms) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("KP1", svc.plug({"--serial", "KP1"}));
  // Zeroed in full, so the memcmp after the restart compares padding bytes that are known to be
  // zero.
  ECCPUBLICKEYBLOB pub;
  std::memset(&pub, 0, sizeof pub);
  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("KP1"), &dev));
    ASSERT_EQ(SAR_OK, VKF_DevAuth(dev, kAuthKey, 16));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, cs("A"), cs("admin-1"), 5, cs("user-1"), 5, 0xFF, &app));
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-1"), &retry));
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, cs("sm2"), &c));
    // The public key is taken before the restart; later checks compare and verify against this
    // copy.
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(c, SGD_SM2_1, &pub));
  }

  // Restarting drops the PIN verification, which is why it is repeated after reconnecting.
  ASSERT_TRUE(svc.stop()) << svc.log();
  ASSERT_TRUE(svc.start()) << svc.log();

  library_session lib(svc.dir());
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("KP1"), &dev));
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, cs("A"), &app));
  ULONG retry = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-1"), &retry));
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, cs("sm2"), &c));
  ECCPUBLICKEYBLOB back;
  ULONG len = sizeof back;
  // The exported signing public key must match the pre-restart copy byte for byte.
  ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&back), &len));
  EXPECT_EQ(0, std::memcmp(&pub, &back, sizeof pub));

  std::vector<BYTE> digest(32, 0x5A);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SAR_OK, SKF_ECCSignData(c, digest.data(), 32, &sig));
  // A signature made after the restart verifies under the key generated before it.
  EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev, &pub, digest.data(), 32, &sig));

  // One attempt at a time through the command layer: the token waits
  // (6F01) until the script presses its button.
  gm_sc_dev* d = nullptr;
  gm_sc_app* a = nullptr;
  // Looks up the device, application and container objects behind the container handle. Their IDs
  // and transport feed the command-layer calls.
  gm_sc_cont* cont = rx::skf::find_container(c, &d, &a);
  ASSERT_NE(nullptr, cont);
  void* t = d->get_transport();
  // Each attempt resets rs to 64 zero bytes and sends one interactive signing command for the same
  // digest.
  auto attempt = [&](std::vector<unsigned char>* rs) {
    rs->assign(64, 0);
    int n = 64;
    return app_ecc_sign_data_interactive(t, 10, a->get_app_id(), static_cast<int>(cont->get_cont_id()),
                                         2, 0, nullptr, 0, digest.data(), 32, rs->data(), &n);
  };
  std::vector<unsigned char> rs;
  // Clears any pending interactive operation so the first attempt starts from a known state.
  ASSERT_EQ(0, app_ecc_sign_data_interactive_cancel(t, 2, 0));
  EXPECT_EQ(2, attempt(&rs));
  // With no button press, the attempt returns 2 and the status word is 0x6F01.
  EXPECT_EQ(0x6F01, get_last_sw());
  // The button press is scripted through the command line, and the next attempt succeeds.
  ASSERT_EQ(0, svc.cli({"button", "KP1"}).status);
  ASSERT_EQ(0, attempt(&rs));
  ECCSIGNATUREBLOB got;
  std::memset(&got, 0, sizeof got);
  // rs holds r and then s, 32 bytes each. Each is copied in at offset 32 of its blob field, with
  // the bytes in front left zero.
  std::memcpy(got.r + 32, rs.data(), 32);
  std::memcpy(got.s + 32, rs.data() + 32, 32);
  EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev, &pub, digest.data(), 32, &got));

  // A refused press makes the next attempt fail with status word 0x6985.
  ASSERT_EQ(0, svc.cli({"button", "KP1", "--refuse"}).status);
  EXPECT_EQ(2, attempt(&rs));
  EXPECT_EQ(0x6985, get_last_sw());
  // Pressing the button of a token that does not exist is an error.
  EXPECT_NE(0, svc.cli({"button", "NOPE"}).status);
}

}  // namespace
