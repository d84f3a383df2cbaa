// The named lock that serialises token access across the threads of a
// process (a plain, non-recursive thread mutex) and across processes (an
// exclusive flock on a lock file named after the lock, see os_mutex.h).
//
// The lock is not recursive. A thread that already holds it and asks for it
// again is a programming error: a debug build (NDEBUG not defined) aborts
// with a message naming the lock; a release build refuses the nested
// acquisition (vk_auto_mutex::owns() is false) instead of deadlocking.
//
// A lock whose file cannot be opened or locked is refused as a whole
// (VK_LOCK_NO_FILE): running with the thread mutex alone would let other
// processes reach the tokens in the middle of a call. A wait for another
// process's hold is bounded (rx::os::lock_wait_ms(), or the timeout given):
// then VK_LOCK_TIMEOUT, nothing held.
//
// The lock file stays open between acquisitions; it is opened again in a
// child after fork() (whose inherited descriptor would share the parent's
// lock) and when the lock directory changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

struct os_file_lock;

// Results of vk_mutex::acquire.
enum vk_lock_status {
  VK_LOCK_OK = 0,
  VK_LOCK_NESTED = 1,   // the calling thread already holds it (release builds)
  VK_LOCK_NO_FILE = 2,  // the lock file cannot be opened or locked
  VK_LOCK_TIMEOUT = 3,  // another process kept the lock file locked all along
};

class vk_mutex {
 public:
  vk_mutex() = default;
  ~vk_mutex();
  vk_mutex(const vk_mutex&) = delete;
  vk_mutex& operator=(const vk_mutex&) = delete;

  // Takes the thread mutex, then the file lock of `name` (prefixed with
  // "Global\" unless it already contains it). On any result other than
  // VK_LOCK_OK nothing is held.
  vk_lock_status acquire(const char* name, int timeout = -1);
  // Like acquire(), but when the file lock cannot be taken the thread mutex
  // stays held (the result is then VK_LOCK_NO_FILE and unlock() must still
  // be called). For a holder taking the lock back after a wait.
  vk_lock_status relock(const char* name);
  // acquire() == VK_LOCK_OK.
  bool lock(const char* name, int timeout = -1) { return acquire(name, timeout) == VK_LOCK_OK; }
  // Releases the file lock (closing the lock file) and the thread mutex.
  // Does nothing when the calling thread does not hold the lock.
  void unlock();

  // Whether the calling thread holds this lock.
  bool held_by_current_thread() const;
  // Whether the current holder also holds the file lock (false while
  // unlocked, or while the holder waits with its file lock released).
  bool file_locked() const;
  // The full lock name of the last acquisition ("Global\..."), for tests.
  const char* name() const { return name_; }

  // For the holder: gives up the file lock only, keeping the thread mutex,
  // so that other processes can run while this thread waits for something
  // another process holds; take_file_lock() takes it again (false when the
  // lock file cannot be locked any more).
  void release_file_lock();
  bool take_file_lock();

 private:
  vk_lock_status acquire_impl(const char* name, int timeout, bool keep_thread_mutex);

  std::mutex thread_mutex_;
  std::atomic<std::thread::id> owner_{};
  // Opens the lock file unless the open one still serves (thread mutex held).
  void open_file();

  os_file_lock* file_lock_ = nullptr;
  unsigned long dir_epoch_ = 0;       // rx::os::lock_dir_epoch() of the open file
  unsigned long fork_generation_ = 0;
  bool file_locked_ = false;
  char name_[256] = {};
};

class vk_auto_mutex {
 public:
  vk_auto_mutex(vk_mutex* m, const char* name, int timeout = -1);
  ~vk_auto_mutex();
  vk_auto_mutex(const vk_auto_mutex&) = delete;
  vk_auto_mutex& operator=(const vk_auto_mutex&) = delete;

  // False when the acquisition was refused (nested acquisition in release
  // builds, an unusable lock file) or no lock object was given; the guarded
  // code must not run.
  bool owns() const { return status_ == VK_LOCK_OK; }
  vk_lock_status status() const { return status_; }

 private:
  vk_mutex* m_;
  vk_lock_status status_ = VK_LOCK_NESTED;
};

// While it lives, the calling thread holds none of the file locks of the
// vk_mutex objects it holds (their thread mutexes stay held); they are taken
// again when it ends. Used around waits for a lock of another process, which
// must not hold up other processes' calls meanwhile. ok() is false when a
// file lock could not be taken again (the holder then runs without it and
// its release is harmless).
class vk_file_locks_released {
 public:
  vk_file_locks_released();
  ~vk_file_locks_released();
  vk_file_locks_released(const vk_file_locks_released&) = delete;
  vk_file_locks_released& operator=(const vk_file_locks_released&) = delete;
  // Takes the file locks again before the end of the scope; false when one
  // of them could not be taken.
  bool retake();

 private:
  static constexpr size_t k_max = 4;
  vk_mutex* released_[k_max] = {};
  size_t n_ = 0;
};

// Forms the full lock name: `name` unchanged when it already contains
// "Global\", otherwise "Global\" followed by it; bounded to `size` bytes
// including the terminator (the result is always terminated).
void vk_make_lock_name(const char* name, char* out, size_t size);
