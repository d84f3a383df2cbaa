// Several processes on one token through the rx7100-vtoken service, each
// loading the module as an application does: a process that signs with a
// key handle found once keeps that handle valid while other processes
// create and destroy data objects, and data objects created at once by
// processes whose mutex callbacks exclude no other process all succeed.
// Every child runs under a watchdog: a hang fails the test.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "p11_clients_fixture.h"
#include "rx7100_pkcs11.h"

namespace {

constexpr char kUserPin[] = "11223344";

// What a child reports through its pipe.
struct tally {
  int ok = 0;                  // signatures made / objects created and destroyed
  int handle_invalid = 0;      // CKR_OBJECT_HANDLE_INVALID or CKR_KEY_HANDLE_INVALID
  int key_not_found = 0;       // a search that did not return the key's handle
  int other = 0;               // any other failure
  CK_RV first_other = CKR_OK;  // the first of those
};

// Application-supplied locking: a plain thread mutex, as many applications
// pass; it excludes no other process.
CK_RV app_create(void** m) {
  auto* p = new pthread_mutex_t;
  pthread_mutex_init(p, nullptr);
  *m = p;
  return CKR_OK;
}
CK_RV app_destroy(void* m) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m));
  delete static_cast<pthread_mutex_t*>(m);
  return CKR_OK;
}
CK_RV app_lock(void* m) { return pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)) == 0 ? CKR_OK : CKR_GENERAL_ERROR; }
CK_RV app_unlock(void* m) { return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)) == 0 ? CKR_OK : CKR_GENERAL_ERROR; }

// In a child: the module loaded and initialised (with the application's
// callbacks when `app_locking`), slot 0's first session open.
CK_FUNCTION_LIST* child_module(bool app_locking, CK_SESSION_HANDLE* s) {
  void* lib = dlopen(RX_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) _exit(90);
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* p11 = nullptr;
  if (get == nullptr || get(&p11) != CKR_OK) _exit(91);
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = app_create;
  args.DestroyMutex = app_destroy;
  args.LockMutex = app_lock;
  args.UnlockMutex = app_unlock;
  if (p11->C_Initialize(app_locking ? &args : nullptr) != CKR_OK) _exit(92);
  CK_SLOT_ID slot[4];
  CK_ULONG n = 4;
  if (p11->C_GetSlotList(CK_TRUE, slot, &n) != CKR_OK || n != 1) _exit(93);
  if (p11->C_OpenSession(slot[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s) != CKR_OK)
    _exit(94);
  return p11;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

class P11ObjectHandlesService : public p11cli::clients_test {
 protected:
  void SetUp() override {
    p11cli::clients_test::SetUp();
    serial_ = svc_.plug({"--serial", "HND1"});
    make_app(serial_, "so-pin-12", kUserPin);
    setenv("RX7100_VTOKEN", svc_.dir().c_str(), 1);
    setenv("RX7100_LOCK_DIR", (work_ + "/").c_str(), 1);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    unsetenv("RX7100_VTOKEN");
    unsetenv("RX7100_LOCK_DIR");
    p11cli::clients_test::TearDown();
  }

  // A child running `body`, which writes its tally to the pipe's write end;
  // `ready` and `go` make a start line shared by all children.
  struct child {
    pid_t pid = -1;
    int result = -1;  // read end of the tally pipe
    int ready = -1;   // read end: one byte when the child is set up
    int go = -1;      // write end: closed to start the child (and, for
                      // writers, a second pipe ends them)
    int stop = -1;    // write end: closed to end a writer
  };

  child spawn(const std::function<tally(int ready, int go, int stop)>& body) {
    int r[2], rd[2], g[2], st[2];
    EXPECT_EQ(0, pipe(r));
    EXPECT_EQ(0, pipe(rd));
    EXPECT_EQ(0, pipe(g));
    EXPECT_EQ(0, pipe(st));
    child c;
    c.pid = fork();
    if (c.pid == 0) {
      // Pipe ends of the other children: held here, they would keep those
      // children from ever seeing their start or stop.
      for (int fd : parent_fds_) close(fd);
      close(r[0]);
      close(rd[0]);
      close(g[1]);
      close(st[1]);
      const tally t = body(rd[1], g[0], st[0]);
      (void)!write(r[1], &t, sizeof t);
      _exit(0);  // no exit hooks of the parent's copy of the library
    }
    children_.push_back(c.pid);
    close(r[1]);
    close(rd[1]);
    close(g[0]);
    close(st[0]);
    c.result = r[0];
    c.ready = rd[0];
    c.go = g[1];
    c.stop = st[1];
    parent_fds_.insert(parent_fds_.end(), {r[0], rd[0], g[1], st[1]});
    return c;
  }

  // The child's tally once it exits within `seconds`; a child that does not
  // is killed and the test fails.
  tally finish(child& c, int seconds) {
    tally t;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        ADD_FAILURE() << "child " << c.pid << " hung and was killed";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    children_.erase(std::remove(children_.begin(), children_.end(), c.pid), children_.end());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (read(c.result, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) ADD_FAILURE() << "no tally";
    close(c.result);
    close(c.ready);
    if (c.go >= 0) close(c.go);
    if (c.stop >= 0) close(c.stop);
    return t;
  }

  // Waits until every child is set up, then starts them together.
  void start_together(std::vector<child*> cs) {
    for (child* c : cs) {
      ASSERT_TRUE(readable(c->ready, 120000)) << "child not ready";
      char b;
      ASSERT_EQ(1, read(c->ready, &b, 1));
    }
    for (child* c : cs) {
      close(c->go);
      c->go = -1;
    }
  }

  static void ready_and_wait(int ready, int go) {
    (void)!write(ready, "r", 1);
    char b;
    (void)!read(go, &b, 1);  // returns at EOF: the start
  }

  // Creates and destroys token data objects, `rounds` times or (rounds 0)
  // until the stop pipe closes.
  static tally writer(bool app_locking, int rounds, int ready, int go, int stop) {
    CK_SESSION_HANDLE s = 0;
    CK_FUNCTION_LIST* p11 = child_module(app_locking, &s);
    ready_and_wait(ready, go);
    tally t;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "churn";
    unsigned char value[40];
    for (int i = 0; rounds == 0 ? !readable(stop, 0) : i < rounds; ++i) {
      std::memset(value, i & 0xFF, sizeof value);
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},
                             {CKA_LABEL, label, sizeof label - 1}, {CKA_VALUE, value, sizeof value}};
      CK_OBJECT_HANDLE o = 0;
      CK_RV rv = p11->C_CreateObject(s, tmpl, 4, &o);
      if (rv == CKR_OK) rv = p11->C_DestroyObject(s, o);
      if (rv == CKR_OK) {
        ++t.ok;
      } else if (++t.other == 1) {
        t.first_other = rv;
      }
    }
    return t;
  }

  std::string serial_;
  std::vector<pid_t> children_;
  std::vector<int> parent_fds_;
};

TEST_F(P11ObjectHandlesService, AKeyHandleStaysValidWhileOtherProcessesWriteObjects) {
  // A token key pair made by one process.
  child setup = spawn([](int, int, int) {
    CK_SESSION_HANDLE s = 0;
    CK_FUNCTION_LIST* p11 = child_module(false, &s);
    tally t;
    CK_RV rv = p11->C_Login(s, CKU_USER, (CK_UTF8CHAR*)kUserPin, sizeof kUserPin - 1);
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE vt[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    if (rv == CKR_OK) rv = p11->C_GenerateKeyPair(s, &m, pt, 2, vt, 3, &pub, &priv);
    if (rv == CKR_OK) ++t.ok; else t.first_other = rv;
    p11->C_Finalize(nullptr);
    return t;
  });
  const tally made = finish(setup, 120);
  ASSERT_EQ(1, made.ok) << std::hex << made.first_other;

  constexpr int kSignatures = 120;
  child signer = spawn([](int ready, int go, int) {
    CK_SESSION_HANDLE s = 0;
    CK_FUNCTION_LIST* p11 = child_module(false, &s);
    ready_and_wait(ready, go);
    tally t;
    if (p11->C_Login(s, CKU_USER, (CK_UTF8CHAR*)kUserPin, sizeof kUserPin - 1) != CKR_OK) _exit(95);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find_key[] = {{CKA_CLASS, &cls, sizeof cls}};
    auto search = [&] {
      CK_OBJECT_HANDLE found[4] = {};
      CK_ULONG n = 0;
      if (p11->C_FindObjectsInit(s, find_key, 1) != CKR_OK) return CK_OBJECT_HANDLE{0};
      p11->C_FindObjects(s, found, 4, &n);
      p11->C_FindObjectsFinal(s);
      return n == 1 ? found[0] : CK_OBJECT_HANDLE{0};
    };
    const CK_OBJECT_HANDLE key = search();
    if (key == 0) _exit(96);
    unsigned char digest[20] = {1, 2, 3};
    unsigned char sig[128];
    for (int i = 0; i < kSignatures; ++i) {
      // Every search sees whatever the writers changed meanwhile.
      if (search() != key) ++t.key_not_found;
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      CK_ULONG len = sizeof sig;
      CK_RV rv = p11->C_SignInit(s, &m, key);
      if (rv == CKR_OK) rv = p11->C_Sign(s, digest, sizeof digest, sig, &len);
      if (rv == CKR_OK) {
        ++t.ok;
      } else if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID) {
        ++t.handle_invalid;
      } else if (++t.other == 1) {
        t.first_other = rv;
      }
    }
    p11->C_Finalize(nullptr);
    return t;
  });
  // One writer with the module's own locking, one with the application's.
  child w1 = spawn([](int ready, int go, int stop) { return writer(false, 0, ready, go, stop); });
  child w2 = spawn([](int ready, int go, int stop) { return writer(true, 0, ready, go, stop); });
  start_together({&signer, &w1, &w2});

  const tally signed_ = finish(signer, 400);
  close(w1.stop);
  close(w2.stop);
  w1.stop = w2.stop = -1;
  const tally a = finish(w1, 120);
  const tally b = finish(w2, 120);
  EXPECT_EQ(0, signed_.handle_invalid);
  EXPECT_EQ(0, signed_.key_not_found);
  EXPECT_EQ(0, signed_.other) << std::hex << signed_.first_other;
  EXPECT_EQ(kSignatures, signed_.ok);
  // The writers did change the token meanwhile.
  EXPECT_GT(a.ok + b.ok, 0);
  EXPECT_EQ(0, a.other) << std::hex << a.first_other;
  EXPECT_EQ(0, b.other) << std::hex << b.first_other;
}

TEST_F(P11ObjectHandlesService, ConcurrentCreationWithApplicationLockingAlwaysSucceeds) {
  constexpr int kWriters = 4, kRounds = 40;
  std::vector<child> ws;
  for (int i = 0; i < kWriters; ++i)
    ws.push_back(spawn([](int ready, int go, int stop) { return writer(true, kRounds, ready, go, stop); }));
  std::vector<child*> all;
  for (child& c : ws) all.push_back(&c);
  start_together(all);
  for (child& c : ws) {
    const tally t = finish(c, 400);
    EXPECT_EQ(kRounds, t.ok);
    EXPECT_EQ(0, t.other) << std::hex << t.first_other;
  }
}

}  // namespace
