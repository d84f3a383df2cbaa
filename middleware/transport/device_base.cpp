/*
 * Default behaviour for the abstract device and its lockers. The plain locker does nothing, and
 * device_mutex_locker wraps a shared device_lock chosen by name. Each device_base object gets its
 * identity from a process-wide atomic counter, and every I/O default fails with -1. Locking,
 * unlocking and transactions all go to one device_lock per object, built on first use from the
 * device's path.
 */
#include "transport/device_base.h"

#include <atomic>
#include <cstdio>
#include <cstring>

// The base locker does nothing and reports 1 from every operation.
int device_locker::init(const char*, void*) { return 1; }
int device_locker::lock(long) { return 1; }
int device_locker::unlock() { return 1; }
int device_locker::uninit() { return 1; }

device_mutex_locker::device_mutex_locker() { std::memset(name_, 0, sizeof(name_)); }

// A repeated init with the same name on an existing lock is a no-op. Otherwise the old lock is
// dropped (releasing any holds) before a new one is made. A null name counts as "", and names
// longer than 511 characters are truncated.
int device_mutex_locker::init(const char* name, void*) {
  if (lock_ && std::strcmp(name_, name ? name : "") == 0) return 0;
  uninit();
  std::snprintf(name_, sizeof(name_), "%s", name ? name : "");
  lock_ = std::make_shared<device_lock>(name_);
  return 0;
}
int device_mutex_locker::lock(long timeout) { return lock_ ? lock_->lock(timeout) : 1; }
int device_mutex_locker::unlock() { return lock_ ? lock_->unlock() : 1; }
int device_mutex_locker::uninit() {
  // Unlock is repeated until it stops returning 0, so nested holds by this process are all
  // released.
  if (lock_)
    while (lock_->unlock() == 0) {
    }
  lock_.reset();
  std::memset(name_, 0, sizeof(name_));
  return 0;
}

namespace {
// Relaxed ordering is enough: only uniqueness of the ids matters, not their order relative to
// other memory.
std::atomic<uintptr_t> g_next_handle_id{0x10000};
}

device_base::device_base() : handle_id_(g_next_handle_id.fetch_add(1, std::memory_order_relaxed)) {}

device_base::~device_base() = default;

std::shared_ptr<device_lock> device_base::device_lock_state() {
  // Built lazily rather than in the constructor: there, the virtual get_dev_path would resolve to
  // this base version and give a null path. The first call after construction reaches the derived
  // path.
  std::call_once(lock_once_, [this] { lock_state_ = std::make_shared<device_lock>(get_dev_path()); });
  return lock_state_;
}

int device_base::open() { return -1; }
int device_base::close() { return -1; }
int device_base::set_parameter(int, unsigned char*, int) { return -1; }
int device_base::send_data(const unsigned char*, int) { return -1; }
int device_base::receive_data(unsigned char*, int*) { return -1; }
int device_base::send_raw_data(const unsigned char*, int, const unsigned char*, long) { return -1; }
int device_base::receive_raw_data(const unsigned char*, int, unsigned char*, long*) { return -1; }
int device_base::device_io(const unsigned char*, int, unsigned char*, int*) { return -1; }
int device_base::set_comm_timeout(int) { return -1; }
const char* device_base::get_dev_path() { return nullptr; }
const char* device_base::get_dev_name() { return nullptr; }
void device_base::set_dev_name(const char*) {}
void device_base::set_dev_state(enmDevState) {}
enmDevState device_base::get_dev_state() { return DEV_STATE_INITIAL; }
int device_base::get_device_type() { return 0; }
int device_base::dev_present() { return 0; }
void* device_base::get_dev_os_handle() { return nullptr; }

// The device lock is one per device whatever name the caller gives: two
// lockers of one device must never exclude each other within the process.
int device_base::lock(long timeout) { return begin_transaction(timeout); }

int device_base::lock(long timeout, const char*) { return begin_transaction(timeout); }

// The result of end_transaction, including 1 for "not held", is dropped; unlock always returns 0.
int device_base::unlock() {
  end_transaction();
  return 0;
}

int device_base::begin_transaction(long timeout) { return device_lock_state()->lock(timeout); }

int device_base::end_transaction() { return device_lock_state()->unlock(); }

// Defaults report no high-speed support: a size of 0 and success codes that do nothing.
int device_base::get_hs_apdu_size(int* size) {
  if (size) *size = 0;
  return 0;
}
int device_base::enable_high_speed(int) { return 0; }
int device_base::crypt_with_high_speed(unsigned long, int, int, int, int, int, unsigned char*, int,
                                       unsigned char*, int, unsigned char*, int*) {
  return 0;
}
