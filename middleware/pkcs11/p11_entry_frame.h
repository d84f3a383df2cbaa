// The frame of every exported function: the global lock (when the function
// takes it) and the exception barrier, so that no exception leaves the
// module.
#pragma once

#include <atomic>
#include <new>

#include "pkcs11/p11_lock.h"
#include "pkcs11/pkcs11_core.h"

namespace rx {
namespace p11 {

// 1 between a successful C_Initialize and C_Finalize.
extern std::atomic<unsigned char> g_CK_Initialized;

template <class Body>
CK_RV unlocked(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

template <class Body>
CK_RV locked(Body&& body) noexcept {
  return unlocked([&] {
    mutex guard(g_pMutex);
    if (!guard.held()) return static_cast<CK_RV>(CKR_DEVICE_ERROR);
    return body();
  });
}

}  // namespace p11
}  // namespace rx
