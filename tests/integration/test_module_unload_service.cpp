// The module loaded, used and unloaded again and again, as applications
// that load a PKCS#11 module only for one task do: every load finds the
// token, and every unload gives back what the load and the listing took
// (the sanitizer tree runs this with leak detection, which fails the
// program on any byte left behind).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "rx7100_pkcs11.h"
#include "vtoken_service_harness.h"

namespace {

class ModuleUnload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start()) << svc_.log();
    char tmpl[] = "/tmp/rx-p11unload-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    work_ = tmpl;
    setenv("RX7100_VTOKEN", svc_.dir().c_str(), 1);
    setenv("RX7100_LOCK_DIR", (work_ + "/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RX7100_VTOKEN");
    unsetenv("RX7100_LOCK_DIR");
    svc_.stop();
    (void)!std::system(("rm -rf '" + work_ + "'").c_str());
  }

  vtsvc::service svc_;
  std::string work_;
};

TEST_F(ModuleUnload, LoadListAndUnloadTwentyTimes) {
  ASSERT_EQ("U1", svc_.plug({"--serial", "U1"}));
  ASSERT_EQ("U2", svc_.plug({"--serial", "U2", "--transport", "scsi"}));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    void* lib = dlopen(RX_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib, "C_GetFunctionList"));
    ASSERT_NE(nullptr, get);
    CK_FUNCTION_LIST* p = nullptr;
    ASSERT_EQ(CKR_OK, get(&p));
    ASSERT_EQ(CKR_OK, p->C_Initialize(nullptr));
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    ASSERT_EQ(CKR_OK, p->C_GetSlotList(CK_TRUE, slots, &n));
    ASSERT_EQ(2u, n);
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO info;
      EXPECT_EQ(CKR_OK, p->C_GetTokenInfo(slots[i], &info));
      CK_SESSION_HANDLE s = 0;
      ASSERT_EQ(CKR_OK, p->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s));
      EXPECT_EQ(CKR_OK, p->C_CloseSession(s));
    }
    ASSERT_EQ(CKR_OK, p->C_Finalize(nullptr));
    ASSERT_EQ(0, dlclose(lib)) << dlerror();
    // Really gone: nothing keeps the module mapped between rounds.
    void* still = dlopen(RX_LIB_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(nullptr, still) << "the module stays loaded after dlclose";
    if (still) dlclose(still);
  }
}

}  // namespace
