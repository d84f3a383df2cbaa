// The service in its default directory, and a program that loads the
// library without RX7100_VTOKEN: `rx7100-vtoken` without --dir serves and
// drives $XDG_RUNTIME_DIR/rx7100-vtoken, and the library of a new process
// reaches the tokens there on its own (that is how an installed library
// finds a virtual token: p11tool --list-tokens needs no settings).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "skf.h"
#include "vtoken_service_harness.h"

namespace {

using vtsvc::cli_result;
using vtsvc::run_cli;

class DefaultDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rx-vtdefault-svc-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    runtime_ = tmpl;
    ASSERT_EQ(0, ::chmod(runtime_.c_str(), 0700));
    lock_dir_ = runtime_ + "/locks";
    ASSERT_EQ(0, ::mkdir(lock_dir_.c_str(), 0700));
    saved_runtime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    had_runtime_ = std::getenv("XDG_RUNTIME_DIR") != nullptr;
    // run_cli's children inherit it.
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    run_cli({"stop"});
    for (int i = 0; i < 400 && vtsvc::socket_accepts(dir()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (had_runtime_)
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    (void)!std::system(("rm -rf '" + runtime_ + "'").c_str());
  }
  std::string dir() const { return runtime_ + "/rx7100-vtoken"; }

  // The names SKF_EnumDev lists in a new process whose library
  // chooses its backend itself; `vtoken_env` is RX7100_VTOKEN's value
  // (nullptr: unset).
  std::string enum_in_child(const char* vtoken_env) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (vtoken_env)
        ::setenv("RX7100_VTOKEN", vtoken_env, 1);
      else
        ::unsetenv("RX7100_VTOKEN");
      ::setenv("RX7100_LOCK_DIR", (lock_dir_ + "/").c_str(), 1);
      char list[2048] = {};
      ULONG size = sizeof list;
      std::string out;
      if (SKF_EnumDev(TRUE, list, &size) == SAR_OK) {
        for (const char* p = list; p < list + size && *p; p += std::strlen(p) + 1) out += std::string(p) + ";";
      } else {
        out = "enum failed;";
      }
      (void)!::write(fds[1], out.data(), out.size());
      _exit(0);
    }
    ::close(fds[1]);
    std::string out = vtsvc::read_all_fd(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
  }

  std::string runtime_, lock_dir_, saved_runtime_;
  bool had_runtime_ = false;
};

TEST_F(DefaultDir, CommandsWithoutDirUseTheRuntimeDirectory) {
  cli_result r = run_cli({"serve", "--background"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(vtsvc::socket_accepts(dir()));
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  r = run_cli({"plug", "--serial", "DEF1", "--bus", "1", "--address", "9"});
  ASSERT_EQ(0, r.status) << r.err;
  r = run_cli({"list"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("DEF1 hid 7e3b:e618 bus=1 address=9 plugged")) << r.out;
  // The explicit directory is the same service.
  r = run_cli({"list", "--dir", dir()});
  EXPECT_NE(std::string::npos, r.out.find("DEF1")) << r.out;
}

TEST_F(DefaultDir, TheLibraryFindsTheServiceWithoutSettings) {
  ASSERT_EQ(0, run_cli({"serve", "--background"}).status);
  ASSERT_EQ(0, run_cli({"plug", "--serial", "DEF2"}).status);
  const std::string name = "DEF2;";  // SKF_EnumDev lists the tokens by name

  const std::string seen = enum_in_child(nullptr);
  EXPECT_NE(std::string::npos, seen.find(name)) << seen;
  // RX7100_VTOKEN still wins, and set but empty means real tokens only.
  EXPECT_NE(std::string::npos, enum_in_child(dir().c_str()).find(name));
  EXPECT_EQ(std::string::npos, enum_in_child("").find(name));

  // A stopped service is not used (the socket file may stay behind).
  ASSERT_EQ(0, run_cli({"stop"}).status);
  for (int i = 0; i < 400 && vtsvc::socket_accepts(dir()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(std::string::npos, enum_in_child(nullptr).find(name));
}

TEST_F(DefaultDir, ADirectoryOpenToOthersIsNotTrusted) {
  ASSERT_EQ(0, run_cli({"serve", "--background"}).status);
  ASSERT_EQ(0, run_cli({"plug", "--serial", "DEF3"}).status);
  ASSERT_EQ(0, ::chmod(dir().c_str(), 0777));
  EXPECT_EQ(std::string::npos, enum_in_child(nullptr).find("DEF3;")) << "a world-writable directory was used";
  ASSERT_EQ(0, ::chmod(dir().c_str(), 0700));
  EXPECT_NE(std::string::npos, enum_in_child(nullptr).find("DEF3;"));
}

}  // namespace
