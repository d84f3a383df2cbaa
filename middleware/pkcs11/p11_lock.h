// The module's global lock: the application's mutex callbacks, or the
// module's own named lock (a process mutex plus an exclusive file lock, so
// that it excludes the threads of this process and other processes alike).
#pragma once

#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

struct mutex_callbacks {
  CK_CREATEMUTEX create = nullptr;
  CK_DESTROYMUTEX destroy = nullptr;
  CK_LOCKMUTEX lock = nullptr;
  CK_UNLOCKMUTEX unlock = nullptr;
};

// The callbacks in force and the lock object they created (null when the
// module is not initialised).
extern mutex_callbacks CK_I_ext_functions;
extern void* g_pMutex;

// The module's own callbacks.
CK_RV CI_CreateMutex(void** out);
CK_RV CI_DestroyMutex(void* m);
CK_RV CI_LockMutex(void* m);
CK_RV CI_UnlockMutex(void* m);
// A forked child's copy of the parent's lock: closes its lock file without
// unlocking it (the hold, if any, is the parent's) and leaves the rest,
// whose thread mutex another thread of the parent may have held.
void CI_AbandonMutex(void* m);
mutex_callbacks own_callbacks();

// The lock name: "Global\ZERora11Ridev_" followed by the OEM id, with '/'
// and control bytes of the OEM id written as '_'.
void global_lock_name(char* out, size_t size);

// Lets other processes take the module's own lock while the calling thread,
// which holds it, waits; the threads of this process stay excluded. Does
// nothing with the application's callbacks (they exclude no process).
class cross_process_lock_released {
 public:
  cross_process_lock_released();
  ~cross_process_lock_released();
  cross_process_lock_released(const cross_process_lock_released&) = delete;
  cross_process_lock_released& operator=(const cross_process_lock_released&) = delete;

 private:
  void* m_ = nullptr;
};

// Scoped hold of a lock object through the callbacks in force; does
// nothing for a null object.
class mutex {
 public:
  explicit mutex(void* m) : m_(m) {
    if (m_ != nullptr && CK_I_ext_functions.lock != nullptr && CK_I_ext_functions.lock(m_) != CKR_OK)
      m_ = nullptr;  // not held: nothing to release
    else
      held_ = true;
  }
  ~mutex() {
    if (m_ != nullptr && CK_I_ext_functions.unlock != nullptr) CK_I_ext_functions.unlock(m_);
  }
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  // False when the lock callback failed (the module's own lock: another
  // process held it for the whole bounded wait); the call must not run.
  bool held() const { return held_; }

 private:
  void* m_;
  bool held_ = false;
};

}  // namespace p11
}  // namespace rx
