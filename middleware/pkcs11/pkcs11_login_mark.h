// Which processes are logged in to a token. A process holds a shared flock
// on the token's login file from its login to its logout; the kernel drops
// the flock when the process ends, however it ends. A process about to
// clear the token's security state asks first whether another live process
// still holds one, so that one process's logout does not end another's
// login, while the state a dead process left behind is cleared.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace rx {
namespace p11 {

class login_mark {
 public:
  explicit login_mark(const std::string& device_name);
  ~login_mark();
  login_mark(const login_mark&) = delete;
  login_mark& operator=(const login_mark&) = delete;

  // Marks this process as logged in. Never waits: false when the mark
  // could not be taken (no lock file, or another process holds the file
  // exclusively for a moment); the login stands either way.
  bool hold();
  // Drops this process's mark.
  void release();
  bool held() const { return held_ && pid_ == ::getpid(); }

  // True when no other live process holds a mark on this token; this
  // process's own mark is dropped first. Without a usable lock file the
  // answer is true: clearing then errs on the side of logging out.
  // On true the file stays locked exclusively until done_clearing(), so no
  // process can mark a login that the clearing would then wipe.
  bool nobody_else();
  void done_clearing();

  // The lock file name of a device name (exposed for tests).
  static std::string file_name_of(const std::string& device_name);

 private:
  // Forgets a descriptor inherited from a parent process: its flock is the
  // parent's, which the child must never release.
  void check_fork();
  bool open_file();

  std::string name_;
  int fd_ = -1;
  bool held_ = false;
  bool exclusive_ = false;
  pid_t pid_;
};

}  // namespace p11
}  // namespace rx
