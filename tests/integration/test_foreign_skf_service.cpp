// The library in a process that also holds another library exporting token
// API names (another vendor's GM/T 0016 library, a client library): calls
// the library makes to its own functions must stay inside it. A failing
// foreign SKF_EnumDev, SKF_ConnectDev, SKF_VerifyPIN and SKF_RSASignEx is
// loaded first, and PKCS#11 clients still list the token, log in and sign.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "p11_clients_fixture.h"
#include "rx7100_pkcs11.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

std::string preload_with_foreign() {
  std::string v;
#if defined(__SANITIZE_ADDRESS__)
  v = "$(gcc -print-file-name=libasan.so) ";
#endif
  return "LD_PRELOAD=\"" + v + RX_FOREIGN_SKF_LIB + "\" ";
}

class ForeignSkfLibrary : public p11cli::clients_test {};

// pkcs11-tool with the foreign library preloaded: it sits first in the
// global scope, where every unbound call of a library would find it.
TEST_F(ForeignSkfLibrary, Pkcs11ToolListsLogsInAndSignsWithForeignLibraryPreloaded) {
  if (!have_tool("pkcs11-tool") || !have_tool("openssl")) GTEST_SKIP() << "opensc or openssl missing";
  svc_.plug({"--serial", "FOR1"});
  make_app("FOR1", "so-pin-12", "user-pin-1");
  const std::string pre = preload_with_foreign();
  const std::string tool = pre + "pkcs11-tool --module '" + module() + "' ";

  run_result r = run(tool + "--list-token-slots");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("FOR1")) << r.out;

  const std::string login = tool + "--slot 0 --login --pin user-pin-1 ";
  r = run(login + "--keypairgen --key-type rsa:1024 --label foreign-test");
  ASSERT_EQ(0, r.status) << r.out;
  const std::string data = work_ + "/data", sig = work_ + "/sig", pub = work_ + "/pub.der";
  std::ofstream(data) << "signed beside a foreign SKF library\n";
  r = run(login + "--list-objects --type pubkey");
  ASSERT_EQ(0, r.status) << r.out;
  const size_t at = r.out.find("ID:");
  ASSERT_NE(std::string::npos, at) << r.out;
  std::string id = r.out.substr(at + 3, r.out.find('\n', at) - at - 3);
  id.erase(0, id.find_first_not_of(' '));
  r = run(login + "--read-object --type pubkey --id " + id + " -o '" + pub + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(login + "--sign --id " + id + " -m SHA256-RSA-PKCS -i '" + data + "' -o '" + sig + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run("openssl dgst -sha256 -keyform DER -verify '" + pub + "' -signature '" + sig + "' '" + data + "'");
  EXPECT_NE(std::string::npos, r.out.find("Verified OK")) << r.out;

  // A wrong PIN is still judged by the token, not by the foreign function.
  r = run(tool + "--slot 0 --login --pin wrong-pin-9 --list-objects");
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("CKR_PIN_INCORRECT")) << r.out;
}

// The same from a client that loads both libraries itself, the foreign one
// with RTLD_GLOBAL first.
TEST_F(ForeignSkfLibrary, DlopenClientWithForeignLibraryGlobalListsLogsInAndSigns) {
  svc_.plug({"--serial", "FOR2"});
  make_app("FOR2", "so-pin-12", "user-pin-1");
  void* foreign = dlopen(RX_FOREIGN_SKF_LIB, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(nullptr, foreign) << dlerror();
  auto foreign_enum = reinterpret_cast<unsigned (*)(int, char*, unsigned*)>(dlsym(RTLD_DEFAULT, "SKF_EnumDev"));
  ASSERT_NE(nullptr, foreign_enum);
  unsigned sz = 0;
  EXPECT_EQ(SAR_FAIL, foreign_enum(1, nullptr, &sz)) << "the global SKF_EnumDev is the foreign one";

  setenv("RX7100_VTOKEN", svc_.dir().c_str(), 1);
  setenv("RX7100_LOCK_DIR", (work_ + "/").c_str(), 1);
  void* lib = dlopen(RX_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib, "C_GetFunctionList"));
  ASSERT_NE(nullptr, get);
  CK_FUNCTION_LIST* p = nullptr;
  ASSERT_EQ(CKR_OK, get(&p));
  ASSERT_EQ(CKR_OK, p->C_Initialize(nullptr));
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, p->C_GetSlotList(CK_TRUE, nullptr, &n));
  ASSERT_EQ(1u, n);
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(CKR_OK, p->C_GetSlotList(CK_TRUE, &slot, &n));
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(CKR_OK, p->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
  EXPECT_EQ(CKR_PIN_INCORRECT, p->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "wrong-pin-9", 11));
  ASSERT_EQ(CKR_OK, p->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "user-pin-1", 10));

  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub_t[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_VERIFY, &yes, sizeof yes}};
  CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes}};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  ASSERT_EQ(CKR_OK, p->C_GenerateKeyPair(s, &gen, pub_t, 3, priv_t, 3, &hpub, &hpriv));
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char msg[] = "signed beside a foreign SKF library";
  ASSERT_EQ(CKR_OK, p->C_SignInit(s, &mech, hpriv));
  unsigned char sig[256];
  CK_ULONG sig_len = sizeof sig;
  ASSERT_EQ(CKR_OK, p->C_Sign(s, msg, sizeof msg, sig, &sig_len));
  EXPECT_EQ(128u, sig_len);
  ASSERT_EQ(CKR_OK, p->C_VerifyInit(s, &mech, hpub));
  EXPECT_EQ(CKR_OK, p->C_Verify(s, msg, sizeof msg, sig, sig_len));
  sig[5] ^= 1;
  ASSERT_EQ(CKR_OK, p->C_VerifyInit(s, &mech, hpub));
  EXPECT_NE(CKR_OK, p->C_Verify(s, msg, sizeof msg, sig, sig_len));
  EXPECT_EQ(CKR_OK, p->C_Finalize(nullptr));
  // Both stay loaded: this test is about binding, unloading has its own.
  unsetenv("RX7100_VTOKEN");
  unsetenv("RX7100_LOCK_DIR");
}

std::vector<std::string> lines_of(const std::string& cmd) {
  std::vector<std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(l);
  }
  ::pclose(f);
  return out;
}

bool own_function_name(const std::string& n) {
  for (const char* pre : {"SKF_", "VKF_", "app_", "C_", "V_"})
    if (n.rfind(pre, 0) == 0) return true;
  return false;
}

// No dynamic relocation of the library names one of its own exported
// functions: every such call or address is resolved when it is linked.
TEST(ForeignSkfLink, NoDynamicRelocationAgainstOwnExportedFunctions) {
  if (!have_tool("readelf")) GTEST_SKIP() << "binutils missing";
  const std::string lib = RX_LIB_PATH;
  std::set<std::string> exported;
  for (const std::string& l : lines_of("readelf -W --dyn-syms '" + lib + "'")) {
    std::istringstream in(l);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Num: Value Size Type Bind Vis Ndx Name
    if (f.size() >= 8 && f[3] == "FUNC" && f[6] != "UND") {
      std::string name = f[7].substr(0, f[7].find('@'));
      if (own_function_name(name)) exported.insert(name);
    }
  }
  ASSERT_GT(exported.size(), 300u) << "the exported functions were not read";
  ASSERT_EQ(1u, exported.count("SKF_EnumDev"));
  std::vector<std::string> bad;
  for (const std::string& l : lines_of("readelf -W -r '" + lib + "'")) {
    std::istringstream in(l);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Offset Info Type Symbol's-Value Symbol's-Name + Addend
    if (f.size() < 5 || f[2].rfind("R_", 0) != 0) continue;
    const std::string name = f[4].substr(0, f[4].find('@'));
    if (exported.count(name)) bad.push_back(f[2] + " " + name);
  }
  std::string all;
  for (const auto& b : bad) all += b + "\n";
  EXPECT_TRUE(bad.empty()) << bad.size() << " relocations:\n" << all;
}

}  // namespace
