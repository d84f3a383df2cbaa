// The fault kinds of the control-channel and SCSI transports, armed from
// the rx7100-vtoken command line against a running service and met by the
// token API of another process: while armed, the call fails (never a false
// success, never a hang); once cleared, the token answers again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace {

struct transport_fault {
  const char* name;
  const char* transport;
  std::vector<std::string> args;  // KIND and its options
};

void PrintTo(const transport_fault& f, std::ostream* os) { *os << f.name; }

const transport_fault kCases[] = {
    {"control_out_fail", "hidctr", {"control-out-fail"}},
    {"control_in_fail", "hidctr", {"control-in-fail"}},
    {"sg_check_on_write", "scsi", {"sg-check-on-write"}},
    {"sg_check_on_read", "scsi", {"sg-check-on-read"}},
    {"sg_wrong_resid", "scsi", {"sg-wrong-resid", "--param", "0xFFFFFFFF"}},
    {"sg_short_frame", "scsi", {"sg-short-frame", "--param", "4"}},
};

class TransportFaultsFromTheCommandLine : public skfsvc::lock_dir_test,
                                          public ::testing::WithParamInterface<transport_fault> {};

TEST_P(TransportFaultsFromTheCommandLine, ArmedTheCallFailsClearedTheTokenAnswers) {
  const transport_fault& f = GetParam();
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  const std::string serial = svc.plug({"--serial", "TF1", "--transport", f.transport});
  ASSERT_EQ("TF1", serial);
  skfsvc::library_session lib(svc.dir());
  char list[256];
  ULONG size = sizeof list;
  ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, list, &size));
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(skfsvc::cs(serial), &dev));
  BYTE random[16];
  ASSERT_EQ(SAR_OK, SKF_GenRandom(dev, random, sizeof random));

  std::vector<std::string> args{"fault", serial};
  args.insert(args.end(), f.args.begin(), f.args.end());
  args.push_back("1000");  // COUNT: more than any retry of the middleware
  vtsvc::cli_result r = svc.cli(args);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(SAR_OK, SKF_GenRandom(dev, random, sizeof random));

  ASSERT_EQ(0, svc.cli({"fault", serial, "clear"}).status);
  // A fault that left an answer pending costs at most one more exchange.
  ULONG rv = SKF_GenRandom(dev, random, sizeof random);
  if (rv != SAR_OK) rv = SKF_GenRandom(dev, random, sizeof random);
  EXPECT_EQ(SAR_OK, rv);
  SKF_DisConnectDev(dev);
  EXPECT_TRUE(svc.stop()) << svc.log();
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TransportFaultsFromTheCommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<transport_fault>& i) { return std::string(i.param.name); });

// The options each new kind needs or refuses.
TEST(TransportFaultOptions, MissingOrBadParametersAreRefused) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  const std::string s = svc.plug({"--serial", "TF2", "--transport", "scsi"});
  struct refused {
    std::vector<std::string> args;
    const char* says;
  };
  const refused cases[] = {
      {{"fault", s, "sg-wrong-resid"}, "--param"},
      {{"fault", s, "sg-short-frame", "--param", "0"}, "sg-short-frame"},
      {{"fault", s, "sg-check-on-read", "--skip", "2"}, "--skip is for force-sw only"},
  };
  for (const refused& c : cases) {
    vtsvc::cli_result r = svc.cli(c.args);
    EXPECT_NE(0, r.status) << c.says;
    EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.out << r.err;
  }
  // The error for an unknown kind names every kind there is.
  vtsvc::cli_result r = svc.cli({"fault", s, "no-such-kind"});
  EXPECT_NE(0, r.status);
  for (const char* k : {"control-out-fail", "control-in-fail", "sg-check-on-write", "sg-check-on-read",
                        "sg-wrong-resid", "sg-short-frame", "force-sw"})
    EXPECT_NE(std::string::npos, (r.out + r.err).find(k)) << k;
  EXPECT_TRUE(svc.stop()) << svc.log();
}

}  // namespace
