// Serialises changes of token objects with other processes. The module's
// own global lock already does (every call holds it from start to end);
// an application's mutex callbacks exclude no other process, so with them
// (or with no lock at all) a change also takes the module's named lock for
// its duration. Re-entrant within a thread.
#pragma once

namespace rx {
namespace p11 {

class token_change_lock {
 public:
  token_change_lock();
  ~token_change_lock();
  token_change_lock(const token_change_lock&) = delete;
  token_change_lock& operator=(const token_change_lock&) = delete;

 private:
  bool counted_ = false;
};

}  // namespace p11
}  // namespace rx
