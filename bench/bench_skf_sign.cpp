// Host time per signature through the token API (SKF_ECCSignData with SM2,
// SKF_RSASignData with RSA-2048) against the in-process virtual token, next
// to OpenSSL signing the same digest directly. The token's own signing is
// OpenSSL too, so the difference is the cost of the stack (token API,
// command layer, HID transport, card OS).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "sim_backend.h"
#include "skf.h"
#include "skf_asym.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/transport_reset.h"
#include "virtual_bus.h"

namespace {

unsigned char kAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                              '4', '6', '0', '5', '9', '3', '8', '1'};
char* cs(const char* s) { return const_cast<char*>(s); }

// One virtual token with an application, the user logged in and a
// container with the key pair the benchmark asks for.
struct token_setup {
  // Members are built in declaration order, and bus uses clock while backend uses bus and clock,
  // so these three must keep this order.
  vtok::virtual_clock clock;
  vtok::virtual_bus bus{clock};
  vtok::sim_backend backend{bus, clock, 0};
  std::string lock_dir;
  HCONTAINER cont = nullptr;
  bool ok = false;

  // Any failing step returns with ok still false; only a generated key pair sets it. The
  // destructor cleans up either way.
  explicit token_setup(bool rsa) {
    char tmpl[] = "/tmp/rx-bench-sign-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    lock_dir = tmpl;
    rx::os::set_lock_dir(lock_dir.c_str());
    // A token with default config; its name is taken from SKF_EnumDev below.
    bus.plug({});
    rx::plat::set(&backend);
    rx::transport::reset_state();
    std::strcpy(g_szOEMID, "*");
    char names[256];
    ULONG size = sizeof names;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    // A size under 2 counts as no device. names is passed as is, so the name at the start of the
    // buffer is the one connected.
    if (SKF_EnumDev(TRUE, names, &size) != SAR_OK || size < 2 || SKF_ConnectDev(names, &dev) != SAR_OK ||
        VKF_DevAuth(dev, kAuthKey, 16) != SAR_OK ||
        SKF_CreateApplication(dev, cs("BENCH"), cs("admin-1"), 5, cs("user-1"), 5, 0xFF, &app) != SAR_OK ||
        SKF_VerifyPIN(app, USER_TYPE, cs("user-1"), &retry) != SAR_OK ||
        SKF_CreateContainer(app, cs("KEYS"), &cont) != SAR_OK)
      return;
    if (rsa) {
      RSAPUBLICKEYBLOB pub;
      ok = SKF_GenRSAKeyPair(cont, 2048, &pub) == SAR_OK;
    } else {
      ECCPUBLICKEYBLOB pub;
      std::memset(&pub, 0, sizeof pub);
      ok = SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub) == SAR_OK;
    }
  }
  // Runs whether or not ok was set; the directory is removed only when mkdtemp succeeded.
  ~token_setup() {
    gm_sc_mgr::get_dev_ptr()->clear();
    rx::transport::reset_state();
    rx::plat::set(nullptr);
    rx::os::set_lock_dir(nullptr);
    if (!lock_dir.empty()) (void)!system(("rm -rf '" + lock_dir + "'").c_str());
  }
};

// Byte i is i*5+1: 1, 6, 11, up to 156 at i = 31.
std::vector<unsigned char> digest32() {
  std::vector<unsigned char> d(32);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 5 + 1);
  return d;
}

// SHA-256 DigestInfo of the same digest (what a PKCS#1 v1.5 signature signs).
std::vector<unsigned char> digest_info() {
  static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // 19 prefix bytes plus the 32 digest bytes give 51 bytes.
  std::vector<unsigned char> v(prefix, prefix + sizeof prefix);
  const std::vector<unsigned char> d = digest32();
  v.insert(v.end(), d.begin(), d.end());
  return v;
}

// Token set-up and key generation stay outside the timed loop, so only signing is timed.
void BM_skf_sm2_sign(benchmark::State& state) {
  token_setup t(false);
  if (!t.ok) {
    state.SkipWithError("no token key");
    return;
  }
  std::vector<unsigned char> d = digest32();
  ECCSIGNATUREBLOB sig;
  for (auto _ : state)
    if (SKF_ECCSignData(t.cont, d.data(), 32, &sig) != SAR_OK) state.SkipWithError("sign failed");
}

// The key is generated once outside the loop; sign_init runs per iteration, and n is reset because
// EVP_PKEY_sign overwrites it with the signature length.
void BM_openssl_sm2_sign(benchmark::State& state) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  std::vector<unsigned char> d = digest32(), sig(80);
  for (auto _ : state) {
    size_t n = sig.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig.data(), &n, d.data(), d.size()) != 1)
      state.SkipWithError("sign failed");
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
}

void BM_skf_rsa2048_sign(benchmark::State& state) {
  token_setup t(true);
  if (!t.ok) {
    state.SkipWithError("no token key");
    return;
  }
  std::vector<unsigned char> info = digest_info(), sig(256);
  for (auto _ : state) {
    // Reset each iteration because the call writes the signature length back into n.
    ULONG n = 256;
    if (SKF_RSASignData(t.cont, info.data(), static_cast<ULONG>(info.size()), sig.data(), &n) != SAR_OK)
      state.SkipWithError("sign failed");
  }
}

// PKCS#1 v1.5 padding over the same DigestInfo bytes the token signs, so both sides sign the same
// input.
void BM_openssl_rsa2048_sign(benchmark::State& state) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  std::vector<unsigned char> info = digest_info(), sig(256);
  for (auto _ : state) {
    size_t n = sig.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &n, info.data(), info.size()) != 1)
      state.SkipWithError("sign failed");
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
}

// All four report in microseconds, so token and OpenSSL times read side by side.
BENCHMARK(BM_skf_sm2_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_sm2_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_skf_rsa2048_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_rsa2048_sign)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
