// Token commands per object call against the in-process virtual token, on a
// token with 2 containers (an RSA-1024 key pair and a certificate each) and
// 2 public data objects: a cold C_FindObjectsInit (first search of a
// connection: the counter file, the file list, each data object header,
// the container list, each container and certificate), a warm one (the
// counter only), C_CreateObject of a token data object and its
// C_DestroyObject. The counter "apdus/call" is what the token saw per call.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_object_store.h"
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

// Seconds returned by the core's clock callback. Nothing here advances them, so the core's time
// stays at 1000 throughout.
std::atomic<int64_t> g_seconds{1000};
using bytes = std::vector<uint8_t>;

// Returns the named BIGNUM parameter of k as big-endian bytes of minimal length, as BN_bn2bin
// writes them.
bytes bn_param(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  bytes out(BN_num_bytes(b));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// Builds a self-signed X.509 v3 certificate (version value 2 means v3) for key: serial 7, CN=bench
// as both subject and issuer, valid one day from now, signed with SHA-256, returned as DER.
bytes cert_of(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself; it is copied out and then
  // released with OPENSSL_free.
  const int len = i2d_X509(x, &der);
  bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Same token setup as the calls benchmark, plus a logged-in R/W session and the objects the
// searches are meant to find.
struct obj_env {
  vtok::virtual_clock clock;
  vtok::virtual_bus bus{clock};
  vtok::token& token;
  vtok::sim_backend backend{bus, clock, 0};
  char lock_dir[32] = "/tmp/rx-p11objb-XXXXXX";
  CK_SESSION_HANDLE session = 0;
  bool ok = false;

  obj_env() : token(bus.plug({})) {
    if (mkdtemp(lock_dir) == nullptr) return;
    rx::os::set_lock_dir(lock_dir);
    rx::plat::set(&backend);
    rx::transport::reset_state();
    rx::p11::Pkcs11Core::set_clock([] { return g_seconds.load(); });
    char list[256];
    ULONG size = sizeof list;
    DEVHANDLE d = nullptr;
    unsigned char key[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                             '4', '6', '0', '5', '9', '3', '8', '1'};
    HAPPLICATION app = nullptr;
    if (SKF_EnumDev(TRUE, list, &size) != SAR_OK || SKF_ConnectDev(list, &d) != SAR_OK ||
        VKF_DevAuth(d, key, 16) != SAR_OK ||
        SKF_CreateApplication(d, const_cast<char*>("RX7100RSA"), const_cast<char*>("so-pin-12"), 10,
                              const_cast<char*>("user-pin-1"), 10, 0xFF, &app) != SAR_OK)
      return;
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
    CK_ULONG n = 0;
    if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1)
      return;
    // Token objects are created in an R/W session, and the user logs in before any object is made.
    // The session stays open for every benchmark on this env.
    if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK ||
        C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("user-pin-1")),
                10) != CKR_OK)
      return;
    // The two passes give key and certificate IDs 1 and 2 and data values filled with 0 and 1. Any
    // failed create returns with ok false.
    for (int i = 0; i < 2; ++i) {
      if (!add_key_and_cert(static_cast<CK_BYTE>(i + 1)) || !add_data(i)) return;
    }
    ok = true;
  }
  // Undoes the constructor's global settings in reverse order, ending with removal of the lock
  // directory.
  ~obj_env() {
    C_Finalize(nullptr);
    rx::p11::g_pkcs11_core.reset();
    rx::p11::Pkcs11Core::set_clock(nullptr);
    gm_sc_mgr::get_dev_ptr()->clear();
    rx::transport::reset_state();
    rx::plat::set(nullptr);
    rx::os::set_lock_dir(nullptr);
    (void)!std::system((std::string("rm -rf '") + lock_dir + "'").c_str());
  }

  // Generates an RSA-1024 key with OpenSSL and imports it as a token private key, plus a
  // self-signed certificate of it, both carrying the one-byte CKA_ID id.
  bool add_key_and_cert(CK_BYTE id) {
    EVP_PKEY* k = EVP_RSA_gen(1024);
    if (k == nullptr) return false;
    const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Entry i of types is the attribute for the parameter at entry i of names, so the two arrays
    // must stay in the same order.
    const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS,     CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,     CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2,  CKA_COEFFICIENT};
    bytes v[8];
    for (int i = 0; i < 8; ++i) v[i] = bn_param(k, names[i]);
    CK_OBJECT_CLASS pc = CKO_PRIVATE_KEY, cc = CKO_CERTIFICATE;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // The attribute pointers go to locals (pc, kt, yes, id, v) that live until both C_CreateObject
    // calls have returned.
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &pc, sizeof pc},
                                   {CKA_KEY_TYPE, &kt, sizeof kt},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_ID, &id, 1}};
    for (int i = 0; i < 8; ++i) t.push_back({types[i], v[i].data(), v[i].size()});
    CK_OBJECT_HANDLE o = 0;
    bool good = C_CreateObject(session, t.data(), t.size(), &o) == CKR_OK;
    // The certificate is made from the key before the key is freed. If the key import failed, &&
    // skips the certificate import and false is returned.
    bytes der = cert_of(k);
    EVP_PKEY_free(k);
    CK_ATTRIBUTE c[] = {{CKA_CLASS, &cc, sizeof cc},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_ID, &id, 1},
                        {CKA_VALUE, der.data(), der.size()}};
    return good && C_CreateObject(session, c, 4, &o) == CKR_OK;
  }

  // Creates a 100-byte token data object labelled bench whose bytes all equal i.
  bool add_data(int i) {
    CK_OBJECT_CLASS dc = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    bytes value(100, static_cast<uint8_t>(i));
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dc, sizeof dc},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, const_cast<char*>("bench"), 5},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE o = 0;
    return C_CreateObject(session, t, 4, &o) == CKR_OK;
  }

  // The module's token object for slot 0, the only slot the env accepts. The cold benchmark
  // releases its store before each search.
  rx::p11::pkcs11_token* tok() { return rx::p11::g_pkcs11_core.token_mgr().find_token_by_slot(0); }
};

// Runs `call` per iteration and counts only its token commands; `before`
// runs first, untimed and uncounted.
template <class Before, class Call>
void measure(benchmark::State& state, obj_env& env, Before&& before, Call&& call) {
  if (!env.ok) {
    state.SkipWithError("no virtual token");
    return;
  }
  // Commands are summed per iteration as the counter after call minus the counter before it. A
  // failed call skips the benchmark and sets no counter. For example, 120 commands over 20 calls
  // gives 6.
  uint64_t apdus = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    before();
    const uint64_t start = env.token.stats().apdus;
    state.ResumeTiming();
    if (call() != CKR_OK) {
      state.SkipWithError("call failed");
      return;
    }
    state.PauseTiming();
    apdus += env.token.stats().apdus - start;
    ++calls;
    env.token.clear_record();
    state.ResumeTiming();
  }
  if (calls > 0) state.counters["apdus/call"] = static_cast<double>(apdus) / static_cast<double>(calls);
}

// Searches with an empty template, fetching at most 32 handles. C_FindObjectsFinal runs even when
// Init failed and its result is ignored, so the first failure is what is returned.
CK_RV find_all(CK_SESSION_HANDLE h, CK_ULONG* found) {
  CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
  CK_OBJECT_HANDLE buf[32];
  if (rv == CKR_OK) rv = C_FindObjects(h, buf, 32, found);
  C_FindObjectsFinal(h);
  return rv;
}

void BM_C_FindObjectsInit_cold(benchmark::State& state) {
  obj_env env;
  CK_ULONG found = 0;
  // A fresh connection's view: nothing loaded, the counter not yet read.
  measure(state, env, [&] { env.tok()->store().release(); },
          [&] { return C_FindObjectsInit(env.session, nullptr, 0); });
  // After the timed runs, one full search reports through the objects counter how many objects the
  // session finds.
  find_all(env.session, &found);
  state.counters["objects"] = static_cast<double>(found);
}

void BM_C_FindObjectsInit_warm(benchmark::State& state) {
  obj_env env;
  CK_ULONG found = 0;
  // One full search runs first, so the store is already loaded when the timed inits begin.
  if (env.ok) find_all(env.session, &found);
  measure(state, env, [] {}, [&] { return C_FindObjectsInit(env.session, nullptr, 0); });
}

void BM_C_CreateObject_data(benchmark::State& state) {
  obj_env env;
  // Holds the handles created in the timed call; before() destroys the last one untimed.
  std::vector<CK_OBJECT_HANDLE> made;
  CK_OBJECT_CLASS dc = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  bytes value(100, 1);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &dc, sizeof dc},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, const_cast<char*>("made"), 4},
                      {CKA_VALUE, value.data(), value.size()}};
  measure(state, env,
          [&] {
            // Keep the file list short: the last one made goes again.
            if (!made.empty()) C_DestroyObject(env.session, made.back());
            made.clear();
          },
          [&] {
            CK_OBJECT_HANDLE o = 0;
            CK_RV rv = C_CreateObject(env.session, t, 4, &o);
            made.push_back(o);
            return rv;
          });
}

void BM_C_DestroyObject_data(benchmark::State& state) {
  obj_env env;
  // o is the object before() created for this iteration, so each timed C_DestroyObject removes a
  // fresh 100-byte data object labelled gone.
  CK_OBJECT_HANDLE o = 0;
  CK_OBJECT_CLASS dc = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  bytes value(100, 1);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &dc, sizeof dc},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, const_cast<char*>("gone"), 4},
                      {CKA_VALUE, value.data(), value.size()}};
  measure(state, env, [&] { C_CreateObject(env.session, t, 4, &o); },
          [&] { return C_DestroyObject(env.session, o); });
}

// Fixed iteration counts make each run perform the same number of token operations: 50 warm inits
// and 20 of each of the others.
BENCHMARK(BM_C_FindObjectsInit_cold)->Iterations(20);
BENCHMARK(BM_C_FindObjectsInit_warm)->Iterations(50);
BENCHMARK(BM_C_CreateObject_data)->Iterations(20);
BENCHMARK(BM_C_DestroyObject_data)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
