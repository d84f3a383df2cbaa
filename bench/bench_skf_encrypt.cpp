// Bulk SKF_Encrypt throughput: 1 MiB of SM4-CBC per iteration through the
// token API against the in-process virtual token (HID). Counters per MiB:
// "apdus/MiB" (commands the card OS ran) and "reports/MiB" (interrupt
// reports out and in). The library cuts the data into pieces of the
// maximum transmit length (1024 bytes), so the floor is one command per
// KiB plus the final one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "rx7100_app.h"
#include "sim_backend.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/transport_reset.h"
#include "virtual_bus.h"

namespace {

void BM_SKF_Encrypt_SM4_CBC_1MiB(benchmark::State& state) {
  char dir[] = "/tmp/rx-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temp dir");
    return;
  }
  rx::os::set_lock_dir(dir);
  vtok::virtual_clock clock;
  vtok::virtual_bus bus(clock);
  vtok::token_config cfg;
  cfg.serial = "BENCH1";
  vtok::token& t = bus.plug(cfg);
  vtok::sim_backend backend(bus, clock, 0);
  rx::plat::set(&backend);
  rx::transport::reset_state();

  DEVHANDLE dev = nullptr;
  HANDLE key = nullptr;
  unsigned char k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<unsigned char> in(1 << 20, 0x5A), out((1 << 20) + 16);
  BLOCKCIPHERPARAM p{};
  p.IVLen = 16;
  if (SKF_ConnectDev(const_cast<char*>("BENCH1"), &dev) != SAR_OK ||
      SKF_SetSymmKey(dev, k, 0x402, &key) != SAR_OK) {
    state.SkipWithError("no virtual token");
  } else {
    t.reset_stats();
    int64_t runs = 0;
    for (auto _ : state) {
      ULONG n = static_cast<ULONG>(out.size());
      if (SKF_EncryptInit(key, p) != SAR_OK ||
          SKF_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &n) != SAR_OK ||
          n != in.size()) {
        state.SkipWithError("encryption failed");
        break;
      }
      ++runs;
      t.clear_record();
    }
    const vtok::token_stats s = t.stats();
    if (runs > 0) {
      state.counters["apdus/MiB"] = static_cast<double>(s.apdus) / static_cast<double>(runs);
      state.counters["reports/MiB"] =
          static_cast<double>(s.reports_out + s.reports_in) / static_cast<double>(runs);
    }
    state.SetBytesProcessed(runs * static_cast<int64_t>(in.size()));
  }
  gm_sc_mgr::get_dev_ptr()->clear();
  rx::transport::reset_state();
  rx::plat::set(nullptr);
  rx::os::set_lock_dir(nullptr);
  (void)!system((std::string("rm -rf '") + dir + "'").c_str());
}

BENCHMARK(BM_SKF_Encrypt_SM4_CBC_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
