// Host time of one GenRandom exchange (app_gen_random, 8 bytes) through the
// whole stack, in process (the in-process virtual token) and through the
// rx7100-vtoken service (a real service process on a private directory, one
// plugged token per transport). Counter "requests/exchange": the requests
// (socket round trips) one exchange costs the service client.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "clock.h"
#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "sim_backend.h"
#include "transport/device_discover.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "virtual_bus.h"

namespace {

// Runs the service program for the benchmarks of this process.
class service_process {
 public:
  // Starts the service once. It makes a private temp root and points RX7100_LOCK_DIR at it before
  // the fork, so the child inherits the setting. It then forks the service binary to serve the "d"
  // subdirectory, waits for its socket and plugs one token per transport.
  service_process() {
    char tmpl[] = "/tmp/rx-bench-svc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/d";
    ::setenv("RX7100_LOCK_DIR", root_.c_str(), 1);
    pid_ = ::fork();
    // In the child, stderr goes to service.log under the root. If execl returns, the child ends
    // through _exit with 127, which skips the atexit handlers and static destructors it copied
    // from the parent.
    if (pid_ == 0) {
      const std::string log = root_ + "/service.log";
      FILE* f = std::freopen(log.c_str(), "a", stderr);
      (void)f;
      ::execl(RX_VTOKEN_BIN, RX_VTOKEN_BIN, "serve", "--dir", dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Polls every 5 ms for at most 2000 tries, about 10 seconds in all, and stops as soon as one
    // connect succeeds.
    for (int i = 0; i < 2000 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Each token's serial comes from serial(), e.g. the scsi token is plugged as BENCH_scsi.
    for (const char* t : {"hid", "hidctr", "scsi"}) plug(t);
  }
  // pid_ is -1 when fork failed, so no signal is sent then. Otherwise the child is reaped before
  // the whole root, log included, is removed.
  ~service_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    (void)!std::system(("rm -rf '" + root_ + "'").c_str());
  }
  const std::string& dir() const { return dir_; }
  std::string serial(const char* transport) const { return std::string("BENCH_") + transport; }

 private:
  // True once a stream connect to dir_/vtoken.sock succeeds; the probe connection is closed at
  // once. addr is zeroed and strncpy leaves its last byte alone, so the path stays terminated.
  bool accepts() const {
    const std::string path = dir_ + "/vtoken.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  // Runs the binary's plug command on the same directory; its output and status are dropped.
  void plug(const char* transport) const {
    run("plug --dir " + dir_ + " --transport " + transport + " --serial " + serial(transport));
  }
  // Runs the binary through the shell with stderr discarded and returns everything it printed on
  // stdout, or an empty string when popen fails.
  static std::string run(const std::string& args) {
    std::string out;
    FILE* p = ::popen((std::string(RX_VTOKEN_BIN) + " " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  std::string root_, dir_;
  pid_t pid_ = -1;
};

// Function-local static: the service starts on the first call, from the first service benchmark,
// and is torn down at program exit; the in-process benchmarks never call this.
service_process& service() {
  static service_process s;
  return s;
}

// The first device of a discovery pass, connected; null when none.
void* first_device() {
  void* h = nullptr;
  if (app_enum_device(kRxDefaultDeviceCriteria) < 1 || !app_get_first_dev(&h, 3) || app_connect_device(h) != 0)
    return nullptr;
  return h;
}

// One 8-byte random request per iteration; the first failure marks the run as errored and leaves
// the loop.
void run_exchanges(benchmark::State& state, void* h) {
  unsigned char buf[8];
  for (auto _ : state) {
    if (app_gen_random(h, buf, sizeof buf) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
}

// state.range(0) is cast to transport_kind; the ArgName labels 0, 1 and 2 as hid, hidctr and scsi.
// The backend is installed and transport state reset before discovery, and both are undone at the
// end.
void BM_gen_random_in_process(benchmark::State& state) {
  vtok::virtual_clock clock;
  vtok::virtual_bus bus(clock);
  vtok::token_config c;
  c.transport = static_cast<vtok::transport_kind>(state.range(0));
  vtok::token& t = bus.plug(c);
  vtok::sim_backend backend(bus, clock, 0);
  rx::plat::set(&backend);
  rx::transport::reset_state();
  if (void* h = first_device()) {
    run_exchanges(state, h);
    t.clear_record();
  } else {
    state.SkipWithError("no virtual token");
  }
  rx::transport::reset_state();
  rx::plat::set(nullptr);
}

// The service holds all three tokens at once, so the device is picked by OS path prefix. E.g. arg
// 1 takes the first path starting with "hidctr_"; "hid_" never matches such a path because their
// fourth characters differ.
void BM_gen_random_service(benchmark::State& state) {
  service_process& svc = service();
  rx::plat::vtoken_client_backend client(svc.dir());
  rx::plat::set(&client);
  rx::transport::reset_state();
  // The device of this benchmark's transport, by its path prefix.
  static const char* const prefixes[] = {"hid_", "hidctr_", "/dev/sg"};
  const char* prefix = prefixes[state.range(0)];
  void* h = nullptr;
  app_enum_device(kRxDefaultDeviceCriteria);
  void* d = nullptr;
  for (app_get_first_dev(&d, 3); d; app_get_next_dev(&d, 3)) {
    char path[256] = {};
    app_dev_get_os_path(d, path);
    if (std::strncmp(path, prefix, std::strlen(prefix)) == 0) {
      h = d;
      break;
    }
  }
  if (!h || app_connect_device(h) != 0) {
    state.SkipWithError("no token in the service");
  } else {
    // Counting starts after enumeration and connect, so only the loop's requests count. E.g. 3000
    // requests over 1000 exchanges gives 3.
    const uint64_t before = client.requests_sent();
    int64_t n = 0;
    unsigned char buf[8];
    for (auto _ : state) {
      if (app_gen_random(h, buf, sizeof buf) != 0) {
        state.SkipWithError("exchange failed");
        break;
      }
      ++n;
    }
    if (n > 0)
      state.counters["requests/exchange"] =
          static_cast<double>(client.requests_sent() - before) / static_cast<double>(n);
  }
  rx::transport::reset_state();
  rx::plat::set(nullptr);
}

BENCHMARK(BM_gen_random_in_process)->Arg(0)->Arg(1)->Arg(2)->ArgName("hid/hidctr/scsi");
// The same three transport arguments, with each service run given a minimum time of 0.5 s.
BENCHMARK(BM_gen_random_service)->Arg(0)->Arg(1)->Arg(2)->ArgName("hid/hidctr/scsi")->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
