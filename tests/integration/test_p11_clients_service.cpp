// The PKCS#11 module loaded by the tools people use (pkcs11-tool from
// OpenSC, p11tool from GnuTLS, modutil from NSS) against tokens of the
// rx7100-vtoken service. A tool that is not installed skips its test
// (tools/install-deps.sh installs all three).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "skf.h"
#include "skf_objects.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "p11_clients_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

class P11Clients : public p11cli::clients_test {};

// Counts matches that may overlap, because each search restarts one character past the last match:
// count_of("aaa", "aa") is 2. An empty `what` matches at every position from 0 to s.size(), so it
// returns s.size() + 1.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST_F(P11Clients, Pkcs11ToolListsSlotsAndTokenSlots) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  // Nothing plugged: the placeholders, and no token slot.
  run_result r = run("pkcs11-tool --module '" + module() + "' --list-slots");
  ASSERT_EQ(0, r.status) << r.out;
  // With nothing plugged, the listing is expected to show exactly four placeholder slots, each
  // printed as "(empty)".
  EXPECT_EQ(4u, count_of(r.out, "(empty)")) << r.out;
  // No token slot at all (pkcs11-tool then says so and exits 1).
  r = run("pkcs11-tool --module '" + module() + "' --list-token-slots");
  EXPECT_NE(std::string::npos, r.out.find("No slots.")) << r.out;
  // This guards that no token slot shows up on its own, apart from the "No slots." message.
  EXPECT_EQ(0u, count_of(r.out, "Virtual Slot")) << r.out;

  // Both tokens are plugged before the module is asked again, so one listing has to show two token
  // slots, numbered 0 and 1. Only the first token is given a label.
  svc_.plug({"--serial", "CLI1", "--label", "first token"});
  svc_.plug({"--serial", "CLI2"});
  r = run("pkcs11-tool --module '" + module() + "' --list-token-slots");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Slot 0 (0x0): Virtual Slot 0")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Slot 1 (0x1): Virtual Slot 1")) << r.out;
  // Neither token has had make_app run on it yet, so both are expected to report themselves as
  // uninitialized.
  EXPECT_EQ(2u, count_of(r.out, "token state:   uninitialized")) << r.out;

  // Only CLI1 gets an application with SO and user PINs. The plain --list-slots output then has to
  // carry its plug-time label, the RX7100 model, its serial and the PIN-initialized flag.
  make_app("CLI1", "so-pin-12", "user-pin-1");
  r = run("pkcs11-tool --module '" + module() + "' --list-slots");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("token label        : first token")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("token model        : RX7100")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("serial num         : CLI1")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("PIN initialized")) << r.out;
}

TEST_F(P11Clients, Pkcs11ToolLogsIn) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  svc_.plug({"--serial", "LOG1"});
  make_app("LOG1", "so-pin-12", "user-pin-1");
  // Each run launches a separate pkcs11-tool process. So every command below loads the module and
  // logs in again from scratch.
  const std::string base = "pkcs11-tool --module '" + module() + "' --slot 0 --login ";
  run_result r = run(base + "--pin user-pin-1 --list-objects");
  EXPECT_EQ(0, r.status) << r.out;
  // A wrong user PIN has to give a nonzero exit status, and the tool has to print the CK_RV name
  // the module returned.
  r = run(base + "--pin wrong-pin --list-objects");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CKR_PIN_INCORRECT")) << r.out;
  // Token commands of one whole run (figure for the benchmark notes).
  svc_.cli({"stats", "LOG1", "--reset"});
  r = run(base + "--pin user-pin-1 --list-slots");
  EXPECT_EQ(0, r.status) << r.out;
  const long long apdus = svc_.stats("LOG1")["apdus"];
  // The count is narrowed to int and stored in the test's XML report, and it is also printed to
  // stdout.
  RecordProperty("apdus_pkcs11_tool_login_list_slots", static_cast<int>(apdus));
  std::printf("token commands of pkcs11-tool --login --list-slots: %lld\n", apdus);
  EXPECT_EQ(0, svc_.stats("LOG1")["interleaved"]);
  // The SO needs a read-write session.
  r = run(base + "--login-type so --so-pin so-pin-12 --list-objects");
  EXPECT_NE(std::string::npos, r.out.find("CKR_SESSION_READ_ONLY_EXISTS")) << r.out;
  r = run(base + "--session-rw --login-type so --so-pin so-pin-12 --list-objects");
  EXPECT_EQ(0, r.status) << r.out;
}

TEST_F(P11Clients, Pkcs11ToolInitialisesTheTokenAndManagesPins) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  svc_.plug({"--serial", "INI1"});
  const std::string tool = "pkcs11-tool --module '" + module() + "' --slot 0 ";
  // A fresh token takes any SO PIN.
  run_result r = run(tool + "--init-token --so-pin so-pin-12 --label 'tool label'");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Token successfully initialized")) << r.out;
  r = run(tool + "--list-slots");
  EXPECT_NE(std::string::npos, r.out.find("token label        : tool label")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("token initialized")) << r.out;

  // Refused before anything is wiped: a label the token cannot store, and
  // a wrong SO PIN.
  r = run(tool + "--init-token --so-pin so-pin-12 --label 0123456789abcdef0123456789abcdef");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CKR_ARGUMENTS_BAD")) << r.out;
  r = run(tool + "--init-token --so-pin wrong-so-9 --label 'other label'");
  EXPECT_NE(std::string::npos, r.out.find("CKR_PIN_INCORRECT")) << r.out;
  // The label is still "tool label", which shows that neither refused --init-token wiped the
  // token. The one wrong SO PIN is expected to raise the "SO PIN count low" flag.
  r = run(tool + "--list-slots");
  EXPECT_NE(std::string::npos, r.out.find("token label        : tool label")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("SO PIN count low")) << r.out;

  // The SO sets the user PIN; the user changes it.
  r = run(tool + "--init-pin --so-pin so-pin-12 --pin user-pin-8");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("User PIN successfully initialized")) << r.out;
  r = run(tool + "--login --pin user-pin-8 --change-pin --new-pin new-pin-9");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("PIN successfully changed")) << r.out;
  // Once the PIN has changed, the old value has to be refused. The new one has to work.
  r = run(tool + "--login --pin user-pin-8 --list-objects");
  EXPECT_NE(std::string::npos, r.out.find("CKR_PIN_INCORRECT")) << r.out;
  r = run(tool + "--login --pin new-pin-9 --list-objects");
  EXPECT_EQ(0, r.status) << r.out;
  // The SO changes its own PIN in a read-write session.
  r = run(tool + "--login --login-type so --so-pin so-pin-12 --change-pin --new-pin so-pin-34");
  ASSERT_EQ(0, r.status) << r.out;
  // The SO PIN changed just above only takes effect in a read-write session, as the login test
  // showed.
  r = run(tool + "--session-rw --login --login-type so --so-pin so-pin-34 --list-objects");
  EXPECT_EQ(0, r.status) << r.out;
  // The interleaved counter has to stay 0 across every run of this test, including the refused
  // ones.
  EXPECT_EQ(0, svc_.stats("INI1")["interleaved"]);
}

TEST_F(P11Clients, TwoProcessesAtOnceNeverInterleaveOnTheToken) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  svc_.plug({"--serial", "TWO1"});
  make_app("TWO1", "so-pin-12", "user-pin-1");
  svc_.cli({"stats", "TWO1", "--reset"});
  const std::string one = "pkcs11-tool --module '" + module() +
                          "' --slot 0 --login --pin user-pin-1 --list-slots >/dev/null || exit 1; ";
  std::string loop;
  // Each chain runs the login-and-list command four times in sequence.
  for (int i = 0; i < 4; ++i) loop += one;
  const std::string script = work_ + "/two.sh";
  FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(nullptr, f);
  // Two subshells run the same four-command chain in the background at the same time. "wait $a &&
  // wait $b" makes the script exit 0 only when both chains succeed.
  std::fprintf(f, "( %s) & a=$!\n( %s) & b=$!\nwait $a && wait $b\n", loop.c_str(), loop.c_str());
  std::fclose(f);
  run_result r = run("sh '" + script + "'");
  EXPECT_EQ(0, r.status) << r.out;
  auto stats = svc_.stats("TWO1");
  // A positive apdus count shows that both chains really reached the token. interleaved is
  // expected to stay 0 even though the two processes overlapped.
  EXPECT_GT(stats["apdus"], 0);
  EXPECT_EQ(0, stats["interleaved"]);
}

TEST_F(P11Clients, P11toolListsTokens) {
  if (!have_tool("p11tool")) GTEST_SKIP() << "p11tool (gnutls-bin) is not installed";
  // p11tool has to report the plug-time label and serial, along with the RX7100 model.
  svc_.plug({"--serial", "GT1", "--label", "gnutls sees me"});
  run_result r = run("p11tool --provider '" + module() + "' --list-tokens");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Label: gnutls sees me")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Serial: GT1")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Model: RX7100")) << r.out;
}

TEST_F(P11Clients, NssModutilAddsAndListsTheModule) {
  if (!have_tool("modutil")) GTEST_SKIP() << "modutil (libnss3-tools) is not installed";
  svc_.plug({"--serial", "NSS1", "--label", "nss token"});
  // The "sql:" prefix makes NSS use its SQLite database format in this directory.
  const std::string db = "sql:" + work_ + "/nssdb";
  // The directory is made with a shell mkdir before any modutil call. The test stops if mkdir
  // fails.
  ASSERT_EQ(0, std::system(("mkdir -p '" + work_ + "/nssdb'").c_str()));
  run_result r = run("modutil -create -force -dbdir '" + db + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // -force stops modutil from asking for interactive confirmation, which would otherwise hang the
  // test.
  r = run("modutil -add rx7100 -force -libfile '" + module() + "' -dbdir '" + db + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run("modutil -list -dbdir '" + db + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // modutil prints the manufacturer percent-encoded, so the space appears as %20.
  EXPECT_NE(std::string::npos, r.out.find("library-manufacturer=Tavrin%20Technology")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("token: nss token")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("slot: Virtual Slot 0")) << r.out;
}

}  // namespace
