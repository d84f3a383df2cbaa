#include "transport/os_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct os_file_lock {
  int fd = -1;
  int initialised = 0;
};

namespace rx {
namespace os {

namespace {

const char k_default_lock_dir[] = "/var/tmp/";

std::atomic<long> g_wait_ms{k_lock_wait_default_ms};
std::atomic<void (*)(const char*)> g_wait_observer{nullptr};
std::atomic<unsigned long> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1); }

// Registered once per process (and inherited by children).
const bool g_atfork_registered = [] { return ::pthread_atfork(nullptr, nullptr, &on_fork_child) == 0; }();


uint64_t real_now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void real_sleep_ms(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const lock_clock k_real_clock{&real_now_ms, &real_sleep_ms};
std::atomic<const lock_clock*> g_clock{&k_real_clock};

std::mutex& dir_mutex() {
  static std::mutex m;
  return m;
}

std::string& dir_override() {
  static std::string d;
  return d;
}

std::string with_slash(std::string d) {
  if (d.empty() || d.back() != '/') d.push_back('/');
  return d;
}

}  // namespace

std::atomic<unsigned long> g_dir_epoch{0};

void set_lock_dir(const char* dir) {
  std::lock_guard<std::mutex> g(dir_mutex());
  dir_override() = (dir && *dir) ? with_slash(dir) : std::string();
  g_dir_epoch.fetch_add(1);
}

unsigned long lock_dir_epoch() { return g_dir_epoch.load(std::memory_order_relaxed); }

bool lock_dir_trusted(const char* dir, uid_t uid) {
  if (!dir || dir[0] != '/') return false;
  struct stat st;
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != uid && st.st_uid != 0) return false;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

std::string lock_dir() {
  std::lock_guard<std::mutex> g(dir_mutex());
  if (!dir_override().empty()) return dir_override();
  // Ignored in set-id programs, and only where no other user can swap the
  // files (see lock_dir_trusted).
  const char* env = ::secure_getenv("RX7100_LOCK_DIR");
  if (!env || !*env) return k_default_lock_dir;
  return lock_dir_trusted(env, ::geteuid()) ? with_slash(env) : std::string(k_default_lock_dir);
}

void set_lock_clock(const lock_clock* clock) { g_clock.store(clock ? clock : &k_real_clock); }
const lock_clock& current_lock_clock() { return *g_clock.load(); }

void set_lock_wait_ms(long ms) { g_wait_ms.store(ms < 0 ? k_lock_wait_default_ms : ms); }
long lock_wait_ms() { return g_wait_ms.load(); }

void set_lock_wait_observer(void (*observer)(const char* name)) { g_wait_observer.store(observer); }

unsigned long fork_generation() {
  (void)g_atfork_registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

int flock_bounded(int fd, long timeout_ms, const char* what) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno != EWOULDBLOCK) return 1;
  if (auto observer = g_wait_observer.load()) observer(what);
  if (timeout_ms < 0) timeout_ms = lock_wait_ms();
  // Polls with the lock clock: 1, 2, 4, 8, 10, 10, ... ms.
  const lock_clock& clock = current_lock_clock();
  const uint64_t deadline = clock.now_ms() + static_cast<uint64_t>(timeout_ms);
  unsigned step = 1;
  for (;;) {
    const uint64_t now = clock.now_ms();
    if (now >= deadline) return 2;
    const uint64_t left = deadline - now;
    clock.sleep_ms(static_cast<unsigned>(left < step ? left : step));
    if (step < 10) step = step * 2 > 10 ? 10 : step * 2;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (errno != EWOULDBLOCK) return 1;
  }
}

bool lock_path(const char* name, std::string* path) {
  if (!name || !*name || !path) return false;
  const size_t n = strnlen(name, k_lock_path_max);
  if (n >= k_lock_path_max) return false;
  // A name must stay a single file inside the lock directory.
  if (std::memchr(name, '/', n) != nullptr) return false;
  std::string p = lock_dir();
  p.append(name, n);
  if (p.size() >= k_lock_path_max) return false;
  *path = std::move(p);
  return true;
}

}  // namespace os
}  // namespace rx

namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the lock file. A file we create is made lockable by every user
// (0666 regardless of the umask). An existing file we may not write is
// opened read-only: flock does not need write access. Symbolic links are
// refused so that a planted link cannot redirect the open (or the chmod).
int open_lock_file(const char* path) {
  const int common = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = open_retry(path, O_RDWR | O_CREAT | O_EXCL | common, 0666);
  if (fd >= 0) {
    (void)::fchmod(fd, 0666);
  } else {
    fd = open_retry(path, O_RDWR | common);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
      fd = open_retry(path, O_RDONLY | common);
  }
  if (fd < 0) return -1;
  // A regular file of one name only: a hard link planted under the lock's
  // name would tie the lock to some other file.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

os_file_lock* mutex_create() { return new (std::nothrow) os_file_lock(); }

int rx::os::open_lock_file(const char* name) {
  std::string path;
  if (!rx::os::lock_path(name, &path)) return -1;
  return ::open_lock_file(path.c_str());
}

int mutex_init(os_file_lock* m, const char* name) {
  if (!m) return 1;
  if (m->initialised) return 0;
  const int fd = rx::os::open_lock_file(name);
  if (fd < 0) return 1;
  m->fd = fd;
  m->initialised = 1;
  return 0;
}

int mutex_lock(os_file_lock* m, int timeout) {
  if (!m || !m->initialised || m->fd < 0) return 1;
  return rx::os::flock_bounded(m->fd, timeout, "");
}

int mutex_unlock(os_file_lock* m) {
  if (!m || !m->initialised || m->fd < 0) return 1;
  return ::flock(m->fd, LOCK_UN) == 0 ? 0 : 1;
}

int mutex_destroy(os_file_lock* m) {
  if (!m) return 0;
  if (m->fd >= 0) ::close(m->fd);
  delete m;
  return 0;
}

int mutex_open(os_file_lock* /*m*/, const char* /*name*/) { return 0; }

bool mutex_is_initialised(const os_file_lock* m) { return m && m->initialised; }

void mutex_close(os_file_lock* m) {
  if (!m) return;
  if (m->fd >= 0) ::close(m->fd);  // closing also drops the flock
  m->fd = -1;
  m->initialised = 0;
}
