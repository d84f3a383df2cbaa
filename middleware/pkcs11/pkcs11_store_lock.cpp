// The named lock taken around token changes when the global lock does not
// exclude other processes (see pkcs11_store_lock.h).
#include "pkcs11/pkcs11_store_lock.h"

#include <unistd.h>

#include <mutex>

#include "pkcs11/p11_lock.h"
#include "transport/os_mutex.h"

namespace rx {
namespace p11 {

namespace {

std::mutex g_change_mutex;  // the threads of this process
os_file_lock* g_change_file = nullptr;
pid_t g_change_pid = 0;
bool g_change_file_locked = false;
thread_local int t_depth = 0;

bool own_lock_in_force() { return g_pMutex != nullptr && CK_I_ext_functions.lock == &CI_LockMutex; }

void acquire() {
  g_change_mutex.lock();
  if (g_change_file != nullptr && g_change_pid != ::getpid()) {
    // A child's inherited descriptor shares the parent's lock: its own one.
    (void)mutex_destroy(g_change_file);
    g_change_file = nullptr;
  }
  if (g_change_file == nullptr) {
    char name[128];
    global_lock_name(name, sizeof name);
    g_change_file = mutex_create();
    if (g_change_file != nullptr && mutex_init(g_change_file, name) != 0) {
      (void)mutex_destroy(g_change_file);
      g_change_file = nullptr;
    }
    g_change_pid = ::getpid();
  }
  // Without a lock file the threads of this process are still excluded.
  g_change_file_locked = g_change_file != nullptr && mutex_lock(g_change_file, -1) == 0;
}

void release() {
  if (g_change_file_locked) (void)mutex_unlock(g_change_file);
  g_change_file_locked = false;
  g_change_mutex.unlock();
}

}  // namespace

token_change_lock::token_change_lock() {
  if (t_depth == 0) {
    if (own_lock_in_force()) return;
    acquire();
  }
  ++t_depth;
  counted_ = true;
}

token_change_lock::~token_change_lock() {
  if (!counted_) return;
  if (--t_depth == 0) release();
}

}  // namespace p11
}  // namespace rx
