/*
 * Implements login_mark as a non-blocking flock on one lock file per device: hold takes a shared
 * lock, release drops it, nobody_else tries to convert to an exclusive lock, and done_clearing
 * drops that exclusive lock. The file is opened lazily by open_file and its descriptor kept until
 * destruction. Every public method first runs check_fork, so a forked child works on its own
 * descriptor. A clearing process calls nobody_else, clears only on true, then done_clearing.
 */
#include "pkcs11/pkcs11_login_mark.h"

#include <cerrno>

#include <sys/file.h>
#include <unistd.h>

#include "transport/os_mutex.h"

namespace rx {
namespace p11 {

namespace {

// Retries only on EINTR; LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK rather
// than wait.
int flock_nb(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Characters outside this set become '_', for example device "usb:1/2" gives
// "Global\rx7100_login_usb_1_2".
bool allowed_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '&';
}

}  // namespace

std::string login_mark::file_name_of(const std::string& device_name) {
  std::string name = "Global\\rx7100_login_";
  for (char c : device_name) name.push_back(allowed_in_name(c) ? c : '_');
  return name;
}

login_mark::login_mark(const std::string& device_name)
    : name_(file_name_of(device_name)), pid_(::getpid()) {}

login_mark::~login_mark() {
  check_fork();
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

// A flock belongs to the open file description shared with the parent, so an explicit LOCK_UN here
// would end the parent's login; closing the child's copy leaves the parent's lock in place.
void login_mark::check_fork() {
  const pid_t now = ::getpid();
  if (now == pid_) return;
  pid_ = now;
  if (fd_ >= 0) ::close(fd_);  // the parent's flock stays the parent's
  fd_ = -1;
  held_ = false;
  exclusive_ = false;
}

bool login_mark::open_file() {
  if (fd_ >= 0) return true;
  fd_ = rx::os::open_lock_file(name_.c_str());
  return fd_ >= 0;
}

bool login_mark::hold() {
  check_fork();
  if (held_) return true;
  if (!open_file()) return false;
  held_ = flock_nb(fd_, LOCK_SH) == 0;
  return held_;
}

void login_mark::release() {
  check_fork();
  if (held_ && fd_ >= 0) (void)::flock(fd_, LOCK_UN);
  held_ = false;
}

bool login_mark::nobody_else() {
  check_fork();
  if (!open_file()) return true;
  // Converting a shared hold to an exclusive one succeeds only when no
  // other open file holds the lock.
  if (flock_nb(fd_, LOCK_EX) != 0) {
    // The process's own shared mark ends up dropped whichever way the conversion fails, and held_
    // is cleared so a later hold() takes it again.
    if (held_) (void)::flock(fd_, LOCK_UN);
    held_ = false;
    return false;
  }
  // The exclusive lock replaced the shared one on the same descriptor, so held_ is false and only
  // done_clearing unlocks.
  held_ = false;
  exclusive_ = true;
  return true;
}

void login_mark::done_clearing() {
  check_fork();
  if (exclusive_ && fd_ >= 0) (void)::flock(fd_, LOCK_UN);
  exclusive_ = false;
}

}  // namespace p11
}  // namespace rx
