// The frame of every exported function: the global lock (when the function
// takes it), the exception barrier, so that no exception leaves the
// module, and the result map, so that no token API code leaves a C_*
// function (the vendor functions pass those through: raw_locked).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

#include "pkcs11/p11_lock.h"
#include "pkcs11/p11_result_map.h"
#include "pkcs11/pkcs11_core.h"

namespace rx {
namespace p11 {

// 1 between a successful C_Initialize and C_Finalize.
extern std::atomic<unsigned char> g_CK_Initialized;
// The process whose C_Initialize it was: a forked child inherits the flag
// but not the module (its threads, its sessions' owner) and must call
// C_Initialize itself.
extern std::atomic<pid_t> g_init_pid;

inline bool module_ready() { return g_CK_Initialized && g_init_pid == ::getpid(); }

template <class Body>
CK_RV raw_unlocked(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Every function but C_Initialize, C_Finalize and the function lists:
// CKR_CRYPTOKI_NOT_INITIALIZED outside C_Initialize..C_Finalize of this
// process, else the body under the global lock. Token API codes pass
// through (the vendor functions answer them).
template <class Body>
CK_RV raw_locked(Body&& body) noexcept {
  if (!module_ready()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return raw_unlocked([&]() -> CK_RV {
    mutex guard(g_pMutex);
    if (!guard.held()) return CKR_DEVICE_ERROR;
    // C_Finalize may have run while this call waited for the lock.
    if (!g_CK_Initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body();
  });
}

// The global lock without the initialisation check (functions that work
// before C_Initialize too).
template <class Body>
CK_RV locked_any_state(Body&& body) noexcept {
  return raw_unlocked([&]() -> CK_RV {
    mutex guard(g_pMutex);
    if (!guard.held()) return CKR_DEVICE_ERROR;
    return body();
  });
}

template <class Body>
CK_RV unlocked(Body&& body, rv_context ctx = rv_context::general) noexcept {
  return to_ckr(raw_unlocked(std::forward<Body>(body)), ctx);
}

template <class Body>
CK_RV locked(Body&& body, rv_context ctx = rv_context::general) noexcept {
  return to_ckr(raw_locked(std::forward<Body>(body)), ctx);
}

}  // namespace p11
}  // namespace rx
