/*
 * Implements a lock with two levels: a std::mutex for the threads of this process, and a file lock
 * per name through the os_mutex functions. owner_ records the holding thread, so that a second
 * acquisition by the same thread is caught before it could deadlock. acquire() and relock() share
 * acquire_impl(), which takes the thread mutex first and then opens and locks the file; unlock()
 * releases them in the reverse order. A thread_local table lists the vk_mutex objects each thread
 * holds, which lets vk_file_locks_released drop and retake their file locks while the thread
 * mutexes stay held.
 */
#include "transport/vk_mutex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transport/os_mutex.h"

namespace {

const char k_global_prefix[] = "Global\\";

#ifndef NDEBUG
// Reports the stored name when there is one, otherwise the requested name, and prints "(unnamed)"
// for a null or empty one.
[[noreturn]] void die_nested(const char* name) {
  std::fprintf(stderr,
               "rx7100: nested acquisition of the non-recursive lock \"%s\" by the "
               "thread that already holds it (an exported function was called from "
               "inside another one); aborting\n",
               name && *name ? name : "(unnamed)");
  std::fflush(stderr);
  std::abort();
}
#endif

}  // namespace

// The prefix test uses strstr, so it matches anywhere in the name. For example, "tok" becomes
// "Global\tok", and a null name becomes "Global\" alone; snprintf cuts a longer result to size-1
// bytes.
void vk_make_lock_name(const char* name, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!name) name = "";
  if (std::strstr(name, k_global_prefix) != nullptr) {
    std::snprintf(out, size, "%s", name);
  } else {
    std::snprintf(out, size, "%s%s", k_global_prefix, name);
  }
}

namespace {

// The vk_mutex objects the calling thread holds, so that a wait for another
// process can give up their file locks (vk_file_locks_released).
constexpr size_t k_max_held = 4;
// Only four slots are kept. A fifth held lock finds no free slot and is not recorded, so
// vk_file_locks_released never sees it.
thread_local vk_mutex* t_held[k_max_held] = {};

void note_held(vk_mutex* m) {
  for (vk_mutex*& slot : t_held)
    if (!slot) {
      slot = m;
      return;
    }
}

void note_released(vk_mutex* m) {
  for (vk_mutex*& slot : t_held)
    if (slot == m) slot = nullptr;
}

}  // namespace

vk_mutex::~vk_mutex() {
  if (file_lock_) mutex_destroy(file_lock_);
  file_lock_ = nullptr;
}

bool vk_mutex::held_by_current_thread() const {
  return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool vk_mutex::file_locked() const { return file_locked_; }

vk_lock_status vk_mutex::acquire(const char* name, int timeout) {
  return acquire_impl(name, timeout, false);
}

vk_lock_status vk_mutex::relock(const char* name) { return acquire_impl(name, -1, true); }

vk_lock_status vk_mutex::acquire_impl(const char* name, int timeout, bool keep_thread_mutex) {
  // This check runs before the thread mutex is locked, because locking a std::mutex the same
  // thread already holds does not return.
  if (held_by_current_thread()) {
#ifndef NDEBUG
    die_nested(name_[0] ? name_ : name);
#else
    return VK_LOCK_NESTED;
#endif
  }
  thread_mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  file_locked_ = false;

  char full[sizeof name_];
  vk_make_lock_name(name, full, sizeof full);
  // A new name closes the open file so that open_file() opens the file of that name. The same name
  // keeps the open file.
  if (std::strcmp(full, name_) != 0) {
    if (file_lock_) mutex_close(file_lock_);
    std::memcpy(name_, full, sizeof name_);
  }
  open_file();
  // rc 1 stands for "no usable file". From mutex_lock, 2 is read as VK_LOCK_TIMEOUT and any other
  // nonzero value as VK_LOCK_NO_FILE.
  int rc = 1;
  if (file_lock_ && mutex_is_initialised(file_lock_)) rc = mutex_lock(file_lock_, timeout);
  file_locked_ = rc == 0;
  const vk_lock_status failed = rc == 2 ? VK_LOCK_TIMEOUT : VK_LOCK_NO_FILE;
  // relock() path: the holder is recorded so that unlock() still works. file_locked_ is false
  // here, so unlock() skips the file.
  if (!file_locked_ && keep_thread_mutex) {
    note_held(this);
    return failed;
  }
  if (!file_locked_) {
    // Without its file the lock would exclude no other process: refused.
    if (file_lock_ && mutex_is_initialised(file_lock_) && rc != 2) mutex_close(file_lock_);
    owner_.store(std::thread::id(), std::memory_order_release);
    thread_mutex_.unlock();
    return failed;
  }
  note_held(this);
  return VK_LOCK_OK;
}

void vk_mutex::open_file() {
  if (!file_lock_) file_lock_ = mutex_create();
  if (!file_lock_) return;
  const unsigned long generation = rx::os::fork_generation();
  const unsigned long epoch = rx::os::lock_dir_epoch();
  if (mutex_is_initialised(file_lock_) && (generation != fork_generation_ || epoch != dir_epoch_)) {
    // Closing a descriptor inherited over fork() leaves the parent's lock
    // alone (the parent still has its own descriptor of the same file).
    mutex_close(file_lock_);
  }
  // The generation and epoch are recorded only when the open succeeds. A failed mutex_init leaves
  // the file uninitialised, so the next call tries again.
  if (!mutex_is_initialised(file_lock_) && mutex_init(file_lock_, name_) == 0) {
    dir_epoch_ = epoch;
    fork_generation_ = generation;
  }
}

void vk_mutex::unlock() {
  // Only the holder can unlock, so a stray call cannot release another thread's mutex.
  if (!held_by_current_thread()) return;
  note_released(this);
  // The file stays open for the next acquisition (see open_file()).
  if (file_lock_ && mutex_is_initialised(file_lock_) && file_locked_) mutex_unlock(file_lock_);
  file_locked_ = false;
  owner_.store(std::thread::id(), std::memory_order_release);
  thread_mutex_.unlock();
}

void vk_mutex::release_file_lock() {
  if (!held_by_current_thread() || !file_locked_) return;
  mutex_unlock(file_lock_);
  file_locked_ = false;
}

bool vk_mutex::take_file_lock() {
  if (!held_by_current_thread()) return false;
  if (file_locked_) return true;
  open_file();
  // The -1 timeout is the same value acquire() uses by default.
  if (file_lock_ && mutex_is_initialised(file_lock_)) file_locked_ = mutex_lock(file_lock_, -1) == 0;
  return file_locked_;
}

vk_auto_mutex::vk_auto_mutex(vk_mutex* m, const char* name, int timeout) : m_(m) {
  // With a null m, status_ keeps VK_LOCK_NESTED, so owns() is false.
  if (m_) status_ = m_->acquire(name, timeout);
}

vk_auto_mutex::~vk_auto_mutex() {
  if (m_ && status_ == VK_LOCK_OK) m_->unlock();
}

vk_file_locks_released::vk_file_locks_released() {
  for (vk_mutex* m : t_held) {
    // The loop skips empty slots and locks whose file lock is not held, and records at most k_max
    // locks.
    if (!m || !m->file_locked() || n_ == k_max) continue;
    m->release_file_lock();
    released_[n_++] = m;
  }
}

bool vk_file_locks_released::retake() {
  bool ok = true;
  for (size_t i = 0; i < n_; ++i)
    if (!released_[i]->take_file_lock()) ok = false;
  // n_ is reset so that the destructor, after an explicit retake(), does not take the locks a
  // second time.
  n_ = 0;
  return ok;
}

vk_file_locks_released::~vk_file_locks_released() { retake(); }
