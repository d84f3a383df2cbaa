// The module's life cycle across processes, as applications load it
// (dlopen), against the rx7100-vtoken service: a forked child starts a
// module of its own and never hangs on the parent's monitor thread; a
// process that dies logged in leaves the token verified only until the
// next process starts the module; one process's logout does not end
// another's login. Every child runs under a watchdog, so a hang fails.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "p11_clients_fixture.h"
#include "rx7100_pkcs11.h"
#include "skf.h"
#include "skf_files.h"
#include "skf_objects.h"
#include "skf_service_fixture.h"
#include "vkf_ext.h"
#include "vtoken_service_harness.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSerial = "LIFE1";
constexpr const char* kUserPin = "user-pin-1";

CK_UTF8CHAR* utf8(const char* s) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s)); }
CK_CHAR* chars(const char* s) { return reinterpret_cast<CK_CHAR*>(const_cast<char*>(s)); }

class P11LifeCycleService : public p11cli::clients_test {
 protected:
  void SetUp() override {
    clients_test::SetUp();
    if (HasFatalFailure()) return;
    svc_.plug({"--serial", kSerial});
    make_app(kSerial, "so-pin-12", kUserPin);
    setenv("RX7100_VTOKEN", svc_.dir().c_str(), 1);
    setenv("RX7100_LOCK_DIR", (work_ + "/").c_str(), 1);
    lib_ = dlopen(RX_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib_) << dlerror();
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib_, "C_GetFunctionList"));
    ASSERT_NE(nullptr, get);
    ASSERT_EQ(CKR_OK, get(&p11_));
    read_file_ = reinterpret_cast<decltype(read_file_)>(dlsym(lib_, "V_ReadFile"));
    create_file_ = reinterpret_cast<decltype(create_file_)>(dlsym(lib_, "V_CreateFile"));
    write_file_ = reinterpret_cast<decltype(write_file_)>(dlsym(lib_, "V_WriteFile"));
    ASSERT_TRUE(read_file_ && create_file_ && write_file_);
    ASSERT_EQ(CKR_OK, p11_->C_Initialize(nullptr));
    // The user's file ("secret", user rights only), then logged out.
    CK_SESSION_HANDLE h = open_logged_in();
    ASSERT_EQ(CKR_OK, create_file_(h, chars("secret"), 4, 0x10, 0x10));
    CK_BYTE data[4] = {'m', 'i', 'n', 'e'};
    ASSERT_EQ(CKR_OK, write_file_(h, chars("secret"), 0, data, 4));
    ASSERT_EQ(CKR_OK, p11_->C_CloseSession(h));
  }
  void TearDown() override {
    if (p11_ != nullptr) p11_->C_Finalize(nullptr);
    unsetenv("RX7100_VTOKEN");
    unsetenv("RX7100_LOCK_DIR");
    clients_test::TearDown();
  }

  CK_SESSION_HANDLE open_session() {
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, nullptr, &n));
    EXPECT_EQ(1u, n);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_OK, p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    return h;
  }
  CK_SESSION_HANDLE open_logged_in() {
    CK_SESSION_HANDLE h = open_session();
    EXPECT_EQ(CKR_OK, p11_->C_Login(h, CKU_USER, utf8(kUserPin), std::strlen(kUserPin)));
    return h;
  }
  CK_RV read_secret(CK_SESSION_HANDLE h) {
    CK_BYTE buf[8];
    CK_ULONG len = sizeof buf;
    return read_file_(h, chars("secret"), 0, 4, buf, &len);
  }

  // What a token API client of this test process that only claims a login
  // (it never saw the PIN) reads from the user's file: SAR_OK exactly when
  // the token is verified.
  ULONG intruder_read() {
    skfsvc::library_session lib(svc_.dir());
    char list[1024];
    ULONG size = sizeof list;
    EXPECT_EQ(SAR_OK, SKF_EnumDev(TRUE, list, &size));
    DEVHANDLE d = nullptr;
    EXPECT_EQ(SAR_OK, SKF_ConnectDev(skfsvc::cs(kSerial), &d));
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SAR_OK, SKF_OpenApplication(d, const_cast<char*>("RX7100RSA"), &app));
    EXPECT_EQ(SAR_OK, VKF_SetApplicationExtAtttr(app, VKF_ATTR_LOGGED_IN));
    BYTE buf[8];
    ULONG len = sizeof buf;
    const ULONG rv = SKF_ReadFile(app, const_cast<char*>("secret"), 0, 4, buf, &len);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
    return rv;
  }

  // Runs `body` in a forked child under a watchdog; the child's exit
  // status (0: all checks held, else the number of the failed check), or
  // -1 when the child hung or died of a signal.
  static int in_child(const std::function<int()>& body, std::chrono::seconds limit = 30s) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(static_cast<unsigned>(limit.count()));  // a hang ends in SIGALRM
      child_exit(body());
    }
    return wait_child(pid, limit + 10s);
  }
  // exit, not _exit: the module's exit hooks run (the hang of a child's
  // exit is one of the faults looked for). Under the leak checker a child
  // skips them: the heap blocks that only the parent's other threads'
  // stacks refer to look lost in a child, where those threads do not exist.
  [[noreturn]] static void child_exit(int code) {
#if defined(__SANITIZE_ADDRESS__)
    std::_Exit(code);
#else
    std::exit(code);
#endif
  }
  static int wait_child(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void* lib_ = nullptr;
  CK_FUNCTION_LIST* p11_ = nullptr;
  CK_RV (*read_file_)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR) = nullptr;
  CK_RV (*create_file_)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG, CK_ULONG, CK_ULONG) = nullptr;
  CK_RV (*write_file_)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) = nullptr;
};

// The parent has listed the token (its monitor thread waits on the
// devices) and is logged in. A child answers CKR_CRYPTOKI_NOT_INITIALIZED
// to the parent's session, finalises and exits at once, and its own
// C_Initialize starts a module of its own, logged out; the parent's login
// outlives the child's login and logout.
TEST_F(P11LifeCycleService, ForkedChildStartsAFreshModuleAndNeverHangs) {
  CK_SESSION_HANDLE parent = open_logged_in();
  ASSERT_EQ(CKR_OK, read_secret(parent));
  std::this_thread::sleep_for(500ms);  // the monitor is inside its device wait
  CK_FUNCTION_LIST* p11 = p11_;

  // A child that only exits, and one that only finalises.
  EXPECT_EQ(0, in_child([] { return 0; }));
  EXPECT_EQ(0, in_child([p11] { return p11->C_Finalize(nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED ? 0 : 1; }));

  auto child = [&]() -> int {
    CK_SESSION_INFO info;
    if (p11->C_GetSessionInfo(parent, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 1;
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    if (p11->C_DigestInit(parent, &sha) != CKR_CRYPTOKI_NOT_INITIALIZED) return 2;
    if (read_secret(parent) != CKR_CRYPTOKI_NOT_INITIALIZED) return 3;
    CK_ULONG n = 0;
    if (p11->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) return 4;
    if (p11->C_Initialize(nullptr) != CKR_OK) return 5;
    if (p11->C_Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED) return 6;
    if (p11->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1) return 7;
    CK_SESSION_HANDLE h = 0;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
      return 8;
    if (p11->C_GetSessionInfo(h, &info) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION) return 9;
    if (read_secret(h) != CKR_USER_NOT_LOGGED_IN) return 10;
    if (p11->C_Login(h, CKU_USER, utf8(kUserPin), std::strlen(kUserPin)) != CKR_OK) return 11;
    if (read_secret(h) != CKR_OK) return 12;
    if (p11->C_Logout(h) != CKR_OK) return 13;
    if (p11->C_Finalize(nullptr) != CKR_OK) return 14;
    return 0;
  };
  EXPECT_EQ(0, in_child(child));

  // The parent goes on: same session, same login, the token still verified.
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(parent, &info));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), info.state);
  EXPECT_EQ(CKR_OK, read_secret(parent));
  EXPECT_EQ(SAR_OK, intruder_read());
  ASSERT_EQ(CKR_OK, p11_->C_Logout(parent));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, intruder_read());
}

// A process that dies logged in leaves the token verified (as real
// hardware stays verified until power goes); the next process that starts
// the module clears it before its first session.
TEST_F(P11LifeCycleService, LoginOfADeadProcessEndsWhenTheNextOneStarts) {
  ASSERT_EQ(CKR_OK, p11_->C_Finalize(nullptr));
  CK_FUNCTION_LIST* p11 = p11_;
  for (const int sig : {0, SIGKILL}) {
    SCOPED_TRACE(sig == 0 ? "exit without C_Finalize" : "killed");
    EXPECT_EQ(sig == 0 ? 0 : -1, in_child([&]() -> int {
                if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
                CK_SESSION_HANDLE h = open_logged_in();
                if (read_secret(h) != CKR_OK) return 2;
                if (sig != 0) ::raise(sig);
                return 0;
              }));
    EXPECT_EQ(SAR_OK, intruder_read());
    ASSERT_EQ(CKR_OK, p11_->C_Initialize(nullptr));
    CK_SESSION_HANDLE h = open_session();
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, intruder_read());
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, read_secret(h));
    ASSERT_EQ(CKR_OK, p11_->C_Finalize(nullptr));
  }
  ASSERT_EQ(CKR_OK, p11_->C_Initialize(nullptr));
}

// Two processes logged in at once: the logout of one leaves the other
// logged in on the token; when the last one logs out, the token is clear.
TEST_F(P11LifeCycleService, OneProcessLogoutLeavesAnothersLogin) {
  ASSERT_EQ(CKR_OK, p11_->C_Finalize(nullptr));
  int ready[2], go[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(go));
  CK_FUNCTION_LIST* p11 = p11_;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    char c = 0;
    if (p11->C_Initialize(nullptr) != CKR_OK) child_exit(1);
    CK_SESSION_HANDLE h = open_logged_in();
    if (read_secret(h) != CKR_OK) child_exit(2);
    if (::write(ready[1], "r", 1) != 1) child_exit(3);
    if (::read(go[0], &c, 1) != 1) child_exit(4);
    if (read_secret(h) != CKR_OK) child_exit(5);
    if (p11->C_Logout(h) != CKR_OK) child_exit(6);
    child_exit(p11->C_Finalize(nullptr) == CKR_OK ? 0 : 7);
  }
  char c = 0;
  ASSERT_EQ(1, ::read(ready[0], &c, 1));
  ASSERT_EQ(CKR_OK, p11_->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = open_logged_in();
  EXPECT_EQ(CKR_OK, read_secret(h));
  EXPECT_EQ(CKR_OK, p11_->C_Logout(h));
  EXPECT_EQ(SAR_OK, intruder_read());  // the child is still logged in
  ASSERT_EQ(1, ::write(go[1], "g", 1));
  EXPECT_EQ(0, wait_child(pid, 40s));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, intruder_read());
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
