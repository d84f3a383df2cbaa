// Named file locks: an exclusive flock on a file under the lock directory.
//
// The plain function interface keeps one heap record per lock. A record is
// "initialised" while it holds an open descriptor of its lock file. The lock
// directory is "/var/tmp/" unless overridden: rx::os::set_lock_dir() (tests)
// takes precedence over the RX7100_LOCK_DIR environment variable, which takes
// precedence over the default.
//
// Lock files are never deleted: another process may hold or be about to open
// the same file, and unlinking it would let two processes lock two different
// files of the same name.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

struct os_file_lock;

// A new, zeroed (not initialised) lock record; nullptr when out of memory.
os_file_lock* mutex_create();
// Opens (creating when missing, mode 0666 for every user) the lock file
// "<lock dir><name>". 0 on success or when already initialised; 1 when the
// name is unusable or the file cannot be opened even read-only.
int mutex_init(os_file_lock* m, const char* name);
// Exclusive flock, waiting at most `timeout` ms (negative: the bounded
// default wait, rx::os::lock_wait_ms()). 0 on success, 1 when the record is
// not initialised or flock fails, 2 when another holder kept it all along.
int mutex_lock(os_file_lock* m, int timeout);
// flock unlock: 0 on success, 1 on failure.
int mutex_unlock(os_file_lock* m);
// Closes the descriptor and frees the record (never deletes the file); 0.
int mutex_destroy(os_file_lock* m);
// Kept for callers of the plain interface; does nothing. 0.
int mutex_open(os_file_lock* m, const char* name);

// Whether the record currently holds an open lock file.
bool mutex_is_initialised(const os_file_lock* m);
// Closes the lock file of an initialised record (after unlocking it) and
// marks it not initialised, so that the next mutex_init opens it again.
void mutex_close(os_file_lock* m);

namespace rx {
namespace os {

// Longest lock file path, terminator included.
constexpr size_t k_lock_path_max = 256;

// How long a wait for a lock held by another process lasts at most, unless
// the caller gives its own timeout: never for ever, so that a process (of
// any user) that keeps a lock file locked cannot stall the others.
constexpr long k_lock_wait_default_ms = 30000;
void set_lock_wait_ms(long ms);  // negative: back to the default (tests)
long lock_wait_ms();

// The clock of the bounded waits: the real monotonic clock unless a test
// installs its own (set_lock_clock(nullptr) restores the real one). It is
// not the platform seam's clock, whose virtual time in the in-process
// tests runs as fast as a waiter polls.
struct lock_clock {
  uint64_t (*now_ms)();
  void (*sleep_ms)(unsigned ms);
};
void set_lock_clock(const lock_clock* clock);
const lock_clock& current_lock_clock();

// Takes an exclusive flock on `fd`, waiting at most `timeout_ms` (negative:
// lock_wait_ms()) by polling with the lock clock. 0 taken, 1
// flock failed, 2 timed out. `what` names the lock for the wait observer.
int flock_bounded(int fd, long timeout_ms, const char* what);
// Called (when set) each time a lock is found held by another process,
// before the wait starts (tests).
void set_lock_wait_observer(void (*observer)(const char* name));

// Advances in every child process forked after the library was loaded:
// descriptors opened before the fork are shared with the parent, and with
// them the parent's flocks, so lock holders reopen their files when it
// changes (cheaper than asking getpid at every call).
unsigned long fork_generation();

// Whether RX7100_LOCK_DIR may name `dir` for a process of user `uid`: an
// absolute path of a real directory (no symbolic link) owned by `uid` or by
// root, which no one else can write into, unless it is sticky like /tmp
// (then no one can remove or rename another user's lock file).
bool lock_dir_trusted(const char* dir, uid_t uid);

// Overrides the lock directory for this process (nullptr or "" restores the
// environment / default choice). Meant for tests.
void set_lock_dir(const char* dir);
// Advances with every set_lock_dir(): holders of open lock files reopen
// them then. (A lock file once open stays in use while the environment
// alone changes.)
unsigned long lock_dir_epoch();
// The lock directory in use, always ending in '/': the override, else
// RX7100_LOCK_DIR (read with secure_getenv) when lock_dir_trusted, else
// "/var/tmp/".
std::string lock_dir();
// Composes the lock file path for a name; false when the name is empty,
// contains '/', or the path would not fit k_lock_path_max.
bool lock_path(const char* name, std::string* path);
// Opens (creating when missing) the lock file of `name` as mutex_init does:
// a descriptor (close-on-exec), or -1 when the name is unusable or the file
// cannot be opened.
int open_lock_file(const char* name);

}  // namespace os
}  // namespace rx
