// Signing as a PKCS#11 client does it (C_SignInit + C_Sign per signature,
// token keys, a logged-in R/W session, 1000 bytes of data), through this
// module and the rx7100-vtoken service, and through SoftHSM2 (its own token
// in a temporary directory), next to OpenSSL signing with the very same key
// in this process (EVP_DigestSignInit + EVP_DigestSign per signature).
//
// The keys are made by OpenSSL and imported into the modules, so all three
// sign with one key: RSA-2048 (SHA256-RSA-PKCS) everywhere; SM2 with SM3 and
// the default ID on the module and in OpenSSL; SoftHSM2 has no SM2, so its
// SM2 row signs with ECDSA P-256 (the client hashes with SHA-256, SoftHSM2
// 2.6 signs the digest with CKM_ECDSA) and OpenSSL's P-256 rate is given.
//
// The three run alternately, round after round, in this one process; each
// row prints the median and the range of the rounds, the ratios of the
// medians, the token commands per signature, and the CPU time per signature
// of this process and of the service process.
//
// Then the cost of one exchange: C_GenerateRandom (16 bytes, one command of
// one report each way), and the RSA signature exchange, with the client's
// user + system CPU time per exchange next to the USB floor of that exchange
// (1 ms per 64-byte report each way, from the token's report counters).
//
// Usage: bench_p11_sign_softhsm [seconds per round] [rounds]
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rx7100_pkcs11.h"
#include "skf_types.h"

namespace {

// SoftHSM2 is loaded from this fixed path only if the file is readable; otherwise its columns
// print "-".
const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
using bytes = std::vector<unsigned char>;

// Returns the directory of RX_VTOKEN_BIN, where the module library is looked for:
// "/b/rx7100-vtoken" gives "/b". With no slash, rfind returns npos and the whole string comes
// back.
std::string bin_dir() {
  std::string b = RX_VTOKEN_BIN;
  return b.substr(0, b.rfind('/'));
}

// Runs cmd in a shell with stderr folded into stdout and returns all output. The exit status is
// ignored, and a failed popen gives an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// True once something accepts a connection on dir/vtoken.sock. main polls this to wait until the
// forked service is listening.
bool socket_up(const std::string& dir) {
  const std::string path = dir + "/vtoken.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The token's counters (apdus, reports_out, reports_in, interleaved, ...).
std::map<std::string, long long> stats(const std::string& dir, const std::string& serial) {
  // Lines without '=' are skipped. A key missing from the output is simply absent from the map,
  // and the callers' at() then throws.
  std::map<std::string, long long> m;
  std::istringstream in(run(std::string(RX_VTOKEN_BIN) + " stats --dir '" + dir + "' " + serial));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = std::atoll(line.c_str() + eq + 1);
  }
  return m;
}

// User plus system seconds of this whole process. That includes OpenSSL, SoftHSM2 and the module's
// client side, since all run in-process.
double cpu_of_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// User + system time of another process, from /proc (clock ticks).
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces, so fields are counted after the
  // last ')'. Skipping ") " lands on field 3, and fields 14 and 15 are utime and stime in ticks;
  // 250 ticks at 100 per second is 2.5 s. An unreadable file gives 0.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(s.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) ut = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) st = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Wraps a PKCS#11 library opened with dlopen and initialised through its function list. The
// destructor finalises it only when the list was obtained.
struct module {
  void* lib = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  bool load(const std::string& path) {
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib, "C_GetFunctionList"));
    return get != nullptr && get(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK;
  }
  ~module() {
    if (f != nullptr) f->C_Finalize(nullptr);
  }
};

bytes bn_param(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  // Returns an empty vector when the key lacks the parameter. BN_clear_free wipes the copy because
  // private values pass through here.
  if (!EVP_PKEY_get_bn_param(k, name, &b)) return {};
  bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_clear_free(b);
  return out;
}

// CKA_EC_POINT is DER-encoded: the 65-byte uncompressed point is wrapped as an OCTET STRING with
// tag 0x04 and length 0x41, which is 65. Any other point length yields an empty vector.
bytes ec_point_of(EVP_PKEY* k) {
  unsigned char pt[65];
  size_t n = 0;
  if (!EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n) || n != 65)
    return {};
  bytes der = {0x04, 0x41};
  der.insert(der.end(), pt, pt + n);
  return der;
}

bytes ec_private_of(EVP_PKEY* k) {
  bytes d = bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY);
  // BN_bn2bin drops leading zero bytes, so the scalar is padded back to 32 bytes; a 31-byte value
  // gets one zero in front.
  if (d.size() < 32) d.insert(d.begin(), 32 - d.size(), 0);
  return d;
}

// Builds a CK_ATTRIBUTE array whose value pointers point into separately heap-allocated vectors
// kept alive in keep, so adding attributes never moves bytes that an earlier attribute points to.
struct tmpl {
  std::vector<CK_ATTRIBUTE> a;
  std::vector<std::shared_ptr<bytes>> keep;
  CK_BBOOL yes = CK_TRUE;
  // Stores v's native in-memory bytes, sizeof(CK_ULONG) long, as PKCS#11 expects for CK_ULONG
  // attributes.
  tmpl& ul(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    auto b = std::make_shared<bytes>(sizeof v);
    std::memcpy(b->data(), &v, sizeof v);
    return data(t, *b);
  }
  tmpl& flag(CK_ATTRIBUTE_TYPE t) { return data(t, bytes{CK_TRUE}); }
  tmpl& data(CK_ATTRIBUTE_TYPE t, const bytes& v) {
    keep.push_back(std::make_shared<bytes>(v));
    a.push_back({t, keep.back()->data(), keep.back()->size()});
    return *this;
  }
};

// Returns the new handle, or 0 after printing what and the return code; callers treat 0 as
// failure.
CK_OBJECT_HANDLE create(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, tmpl& t, const char* what) {
  CK_OBJECT_HANDLE h = 0;
  const CK_RV rv = f->C_CreateObject(s, t.a.data(), t.a.size(), &h);
  if (rv != CKR_OK) std::fprintf(stderr, "%s: C_CreateObject 0x%lx\n", what, rv);
  return rv == CKR_OK ? h : 0;
}

// Imports the OpenSSL key, with all eight RSA components, as a private token key allowed to sign,
// under a 3-byte ID. The same template goes to both modules, so both sign with one key.
CK_OBJECT_HANDLE import_rsa(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY* k, const char* what) {
  tmpl t;
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_RSA).flag(CKA_TOKEN).flag(CKA_PRIVATE)
      .flag(CKA_SIGN).data(CKA_ID, {0x52, 0x53, 0x41})
      .data(CKA_MODULUS, bn_param(k, OSSL_PKEY_PARAM_RSA_N))
      .data(CKA_PUBLIC_EXPONENT, bn_param(k, OSSL_PKEY_PARAM_RSA_E))
      .data(CKA_PRIVATE_EXPONENT, bn_param(k, OSSL_PKEY_PARAM_RSA_D))
      .data(CKA_PRIME_1, bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1))
      .data(CKA_PRIME_2, bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2))
      .data(CKA_EXPONENT_1, bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1))
      .data(CKA_EXPONENT_2, bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2))
      .data(CKA_COEFFICIENT, bn_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  return create(f, s, t, what);
}

// SM2 on the module: the public key object first (the private key's
// container takes it), then the private value, both as the container's
// signature key pair (the token signs with that one).
CK_OBJECT_HANDLE import_sm2(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY* k) {
  tmpl pub;
  pub.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_SM2).flag(CKA_TOKEN).flag(CKA_VERIFY)
      .data(CKA_ID, {0x53, 0x4D, 0x32}).data(CKA_EC_POINT, ec_point_of(k)).ul(VCOS_CKA_KEY_SPEC, 2);
  // A failed public key import returns 0 before the private key is tried.
  if (create(f, s, pub, "module SM2 public key") == 0) return 0;
  tmpl priv;
  priv.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_SM2).flag(CKA_TOKEN).flag(CKA_PRIVATE)
      .flag(CKA_SIGN).data(CKA_ID, {0x53, 0x4D, 0x32}).data(CKA_VALUE, ec_private_of(k))
      .ul(VCOS_CKA_KEY_SPEC, 2);  // the signature key pair of its container
  return create(f, s, priv, "module SM2 private key");
}

// Only the private scalar and the curve go to SoftHSM2; CKM_ECDSA signing uses just this object.
CK_OBJECT_HANDLE import_p256(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY* k) {
  tmpl t;
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_EC).flag(CKA_TOKEN).flag(CKA_PRIVATE)
      .flag(CKA_SIGN).data(CKA_ID, {0x45, 0x43})
      .data(CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07})
      .data(CKA_VALUE, ec_private_of(k));
  return create(f, s, t, "SoftHSM2 P-256 private key");
}

// The PIN's length comes from strlen, so pin must be NUL-terminated.
CK_RV login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const char* pin) {
  return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                    std::strlen(pin));
}

// The application the module opens, through the module's token API.
bool make_app(const std::string& path) {
  // The SKF functions are looked up by name in the module library, and if any is missing none is
  // called. The handles are closed whether or not creation succeeded, and true requires all four
  // steps to succeed.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  using enum_fn = ULONG (*)(BOOL, LPSTR, ULONG*);
  using connect_fn = ULONG (*)(LPSTR, DEVHANDLE*);
  using auth_fn = ULONG (*)(DEVHANDLE, BYTE*, ULONG);
  using create_fn = ULONG (*)(DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*);
  using close_fn = ULONG (*)(HANDLE);
  auto en = reinterpret_cast<enum_fn>(dlsym(lib, "SKF_EnumDev"));
  auto co = reinterpret_cast<connect_fn>(dlsym(lib, "SKF_ConnectDev"));
  auto au = reinterpret_cast<auth_fn>(dlsym(lib, "VKF_DevAuth"));
  auto cr = reinterpret_cast<create_fn>(dlsym(lib, "SKF_CreateApplication"));
  auto ca = reinterpret_cast<close_fn>(dlsym(lib, "SKF_CloseApplication"));
  auto dc = reinterpret_cast<close_fn>(dlsym(lib, "SKF_DisConnectDev"));
  if (!en || !co || !au || !cr || !ca || !dc) return false;
  char list[256];
  ULONG size = sizeof list;
  DEVHANDLE d = nullptr;
  BYTE key[16] = {'5', '0', '9', '3', '8', '1', '7', '2', '4', '6', '0', '5', '9', '3', '8', '1'};
  HAPPLICATION app = nullptr;
  // These are writable arrays because the SKF signatures take non-const char pointers.
  char name[] = "RX7100RSA", so[] = "so-pin-12", user[] = "user-pin-1";
  const bool ok = en(TRUE, list, &size) == SAR_OK && co(list, &d) == SAR_OK &&
                  au(d, key, 16) == SAR_OK && cr(d, name, so, 10, user, 10, 0xFF, &app) == SAR_OK;
  if (app != nullptr) ca(app);
  if (d != nullptr) dc(d);
  return ok;
}

const bytes& message() {
  // Built once and shared, so every signer signs the same 1000 bytes of 0x5A.
  static const bytes m(1000, 0x5A);
  return m;
}

// One signer: signs the message once; false on failure.
using signer = std::function<bool()>;

signer p11_signer(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key,
                  bool prehash) {
  // Captures by value, so the signer outlives the call that built it. Each call runs C_SignInit,
  // then C_Sign. The 512-byte buffer fits an RSA-2048 signature of 256 bytes, and len is reset on
  // every call.
  return [=] {
    unsigned char sig[512];
    CK_ULONG len = sizeof sig;
    CK_MECHANISM m{mech, nullptr, 0};
    CK_RV rv = f->C_SignInit(s, &m, key);
    // With prehash, the client computes SHA-256 itself and passes the 32-byte digest, since
    // CKM_ECDSA signs its input without hashing.
    if (rv == CKR_OK && prehash) {
      unsigned char md[32];
      EVP_Digest(message().data(), message().size(), md, nullptr, EVP_sha256(), nullptr);
      rv = f->C_Sign(s, md, sizeof md, sig, &len);
    } else if (rv == CKR_OK) {
      rv = f->C_Sign(s, const_cast<unsigned char*>(message().data()), message().size(), sig, &len);
    }
    if (rv != CKR_OK) std::fprintf(stderr, "signing with mechanism 0x%lx: 0x%lx\n", mech, rv);
    return rv == CKR_OK;
  };
}

// OpenSSL with the key in this process; `sm2_id`: SM2 with the default ID.
signer openssl_signer(EVP_PKEY* k, const EVP_MD* md, bool sm2_id) {
  // Fresh contexts are made per signature, so OpenSSL pays its setup on every signature, as the
  // modules pay C_SignInit.
  return [=] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // For SM2, the ID is set on a key context attached to the digest context before
    // EVP_DigestSignInit, so the init uses that context and its ID.
    if (sm2_id) {
      pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
      static const char id[] = "1234567812345678";
      EVP_PKEY_CTX_set1_id(pctx, id, 16);
      EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    unsigned char sig[512];
    size_t len = sizeof sig;
    const bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, k) == 1 &&
                    EVP_DigestSign(ctx, sig, &len, message().data(), message().size()) == 1;
    EVP_MD_CTX_free(ctx);
    // pctx stays null for non-SM2 keys, and EVP_PKEY_CTX_free accepts null.
    EVP_PKEY_CTX_free(pctx);
    return ok;
  };
}

// Holds the rate in signatures per second, the signatures made, and this process's CPU seconds for
// one round.
struct round_result {
  double rate = 0;
  long count = 0;
  double cpu_self = 0;  // s
};

// Signs until at least seconds have passed, so a round always has at least one signature, even for
// 0 seconds. For example, 2300 signatures in 1.004 s give a rate of about 2291. A failed signature
// returns rate -1, which main treats as an error.
round_result one_round(const signer& sign, double seconds) {
  round_result r;
  const double c0 = cpu_of_self();
  const auto t0 = std::chrono::steady_clock::now();
  double el = 0;
  do {
    if (!sign()) return round_result{-1, 0, 0};
    ++r.count;
    el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (el < seconds);
  r.cpu_self = cpu_of_self() - c0;
  r.rate = r.count / el;
  return r;
}

struct spread {
  double median = 0, lo = 0, hi = 0;
};

// Sorts a copy. The median is the middle value, or the mean of the two middle values; {4, 1, 3, 2}
// gives a median of 2.5 with lo 1 and hi 4. Empty input gives all zeros.
spread spread_of(std::vector<double> v) {
  spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.lo = v.front();
  s.hi = v.back();
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

// Prints whole numbers, as in "   2291 [ 2250- 2310]".
std::string show(const spread& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%7.0f [%5.0f-%5.0f]", s.median, s.lo, s.hi);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // Seconds per round default to 1, and rounds are at least 5, so an argument of "3" still runs 5
  // rounds.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = std::max(5, argc > 2 ? std::atoi(argv[2]) : 5);
  // One temporary root holds the service directory, the SoftHSM2 token store and the lock
  // directory; it is removed at the end.
  char tmpl_dir[] = "/tmp/rx-bench-softhsm-XXXXXX";
  if (mkdtemp(tmpl_dir) == nullptr) return 1;
  const std::string root = tmpl_dir, dir = root + "/svc", hsm = root + "/softhsm";
  run("mkdir -p '" + dir + "' '" + hsm + "/tokens' '" + root + "/locks'");
  // Mode 1777: anyone may create files there, but only a file's owner may remove it.
  run("chmod 1777 '" + root + "/locks'");

  // The service with one token and the application the module opens.
  pid_t pid = fork();
  // The child logs to service.log and becomes the service. Exit code 126 means stderr could not be
  // redirected, and 127 means exec failed.
  if (pid == 0) {
    const std::string log = root + "/service.log";
    if (std::freopen(log.c_str(), "a", stderr) == nullptr) _exit(126);
    execl(RX_VTOKEN_BIN, RX_VTOKEN_BIN, "serve", "--dir", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to about 5 s (1000 tries, 5 ms apart) for the socket; setup continues either way.
  for (int i = 0; i < 1000 && !socket_up(dir); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string vt = std::string(RX_VTOKEN_BIN) + " ";
  // BENCH1 is the serial through which every stats call names this token.
  run(vt + "plug --dir '" + dir + "' --serial BENCH1");
  // Set before either library is loaded, together with the lock directory the module is pointed
  // at.
  setenv("RX7100_VTOKEN", dir.c_str(), 1);
  setenv("RX7100_LOCK_DIR", (root + "/locks/").c_str(), 1);
  // SoftHSM2 reads the file named by SOFTHSM2_CONF. --free initialises the first free slot with
  // the label and PINs used below.
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm << "/tokens\n"
                                         << "objectstore.backend = file\n";
  setenv("SOFTHSM2_CONF", (hsm + "/softhsm2.conf").c_str(), 1);
  run("softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 87654321");

  // Each key is made once, and the same key object feeds the import into each module and OpenSSL's
  // signer. A null key fails setup.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EVP_PKEY* p256 = EVP_EC_gen("P-256");

  int rc = 0;
  {
    // The inner scope finalises both modules before the keys are freed and the service is stopped.
    module rx, sh;
    if (!rsa || !sm2 || !p256 || !make_app(bin_dir() + "/librx7100_pkcs11.so") ||
        !rx.load(bin_dir() + "/librx7100_pkcs11.so")) {
      std::fprintf(stderr, "cannot set up the module's token\n");
      rc = 1;
    }
    // SoftHSM2 counts as present only if the module set up fine and the library is readable and
    // initialises.
    const bool have_hsm = rc == 0 && access(kSoftHsm, R_OK) == 0 && sh.load(kSoftHsm);
    if (rc == 0 && !have_hsm) std::fprintf(stderr, "SoftHSM2 (%s) is not there\n", kSoftHsm);
    CK_SESSION_HANDLE rs = 0, hs = 0;
    CK_OBJECT_HANDLE r_rsa = 0, r_sm2 = 0, h_rsa = 0, h_ec = 0;
    if (rc == 0) {
      CK_SLOT_ID slot = 0;
      CK_ULONG n = 1;
      // The one-slot buffer means the module must report exactly one slot with a token. Its
      // session is logged in and receives the RSA and SM2 keys.
      if (rx.f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1 ||
          rx.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rs) != CKR_OK ||
          login(rx.f, rs, "user-pin-1") != CKR_OK || (r_rsa = import_rsa(rx.f, rs, rsa, "module RSA")) == 0 ||
          (r_sm2 = import_sm2(rx.f, rs, sm2)) == 0) {
        std::fprintf(stderr, "module: no keys\n");
        rc = 1;
      }
    }
    if (rc == 0 && have_hsm) {
      CK_SLOT_ID slots[8];
      CK_ULONG n = 8;
      // Uses the first slot listed with a token.
      if (sh.f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 ||
          sh.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hs) != CKR_OK ||
          login(sh.f, hs, "87654321") != CKR_OK || (h_rsa = import_rsa(sh.f, hs, rsa, "SoftHSM2 RSA")) == 0 ||
          (h_ec = import_p256(sh.f, hs, p256)) == 0) {
        std::fprintf(stderr, "SoftHSM2: no keys\n");
        rc = 1;
      }
    }
    if (rc == 0) {
      // mine is the module, theirs is SoftHSM2, raw is OpenSSL, and raw_theirs is OpenSSL with
      // P-256 (SM2 row only). Each r_ vector gets one rate per round.
      struct row {
        const char* name;
        signer mine, theirs, raw, raw_theirs;
        std::vector<double> r_mine, r_theirs, r_raw, r_raw_theirs;
        long sigs = 0;
        double cpu_self = 0, cpu_service = 0;
        // CPU seconds and signatures of SoftHSM2, OpenSSL, OpenSSL P-256.
        double cpu_other[3] = {0, 0, 0};
        long n_other[3] = {0, 0, 0};
        long long apdus = 0, reports = 0;
      };
      // Empty signers mark columns with nothing to run (no SoftHSM2, or no P-256 entry in the RSA
      // row), and the round loop skips them.
      row rows[] = {
          {"RSA-2048 SHA256-RSA-PKCS", p11_signer(rx.f, rs, CKM_SHA256_RSA_PKCS, r_rsa, false),
           have_hsm ? p11_signer(sh.f, hs, CKM_SHA256_RSA_PKCS, h_rsa, false) : signer(),
           openssl_signer(rsa, EVP_sha256(), false), signer(), {}, {}, {}, {}},
          {"SM2 with SM3 (SoftHSM2: P-256)", p11_signer(rx.f, rs, CKM_SM3_SM2, r_sm2, false),
           have_hsm ? p11_signer(sh.f, hs, CKM_ECDSA, h_ec, true) : signer(),
           openssl_signer(sm2, EVP_sm3(), true), openssl_signer(p256, EVP_sha256(), false), {}, {}, {}, {}},
      };
      // Baseline for the interleaved count printed at the end.
      const auto before = stats(dir, "BENCH1");
      for (int r = 0; r < rounds && rc == 0; ++r) {
        for (row& w : rows) {
          // Alternate which goes first from round to round.
          std::vector<std::pair<const signer*, std::vector<double>*>> order = {
              {&w.mine, &w.r_mine}, {&w.theirs, &w.r_theirs}, {&w.raw, &w.r_raw},
              {&w.raw_theirs, &w.r_raw_theirs}};
          // Even rounds run module, SoftHSM2, OpenSSL, P-256; odd rounds start with P-256.
          if (r % 2) std::reverse(order.begin(), order.end());
          for (auto& o : order) {
            if (!*o.first) continue;
            const bool mine = o.first == &w.mine;
            std::map<std::string, long long> s0;
            // Only module rounds reach the token, so token counters and service CPU are read
            // around those alone, outside one_round's timing.
            if (mine) s0 = stats(dir, "BENCH1");
            const double svc0 = mine ? cpu_of(pid) : 0;
            const round_result res = one_round(*o.first, seconds);
            // A failed signature sets rc, which stops the rounds loop and suppresses every table.
            if (res.rate < 0) {
              rc = 1;
              break;
            }
            o.second->push_back(res.rate);
            // Index into cpu_other: 0 is SoftHSM2, 1 is OpenSSL, 2 is OpenSSL P-256. For the
            // module it is computed but not used.
            const int k = o.first == &w.theirs ? 0 : o.first == &w.raw ? 1 : 2;
            if (!mine) {
              w.cpu_other[k] += res.cpu_self;
              w.n_other[k] += res.count;
            }
            if (mine) {
              const auto s1 = stats(dir, "BENCH1");
              w.sigs += res.count;
              w.cpu_self += res.cpu_self;
              w.cpu_service += cpu_of(pid) - svc0;
              w.apdus += s1.at("apdus") - s0.at("apdus");
              w.reports += s1.at("reports_out") + s1.at("reports_in") - s0.at("reports_out") - s0.at("reports_in");
            }
          }
        }
      }
      if (rc == 0) {
        std::printf("%d alternated rounds of %.1f s each; signatures/s as median [min-max]\n\n", rounds,
                    seconds);
        std::printf("| signature | module | SoftHSM2 | OpenSSL, same key | module / OpenSSL | SoftHSM2 / OpenSSL "
                    "| module / SoftHSM2 | token commands per signature | module CPU ms per signature "
                    "(client + service) |\n|---|---|---|---|---|---|---|---|---|\n");
        for (row& w : rows) {
          const spread m = spread_of(w.r_mine), t = spread_of(w.r_theirs), o = spread_of(w.r_raw);
          const spread ot = spread_of(w.r_raw_theirs);
          // In the SM2 row SoftHSM2 signs with P-256, so its ratio divides by OpenSSL's P-256
          // median rather than the SM2 one.
          const double theirs_raw = w.r_raw_theirs.empty() ? o.median : ot.median;
          std::string raw = show(o);
          if (!w.r_raw_theirs.empty()) raw += " (P-256: " + show(ot) + ")";
          // Ratios are of medians and print 0.00 when the divisor is 0. CPU ms per signature is
          // 1000 × seconds ÷ signatures; 0.9 s over 450 signatures gives 2.000.
          std::printf("| %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.3f + %.3f |\n", w.name,
                      show(m).c_str(), have_hsm ? show(t).c_str() : "-", raw.c_str(),
                      o.median > 0 ? m.median / o.median : 0.0,
                      theirs_raw > 0 && have_hsm ? t.median / theirs_raw : 0.0,
                      t.median > 0 ? m.median / t.median : 0.0,
                      w.sigs ? static_cast<double>(w.apdus) / w.sigs : 0.0,
                      w.sigs ? 1e3 * w.cpu_self / w.sigs : 0.0, w.sigs ? 1e3 * w.cpu_service / w.sigs : 0.0);
        }

        // What the machine's load cannot skew: CPU time per signature (the
        // module's is this process's plus the service's).
        std::printf("\nCPU time per signature, ms (user + system, all rounds)\n\n| signature | module "
                    "(client + service) | SoftHSM2 | OpenSSL, same key | module / OpenSSL, signatures per "
                    "CPU second | SoftHSM2 / OpenSSL |\n|---|---|---|---|---|---|\n");
        for (row& w : rows) {
          // CPU milliseconds per signature for column k, or 0 when the column never ran.
          auto per = [&](int k) { return w.n_other[k] ? 1e3 * w.cpu_other[k] / w.n_other[k] : 0.0; };
          const double mine = w.sigs ? 1e3 * (w.cpu_self + w.cpu_service) / w.sigs : 0.0;
          const double theirs_raw = w.n_other[2] ? per(2) : per(1);
          // OpenSSL's CPU ms over the module's equals the module's signatures per CPU second over
          // OpenSSL's: 1.0 ms against 4.0 ms prints 0.25.
          std::printf("| %s | %.3f | %.3f | %.3f%s | %.2f | %.2f |\n", w.name, mine, per(0), per(1),
                      w.n_other[2] ? (" (P-256: " + std::to_string(per(2)).substr(0, 5) + ")").c_str() : "",
                      mine > 0 ? per(1) / mine : 0.0, per(0) > 0 ? theirs_raw / per(0) : 0.0);
        }

        // One exchange: C_GenerateRandom of 16 bytes, in rounds too.
        std::vector<double> wall_us;
        double cpu = 0;
        long long exchanges = 0, reports = 0;
        // Same round scheme, with C_GenerateRandom on the logged-in module session. Wall time per
        // exchange divides by the commands the token saw, not by the calls made.
        for (int r = 0; r < rounds && rc == 0; ++r) {
          const auto s0 = stats(dir, "BENCH1");
          const double c0 = cpu_of_self();
          const auto t0 = std::chrono::steady_clock::now();
          long n = 0;
          double el = 0;
          do {
            unsigned char buf[16];
            if (rx.f->C_GenerateRandom(rs, buf, sizeof buf) != CKR_OK) {
              rc = 1;
              break;
            }
            ++n;
            el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          } while (el < seconds);
          cpu += cpu_of_self() - c0;
          const auto s1 = stats(dir, "BENCH1");
          const long long ex = s1.at("apdus") - s0.at("apdus");
          exchanges += ex;
          reports += s1.at("reports_out") + s1.at("reports_in") - s0.at("reports_out") - s0.at("reports_in");
          // For example, 0.5 s with 2000 commands gives 250 us per exchange; a round with no
          // commands adds nothing.
          if (ex > 0) wall_us.push_back(1e6 * el / static_cast<double>(ex));
        }
        const spread w = spread_of(wall_us);
        std::printf("\n| exchange | wall time per exchange, us | client CPU per exchange, us | reports "
                    "per exchange | USB floor, us | client CPU / floor |\n|---|---|---|---|---|---|\n");
        if (exchanges > 0) {
          // The floor is 1000 us per report: 2 reports per exchange give 2000 us, and 50 us of
          // client CPU is then 2.50 % of it.
          const double per = 1e6 * cpu / static_cast<double>(exchanges);
          const double rep = static_cast<double>(reports) / static_cast<double>(exchanges);
          std::printf("| GenRandom, 16 bytes | %.1f [%.1f-%.1f] | %.1f | %.1f | %.0f | %.2f %% |\n", w.median,
                      w.lo, w.hi, per, rep, rep * 1000, 100 * per / (rep * 1000));
        }
        // The RSA row reuses the first row's module totals, per token command rather than per
        // signature, and has no wall time of its own.
        const row& r0 = rows[0];
        if (r0.apdus > 0) {
          const double per = 1e6 * r0.cpu_self / static_cast<double>(r0.apdus);
          const double rep = static_cast<double>(r0.reports) / static_cast<double>(r0.apdus);
          std::printf("| RSA-2048 signature (SHA-256 on the host) | - | %.1f | %.1f | %.0f | %.2f %% |\n", per,
                      rep, rep * 1000, 100 * per / (rep * 1000));
        }
        // Prints -1 when the service's stats have no interleaved key.
        const auto after = stats(dir, "BENCH1");
        std::printf("\ninterleaved exchanges seen by the token: %lld\n",
                    after.count("interleaved") ? after.at("interleaved") - before.at("interleaved") : -1);
      }
    }
  }
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(sm2);
  EVP_PKEY_free(p256);
  // The service is stopped and reaped before its directory tree is removed.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  run("rm -rf '" + root + "'");
  return rc;
}
