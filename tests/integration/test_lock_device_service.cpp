// Several processes and threads on one token of the rx7100-vtoken service,
// on each transport (HID reports, HID control channel, SCSI generic):
//
// - processes exchanging through the command library (no process lock):
//   every answer is the one asked for;
// - processes pairing a challenge with its use under SKF_LockDev: every
//   authentication succeeds;
// - threads of one process on one handle: every answer is the one asked for;
//
// and in every case the token saw no unit of work interrupted by another
// client (`interleaved` 0). Finally a stopped service fails an exchange by
// its deadline instead of holding it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commands/sm4.h"
#include "apdu/apdu_registry.h"
#include "apdu/device_mgr.h"
#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "vtoken_service_harness.h"

namespace {

const uint8_t kDefaultAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                                     '4', '6', '0', '5', '9', '3', '8', '1'};

struct transport_case {
  const char* transport;
  const char* serial;
  const char* bus;
  const char* address;
};
const transport_case kCases[] = {
    {"hid", "DLH", "1", "11"}, {"hidctr", "DLC", "1", "12"}, {"scsi", "DLS", "2", "13"}};

// GenRandom asking for `n` bytes; true when exactly n bytes and 90 00 came
// back (an answer meant for another request has another length).
bool exchange_ok(void* t, int n) {
  const uint8_t cmd[] = {0x80, 0x50, 0x00, 0x00, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  unsigned char resp[RX_MAX_RESPONSE];
  int len = sizeof resp;
  if (app_transmit(t, cmd, sizeof cmd, resp, &len) != RX_APP_OK) return false;
  return len == n + 2 && resp[n] == 0x90 && resp[n + 1] == 0x00;
}

// A challenge and its use: 0 when the token accepted the answer.
int challenge_and_answer(void* t) {
  uint8_t block[16] = {};
  if (app_gen_random(t, block, 8) != 0) return 1;
  uint8_t answer[16];
  if (!vtok::sm4_ecb(true, kDefaultAuthKey, block, sizeof block, answer)) return 1;
  return app_dev_auth(t, 0, answer, sizeof answer) == 0 ? 0 : 1;
}

enum class work { exchanges, locked_pairs };

// One client process; its exit status is the number of failures (100+: set-up).
// Connecting (a discovery pass, whose INQUIRY on the sg nodes the token
// counts as traffic) happens before the start signal, so that what the
// token sees during the run is the work alone.
[[noreturn]] void client_process(const std::string& dir, const char* serial, int index, work what,
                                 int rounds, int ready_fd, int start_fd) {
  rx::plat::vtoken_client_backend client(dir);
  rx::plat::set(&client);
  rx::transport::reset_state();
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(serial), &h) != SAR_OK) _exit(100);
  void* t = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h)->get_transport();
  (void)!write(ready_fd, "r", 1);
  char go = 0;
  (void)!read(start_fd, &go, 1);  // all processes start together
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    if (what == work::exchanges) {
      if (!exchange_ok(t, 8 + 4 * index)) ++failures;
    } else {
      if (SKF_LockDev(h, 0xFFFFFFFFu) != SAR_OK) _exit(102);
      if (challenge_and_answer(t) != 0) ++failures;
      if (SKF_UnlockDev(h) != SAR_OK) _exit(103);
    }
  }
  SKF_DisConnectDev(h);
  rx::plat::set(nullptr);
  _exit(failures > 99 ? 99 : failures);
}

class LockDeviceService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rx-lockdev-svc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    lock_dir_ = tmpl;
    rx::os::set_lock_dir(lock_dir_.c_str());
    ASSERT_TRUE(svc_.start()) << svc_.log();
    for (const transport_case& c : kCases)
      ASSERT_EQ(c.serial, svc_.plug({"--transport", c.transport, "--serial", c.serial, "--bus", c.bus,
                                     "--address", c.address}));
  }
  void TearDown() override {
    rx::os::set_lock_dir(nullptr);
    (void)!system(("rm -rf '" + lock_dir_ + "'").c_str());
  }

  // Runs `n` client processes together; each must report no failure.
  void run_processes(const char* serial, int n, work what, int rounds) {
    int start[2], ready[2];
    ASSERT_EQ(0, pipe(start));
    ASSERT_EQ(0, pipe(ready));
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(start[1]);
        close(ready[0]);
        client_process(svc_.dir(), serial, i, what, rounds, ready[1], start[0]);
      }
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    close(start[0]);
    close(ready[1]);
    for (int i = 0; i < n; ++i) {
      char r = 0;
      if (read(ready[0], &r, 1) != 1) break;  // a child that failed to connect exits instead
    }
    close(ready[0]);
    const std::string go(static_cast<size_t>(n), 'g');
    (void)!write(start[1], go.data(), go.size());
    close(start[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(0, WEXITSTATUS(status)) << "failures in process " << pid;
    }
  }

  vtsvc::service svc_;
  std::string lock_dir_;
};

TEST_F(LockDeviceService, ProcessesNeverCrossExchangesAndLockedPairsStayWhole) {
  for (const transport_case& c : kCases) {
    SCOPED_TRACE(c.transport);
    for (work what : {work::exchanges, work::locked_pairs}) {
      ASSERT_EQ(0, svc_.cli({"stats", c.serial, "--reset"}).status);
      if (what == work::exchanges)
        run_processes(c.serial, 6, what, 25);
      else
        run_processes(c.serial, 4, what, 12);
      const auto st = svc_.stats(c.serial);
      EXPECT_GE(st.at("apdus"), what == work::exchanges ? 6 * 25 : 4 * 12 * 2);
      EXPECT_EQ(0, st.at("interleaved")) << svc_.cli({"log", c.serial}).out.substr(0, 4000);
    }
  }
  EXPECT_TRUE(svc_.stop()) << svc_.log();
}

TEST_F(LockDeviceService, ThreadsOnOneHandleNeverCrossExchanges) {
  rx::plat::vtoken_client_backend client(svc_.dir());
  rx::plat::set(&client);
  rx::transport::reset_state();
  for (const transport_case& c : kCases) {
    SCOPED_TRACE(c.transport);
    ASSERT_EQ(0, svc_.cli({"stats", c.serial, "--reset"}).status);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(c.serial), &h));
    void* t = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h)->get_transport();
    std::atomic<int> bad{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 4) std::this_thread::yield();
        for (int r = 0; r < 40; ++r)
          if (!exchange_ok(t, 8 + 4 * i)) ++bad;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, svc_.stats(c.serial).at("interleaved"));
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(h));
  }
  gm_sc_mgr::get_dev_ptr()->clear();
  rx::transport::reset_state();
  rx::plat::set(nullptr);
}

// One short exchange costs two requests on every transport: the claim, the
// OUT reports and the first IN report travel as one batch, then the
// release (SCSI: the write and the read). A claim that is busy at first is
// retried as before, and the batch goes on after it.
TEST_F(LockDeviceService, AnExchangeCostsTwoRequestsAndABusyClaimIsStillRetried) {
  rx::plat::vtoken_client_backend client(svc_.dir());
  rx::plat::set(&client);
  rx::transport::reset_state();
  for (const transport_case& c : kCases) {
    SCOPED_TRACE(c.transport);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(c.serial), &h));
    void* t = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h)->get_transport();
    const uint64_t before = client.requests_sent();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(exchange_ok(t, 16));
    EXPECT_EQ(20u, client.requests_sent() - before);
    if (std::string(c.transport) != "scsi") {
      ASSERT_EQ(0, svc_.cli({"fault", c.serial, "claim-busy", "2"}).status);
      EXPECT_TRUE(exchange_ok(t, 16));
      EXPECT_TRUE(exchange_ok(t, 16));
    }
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(h));
  }
  gm_sc_mgr::get_dev_ptr()->clear();
  rx::transport::reset_state();
  rx::plat::set(nullptr);
}

// Whether the process shows as stopped (SIGSTOP takes effect
// asynchronously); waits a bounded time for it.
bool stopped(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 2000; ++i) {
    FILE* f = std::fopen(stat.c_str(), "r");
    char buf[512] = {};
    if (f) {
      (void)!std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
    }
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren && close_paren[1] == ' ' && (close_paren[2] == 'T' || close_paren[2] == 't')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The deadline of a request is the transfer's timeout plus the margin; the
// control-channel token takes the command layer's timeout as it is, so a
// short one keeps the wait short.
TEST_F(LockDeviceService, AStoppedServiceFailsAnExchangeByItsDeadline) {
  rx::plat::vtoken_client_backend client(svc_.dir());
  client.set_deadline_margin_ms(200);
  rx::plat::set(&client);
  rx::transport::reset_state();
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("DLC"), &h));
  void* t = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h)->get_transport();
  const unsigned char cmd[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  unsigned char resp[RX_MAX_RESPONSE];
  int len = sizeof resp, sw = 0;
  ASSERT_EQ(0, get_dev_mgr()->device_io(t, cmd, sizeof cmd, resp, &len, &sw, 100));
  ASSERT_EQ(0x9000, sw);

  ASSERT_EQ(0, kill(svc_.pid(), SIGSTOP));
  ASSERT_TRUE(stopped(svc_.pid()));
  const auto t0 = std::chrono::steady_clock::now();
  len = sizeof resp;
  EXPECT_EQ(0, get_dev_mgr()->device_io(t, cmd, sizeof cmd, resp, &len, &sw, 100));
  EXPECT_NE(0x9000, sw);  // a transport failure, not an answer
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 3000);
  ASSERT_EQ(0, kill(svc_.pid(), SIGCONT));

  // The connection was dropped; connecting again works.
  EXPECT_EQ(SAR_OK, SKF_DisConnectDev(h));
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("DLC"), &h));
  BYTE out[64];
  ULONG out_len = sizeof out;
  EXPECT_EQ(SAR_OK, SKF_Transmit(h, const_cast<BYTE*>(cmd), sizeof cmd, out, &out_len));
  EXPECT_EQ(10u, out_len);
  gm_sc_mgr::get_dev_ptr()->clear();
  rx::transport::reset_state();
  rx::plat::set(nullptr);
}

}  // namespace
