// The device lock and the exchange lock against the in-process virtual token:
// threads of one process never cross their exchanges on any transport, a
// device lock held by another process (a forked child; it shares the lock
// directory and the device path) keeps this process off that token only,
// its timeout is honoured, a process waiting for it does not hold up the
// holder's calls, a lock outlives its destroyed device, and an unusable lock
// directory fails calls instead of running them unlocked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card_os.h"
#include "rx7100_app.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/device_discover.h"
#include "transport/device_lock.h"
#include "transport/os_mutex.h"
#include "transport/os_presence.h"
#include "transport/transport_reset.h"
#include "vtok_fixture.h"

namespace {

constexpr ULONG k_infinite = 0xFFFFFFFFu;

// GenRandom asking for `n` bytes: the answer is n bytes and 90 00, so an
// answer meant for another request shows in its length.
std::vector<uint8_t> gen_random_apdu(int n) {
  return {0x80, 0x50, 0x00, 0x00, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// An echo command (80 EE) whose answer takes the token a millisecond, so
// that exchanges of several threads overlap on the wire unless serialised.
void add_slow_echo(vtok::token& t) {
  t.os().register_handler(0x80, 0xEE, [](vtok::card_os&, const vtok::command& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vtok::response r;
    r.data = c.data;
    return r;
  });
}

// One echo exchange: true when the answer carries this caller's `tag`.
bool echo_ok(void* t, uint8_t tag) {
  const uint8_t cmd[] = {0x80, 0xEE, 0x00, 0x00, 0x00, 0x00, 0x04, tag, tag, tag, tag};
  unsigned char resp[RX_MAX_RESPONSE];
  int len = sizeof resp;
  if (app_transmit(t, cmd, sizeof cmd, resp, &len) != RX_APP_OK) return false;
  return len == 6 && resp[0] == tag && resp[3] == tag && resp[4] == 0x90 && resp[5] == 0x00;
}

// One exchange through the command library: true when the answer is the one
// asked for.
bool exchange_ok(void* t, int n) {
  const std::vector<uint8_t> cmd = gen_random_apdu(n);
  unsigned char resp[RX_MAX_RESPONSE];
  int len = sizeof resp;
  if (app_transmit(t, cmd.data(), static_cast<int>(cmd.size()), resp, &len) != RX_APP_OK) return false;
  return len == n + 2 && resp[n] == 0x90 && resp[n + 1] == 0x00;
}

// Reads one byte from `fd` within `ms` milliseconds; 0 on timeout.
char read_byte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

class DeviceLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rx-devlock-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    rx::os::set_lock_dir(dir_.c_str());
    env_ = std::make_unique<vtok_env>(false);
    rx::transport::reset_state();
    rx::os::presence_reset();
  }
  void TearDown() override {
    gm_sc_mgr::get_dev_ptr()->clear();
    rx::transport::reset_state();
    rx::os::presence_reset();
    rx::plat::set(nullptr);
    env_.reset();
    rx::os::set_lock_dir(nullptr);
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }

  vtok::token& plug(const std::string& serial, vtok::transport_kind kind = vtok::transport_kind::hid) {
    vtok::token_config c;
    c.serial = serial;
    c.transport = kind;
    return env_->bus.plug(c);
  }
  DEVHANDLE connect(const char* name) {
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(name), &h)) << name;
    return h;
  }
  static void* transport(DEVHANDLE h) { return gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h)->get_transport(); }
  // Whether another open file description could lock the device's lock file
  // (what another process would find).
  bool lock_file_free(void* t) {
    char path[256] = {};
    EXPECT_EQ(0, app_dev_get_os_path(t, path));
    return lock_file_free(std::string(path));
  }
  bool lock_file_free(const std::string& dev_path) {
    const std::string file = dir_ + "/" + device_lock::lock_name_of(dev_path.c_str());
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::string dir_;
  std::unique_ptr<vtok_env> env_;
};

TEST_F(DeviceLock, ThreadsOnOneHandleNeverCrossTheirExchangesOnAnyTransport) {
  const struct {
    const char* serial;
    vtok::transport_kind kind;
  } cases[] = {{"TH1", vtok::transport_kind::hid},
               {"TH2", vtok::transport_kind::hidctr},
               {"TH3", vtok::transport_kind::scsi}};
  for (const auto& c : cases) add_slow_echo(plug(c.serial, c.kind));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    DEVHANDLE h = connect(c.serial);
    ASSERT_NE(nullptr, h);
    void* t = transport(h);
    constexpr int k_threads = 4, k_rounds = 25;
    std::atomic<int> bad{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < k_threads) std::this_thread::yield();  // start together
        for (int r = 0; r < k_rounds; ++r)
          if (!echo_ok(t, static_cast<uint8_t>(0x40 + i))) ++bad;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_TRUE(lock_file_free(t));  // nothing left held after the exchanges
  }
}

TEST_F(DeviceLock, HeldByAnotherProcessOnlyThatTokenWaitsAndTheTimeoutIsHonoured) {
  plug("LA1");
  plug("LB2");
  DEVHANDLE a = connect("LA1");
  DEVHANDLE b = connect("LB2");
  ASSERT_TRUE(a && b);
  void* ta = transport(a);

  int to_child[2], to_parent[2];
  ASSERT_EQ(0, pipe(to_child));
  ASSERT_EQ(0, pipe(to_parent));
  pid_t pid = fork();
  if (pid == 0) {
    // The other process: takes the lock, makes one call of its own while the
    // parent waits for the token (that call needs the process lock, which
    // the waiting parent must not hold), then gives the lock up.
    alarm(20);
    if (SKF_LockDev(a, k_infinite) != SAR_OK) _exit(1);
    (void)!write(to_parent[1], "L", 1);
    if (read_byte(to_child[0], 15000) != 'G') _exit(2);
    const std::vector<uint8_t> cmd = gen_random_apdu(8);
    BYTE resp[64];
    ULONG len = sizeof resp;
    if (SKF_Transmit(a, const_cast<BYTE*>(cmd.data()), static_cast<ULONG>(cmd.size()), resp, &len) != SAR_OK)
      _exit(3);
    (void)!write(to_parent[1], "D", 1);
    if (read_byte(to_child[0], 15000) != 'U') _exit(4);
    if (SKF_UnlockDev(a) != SAR_OK) _exit(5);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ('L', read_byte(to_parent[0], 10000));

  // The timeout is honoured (the virtual clock runs it at once) and is a
  // failure; a zero timeout tries once.
  EXPECT_EQ(SAR_TIMEOUTERR, SKF_LockDev(a, 500));
  EXPECT_EQ(SAR_TIMEOUTERR, SKF_LockDev(a, 0));
  EXPECT_EQ(SAR_OK, SKF_UnlockDev(a));  // nothing held: harmless
  // The other token is unaffected.
  EXPECT_EQ(SAR_OK, SKF_LockDev(b, 500));
  EXPECT_TRUE(exchange_ok(transport(b), 8));
  EXPECT_EQ(SAR_OK, SKF_UnlockDev(b));

  // A call on the held token waits, inside the token API, until the holder
  // lets go.
  std::atomic<bool> done{false};
  ULONG rv = SAR_FAIL;
  std::thread waiter([&] {
    const std::vector<uint8_t> cmd = gen_random_apdu(16);
    BYTE resp[64];
    ULONG len = sizeof resp;
    rv = SKF_Transmit(a, const_cast<BYTE*>(cmd.data()), static_cast<ULONG>(cmd.size()), resp, &len);
    if (rv == SAR_OK && len != 18) rv = SAR_FAIL;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  (void)!write(to_child[1], "G", 1);
  EXPECT_EQ('D', read_byte(to_parent[0], 10000)) << "the holder's own call was held up";
  EXPECT_FALSE(done.load());
  (void)!write(to_child[1], "U", 1);
  waiter.join();
  EXPECT_EQ(SAR_OK, rv);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  // Free again: this process takes it.
  EXPECT_EQ(SAR_OK, SKF_LockDev(a, 0));
  EXPECT_EQ(SAR_OK, SKF_UnlockDev(a));
  EXPECT_TRUE(lock_file_free(ta));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(DeviceLock, HolderKeepsUsingItsTokenAndLocksAreCounted) {
  plug("LC1");
  DEVHANDLE h = connect("LC1");
  ASSERT_NE(nullptr, h);
  void* t = transport(h);
  EXPECT_EQ(SAR_OK, SKF_LockDev(h, 100));
  EXPECT_EQ(SAR_OK, SKF_BeginTransaction(h));  // the same lock, counted
  EXPECT_FALSE(lock_file_free(t));
  EXPECT_TRUE(exchange_ok(t, 8));  // this process's exchanges go on
  EXPECT_EQ(SAR_OK, SKF_EndTransaction(h));
  EXPECT_FALSE(lock_file_free(t));  // one lock left
  EXPECT_EQ(SAR_OK, SKF_UnlockDev(h));
  EXPECT_TRUE(lock_file_free(t));
  EXPECT_EQ(SAR_OK, SKF_EndTransaction(h));  // nothing held: harmless
  // Unknown handles answer SAR_OK and lock nothing.
  DEVHANDLE unknown = reinterpret_cast<DEVHANDLE>(0x7777);
  EXPECT_EQ(SAR_OK, SKF_LockDev(unknown, 10));
  EXPECT_EQ(SAR_OK, SKF_BeginTransaction(unknown));
  EXPECT_EQ(SAR_OK, SKF_UnlockDev(unknown));
}

TEST_F(DeviceLock, LockOutlivesItsDestroyedDeviceAndIsReleasedByItsHandle) {
  vtok::token& tok = plug("LD1");
  DEVHANDLE h = connect("LD1");
  ASSERT_NE(nullptr, h);
  char path[256] = {};
  ASSERT_EQ(0, app_dev_get_os_path(transport(h), path));
  ASSERT_EQ(SAR_OK, SKF_LockDev(h, 0));
  EXPECT_FALSE(lock_file_free(std::string(path)));
  env_->bus.unplug(tok.serial());
  char names[256];
  ULONG size = sizeof names;
  ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, names, &size));  // destroys the device record
  EXPECT_EQ(nullptr, app_get_dev_by_name("LD1"));
  EXPECT_FALSE(lock_file_free(std::string(path)));  // still held by this process
  EXPECT_EQ(SAR_OK, SKF_UnlockDev(h));
  EXPECT_TRUE(lock_file_free(std::string(path)));
}

TEST_F(DeviceLock, UnusableLockDirectoryFailsCallsInsteadOfRunningUnlocked) {
  vtok::token& tok = plug("LE1");
  DEVHANDLE h = connect("LE1");
  ASSERT_NE(nullptr, h);
  void* t = transport(h);
  tok.reset_stats();
  rx::os::set_lock_dir("/nonexistent-rx-lock-dir/sub");
  const std::vector<uint8_t> cmd = gen_random_apdu(8);
  BYTE resp[64];
  ULONG len = sizeof resp;
  EXPECT_EQ(SAR_FILEERR,
            SKF_Transmit(h, const_cast<BYTE*>(cmd.data()), static_cast<ULONG>(cmd.size()), resp, &len));
  EXPECT_EQ(SAR_FILEERR, SKF_LockDev(h, 0));
  char names[256];
  ULONG size = sizeof names;
  EXPECT_EQ(SAR_FILEERR, SKF_EnumDev(TRUE, names, &size));
  // The command library has no process lock, but every exchange needs the
  // device's lock file: a token first used now is not reached.
  vtok::token& other = plug("LE2");
  ASSERT_EQ(2, app_enum_device(kRxDefaultDeviceCriteria));
  void* t2 = nullptr;
  ASSERT_NE(nullptr, app_get_first_dev(&t2, RX_DEV_STATE_ARRIVED));
  ASSERT_EQ(0, app_connect_device(t2));
  unsigned char out[64];
  int out_len = sizeof out;
  EXPECT_EQ(RX_APP_EXCHANGE_FAILED, app_transmit(t2, cmd.data(), static_cast<int>(cmd.size()), out, &out_len));
  EXPECT_EQ(0x8003, get_last_sw());
  EXPECT_EQ(0u, tok.stats().apdus);  // nothing reached either token
  EXPECT_EQ(0u, other.stats().apdus);
  rx::os::set_lock_dir(dir_.c_str());
  EXPECT_TRUE(exchange_ok(t, 8));
  EXPECT_TRUE(exchange_ok(t2, 8));
  EXPECT_EQ(SAR_OK, SKF_Transmit(h, const_cast<BYTE*>(cmd.data()), static_cast<ULONG>(cmd.size()), resp, &len));
}

}  // namespace
