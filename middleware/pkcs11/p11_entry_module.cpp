// C_Initialize, C_Finalize, C_GetInfo and the function list.
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>

#include "pkcs11/p11_entry_frame.h"

namespace rx {
namespace p11 {

std::atomic<unsigned char> g_CK_Initialized{0};
std::atomic<pid_t> g_init_pid{0};

namespace {

// Serialises C_Initialize and C_Finalize, which run without the global lock.
std::mutex g_init_mutex;

// PKCS#11 texts: blank padded, no terminator.
void put_text(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, strnlen(text, size));
}

// A fork never copies the monitor's mutex held by another thread, which
// would not exist in the child to release it (it is only ever held for a
// moment). The start/stop mutex may be held for long (C_Finalize waits for
// calls in flight, which may be the forking thread's): the child gets a
// fresh one instead of waiting for it.
void before_fork() { g_pkcs11_core.lock_for_fork(); }
void after_fork_parent() { g_pkcs11_core.unlock_after_fork(); }
void after_fork_child() {
  g_pkcs11_core.unlock_after_fork();
  new (&g_init_mutex) std::mutex;
}
const int g_fork_hooks = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

// The child's first C_Initialize: the module it inherited belongs to the
// parent (its lock hold, its monitor thread, its sessions and token
// connections). It is dropped without a word to the token or a wait for a
// thread, and never unlocks a lock the parent may hold.
void forget_parent_module() {
  (void)g_fork_hooks;
  g_CK_Initialized = 0;
  if (g_pMutex != nullptr && CK_I_ext_functions.destroy == &CI_DestroyMutex)
    CI_AbandonMutex(g_pMutex);
  g_pMutex = nullptr;
  g_pkcs11_core.forget_after_fork();
}

CK_INFO make_info() {
  CK_INFO info{};
  info.cryptokiVersion = {2, 20};
  put_text(info.manufacturerID, sizeof info.manufacturerID, "Tavrin Technology");
  info.flags = 0;
  put_text(info.libraryDescription, sizeof info.libraryDescription, "Tavrin PKCS11# Library");
  info.libraryVersion = {2, 0};
  return info;
}

}  // namespace

const CK_INFO hS_Info = make_info();

CK_RV initialize(CK_C_INITIALIZE_ARGS* args) {
  std::lock_guard<std::mutex> g(g_init_mutex);
  if (g_CK_Initialized && g_init_pid == ::getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (g_CK_Initialized) forget_parent_module();
  mutex_callbacks cb = own_callbacks();
  if (args != nullptr) {
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    if (given == 4)
      cb = mutex_callbacks{args->CreateMutex, args->DestroyMutex, args->LockMutex, args->UnlockMutex};
  }
  if (g_pMutex != nullptr) {
    if (CK_I_ext_functions.destroy != nullptr) CK_I_ext_functions.destroy(g_pMutex);
    g_pMutex = nullptr;
  }
  void* m = nullptr;
  // A lock that cannot be made would leave the module unserialised.
  const CK_RV rv = cb.create(&m);
  if (rv != CKR_OK) return rv;
  if (m == nullptr) return CKR_CANT_LOCK;
  CK_I_ext_functions = cb;
  g_pMutex = m;
  g_init_pid = ::getpid();
  {
    mutex guard(g_pMutex);
    g_pkcs11_core.set_no_threads(args != nullptr &&
                                 (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0);
    g_pkcs11_core.C_Initialize();
  }
  // Published last: no other thread gets in before the module is ready.
  g_CK_Initialized = 1;
  return CKR_OK;
}

CK_RV finalize(void* reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> g(g_init_mutex);
  // A forked child never initialised the module it inherited: nothing to
  // finalise, and nothing of the parent's to wait for.
  if (!module_ready()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  g_CK_Initialized = 0;
  // Blocked C_WaitForSlotEvent calls return and the monitor thread is
  // joined while the lock still exists (its passes take it).
  g_pkcs11_core.stop_slot_events();
  {
    // Waits for a call in flight, then stops serving.
    mutex guard(g_pMutex);
    g_pkcs11_core.C_Finalize();
  }
  if (CK_I_ext_functions.destroy != nullptr) CK_I_ext_functions.destroy(g_pMutex);
  g_pMutex = nullptr;
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx

using namespace rx::p11;

extern "C" {

extern CK_FUNCTION_LIST hS_FunctionList;

RX_EXPORT CK_RV C_Initialize(void* pInitArgs) {
  return unlocked([&] { return initialize(static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs)); });
}

RX_EXPORT CK_RV C_Finalize(void* pReserved) {
  return unlocked([&] { return finalize(pReserved); });
}

RX_EXPORT CK_RV C_GetInfo(CK_INFO* pInfo) {
  return locked([&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = hS_Info;
    return CKR_OK;
  });
}

RX_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &hS_FunctionList;
  return CKR_OK;
}

}  // extern "C"
