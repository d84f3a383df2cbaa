// Exclusive use of one token, and the serialisation of its exchanges.
//
// Every device object owns one device_lock (shared, so that a caller waiting
// for it keeps it alive while the device object is destroyed). It holds:
//
// - the exchange mutex: one command-and-response exchange at a time per
//   device within the process;
// - the device lock file "<lock dir>Global\rx7100_dev_<path>" (bytes of the
//   path other than letters, digits, '.', '-' and '&' written as '_'): an
//   exclusive flock on it is held by a process for the whole of each
//   exchange and for as long as the process holds the device lock
//   (lock()/unlock(), the token API's LockDev and transactions). So another
//   process's exchange never comes between a write and its read, and while
//   one process holds the device lock no other process reaches the token.
//
// Within the holding process the device lock excludes nothing: its threads'
// exchanges go on, one at a time. lock() is counted: each successful lock()
// needs one unlock().
//
// A thread that has to wait for another process's hold gives up the file
// locks of the named locks it holds (vk_file_locks_released) for the wait,
// so that a process waiting for a token never holds up the process holding
// it. Timed waits (LockDev) poll with the platform seam's clock; an exchange
// waits for another process's hold at most rx::os::lock_wait_ms() of the
// lock clock (os_mutex.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Results of device_lock::lock and begin_exchange.
enum device_lock_result {
  DEVICE_LOCK_OK = 0,
  DEVICE_LOCK_UNUSABLE = 2,  // the lock file cannot be opened or locked
  DEVICE_LOCK_TIMEOUT = 3,   // another process held the token for the whole timeout
};

class device_lock {
 public:
  // `path`: the device path (the token's identity among processes).
  explicit device_lock(const char* path);
  ~device_lock();
  device_lock(const device_lock&) = delete;
  device_lock& operator=(const device_lock&) = delete;

  // Exclusive use for this process; `timeout_ms` < 0 (or above
  // k_infinite_ms) waits as long as needed, 0 tries once.
  device_lock_result lock(long timeout_ms);
  // Gives up one lock(); 0, or 1 when this process holds no lock().
  int unlock();
  // Whether this process holds the device lock.
  bool held() const;

  // One exchange: waits for the exchange mutex and for the token (while
  // another process holds it, at most rx::os::lock_wait_ms()).
  // DEVICE_LOCK_OK, DEVICE_LOCK_UNUSABLE or DEVICE_LOCK_TIMEOUT; on OK
  // end_exchange() must follow.
  device_lock_result begin_exchange();
  void end_exchange();

  // The lock name of a device path.
  static std::string lock_name_of(const char* path);

  // Timeouts from here on mean "no timeout" (0xFFFFFFFF, INFINITE).
  static constexpr long k_infinite_ms = 0x7FFFFFFFL;

 private:
  // Takes the file for this process (the caller holds io_ and the file is
  // not held). deadline: 0 none, else the seam clock's time at which to give
  // up.
  // lock_clock: the deadline is on the lock clock (os_mutex.h), not the
  // seam's.
  device_lock_result take_file(bool timed, uint64_t deadline, bool lock_clock = false);
  void drop_file_locked();  // state_ held
  void check_fork_locked();  // state_ held
  bool open_file_locked();   // state_ held

  const std::string name_;
  std::mutex io_;  // one exchange (or lock acquisition) at a time
  mutable std::mutex state_;
  int fd_ = -1;
  unsigned long fork_generation_ = 0;  // rx::os::fork_generation() of the open file
  bool file_held_ = false;
  int locks_ = 0;           // lock() calls not yet undone
  bool exchanging_ = false;
};

// Scope of one exchange on a device lock (null: nothing to lock).
class device_exchange {
 public:
  explicit device_exchange(const std::shared_ptr<device_lock>& l)
      : lock_(l), result_(l ? l->begin_exchange() : DEVICE_LOCK_OK) {}
  ~device_exchange() {
    if (lock_ && result_ == DEVICE_LOCK_OK) lock_->end_exchange();
  }
  device_exchange(const device_exchange&) = delete;
  device_exchange& operator=(const device_exchange&) = delete;
  bool ok() const { return result_ == DEVICE_LOCK_OK; }

 private:
  std::shared_ptr<device_lock> lock_;
  device_lock_result result_;
};
