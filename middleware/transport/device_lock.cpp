/*
 * Implements the per-device lock of device_lock.h in two layers: the io_ mutex serialises this
 * process's lock acquisitions and exchanges, and an exclusive flock on a named lock file keeps
 * other processes out. lock() and begin_exchange() both take io_, then call take_file() for the
 * flock, then record the hold in locks_ or exchanging_ under state_. unlock() and end_exchange()
 * drop the flock only when neither hold is left. take_file() and unlock() check the fork
 * generation first, and held() compares it, so a child never acts on its parent's descriptor or
 * counts.
 */
#include "transport/device_lock.h"

#include <cerrno>
#include <cstdint>

#include <sys/file.h>
#include <unistd.h>

#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/vk_mutex.h"

namespace {

// Polling steps of a timed wait (seam clock): 1, 2, 4, 8, 10, 10, ... ms.
constexpr unsigned k_max_poll_ms = 10;

// Repeats flock while a signal interrupts it, so an interrupted blocking LOCK_EX wait is not taken
// for a failure; on return errno holds the last error.
int flock_retry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Only these characters pass into a lock name; path separators and everything else become '_'.
bool allowed_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '&';
}

}  // namespace

std::string device_lock::lock_name_of(const char* path) {
  std::string name = "Global\\rx7100_dev_";
  // A null path gives the bare prefix; "/dev/sg2" becomes "Global\rx7100_dev__dev_sg2".
  for (const char* p = path ? path : ""; *p; ++p) name.push_back(allowed_in_name(*p) ? *p : '_');
  return name;
}

device_lock::device_lock(const char* path)
    : name_(lock_name_of(path)), fork_generation_(rx::os::fork_generation()) {}

device_lock::~device_lock() {
  std::lock_guard<std::mutex> g(state_);
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  fd_ = -1;
}

void device_lock::check_fork_locked() {
  const unsigned long now = rx::os::fork_generation();
  if (now == fork_generation_) return;
  // A child shares the parent's open lock file (and with it the parent's
  // hold): it forgets both and opens its own.
  fork_generation_ = now;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_held_ = false;
  locks_ = 0;
  exchanging_ = false;
}

bool device_lock::open_file_locked() {
  // The file stays open between holds and only the flock comes and goes, so it is opened once per
  // process and again after a fork.
  if (fd_ >= 0) return true;
  fd_ = rx::os::open_lock_file(name_.c_str());
  return fd_ >= 0;
}

void device_lock::drop_file_locked() {
  // Unlocks only a hold this process took; file_held_ is cleared even when there is no descriptor.
  if (file_held_ && fd_ >= 0) flock_retry(fd_, LOCK_UN);
  file_held_ = false;
}

bool device_lock::held() const {
  std::lock_guard<std::mutex> g(state_);
  // A count inherited through fork reads as not held, without waiting for check_fork_locked to
  // reset it.
  return locks_ > 0 && fork_generation_ == rx::os::fork_generation();
}

device_lock_result device_lock::take_file(bool timed, uint64_t deadline, bool lock_clock) {
  int fd;
  {
    std::lock_guard<std::mutex> g(state_);
    check_fork_locked();
    // Already held for an earlier lock() or an exchange of this process: the existing hold serves
    // and no second flock is taken.
    if (file_held_) return DEVICE_LOCK_OK;
    if (!open_file_locked()) return DEVICE_LOCK_UNUSABLE;
    // fd is copied out so that the flock wait below runs without state_, leaving held() and
    // unlock() usable by other threads meanwhile.
    fd = fd_;
  }
  if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
    // Any error other than "busy" means the file cannot be locked at all.
    if (errno != EWOULDBLOCK) return DEVICE_LOCK_UNUSABLE;
    // Another process holds the token: wait without holding up others.
    vk_file_locks_released released;
    if (!timed) {
      if (flock_retry(fd, LOCK_EX) != 0) return DEVICE_LOCK_UNUSABLE;
    } else {
      rx::plat::backend& be = rx::plat::get();
      const rx::os::lock_clock& clock = rx::os::current_lock_clock();
      unsigned step = 1;
      for (;;) {
        const uint64_t now = lock_clock ? clock.now_ms() : be.monotonic_ms();
        // Checked before sleeping, so a deadline already reached ends after the single
        // non-blocking try.
        if (now >= deadline) return DEVICE_LOCK_TIMEOUT;
        const uint64_t left = deadline - now;
        // The nap never runs past the deadline: with 3 ms left and a step of 4, it sleeps 3.
        const unsigned nap = static_cast<unsigned>(left < step ? left : step);
        if (lock_clock)
          clock.sleep_ms(nap);
        else
          be.sleep_ms(nap);
        // Steps go 1, 2, 4, 8; then 16 is capped to 10 and stays there.
        if (step < k_max_poll_ms) step = step * 2 > k_max_poll_ms ? k_max_poll_ms : step * 2;
        if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK) return DEVICE_LOCK_UNUSABLE;
      }
    }
    // Once the flock is taken, the named-lock file locks given up for the wait are taken back; if
    // that fails, the flock is given up too and nothing is left held.
    if (!released.retake()) {
      flock_retry(fd, LOCK_UN);
      return DEVICE_LOCK_UNUSABLE;
    }
  }
  std::lock_guard<std::mutex> g(state_);
  file_held_ = true;
  return DEVICE_LOCK_OK;
}

device_lock_result device_lock::lock(long timeout_ms) {
  // Zero counts as timed, with a deadline of now, so it tries once; negative values and
  // k_infinite_ms or more block.
  const bool timed = timeout_ms >= 0 && timeout_ms < k_infinite_ms;
  rx::plat::backend& be = rx::plat::get();
  const uint64_t deadline = timed ? be.monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;

  // The exchange mutex keeps this process's exchanges off the lock file
  // while it changes hands.
  if (!io_.try_lock()) {
    vk_file_locks_released released;
    if (!timed) {
      io_.lock();
    } else {
      unsigned step = 1;
      for (;;) {
        const uint64_t now = be.monotonic_ms();
        if (now >= deadline) return DEVICE_LOCK_TIMEOUT;
        const uint64_t left = deadline - now;
        be.sleep_ms(static_cast<unsigned>(left < step ? left : step));
        if (step < k_max_poll_ms) step = step * 2 > k_max_poll_ms ? k_max_poll_ms : step * 2;
        if (io_.try_lock()) break;
      }
    }
    if (!released.retake()) {
      io_.unlock();
      return DEVICE_LOCK_UNUSABLE;
    }
  }
  // Adopting io_ releases it on every return below, so io_ is held only while the lock is being
  // acquired, not while locks_ stays positive; the flock alone keeps other processes out.
  std::lock_guard<std::mutex> io(io_, std::adopt_lock);
  const device_lock_result r = take_file(timed, deadline);
  if (r != DEVICE_LOCK_OK) return r;
  std::lock_guard<std::mutex> g(state_);
  // Counted: each successful lock() adds one that an unlock() must remove.
  ++locks_;
  return DEVICE_LOCK_OK;
}

int device_lock::unlock() {
  std::lock_guard<std::mutex> g(state_);
  check_fork_locked();
  if (locks_ == 0) return 1;
  // During an exchange the flock stays; end_exchange drops it if the count is zero by then.
  if (--locks_ == 0 && !exchanging_) drop_file_locked();
  return 0;
}

device_lock_result device_lock::begin_exchange() {
  // The exchange mutex is waited for without bound; only the wait for the file is timed, on the
  // lock clock.
  if (!io_.try_lock()) {
    vk_file_locks_released released;
    io_.lock();
    if (!released.retake()) {
      io_.unlock();
      return DEVICE_LOCK_UNUSABLE;
    }
  }
  // Another process's hold is waited for at most the bounded lock wait.
  const device_lock_result r =
      take_file(true, rx::os::current_lock_clock().now_ms() + static_cast<uint64_t>(rx::os::lock_wait_ms()),
                true);
  if (r != DEVICE_LOCK_OK) {
    io_.unlock();
    return r;
  }
  std::lock_guard<std::mutex> g(state_);
  // Marks the file as in use by the exchange, so an unlock() that brings locks_ to zero meanwhile
  // keeps the flock.
  exchanging_ = true;
  return DEVICE_LOCK_OK;
}

void device_lock::end_exchange() {
  {
    std::lock_guard<std::mutex> g(state_);
    exchanging_ = false;
    // state_ is updated before io_ is released, so the next exchange or lock() already sees the
    // hold dropped.
    if (locks_ == 0) drop_file_locked();
  }
  io_.unlock();
}
