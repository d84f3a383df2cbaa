// A PKCS#11 module loaded the way applications load it (dlopen and the
// function list), with one initialised token and a user PIN: either this
// project's module against a token of the rx7100-vtoken service, or
// SoftHSM2 as the reference module with its own configuration and token
// directory in a temporary directory. The token is initialised through
// C_InitToken / C_InitPIN on both, so the same calls set both up.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rx7100_pkcs11.h"
#include "vtoken_service_harness.h"

namespace p11env {

enum class which { ours, softhsm };

inline const char* name_of(which w) { return w == which::ours ? "ours" : "softhsm"; }

constexpr const char* k_softhsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* k_so_pin = "so-pin-1234";
constexpr const char* k_user_pin = "user-pin-1";
constexpr const char* k_label = "conformance";

inline CK_UTF8CHAR* utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s));
}

// A 32-byte blank-padded label field.
inline std::vector<CK_UTF8CHAR> label32(const char* text) {
  std::vector<CK_UTF8CHAR> l(32, ' ');
  std::memcpy(l.data(), text, std::strlen(text));
  return l;
}

class module_env {
 public:
  module_env() {
    char tmpl[] = "/tmp/rx-p11env-XXXXXX";
    work_ = ::mkdtemp(tmpl);
  }
  ~module_env() {
    if (f != nullptr) f->C_Finalize(nullptr);
    // The module stays loaded, as in most applications.
    unsetenv("RX7100_VTOKEN");
    unsetenv("RX7100_LOCK_DIR");
    unsetenv("SOFTHSM2_CONF");
    if (svc_) svc_->stop();
    (void)!std::system(("rm -rf '" + work_ + "'").c_str());
  }

  // Loads the module, initialises it and makes the token; an empty string
  // on success, else why not (a missing reference module is a skip).
  std::string setup(which w) {
    kind = w;
    std::string path;
    if (w == which::ours) {
      svc_ = std::make_unique<vtsvc::service>();
      if (!svc_->start()) return "service did not start: " + svc_->log();
      svc_->plug({"--serial", "CONF1"});
      setenv("RX7100_VTOKEN", svc_->dir().c_str(), 1);
      setenv("RX7100_LOCK_DIR", (work_ + "/").c_str(), 1);
      path = RX_LIB_PATH;
    } else {
      if (access(k_softhsm, R_OK) != 0) return "skip";
      const std::string tokens = work_ + "/tokens";
      (void)!std::system(("mkdir -p '" + tokens + "'").c_str());
      const std::string conf = work_ + "/softhsm2.conf";
      std::ofstream(conf) << "directories.tokendir = " << tokens
                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
      setenv("SOFTHSM2_CONF", conf.c_str(), 1);
      path = k_softhsm;
    }
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return dlerror();
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib_, "C_GetFunctionList"));
    if (get == nullptr || get(&f) != CKR_OK) return "no function list";
    if (f->C_Initialize(nullptr) != CKR_OK) return "C_Initialize failed";
    CK_ULONG n = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return "no slot with a token";
    std::vector<CK_SLOT_ID> slots(n);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK) return "slot list";
    slot = slots[0];
    std::vector<CK_UTF8CHAR> label = label32(k_label);
    CK_RV rv = f->C_InitToken(slot, utf8(k_so_pin), std::strlen(k_so_pin), label.data());
    if (rv != CKR_OK) return "C_InitToken: " + std::to_string(rv);
    if (w == which::softhsm) {
      // SoftHSM2 moves an initialised token to a slot of its own.
      if (!find_slot_by_label()) return "initialised token not found";
    }
    CK_SESSION_HANDLE s = 0;
    if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s)))
      return "C_OpenSession: " + std::to_string(rv);
    if ((rv = f->C_Login(s, CKU_SO, utf8(k_so_pin), std::strlen(k_so_pin))))
      return "SO login: " + std::to_string(rv);
    if ((rv = f->C_InitPIN(s, utf8(k_user_pin), std::strlen(k_user_pin))))
      return "C_InitPIN: " + std::to_string(rv);
    f->C_Logout(s);
    f->C_CloseSession(s);
    return {};
  }

  CK_SESSION_HANDLE open(bool rw = true) {
    CK_SESSION_HANDLE s = 0;
    const CK_FLAGS fl = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    EXPECT_EQ(CKR_OK, f->C_OpenSession(slot, fl, nullptr, nullptr, &s));
    return s;
  }
  CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE u = CKU_USER) {
    const char* pin = u == CKU_SO ? k_so_pin : k_user_pin;
    return f->C_Login(s, u, utf8(pin), std::strlen(pin));
  }
  // Back to no session and no login.
  void reset() { f->C_CloseAllSessions(slot); }

  which kind = which::ours;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  std::string work_;

  // Points `slot` at the slot of the token labelled k_label.
  bool find_slot_by_label() {
    CK_ULONG n = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return false;
    std::vector<CK_SLOT_ID> slots(n);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK) return false;
    const std::vector<CK_UTF8CHAR> want = label32(k_label);
    for (CK_SLOT_ID s : slots) {
      CK_TOKEN_INFO ti;
      if (f->C_GetTokenInfo(s, &ti) == CKR_OK && std::memcmp(ti.label, want.data(), 32) == 0) {
        slot = s;
        return true;
      }
    }
    return false;
  }

 private:
  void* lib_ = nullptr;
  std::unique_ptr<vtsvc::service> svc_;
};

// Attribute helpers for templates.
inline CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* v, CK_ULONG n) {
  return CK_ATTRIBUTE{t, const_cast<void*>(v), n};
}

}  // namespace p11env
