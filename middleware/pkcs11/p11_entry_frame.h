// The frame of every exported function: the global lock (when the function
// takes it), the exception barrier, so that no exception leaves the
// module, and the result map, so that no token API code leaves a C_*
// function (the vendor functions pass those through: raw_locked).
#pragma once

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

template <class Body>
CK_RV raw_locked(Body&& body) noexcept {
  return raw_unlocked([&] {
    mutex guard(g_pMutex);
    if (!guard.held()) return static_cast<CK_RV>(CKR_DEVICE_ERROR);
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
