// PINs through the rx7100-vtoken service: changed PINs, their default flag
// and retry counters survive a restart of the service (both keys of a PIN
// longer than 16 characters too); two processes verifying and changing PINs
// at once never split a challenge from the command that uses it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// Rounds per client process; the APDU floor checked after both children exit is 2 × 6 × 12 = 144.
constexpr int kRounds = 12;

class SkfPinsService : public skfsvc::lock_dir_test {};

// The first session changes the user PIN and spends two admin tries; the second session, after a
// restart, reads back what the service kept.
TEST_F(SkfPinsService, PinsAndCountersSurviveARestart) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("P1", svc.plug({"--serial", "P1"}));
  // Twenty characters, four past the 16 at which the PIN's keys split in two.
  const std::string long_pin = "abcdefghijklmnopqrst";
  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("P1"), &dev));
    ASSERT_EQ(SAR_OK, VKF_DevAuth(dev, kAuthKey, 16));
    HAPPLICATION app = nullptr;
    // The admin PIN allows 8 tries and the user PIN 7; 0xFF is passed as the rights value.
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, cs("PINS"), cs("admin-1"), 8, cs("user-1"), 7,
                                            0xFF, &app));
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(app, USER_TYPE, cs("user-1"), cs(long_pin), &retry));
    // A wrong admin PIN costs one try: 8 allowed, so 7 remain.
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, ADMIN_TYPE, cs("nope"), &retry));
    EXPECT_EQ(7u, retry);
    // A second failure leaves 6, which the restarted service must report.
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, ADMIN_TYPE, cs("nope"), &retry));
  }
  // Stopping and restarting discards everything the running service held in memory, so the next
  // block sees only what it stored.
  ASSERT_TRUE(svc.stop()) << svc.log();
  ASSERT_TRUE(svc.start()) << svc.log();
  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("P1"), &dev));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, cs("PINS"), &app));
    ULONG max = 0, left = 0;
    // Preset to 9, neither TRUE nor FALSE, so a flag that is never written fails both checks
    // below.
    BOOL def = 9;
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app, ADMIN_TYPE, &max, &left, &def));
    EXPECT_EQ(8u, max);
    EXPECT_EQ(6u, left);
    // The admin PIN was never changed, so it is still the default.
    EXPECT_EQ(TRUE, def);
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def));
    EXPECT_EQ(7u, left);
    // The user PIN was changed before the restart, so its default flag must have been stored as
    // cleared.
    EXPECT_EQ(FALSE, def);
    ULONG retry = 0;
    // The original user PIN must no longer match after the restart.
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, USER_TYPE, cs("user-1"), &retry));
    // The verify key (20 characters) and the change key (16) were both kept.
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(app, USER_TYPE, cs(long_pin), cs("user-2"), &retry));
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-2"), &retry));
  }
  EXPECT_TRUE(svc.stop()) << svc.log();
}

// One client: verify and change its own application's user PIN, back and
// forth. The exit status is the number of failed calls.
[[noreturn]] void client_process(const std::string& dir, const std::string& app_name,
                                 int start_fd) {
  // Blocks until the parent writes the start byte, so both children begin their rounds together; a
  // closed pipe also unblocks the read.
  char go = 0;
  (void)!read(start_fd, &go, 1);
  // The child is a fork of the test process, so it installs its own client backend and resets
  // transport state before its first SKF call.
  rx::plat::vtoken_client_backend client(dir);
  rx::plat::set(&client);
  rx::transport::reset_state();
  DEVHANDLE dev = nullptr;
  // Setup failures exit with 100 or 101, above the largest possible failure count of 2 × 12 = 24,
  // so the parent can tell them apart.
  if (SKF_ConnectDev(cs("P2"), &dev) != SAR_OK) _exit(100);
  HAPPLICATION app = nullptr;
  if (SKF_OpenApplication(dev, cs(app_name), &app) != SAR_OK) _exit(101);
  int failures = 0;
  std::string pin = "user-0";
  // Each round verifies the current PIN, then changes it to the next one; a failed change keeps
  // the old PIN so later rounds still use a matching one.
  for (int i = 0; i < kRounds; ++i) {
    ULONG retry = 0;
    if (SKF_VerifyPIN(app, USER_TYPE, cs(pin), &retry) != SAR_OK) ++failures;
    const std::string next = "user-" + std::to_string(i + 1);
    if (SKF_ChangePIN(app, USER_TYPE, cs(pin), cs(next), &retry) != SAR_OK) ++failures;
    else pin = next;
  }
  SKF_DisConnectDev(dev);
  rx::plat::set(nullptr);
  // The exit status is 0 when every verify and change succeeded.
  _exit(failures);
}

TEST_F(SkfPinsService, TwoProcessesVerifyingAtOnceNeverInterleave) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("P2", svc.plug({"--serial", "P2"}));
  {
    library_session lib(svc.dir());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(cs("P2"), &dev));
    ASSERT_EQ(SAR_OK, VKF_DevAuth(dev, kAuthKey, 16));
    // Both applications start with the user PIN "user-0", which each client process verifies
    // first.
    for (const char* name : {"A", "B"}) {
      HAPPLICATION app = nullptr;
      ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, cs(name), cs("admin-0"), 5, cs("user-0"), 5,
                                              0xFF, &app));
    }
  }
  // Zeroes the counters, so the checks below count only the children's traffic.
  ASSERT_EQ(0, svc.cli({"stats", "P2", "--reset"}).status);

  // The children wait on the read end of this pipe as a start gate.
  int start[2];
  ASSERT_EQ(0, pipe(start));
  pid_t pids[2];
  const char* apps[2] = {"A", "B"};
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    // In the child, the write end is closed and client_process never returns, so the child never
    // reaches the parent's loop.
    if (pids[i] == 0) {
      close(start[1]);
      client_process(svc.dir(), apps[i], start[0]);
    }
    // fork returns -1 on failure.
    ASSERT_GT(pids[i], 0);
  }
  close(start[0]);
  (void)!write(start[1], "gg", 2);
  close(start[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "failed calls in process " << pid;
  }
  const auto stats = svc.stats("P2");
  // Each round: GenRandom + VerifyPin, then GenRandom + VerifyPin +
  // GenRandom + ChangePin.
  EXPECT_GE(stats.at("apdus"), 2 * 6 * kRounds);
  // Any interleaving of one process's challenge with the other's command is reported here, with
  // the service log printed on failure.
  EXPECT_EQ(0, stats.at("interleaved")) << svc.cli({"log", "P2"}).out;
  EXPECT_TRUE(svc.stop()) << svc.log();
}

}  // namespace
