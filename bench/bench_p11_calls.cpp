// Token commands per PKCS#11 call against the in-process virtual token: the
// counter "apdus/call" is what the token saw per call (host time is the
// benchmark's own figure). C_GetSlotList is measured within its cache time
// ("cached") and with the cache expired on every call ("refresh").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "card_os.h"
#include "clock.h"
#include "pkcs11/pkcs11_core.h"
#include "rx7100_pkcs11.h"
#include "sim_backend.h"
#include "skf.h"
#include "skf_objects.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/transport_reset.h"
#include "virtual_bus.h"

namespace {

// Seconds returned by the core's clock callback. They start at 1000, and only the refresh
// benchmark advances them, so in the other benchmarks cached entries never age.
std::atomic<int64_t> g_seconds{1000};

// One token with the application the module opens, the module initialised
// and the slot list read once.
struct p11_env {
  // Members are built in declaration order: clock, then bus on it, then token from bus.plug, then
  // backend over bus and clock. Reordering these lines would hand plug or the backend an
  // unconstructed object.
  vtok::virtual_clock clock;
  vtok::virtual_bus bus{clock};
  vtok::token& token;
  vtok::sim_backend backend{bus, clock, 0};
  // The mkdtemp template is rewritten in place. The resulting directory holds the module's lock
  // files and is removed by the destructor.
  char lock_dir[32] = "/tmp/rx-p11bench-XXXXXX";
  // Stays false unless every setup step succeeds, and run then skips the benchmark rather than
  // time a half-built token.
  bool ok = false;

  p11_env() : token(bus.plug({})) {
    if (mkdtemp(lock_dir) == nullptr) return;
    // Per-call figures: no monitor thread polling the virtual clock beside.
    g_mondev_with_thread = 0;
    rx::os::set_lock_dir(lock_dir);
    // Routes the transport to the simulated backend, then resets transport state before the core
    // gets its clock hook.
    rx::plat::set(&backend);
    rx::transport::reset_state();
    rx::p11::Pkcs11Core::set_clock([] { return g_seconds.load(); });
    char list[256];
    ULONG size = sizeof list;
    DEVHANDLE d = nullptr;
    unsigned char key[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                             '4', '6', '0', '5', '9', '3', '8', '1'};
    HAPPLICATION app = nullptr;
    // Creates the application through the SKF API: enumerate present devices, connect to the first
    // name listed, authenticate with the 16-byte key, then create the application with its two
    // PINs. Any failure returns with ok still false.
    if (SKF_EnumDev(TRUE, list, &size) != SAR_OK || SKF_ConnectDev(list, &d) != SAR_OK ||
        VKF_DevAuth(d, key, 16) != SAR_OK ||
        SKF_CreateApplication(d, const_cast<char*>("RX7100RSA"), const_cast<char*>("so-pin-12"), 10,
                              const_cast<char*>("user-pin-1"), 10, 0xFF, &app) != SAR_OK)
      return;
    // The SKF handles are released before C_Initialize, so the module connects to the device by
    // itself.
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
    CK_ULONG n = 0;
    // Requires exactly one slot with a token. This first C_GetSlotList is also the read that the
    // cached benchmark's calls follow within the cache time.
    ok = C_Initialize(nullptr) == CKR_OK && C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n == 1;
  }
  // Each benchmark builds its own env, so every global the constructor set is undone here, the
  // module first and the lock directory last.
  ~p11_env() {
    C_Finalize(nullptr);
    rx::p11::g_pkcs11_core.reset();
    rx::p11::Pkcs11Core::set_clock(nullptr);
    g_mondev_with_thread = 1;
    gm_sc_mgr::get_dev_ptr()->clear();
    rx::transport::reset_state();
    rx::plat::set(nullptr);
    rx::os::set_lock_dir(nullptr);
    (void)!std::system((std::string("rm -rf '") + lock_dir + "'").c_str());
  }
};

template <class Call>
void run(benchmark::State& state, p11_env& env, Call&& call) {
  if (!env.ok) {
    state.SkipWithError("no virtual token");
    return;
  }
  // Zeroes the token's counters after setup, so the commands of construction are not in the ratio.
  env.token.reset_stats();
  int64_t calls = 0;
  for (auto _ : state) {
    if (call() != CKR_OK) {
      state.SkipWithError("call failed");
      return;
    }
    ++calls;
    env.token.clear_record();
  }
  // The guard avoids dividing by zero when the very first call fails; for example, 300 commands
  // over 100 calls gives 3.
  if (calls > 0)
    state.counters["apdus/call"] =
        static_cast<double>(env.token.stats().apdus) / static_cast<double>(calls);
}

void BM_C_GetSlotList_cached(benchmark::State& state) {
  p11_env env;
  CK_SLOT_ID list[4];
  run(state, env, [&] {
    // n is in/out, so it is set back to the buffer's capacity of 4 before each call, which writes
    // the slot count into it.
    CK_ULONG n = 4;
    return C_GetSlotList(CK_TRUE, list, &n);
  });
}

void BM_C_GetSlotList_refresh(benchmark::State& state) {
  p11_env env;
  CK_SLOT_ID list[4];
  CK_TOKEN_INFO ti;
  if (env.ok) C_GetTokenInfo(0, &ti);  // connected, as after any real use
  run(state, env, [&] {
    // Each call sees the clock 4 seconds past the previous one: 1004, 1008, and so on.
    g_seconds += 4;
    CK_ULONG n = 4;
    return C_GetSlotList(CK_TRUE, list, &n);
  });
}

void BM_C_GetTokenInfo(benchmark::State& state) {
  p11_env env;
  CK_TOKEN_INFO ti;
  run(state, env, [&] { return C_GetTokenInfo(0, &ti); });
}

void BM_C_OpenSession_CloseSession(benchmark::State& state) {
  p11_env env;
  run(state, env, [&] {
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK) rv = C_CloseSession(h);
    return rv;
  });
}

void BM_C_Login_Logout(benchmark::State& state) {
  p11_env env;
  CK_SESSION_HANDLE h = 0;
  // One session is opened outside the loop. If that fails, h stays 0, the first C_Login fails and
  // the benchmark is skipped. The 10 is the PIN string's length.
  if (env.ok) C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  run(state, env, [&] {
    CK_RV rv = C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("user-pin-1")), 10);
    if (rv == CKR_OK) rv = C_Logout(h);
    return rv;
  });
}

BENCHMARK(BM_C_GetSlotList_cached);
BENCHMARK(BM_C_GetSlotList_refresh);
BENCHMARK(BM_C_GetTokenInfo);
BENCHMARK(BM_C_OpenSession_CloseSession);
BENCHMARK(BM_C_Login_Logout);

}  // namespace

BENCHMARK_MAIN();
