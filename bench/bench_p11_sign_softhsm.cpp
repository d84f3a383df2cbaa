// C_Sign through the PKCS#11 module against the rx7100-vtoken service, side
// by side with SoftHSM2 (its own token in a temporary directory) signing
// the same data with a key of the same size: RSA-2048 (SHA256-RSA-PKCS) on
// both, SM2 (SM3 with Z) on the module next to ECDSA P-256 with SHA-256 on
// SoftHSM2 (the client hashes, SoftHSM2 2.6 signs the digest with CKM_ECDSA).
// The module keeps the key's container open between signatures, so one
// signature is one token command. Prints signatures per second, their ratio and the token
// commands per signature. Usage: bench_p11_sign_softhsm [seconds per run]
#include <dlfcn.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rx7100_pkcs11.h"
#include "skf_types.h"

namespace {

const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

std::string bin_dir() {
  std::string b = RX_VTOKEN_BIN;
  return b.substr(0, b.rfind('/'));
}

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

long long apdus(const std::string& dir, const std::string& serial) {
  const std::string out = run(std::string(RX_VTOKEN_BIN) + " stats --dir '" + dir + "' " + serial);
  const size_t p = out.find("apdus=");
  return p == std::string::npos ? -1 : std::atoll(out.c_str() + p + 6);
}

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

// Signatures per second of `mech` with `key` over `data` for `seconds`.
// `prehash`: the caller hashes the data with SHA-256 (OpenSSL) and signs
// the digest (SoftHSM2 2.6 has no CKM_ECDSA_SHA256).
double rate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key,
            double seconds, long* count, bool prehash = false) {
  std::vector<CK_BYTE> data(1000, 0x5A), sig(512);
  CK_MECHANISM m{mech, nullptr, 0};
  const auto t0 = std::chrono::steady_clock::now();
  long n = 0;
  double el = 0;
  do {
    CK_ULONG len = sig.size();
    CK_RV rv = f->C_SignInit(s, &m, key);
    if (prehash) {
      unsigned char md[32];
      EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
      if (rv == CKR_OK) rv = f->C_Sign(s, md, sizeof md, sig.data(), &len);
    } else if (rv == CKR_OK) {
      rv = f->C_Sign(s, data.data(), data.size(), sig.data(), &len);
    }
    if (rv != CKR_OK) {
      std::fprintf(stderr, "signing with mechanism 0x%lx: 0x%lx\n", mech, rv);
      return -1;
    }
    ++n;
    el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (el < seconds);
  *count = n;
  return n / el;
}

CK_RV login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const char* pin) {
  return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                    std::strlen(pin));
}


bool gen_pair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
              const CK_ATTRIBUTE* extra, CK_ULONG n_extra, CK_OBJECT_HANDLE* priv) {
  CK_MECHANISM m{mech, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> pt = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}};
  pt.insert(pt.end(), extra, extra + n_extra);
  CK_ATTRIBUTE vt[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_OBJECT_HANDLE pub = 0;
  return f->C_GenerateKeyPair(s, &m, pt.data(), pt.size(), vt, 3, &pub, priv) == CKR_OK;
}

bool gen_rsa(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* priv) {
  CK_ULONG bits = 2048;
  CK_BYTE e[] = {1, 0, 1};
  CK_ATTRIBUTE a[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  return gen_pair(f, s, CKM_RSA_PKCS_KEY_PAIR_GEN, a, 2, priv);
}

// The application the module opens, through the module's token API.
bool make_app(const std::string& path) {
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
  char name[] = "RX7100RSA", so[] = "so-pin-12", user[] = "user-pin-1";
  const bool ok = en(TRUE, list, &size) == SAR_OK && co(list, &d) == SAR_OK &&
                  au(d, key, 16) == SAR_OK && cr(d, name, so, 10, user, 10, 0xFF, &app) == SAR_OK;
  if (app != nullptr) ca(app);
  if (d != nullptr) dc(d);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  char tmpl[] = "/tmp/rx-bench-softhsm-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl, dir = root + "/svc", hsm = root + "/softhsm";
  run("mkdir -p '" + dir + "' '" + hsm + "/tokens' '" + root + "/locks'");

  // The service with one token, an application and the two key pairs.
  pid_t pid = fork();
  if (pid == 0) {
    execl(RX_VTOKEN_BIN, RX_VTOKEN_BIN, "serve", "--dir", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000 && !socket_up(dir); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string vt = std::string(RX_VTOKEN_BIN) + " ";
  run(vt + "plug --dir '" + dir + "' --serial BENCH1");
  setenv("RX7100_VTOKEN", dir.c_str(), 1);
  setenv("RX7100_LOCK_DIR", (root + "/locks/").c_str(), 1);
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm << "/tokens\n"
                                         << "objectstore.backend = file\n";
  setenv("SOFTHSM2_CONF", (hsm + "/softhsm2.conf").c_str(), 1);
  run("softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 87654321");

  int rc = 0;
  {
    module rx, sh;
    if (!make_app(bin_dir() + "/librx7100_pkcs11.so") || !rx.load(bin_dir() + "/librx7100_pkcs11.so")) {
      std::fprintf(stderr, "cannot set up the module's token\n");
      rc = 1;
    }
    const bool have_hsm = rc == 0 && access(kSoftHsm, R_OK) == 0 && sh.load(kSoftHsm);
    if (rc == 0 && !have_hsm) std::fprintf(stderr, "SoftHSM2 (%s) is not there\n", kSoftHsm);
    CK_SESSION_HANDLE rs = 0, hs = 0;
    CK_OBJECT_HANDLE r_rsa = 0, r_sm2 = 0, h_rsa = 0, h_ec = 0;
    if (rc == 0) {
      CK_SLOT_ID slot = 0;
      CK_ULONG n = 1;
      if (rx.f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1 ||
          rx.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rs) != CKR_OK ||
          login(rx.f, rs, "user-pin-1") != CKR_OK || !gen_rsa(rx.f, rs, &r_rsa) ||
          !gen_pair(rx.f, rs, CKM_SM2, nullptr, 0, &r_sm2)) {
        std::fprintf(stderr, "module: no keys\n");
        rc = 1;
      }
    }
    if (rc == 0 && have_hsm) {
      CK_SLOT_ID slots[8];
      CK_ULONG n = 8;
      CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
      CK_ATTRIBUTE ec[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
      if (sh.f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 ||
          sh.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hs) != CKR_OK ||
          login(sh.f, hs, "87654321") != CKR_OK || !gen_rsa(sh.f, hs, &h_rsa) ||
          !gen_pair(sh.f, hs, CKM_EC_KEY_PAIR_GEN, ec, 1, &h_ec)) {
        std::fprintf(stderr, "SoftHSM2: no keys\n");
        rc = 1;
      }
    }
    if (rc == 0) {
      std::printf("%-34s %11s %11s %7s %13s\n", "signature (1000 bytes of data)", "module/s",
                  "softhsm2/s", "ratio", "commands/sig");
      struct row {
        const char* name;
        CK_MECHANISM_TYPE rm;
        CK_OBJECT_HANDLE rk;
        CK_MECHANISM_TYPE hm;
        CK_OBJECT_HANDLE hk;
        bool prehash;
      };
      const row rows[] = {
          {"RSA-2048 SHA256-RSA-PKCS", CKM_SHA256_RSA_PKCS, r_rsa, CKM_SHA256_RSA_PKCS, h_rsa, false},
          {"SM2+SM3 / ECDSA P-256+SHA-256", CKM_SM3_SM2, r_sm2, CKM_ECDSA, h_ec, true},
      };
      for (const row& r : rows) {
        long n = 0, hn = 0;
        const long long a0 = apdus(dir, "BENCH1");
        const double mine = rate(rx.f, rs, r.rm, r.rk, seconds, &n);
        const long long a1 = apdus(dir, "BENCH1");
        const double theirs = have_hsm ? rate(sh.f, hs, r.hm, r.hk, seconds, &hn, r.prehash) : 0;
        std::printf("%-34s %11.1f %11.1f %7.2f %13.2f\n", r.name, mine, theirs,
                    theirs > 0 ? mine / theirs : 0.0,
                    n > 0 ? static_cast<double>(a1 - a0) / n : 0.0);
        if (mine < 0 || theirs < 0) rc = 1;
      }
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  run("rm -rf '" + root + "'");
  return rc;
}
