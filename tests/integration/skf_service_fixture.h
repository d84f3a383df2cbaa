// Shared pieces of the token API tests that run through the virtual token
// service: the library bound to the service's client backend, and a test
// fixture with a private lock directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"

namespace skfsvc {

// The device-authentication key of a token fresh from the factory.
inline unsigned char kAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                                     '4', '6', '0', '5', '9', '3', '8', '1'};

inline char* cs(const std::string& s) { return const_cast<char*>(s.c_str()); }

// The library on the service's client backend for the life of the object;
// everything opened through it is closed before the backend goes.
class library_session {
 public:
  explicit library_session(const std::string& dir) : client_(dir) {
    rx::plat::set(&client_);
    rx::transport::reset_state();
  }
  ~library_session() {
    gm_sc_mgr::get_dev_ptr()->clear();
    rx::transport::reset_state();
    rx::plat::set(nullptr);
  }
  library_session(const library_session&) = delete;
  library_session& operator=(const library_session&) = delete;

 private:
  rx::plat::vtoken_client_backend client_;
};

// Each test gets its own lock directory, so runs never share lock files.
class lock_dir_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rx-skfsvc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    lock_dir_ = tmpl;
    rx::os::set_lock_dir(lock_dir_.c_str());
    std::strcpy(g_szOEMID, "*");
  }
  void TearDown() override {
    rx::os::set_lock_dir(nullptr);
    (void)!system(("rm -rf '" + lock_dir_ + "'").c_str());
  }
  std::string lock_dir_;
};

}  // namespace skfsvc
