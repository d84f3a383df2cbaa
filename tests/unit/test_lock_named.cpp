// The named lock inside one process: lock file names, creation mode, the
// read-only fallback, lock files that are never deleted, no leaked
// descriptors, and the refusal of nested acquisition.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "pkcs11/p11_entry_frame.h"
#include "pkcs11/p11_lock.h"
#include "rx7100_pkcs11.h"
#include "token_api/skf_call.h"
#include "transport/device_lock.h"
#include "transport/os_mutex.h"
#include "transport/vk_mutex.h"

namespace {

class LockDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rx-lock-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
    rx::os::set_lock_dir(dir_.c_str());
  }
  void TearDown() override {
    rx::os::set_lock_dir(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  bool exists(const std::string& name) const {
    struct stat st;
    return lstat(file(name).c_str(), &st) == 0;
  }
  static int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  }

  std::string dir_;
};

TEST(LockName, GlobalPrefixIsAddedOnlyWhenMissing) {
  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {"q5gm_mutex", "Global\\q5gm_mutex"},
      {"Global\\q5gm_mutex", "Global\\q5gm_mutex"},
      {"Global\\ZERora11Ridev_*", "Global\\ZERora11Ridev_*"},
      {"xGlobal\\y", "xGlobal\\y"},  // contained anywhere counts
      {"", "Global\\"},
  };
  for (const row& r : rows) {
    char out[256];
    vk_make_lock_name(r.in, out, sizeof out);
    EXPECT_STREQ(r.out, out) << r.in;
  }
  char small[10];
  vk_make_lock_name("abcdefghijkl", small, sizeof small);
  EXPECT_STREQ("Global\\ab", small);  // bounded and terminated
}

TEST_F(LockDir, GuardLocksTheFileOfTheFullName) {
  for (const char* name : {"q5gm_mutex", "Global\\q5gm_mutex"}) {
    vk_mutex m;
    {
      vk_auto_mutex g(&m, name);
      ASSERT_TRUE(g.owns());
      EXPECT_TRUE(m.file_locked());
      EXPECT_STREQ("Global\\q5gm_mutex", m.name());
      // Another open file description of the same file cannot take it.
      const int fd = open(file("Global\\q5gm_mutex").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_NE(0, flock(fd, LOCK_EX | LOCK_NB));
      close(fd);
    }
    const int fd = open(file("Global\\q5gm_mutex").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)) << "released by the guard";
    close(fd);
  }
}

TEST_F(LockDir, LockFileIsCreatedLockableByEveryUserWhateverTheUmask) {
  const mode_t old = umask(077);
  os_file_lock* m = mutex_create();
  ASSERT_EQ(0, mutex_init(m, "Global\\perm"));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(file("Global\\perm").c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  EXPECT_EQ(0, mutex_destroy(m));
}

TEST_F(LockDir, DestroyNeverDeletesTheLockFile) {
  // Deleting it would let a process that still holds the old file and one
  // that creates a new file both "hold" the lock. This also holds for root.
  os_file_lock* a = mutex_create();
  os_file_lock* b = mutex_create();
  ASSERT_EQ(0, mutex_init(a, "Global\\keep"));
  ASSERT_EQ(0, mutex_init(b, "Global\\keep"));
  ASSERT_EQ(0, mutex_lock(a, -1));
  EXPECT_EQ(0, mutex_destroy(b));
  EXPECT_TRUE(exists("Global\\keep"));
  // Whoever opens the name now still meets a's lock.
  const int fd = open(file("Global\\keep").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);
  EXPECT_EQ(0, mutex_unlock(a));
  EXPECT_EQ(0, mutex_destroy(a));
  EXPECT_TRUE(exists("Global\\keep"));
}

TEST_F(LockDir, FileWeMayNotWriteIsOpenedReadOnlyAndStillLocks) {
  // A lock file left by another user with mode 0644. Run as an unprivileged
  // user in a child so that permissions apply even when the test runs as root.
  const std::string path = file("Global\\theirs");
  {
    const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    close(fd);
  }
  if (geteuid() != 0) {
    ASSERT_EQ(0, chmod(path.c_str(), 0444));
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    if (open(path.c_str(), O_RDWR) >= 0) _exit(11);  // the fixture is wrong
    os_file_lock* m = mutex_create();
    if (mutex_init(m, "Global\\theirs") != 0) _exit(12);
    if (mutex_lock(m, -1) != 0) _exit(13);
    // Held: a second description cannot take it.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) _exit(14);
    if (mutex_unlock(m) != 0) _exit(15);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(16);
    mutex_destroy(m);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(LockDir, UnusableNamesAreRefused) {
  const std::string too_long(300, 'n');
  for (const char* name : {static_cast<const char*>(nullptr), "", "Global\\../escape",
                           "a/b", too_long.c_str()}) {
    os_file_lock* m = mutex_create();
    EXPECT_EQ(1, mutex_init(m, name)) << (name ? name : "(null)");
    EXPECT_FALSE(mutex_is_initialised(m));
    EXPECT_EQ(1, mutex_lock(m, -1));  // never reports a lock it does not hold
    EXPECT_EQ(0, mutex_destroy(m));
  }
  EXPECT_FALSE(exists("escape"));
}

TEST_F(LockDir, SymbolicLinkIsNotFollowed) {
  const std::string target = file("target");
  ASSERT_EQ(0, symlink(target.c_str(), file("Global\\link").c_str()));
  os_file_lock* m = mutex_create();
  EXPECT_EQ(1, mutex_init(m, "Global\\link"));
  EXPECT_EQ(0, mutex_destroy(m));
  EXPECT_FALSE(exists("target"));
}

// Without its file the lock would exclude no other process: it is refused
// as a whole, leaving nothing held, and works again once the file can be
// opened.
TEST_F(LockDir, WithoutALockFileTheLockIsRefused) {
  rx::os::set_lock_dir("/nonexistent-rx-lock-dir");
  vk_mutex m;
  {
    vk_auto_mutex g(&m, "q5gm_mutex");
    EXPECT_FALSE(g.owns());
    EXPECT_EQ(VK_LOCK_NO_FILE, g.status());
    EXPECT_FALSE(m.file_locked());
    EXPECT_FALSE(m.held_by_current_thread());
  }
  rx::os::set_lock_dir(dir_.c_str());
  vk_auto_mutex again(&m, "q5gm_mutex");
  EXPECT_TRUE(again.owns());
  EXPECT_TRUE(m.file_locked());
}

// A holder that gives up its file lock for a wait lets another process take
// it, keeps the thread mutex, and takes the file lock back afterwards.
TEST_F(LockDir, FileLockIsGivenUpForAWaitAndTakenBack) {
  vk_mutex m;
  vk_auto_mutex g(&m, "q5gm_mutex");
  ASSERT_TRUE(g.owns());
  const std::string path = file("Global\\q5gm_mutex");
  int other = open(path.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB));
  {
    vk_file_locks_released released;
    EXPECT_FALSE(m.file_locked());
    EXPECT_TRUE(m.held_by_current_thread());
    EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB));  // another process could run now
    EXPECT_EQ(0, flock(other, LOCK_UN));
  }
  EXPECT_TRUE(m.file_locked());
  EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB));
  close(other);
}

TEST_F(LockDir, RepeatedAcquisitionsLeakNoDescriptor) {
  vk_mutex m;
  { vk_auto_mutex warm(&m, "q5gm_mutex"); }
  const int before = open_fd_count();
  for (int i = 0; i < 200; ++i) {
    vk_auto_mutex g(&m, "q5gm_mutex");
    ASSERT_TRUE(m.file_locked());
  }
  EXPECT_EQ(before, open_fd_count());
  EXPECT_FALSE(m.held_by_current_thread());
}

TEST_F(LockDir, EnvironmentVariableChoosesTheDirectoryWhenNoOverride) {
  rx::os::set_lock_dir(nullptr);
  ASSERT_EQ(0, chmod(dir_.c_str(), 01777));  // the intended mode: sticky, like /tmp
  setenv("RX7100_LOCK_DIR", dir_.c_str(), 1);
  EXPECT_EQ(dir_ + "/", rx::os::lock_dir());
  unsetenv("RX7100_LOCK_DIR");
  EXPECT_EQ("/var/tmp/", rx::os::lock_dir());
  rx::os::set_lock_dir(dir_.c_str());
}

// RX7100_LOCK_DIR is followed only into a directory where no other user can
// replace this user's lock files: owned by the user (or root), and not
// writable by others unless sticky. Anything else falls back to /var/tmp/.
TEST_F(LockDir, EnvironmentDirectoryMustBeSafeFromOtherUsers) {
  rx::os::set_lock_dir(nullptr);
  const std::string link = dir_ + "-link";
  ASSERT_EQ(0, symlink(dir_.c_str(), link.c_str()));
  struct row {
    const char* what;
    mode_t mode;
    uid_t owner;  // 0 stands for this user
    bool via_link;
    bool used;
  } rows[] = {
      {"private", 0700, 0, false, true},
      {"sticky and world-writable", 01777, 0, false, true},
      {"readable by all", 0755, 0, false, true},
      {"world-writable, not sticky", 0777, 0, false, false},
      {"group-writable, not sticky", 0775, 0, false, false},
      {"another user's, private", 0700, 65534, false, false},
      {"another user's, sticky", 01777, 65534, false, false},
      {"a symbolic link to a good one", 0700, 0, true, false},
  };
  for (const row& r : rows) {
    if (r.owner != 0 && geteuid() != 0) continue;  // needs root to give it away
    ASSERT_EQ(0, chmod(dir_.c_str(), r.mode));
    ASSERT_EQ(0, chown(dir_.c_str(), r.owner ? r.owner : geteuid(), static_cast<gid_t>(-1)));
    const std::string given = r.via_link ? link : dir_;
    setenv("RX7100_LOCK_DIR", given.c_str(), 1);
    EXPECT_EQ(r.used ? given + "/" : std::string("/var/tmp/"), rx::os::lock_dir()) << r.what;
  }
  unsetenv("RX7100_LOCK_DIR");
  ASSERT_EQ(0, chown(dir_.c_str(), geteuid(), static_cast<gid_t>(-1)));
  ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  unlink(link.c_str());
  rx::os::set_lock_dir(dir_.c_str());
}

TEST_F(LockDir, HardLinkUnderTheLockNameIsRefused) {
  const std::string other = file("elsewhere");
  const int fd = open(other.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(0, link(other.c_str(), file("Global\\hard").c_str()));
  os_file_lock* m = mutex_create();
  EXPECT_EQ(1, mutex_init(m, "Global\\hard"));
  EXPECT_EQ(0, mutex_destroy(m));
}

// Another process (here: another open description of the lock file, which
// flock treats alike) keeps a lock file locked. Every wait for it ends after
// the bounded wait of the seam's clock, which the test runs virtually.
class HeldByAnother : public LockDir {
 protected:
  void hold(const std::string& name) {
    holder_ = open(file(name).c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(holder_, 0);
    ASSERT_EQ(0, flock(holder_, LOCK_EX | LOCK_NB));
  }
  void TearDown() override {
    if (holder_ >= 0) close(holder_);
    rx::os::set_lock_wait_ms(-1);
    rx::os::set_lock_clock(nullptr);
    LockDir::TearDown();
  }
  // A virtual lock clock: sleeping advances it at once.
  struct virtual_clock {
    static std::atomic<uint64_t>& now() {
      static std::atomic<uint64_t> t{1000};
      return t;
    }
    static std::atomic<uint64_t>& slept() {
      static std::atomic<uint64_t> s{0};
      return s;
    }
    static uint64_t now_ms() { return now().load(); }
    static void sleep_ms(unsigned ms) {
      now() += ms;
      slept() += ms;
    }
    uint64_t slept_ms() const { return slept().load(); }
  };
  void SetUp() override {
    LockDir::SetUp();
    virtual_clock::slept() = 0;
    rx::os::set_lock_clock(&clock_fns_);
  }
  virtual_clock clock_;
  const rx::os::lock_clock clock_fns_{&virtual_clock::now_ms, &virtual_clock::sleep_ms};
  int holder_ = -1;
};

TEST_F(HeldByAnother, ProcessLockWaitIsBoundedAndReported) {
  hold("Global\\q5gm_mutex");
  {
    vk_mutex m;
    vk_auto_mutex g(&m, "q5gm_mutex");
    EXPECT_FALSE(g.owns());
    EXPECT_EQ(VK_LOCK_TIMEOUT, g.status());
    EXPECT_FALSE(m.held_by_current_thread());
  }
  EXPECT_GE(clock_.slept_ms(), static_cast<uint64_t>(rx::os::k_lock_wait_default_ms));
  EXPECT_LT(clock_.slept_ms(), static_cast<uint64_t>(rx::os::k_lock_wait_default_ms) + 100);

  // Through the token API frame: a clear code, the body never runs.
  bool ran = false;
  EXPECT_EQ(SAR_TIMEOUTERR, rx::skf::skf_call([&] {
              ran = true;
              return SAR_OK;
            }));
  EXPECT_FALSE(ran);

  // Once the other holder lets go, the same lock object works again.
  close(holder_);
  holder_ = -1;
  EXPECT_EQ(SAR_OK, rx::skf::skf_call([] { return SAR_OK; }));
}

TEST_F(HeldByAnother, ExplicitTimeoutsAndTheSetBoundAreKept) {
  hold("Global\\timed");
  os_file_lock* m = mutex_create();
  ASSERT_EQ(0, mutex_init(m, "Global\\timed"));
  struct row {
    long bound;   // set_lock_wait_ms
    int timeout;  // given to mutex_lock
    uint64_t waited;
  } rows[] = {{-1, 0, 0}, {-1, 500, 500}, {2000, -1, 2000}, {-1, -1, 30000}};
  for (const row& r : rows) {
    rx::os::set_lock_wait_ms(r.bound);
    const uint64_t before = clock_.slept_ms();
    EXPECT_EQ(2, mutex_lock(m, r.timeout)) << r.timeout;
    EXPECT_EQ(r.waited, clock_.slept_ms() - before) << r.bound << " " << r.timeout;
  }
  EXPECT_EQ(0, mutex_destroy(m));
}

TEST_F(HeldByAnother, DeviceExchangeWaitIsBounded) {
  const std::string name = device_lock::lock_name_of("/dev/sg7");
  hold(name);
  auto l = std::make_shared<device_lock>("/dev/sg7");
  rx::os::set_lock_wait_ms(1500);
  {
    device_exchange ex(l);
    EXPECT_FALSE(ex.ok());
  }
  EXPECT_EQ(1500u, clock_.slept_ms());
  close(holder_);
  holder_ = -1;
  device_exchange ex(l);
  EXPECT_TRUE(ex.ok());
}

TEST_F(HeldByAnother, ModuleGlobalLockWaitIsBounded) {
  char name[128];
  rx::p11::global_lock_name(name, sizeof name);
  hold(name);
  void* lock = nullptr;
  ASSERT_EQ(CKR_OK, rx::p11::CI_CreateMutex(&lock));
  EXPECT_EQ(CKR_GENERAL_ERROR, rx::p11::CI_LockMutex(lock));
  // The threads of this process are not left locked out.
  close(holder_);
  holder_ = -1;
  EXPECT_EQ(CKR_OK, rx::p11::CI_LockMutex(lock));
  EXPECT_EQ(CKR_OK, rx::p11::CI_UnlockMutex(lock));
  EXPECT_EQ(CKR_OK, rx::p11::CI_DestroyMutex(lock));
}

TEST_F(HeldByAnother, ExportedFunctionsAnswerDeviceErrorAfterTheBoundedWait) {
  ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
  char name[128];
  rx::p11::global_lock_name(name, sizeof name);
  hold(name);
  CK_INFO info;
  EXPECT_EQ(CKR_DEVICE_ERROR, C_GetInfo(&info));
  close(holder_);
  holder_ = -1;
  EXPECT_EQ(CKR_OK, C_GetInfo(&info));
  EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// A lock file another user planted with mode 0600 cannot be opened: the
// module says that it cannot lock, not that memory ran out.
TEST_F(LockDir, PlantedUnreadableLockFileIsReportedAsSuch) {
  char name[128];
  rx::p11::global_lock_name(name, sizeof name);
  const std::string path = file(name);
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, fchmod(fd, 0600));
  close(fd);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // watchdog
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    } else if (chmod(path.c_str(), 0) != 0) {  // our own file: unreadable to us too
      _exit(11);
    }
    void* lock = nullptr;
    if (rx::p11::CI_CreateMutex(&lock) != CKR_CANT_LOCK) _exit(12);
    if (C_Initialize(nullptr) != CKR_CANT_LOCK) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

using LockNestingDeathTest = LockDir;

TEST_F(LockNestingDeathTest, NestedAcquisitionFailsLoudlyInsteadOfHanging) {
  static vk_mutex m;
  const auto nested = [] {
    vk_auto_mutex outer(&m, "q5gm_mutex");
    vk_auto_mutex inner(&m, "q5gm_mutex");
    return inner.owns();
  };
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(nested(), "nested acquisition");
#else
  EXPECT_FALSE(nested());  // refused, no deadlock
  vk_auto_mutex again(&m, "q5gm_mutex");
  EXPECT_TRUE(again.owns());  // and the outer release left it usable
#endif
}

}  // namespace
