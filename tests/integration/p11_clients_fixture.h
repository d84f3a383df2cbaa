// Shared pieces of the tests that run the PKCS#11 clients people use
// (pkcs11-tool, p11tool, certtool, modutil, openssl) as their own processes
// against the module and tokens of the rx7100-vtoken service.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "skf.h"
#include "skf_objects.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace p11cli {

inline bool have_tool(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct run_result {
  int status = -1;
  std::string out;  // stdout and stderr together
};

// A running service and a private work and lock directory per test.
class clients_test : public ::testing::Test {
 protected:
  // `env` is put in front of every command line (e.g. "GNUTLS_PIN=... ").
  explicit clients_test(std::string env = {}) : extra_env_(std::move(env)) {}

  void SetUp() override {
    ASSERT_TRUE(svc_.start()) << svc_.log();
    char tmpl[] = "/tmp/rx-p11cli-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    work_ = tmpl;
  }
  void TearDown() override {
    svc_.stop();
    (void)!std::system(("rm -rf '" + work_ + "'").c_str());
  }

  // Runs a shell command line with the module's environment.
  run_result run(const std::string& line) {
    std::string env;
#if defined(__SANITIZE_ADDRESS__)
    // The module of the sanitizer build needs the ASan runtime loaded first
    // in clients that are not built with it; their own leaks do not count.
    env = "LD_PRELOAD=\"$(gcc -print-file-name=libasan.so)\" "
          "ASAN_OPTIONS=detect_leaks=0 ";
#endif
    const std::string cmd = env + "RX7100_VTOKEN='" + svc_.dir() + "' RX7100_LOCK_DIR='" + work_ +
                            "/' " + extra_env_ + line + " 2>&1 </dev/null";
    run_result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  // Creates the application the module opens ("RX7100RSA") on a plugged
  // token, through the token API of this process talking to the service.
  void make_app(const std::string& serial, const char* so_pin, const char* user_pin) {
    skfsvc::library_session lib(svc_.dir());
    char list[1024];
    ULONG size = sizeof list;
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, list, &size));
    DEVHANDLE d = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(skfsvc::cs(serial), &d));
    ASSERT_EQ(SAR_OK, VKF_DevAuth(d, skfsvc::kAuthKey, 16));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(d, const_cast<char*>("RX7100RSA"),
                                            const_cast<char*>(so_pin), 5,
                                            const_cast<char*>(user_pin), 5, 0xFF, &app));
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
  }

  std::string module() const { return RX_LIB_PATH; }

  vtsvc::service svc_;
  std::string work_;

 private:
  std::string extra_env_;
};

}  // namespace p11cli
