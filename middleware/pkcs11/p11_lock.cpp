// The module's own mutex callbacks: a process mutex (threads of this
// process) plus an exclusive flock on the lock file named after the lock
// (other processes). The lock file is opened close-on-exec once, when the
// lock is created, and is never deleted.
#include "pkcs11/p11_lock.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "transport/os_mutex.h"

namespace rx {
namespace p11 {

mutex_callbacks CK_I_ext_functions;
void* g_pMutex = nullptr;

namespace {

struct named_lock {
  std::mutex thread_mutex;
  os_file_lock* file = nullptr;
};

}  // namespace

void global_lock_name(char* out, size_t size) {
  char oem[sizeof g_p11_oem_id] = {};
  const size_t n = strnlen(g_p11_oem_id, sizeof g_p11_oem_id - 1);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(g_p11_oem_id[i]);
    oem[i] = (c == '/' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
  }
  std::snprintf(out, size, "Global\\ZERora11Ridev_%s", oem);
}

CK_RV CI_CreateMutex(void** out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  char name[128];
  global_lock_name(name, sizeof name);
  named_lock* l = new (std::nothrow) named_lock;
  if (l == nullptr) return CKR_HOST_MEMORY;
  l->file = mutex_create();
  if (l->file == nullptr) {
    delete l;
    return CKR_HOST_MEMORY;
  }
  if (mutex_init(l->file, name) != 0) {
    // The lock file cannot be opened (an unusable lock directory, or a file
    // of another user that this one may not read): the module's own locking
    // cannot be had, which is not a lack of memory.
    mutex_destroy(l->file);
    delete l;
    return CKR_CANT_LOCK;
  }
  *out = l;
  return CKR_OK;
}

CK_RV CI_DestroyMutex(void* m) {
  named_lock* l = static_cast<named_lock*>(m);
  if (l == nullptr) return CKR_MUTEX_BAD;
  const int rc = mutex_destroy(l->file);
  delete l;
  return rc == 0 ? CKR_OK : CKR_HOST_MEMORY;
}

void CI_AbandonMutex(void* m) {
  named_lock* l = static_cast<named_lock*>(m);
  if (l == nullptr) return;
  mutex_close(l->file);  // the parent's flock stays: its descriptor is open
}

CK_RV CI_LockMutex(void* m) {
  named_lock* l = static_cast<named_lock*>(m);
  if (l == nullptr) return CKR_MUTEX_BAD;
  l->thread_mutex.lock();
  // Another process (of any user) holding the file for longer than the
  // bounded wait fails the call instead of stalling it for ever. A flock
  // that fails for another reason still leaves the threads of this process
  // excluded.
  if (mutex_lock(l->file, -1) == 2) {
    l->thread_mutex.unlock();
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV CI_UnlockMutex(void* m) {
  named_lock* l = static_cast<named_lock*>(m);
  if (l == nullptr) return CKR_MUTEX_BAD;
  (void)mutex_unlock(l->file);
  l->thread_mutex.unlock();
  return CKR_OK;
}

cross_process_lock_released::cross_process_lock_released() {
  if (g_pMutex == nullptr || CK_I_ext_functions.lock != &CI_LockMutex) return;
  m_ = g_pMutex;
  (void)mutex_unlock(static_cast<named_lock*>(m_)->file);
}

cross_process_lock_released::~cross_process_lock_released() {
  if (m_ != nullptr) (void)mutex_lock(static_cast<named_lock*>(m_)->file, -1);
}

mutex_callbacks own_callbacks() {
  return mutex_callbacks{&CI_CreateMutex, &CI_DestroyMutex, &CI_LockMutex, &CI_UnlockMutex};
}

}  // namespace p11
}  // namespace rx
