// File throughput through the token API against the in-process virtual
// token (HID): the largest file (65535 bytes) written and read back whole
// per iteration, plain and encrypted under an SM4 session key. Counters per
// iteration: "apdus" (commands the card OS ran) and "reports" (interrupt
// reports out and in). Plain pieces are the maximum transmit length (1024
// bytes), encrypted pieces half of it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "sim_backend.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/transport_reset.h"
#include "virtual_bus.h"

namespace {

// Passed to VKF_DevAuth with length 16.
unsigned char kAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                              '4', '6', '0', '5', '9', '3', '8', '1'};

// The result points at a literal, so nothing may be written through it.
char* cs(const char* s) { return const_cast<char*>(s); }

// Each call builds its own temp lock dir, bus and token, so the plain and encrypted runs share no
// token state. All set-up happens before reset_stats, so the counters cover only the loop.
void run_files(benchmark::State& state, bool encrypted) {
  char dir[] = "/tmp/rx-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temp dir");
    return;
  }
  rx::os::set_lock_dir(dir);
  vtok::virtual_clock clock;
  vtok::virtual_bus bus(clock);
  vtok::token_config cfg;
  cfg.serial = "BENCHF";
  vtok::token& t = bus.plug(cfg);
  vtok::sim_backend backend(bus, clock, 0);
  rx::plat::set(&backend);
  rx::transport::reset_state();

  // 65535 bytes in 1024-byte plain pieces is 64 pieces (63 full plus one of 1023); in 512-byte
  // encrypted pieces it is 128.
  const ULONG size = 65535;
  std::vector<BYTE> data(size, 0x5A), back(size);
  BYTE k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER cont = nullptr;
  HANDLE key = nullptr;
  ULONG retry = 0;
  // The chain stops at the first failing call, and any failure skips the benchmark. The session
  // key is made in both modes, so both runs do the same set-up.
  if (SKF_ConnectDev(cs("BENCHF"), &dev) != SAR_OK || VKF_DevAuth(dev, kAuthKey, 16) != SAR_OK ||
      SKF_CreateApplication(dev, cs("APP"), cs("admin"), 6, cs("user"), 6, 0xFF, &app) != SAR_OK ||
      SKF_VerifyPIN(app, USER_TYPE, cs("user"), &retry) != SAR_OK ||
      SKF_CreateFile(app, cs("F"), size, 0x10, 0x10) != SAR_OK ||
      SKF_CreateContainer(app, cs("C"), &cont) != SAR_OK ||
      SKF_SetSessionKey(cont, k, 0x401, &key) != SAR_OK) {
    state.SkipWithError("no virtual token");
  } else {
    t.reset_stats();
    int64_t runs = 0;
    for (auto _ : state) {
      ULONG n = size;
      const bool ok =
          encrypted
              ? SKF_EncryptWriteFile(key, cs("F"), 0, data.data(), size) == SAR_OK &&
                    SKF_EncryptReadFile(key, cs("F"), 0, size, back.data(), &n) == SAR_OK
              : SKF_WriteFile(app, cs("F"), 0, data.data(), size) == SAR_OK &&
                    SKF_ReadFile(app, cs("F"), 0, size, back.data(), &n) == SAR_OK;
      // Comparing all of back with data fails the run on a short or altered read, not just on an
      // error code.
      if (!ok || n != size || back != data) {
        state.SkipWithError("file round trip failed");
        break;
      }
      ++runs;
      t.clear_record();
    }
    const vtok::token_stats s = t.stats();
    // Totals since reset_stats are divided by completed runs; the guard avoids dividing by zero
    // when the first iteration fails.
    if (runs > 0) {
      state.counters["apdus"] = static_cast<double>(s.apdus) / static_cast<double>(runs);
      state.counters["reports"] =
          static_cast<double>(s.reports_out + s.reports_in) / static_cast<double>(runs);
    }
    // Each run writes size bytes and reads size bytes, hence the factor 2.
    state.SetBytesProcessed(runs * 2 * static_cast<int64_t>(size));
  }
  // Teardown mirrors set-up, and the temp directory is removed last.
  gm_sc_mgr::get_dev_ptr()->clear();
  rx::transport::reset_state();
  rx::plat::set(nullptr);
  rx::os::set_lock_dir(nullptr);
  (void)!system((std::string("rm -rf '") + dir + "'").c_str());
}

void BM_SKF_File_64KiB_WriteRead(benchmark::State& state) { run_files(state, false); }
void BM_SKF_File_64KiB_EncryptWriteRead(benchmark::State& state) { run_files(state, true); }

BENCHMARK(BM_SKF_File_64KiB_WriteRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SKF_File_64KiB_EncryptWriteRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
