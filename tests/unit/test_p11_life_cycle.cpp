// The module's life cycle and the login's reach, against the in-process
// virtual token: every function answers CKR_CRYPTOKI_NOT_INITIALIZED
// outside C_Initialize..C_Finalize; ending a login (logout, last session,
// all sessions, finalisation) clears the token's verified state, as a
// token API client that fakes its login flag finds out; a verified state
// no live process owns is cleared at the next start; the vendor file and
// container functions follow the session's login; operations in progress
// are never replaced; PINs with NUL bytes and objects the session may not
// see are refused.
#include "p11_objects_env.h"

#include <functional>

#include "pkcs11/pkcs11_login_mark.h"
#include "vkf_ext.h"

namespace {

constexpr const char* kPin = "user-pin-1";

class P11LifeCycle : public P11ObjectsTest {
 protected:
  // A token API client of its own (as another process would be) that
  // claims a login it never made: whatever it reaches in a user file, the
  // token's verified state let it.
  struct intruder {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    explicit intruder(const std::string& device) {
      EXPECT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(device.c_str()), &dev));
      EXPECT_EQ(SAR_OK, SKF_OpenApplication(dev, const_cast<char*>("RX7100RSA"), &app));
      EXPECT_EQ(SAR_OK, VKF_SetApplicationExtAtttr(app, VKF_ATTR_LOGGED_IN));
    }
    ~intruder() {
      if (app != nullptr) SKF_CloseApplication(app);
      if (dev != nullptr) SKF_DisConnectDev(dev);
    }
    ULONG read(const char* name) {
      VKF_SetApplicationExtAtttr(app, VKF_ATTR_LOGGED_IN);
      BYTE buf[16] = {};
      ULONG len = sizeof buf;
      return SKF_ReadFile(app, const_cast<char*>(name), 0, 4, buf, &len);
    }
    ULONG write(const char* name) {
      VKF_SetApplicationExtAtttr(app, VKF_ATTR_LOGGED_IN);
      BYTE data[4] = {'e', 'v', 'i', 'l'};
      return SKF_WriteFile(app, const_cast<char*>(name), 0, data, sizeof data);
    }
  };

  std::string device() { return serial_device_name("OBJ1"); }

  // A user file ("secret": read and write rights of the user) with 4 bytes,
  // made while the user is logged in through `h`.
  void make_secret(CK_SESSION_HANDLE h) {
    ASSERT_EQ(CKR_OK, V_CreateFile(h, cs("secret"), 4, 0x10, 0x10));
    CK_BYTE data[4] = {'m', 'i', 'n', 'e'};
    ASSERT_EQ(CKR_OK, V_WriteFile(h, cs("secret"), 0, data, sizeof data));
  }

  static CK_CHAR* cs(const char* s) { return reinterpret_cast<CK_CHAR*>(const_cast<char*>(s)); }
};

// Before the first C_Initialize, after C_Finalize and with the handles of
// the finalised module, every function but C_GetFunctionList and
// C_Initialize answers CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(P11LifeCycle, EveryFunctionAnswersNotInitializedOutsideTheModuleLife) {
  CK_SESSION_HANDLE h = user_session();
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, false);
  CK_OBJECT_HANDLE o = create(h, t);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha));
  ASSERT_EQ(CKR_OK, C_Finalize(nullptr));

  CK_BYTE buf[256] = {};
  CK_ULONG len = sizeof buf;
  CK_ULONG n = 0;
  CK_INFO info;
  CK_SLOT_INFO si;
  CK_TOKEN_INFO ti;
  CK_SESSION_INFO ses;
  CK_MECHANISM_INFO mi;
  CK_SLOT_ID slot = 0;
  CK_OBJECT_HANDLE out = 0, out2 = 0;
  CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
  CK_ULONG u1 = 0, u2 = 0, u3 = 0, u4 = 0, u5 = 0;
  V_USER_INFO ui;
  CK_BYTE b1, b2, b3, b4;
  CK_CHAR name[64];
  const std::vector<std::pair<const char*, std::function<CK_RV()>>> calls = {
      {"C_GetInfo", [&] { return C_GetInfo(&info); }},
      {"C_GetSlotList", [&] { return C_GetSlotList(CK_TRUE, nullptr, &n); }},
      {"C_GetSlotInfo", [&] { return C_GetSlotInfo(0, &si); }},
      {"C_GetTokenInfo", [&] { return C_GetTokenInfo(0, &ti); }},
      {"C_GetMechanismList", [&] { return C_GetMechanismList(0, nullptr, &n); }},
      {"C_GetMechanismInfo", [&] { return C_GetMechanismInfo(0, CKM_SHA256, &mi); }},
      {"C_InitToken", [&] { return C_InitToken(0, utf8("so-pin-12"), 9, utf8("label")); }},
      {"C_InitPIN", [&] { return C_InitPIN(h, utf8(kPin), 10); }},
      {"C_SetPIN", [&] { return C_SetPIN(h, utf8(kPin), 10, utf8(kPin), 10); }},
      {"C_OpenSession",
       [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &out); }},
      {"C_CloseSession", [&] { return C_CloseSession(h); }},
      {"C_CloseAllSessions", [&] { return C_CloseAllSessions(0); }},
      {"C_GetSessionInfo", [&] { return C_GetSessionInfo(h, &ses); }},
      {"C_Login", [&] { return C_Login(h, CKU_USER, utf8(kPin), 10); }},
      {"C_Logout", [&] { return C_Logout(h); }},
      {"C_CreateObject", [&] { return C_CreateObject(h, t.get(), t.size(), &out); }},
      {"C_CopyObject", [&] { return C_CopyObject(h, o, nullptr, 0, &out); }},
      {"C_DestroyObject", [&] { return C_DestroyObject(h, o); }},
      {"C_GetObjectSize", [&] { return C_GetObjectSize(h, o, &n); }},
      {"C_GetAttributeValue", [&] { return C_GetAttributeValue(h, o, &a, 1); }},
      {"C_SetAttributeValue", [&] { return C_SetAttributeValue(h, o, &a, 1); }},
      {"C_FindObjectsInit", [&] { return C_FindObjectsInit(h, nullptr, 0); }},
      {"C_FindObjects", [&] { return C_FindObjects(h, &out, 1, &n); }},
      {"C_FindObjectsFinal", [&] { return C_FindObjectsFinal(h); }},
      {"C_EncryptInit", [&] { return C_EncryptInit(h, &sha, o); }},
      {"C_Encrypt", [&] { return C_Encrypt(h, buf, 16, buf, &len); }},
      {"C_EncryptUpdate", [&] { return C_EncryptUpdate(h, buf, 16, buf, &len); }},
      {"C_EncryptFinal", [&] { return C_EncryptFinal(h, buf, &len); }},
      {"C_DecryptInit", [&] { return C_DecryptInit(h, &sha, o); }},
      {"C_Decrypt", [&] { return C_Decrypt(h, buf, 16, buf, &len); }},
      {"C_DecryptUpdate", [&] { return C_DecryptUpdate(h, buf, 16, buf, &len); }},
      {"C_DecryptFinal", [&] { return C_DecryptFinal(h, buf, &len); }},
      {"C_DigestInit", [&] { return C_DigestInit(h, &sha); }},
      {"C_Digest", [&] { return C_Digest(h, buf, 16, buf, &len); }},
      {"C_DigestUpdate", [&] { return C_DigestUpdate(h, buf, 16); }},
      {"C_DigestKey", [&] { return C_DigestKey(h, o); }},
      {"C_DigestFinal", [&] { return C_DigestFinal(h, buf, &len); }},
      {"C_SignInit", [&] { return C_SignInit(h, &sha, o); }},
      {"C_Sign", [&] { return C_Sign(h, buf, 16, buf, &len); }},
      {"C_SignUpdate", [&] { return C_SignUpdate(h, buf, 16); }},
      {"C_SignFinal", [&] { return C_SignFinal(h, buf, &len); }},
      {"C_SignRecoverInit", [&] { return C_SignRecoverInit(h, &sha, o); }},
      {"C_SignRecover", [&] { return C_SignRecover(h, buf, 16, buf, &len); }},
      {"C_VerifyInit", [&] { return C_VerifyInit(h, &sha, o); }},
      {"C_Verify", [&] { return C_Verify(h, buf, 16, buf, 16); }},
      {"C_VerifyUpdate", [&] { return C_VerifyUpdate(h, buf, 16); }},
      {"C_VerifyFinal", [&] { return C_VerifyFinal(h, buf, 16); }},
      {"C_VerifyRecoverInit", [&] { return C_VerifyRecoverInit(h, &sha, o); }},
      {"C_VerifyRecover", [&] { return C_VerifyRecover(h, buf, 16, buf, &len); }},
      {"C_DigestEncryptUpdate", [&] { return C_DigestEncryptUpdate(h, buf, 16, buf, &len); }},
      {"C_DecryptDigestUpdate", [&] { return C_DecryptDigestUpdate(h, buf, 16, buf, &len); }},
      {"C_SignEncryptUpdate", [&] { return C_SignEncryptUpdate(h, buf, 16, buf, &len); }},
      {"C_DecryptVerifyUpdate", [&] { return C_DecryptVerifyUpdate(h, buf, 16, buf, &len); }},
      {"C_GenerateKey", [&] { return C_GenerateKey(h, &sha, nullptr, 0, &out); }},
      {"C_GenerateKeyPair",
       [&] { return C_GenerateKeyPair(h, &sha, nullptr, 0, nullptr, 0, &out, &out2); }},
      {"C_WrapKey", [&] { return C_WrapKey(h, &sha, o, o, buf, &len); }},
      {"C_UnwrapKey", [&] { return C_UnwrapKey(h, &sha, o, buf, 16, nullptr, 0, &out); }},
      {"C_DeriveKey", [&] { return C_DeriveKey(h, &sha, o, nullptr, 0, &out); }},
      {"C_SeedRandom", [&] { return C_SeedRandom(h, buf, 16); }},
      {"C_GenerateRandom", [&] { return C_GenerateRandom(h, buf, 16); }},
      {"C_GetFunctionStatus", [&] { return C_GetFunctionStatus(h); }},
      {"C_CancelFunction", [&] { return C_CancelFunction(h); }},
      {"C_GetOperationState", [&] { return C_GetOperationState(h, buf, &len); }},
      {"C_SetOperationState", [&] { return C_SetOperationState(h, buf, 16, 0, 0); }},
      {"C_WaitForSlotEvent", [&] { return C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }},
      {"C_Finalize", [&] { return C_Finalize(nullptr); }},
      {"V_GetUserInfo", [&] { return V_GetUserInfo(0, CKU_USER, &ui); }},
      {"V_UnblockUserPin", [&] { return V_UnblockUserPin(h, utf8("so"), 2, utf8(kPin), 10); }},
      {"V_SetTokenLabel", [&] { return V_SetTokenLabel(h, utf8("x")); }},
      {"V_CreateContainer", [&] { return V_CreateContainer(h, cs("c")); }},
      {"V_DeleteContainer", [&] { return V_DeleteContainer(h, cs("c")); }},
      {"V_EnumContainer", [&] { return V_EnumContainer(h, name, &n); }},
      {"V_GetContainerInfo",
       [&] { return V_GetContainerInfo(h, cs("c"), &u1, &u2, &u3, &u4, &u5, nullptr); }},
      {"V_ReadSectors", [&] { return V_ReadSectors(h, 0, 0, buf); }},
      {"V_ReloadObjects", [&] { return V_ReloadObjects(h); }},
      {"V_CreateFile", [&] { return V_CreateFile(h, cs("f"), 4, 0xFF, 0xFF); }},
      {"V_DeleteFile", [&] { return V_DeleteFile(h, cs("f")); }},
      {"V_WriteFile", [&] { return V_WriteFile(h, cs("f"), 0, buf, 4); }},
      {"V_ReadFile", [&] { return V_ReadFile(h, cs("f"), 0, 4, buf, &len); }},
      {"V_GetFileInfo", [&] { return V_GetFileInfo(h, cs("f"), &u1, &u2, &u3); }},
      {"V_GetApplicationInfo",
       [&] { return V_GetApplicationInfo(0, name, &b1, &b2, &b3, &b4, &u1); }},
      {"V_ForceLogout", [&] { return V_ForceLogout(0); }},
      {"V_GetDevCaps", [&] { return V_GetDevCaps(0, &u1, &u2); }},
  };
  for (const auto& c : calls) {
    len = sizeof buf;
    n = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, c.second()) << c.first << " after C_Finalize";
  }
  // The module of a library never initialised: the same answers.
  rx::p11::g_pkcs11_core.reset();
  for (const auto& c : calls) EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, c.second()) << c.first;
  CK_FUNCTION_LIST* fl = nullptr;
  EXPECT_EQ(CKR_OK, C_GetFunctionList(&fl));
}

// C_Finalize closes every session and ends the login: the next module life
// starts logged out, with none of the old sessions.
TEST_F(P11LifeCycle, FinalizeEndsSessionsAndLogin) {
  CK_SESSION_HANDLE h = user_session();
  make_secret(h);
  ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
  init();
  later();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &info));
  CK_SESSION_HANDLE fresh = open(0);
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(fresh));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
  EXPECT_EQ(1u, ti.ulSessionCount);
  intruder other(device());
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, other.read("secret"));
  CK_BYTE buf[8];
  CK_ULONG len = sizeof buf;
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, V_ReadFile(fresh, cs("secret"), 0, 4, buf, &len));
  // Logging in again works as before.
  ASSERT_EQ(CKR_OK, login(fresh, CKU_USER, kPin));
  len = sizeof buf;
  EXPECT_EQ(CKR_OK, V_ReadFile(fresh, cs("secret"), 0, 4, buf, &len));
  EXPECT_EQ("mine", std::string(reinterpret_cast<char*>(buf), 4));
}

// Each way a login ends leaves the token unverified: a token API client
// that only claims a login reads and writes the user's file while the user
// is logged in (the fixture shows the fault) and no longer afterwards.
TEST_F(P11LifeCycle, EndingTheLoginClearsTheTokensVerifiedState) {
  struct ending {
    const char* name;
    std::function<CK_RV(P11LifeCycle*, CK_SESSION_HANDLE, CK_SESSION_HANDLE)> end;
  };
  const ending endings[] = {
      {"C_Logout", [](P11LifeCycle*, CK_SESSION_HANDLE a, CK_SESSION_HANDLE) { return C_Logout(a); }},
      {"last C_CloseSession",
       [](P11LifeCycle*, CK_SESSION_HANDLE a, CK_SESSION_HANDLE b) {
         const CK_RV rv = C_CloseSession(a);
         return rv != CKR_OK ? rv : C_CloseSession(b);
       }},
      {"C_CloseAllSessions",
       [](P11LifeCycle*, CK_SESSION_HANDLE, CK_SESSION_HANDLE) { return C_CloseAllSessions(0); }},
      {"C_Finalize", [](P11LifeCycle*, CK_SESSION_HANDLE, CK_SESSION_HANDLE) { return C_Finalize(nullptr); }},
  };
  bool made = false;
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    CK_SESSION_HANDLE a = open(0);
    CK_SESSION_HANDLE b = open(0, CKF_SERIAL_SESSION);
    ASSERT_EQ(CKR_OK, login(a, CKU_USER, kPin));
    if (!made) make_secret(a);
    made = true;
    {
      intruder other(device());
      ASSERT_EQ(SAR_OK, other.read("secret"));
      ASSERT_EQ(CKR_OK, e.end(this, a, b));
      EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, other.read("secret"));
      EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, other.write("secret"));
    }
    if (std::string(e.name) == "C_Finalize") {
      init();
      later();
      ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
    } else {
      (void)C_CloseAllSessions(0);
    }
  }
}

// A verified state that no live process owns (one left by a process that
// died logged in) is cleared before the first session of the next module
// life; the login of a process that still runs is left alone.
TEST_F(P11LifeCycle, FirstSessionClearsOnlyALoginNobodyHolds) {
  CK_SESSION_HANDLE h = user_session();
  make_secret(h);
  ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
  const std::string dev = device();
  for (const bool holder_alive : {true, false}) {
    SCOPED_TRACE(holder_alive ? "holder alive" : "holder gone");
    rx::p11::g_pkcs11_core.reset();
    // The other process: verifies the PIN through the token API and, while
    // alive, holds its login mark.
    rx::p11::login_mark mark(dev);
    if (holder_alive) {
      ASSERT_TRUE(mark.hold());
    }
    intruder other(dev);
    ULONG retries = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(other.app, USER_TYPE, const_cast<char*>(kPin), &retries));
    init();
    later();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
    CK_SESSION_HANDLE s = open(0);
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(s));
    EXPECT_EQ(holder_alive ? SAR_OK : SAR_USER_NOT_LOGGED_IN, other.read("secret"));
    // This process's logout ends only its own login while another holds one.
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, kPin));
    ASSERT_EQ(CKR_OK, C_Logout(s));
    EXPECT_EQ(holder_alive ? SAR_OK : SAR_USER_NOT_LOGGED_IN, other.read("secret"));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
  }
  init();
}

// The vendor file and container functions answer to the session's login,
// not to the token's verified state (which another process may have made):
// user files are neither read, written nor deleted without the user.
TEST_F(P11LifeCycle, VendorFunctionsFollowTheSessionsLogin) {
  CK_SESSION_HANDLE h = user_session();
  make_secret(h);
  ASSERT_EQ(CKR_OK, V_CreateFile(h, cs("open"), 4, 0xFF, 0xFF));
  ASSERT_EQ(CKR_OK, C_Logout(h));
  // Another process keeps the token verified meanwhile.
  intruder other(device());
  ULONG retries = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(other.app, USER_TYPE, const_cast<char*>(kPin), &retries));

  CK_BYTE buf[8] = {'x', 'x', 'x', 'x'};
  CK_ULONG len = sizeof buf;
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, V_ReadFile(h, cs("secret"), 0, 4, buf, &len));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, V_WriteFile(h, cs("secret"), 0, buf, 4));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, V_DeleteFile(h, cs("secret")));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, V_CreateContainer(h, cs("cont-x")));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, V_DeleteContainer(h, cs("cont-x")));
  // A file for anyone stays anyone's.
  len = sizeof buf;
  EXPECT_EQ(CKR_OK, V_WriteFile(h, cs("open"), 0, buf, 4));
  EXPECT_EQ(CKR_OK, V_ReadFile(h, cs("open"), 0, 4, buf, &len));
  EXPECT_EQ(CKR_OK, V_DeleteFile(h, cs("open")));
  // Logged in, all of it works.
  ASSERT_EQ(CKR_OK, login(h, CKU_USER, kPin));
  len = sizeof buf;
  EXPECT_EQ(CKR_OK, V_ReadFile(h, cs("secret"), 0, 4, buf, &len));
  EXPECT_EQ("mine", std::string(reinterpret_cast<char*>(buf), 4));
  EXPECT_EQ(CKR_OK, V_CreateContainer(h, cs("cont-x")));
  EXPECT_EQ(CKR_OK, V_DeleteContainer(h, cs("cont-x")));
  EXPECT_EQ(CKR_OK, V_DeleteFile(h, cs("secret")));
}

// The token itself refuses to delete a file whose content the user
// protects while the user is not verified, whoever asks (the application
// lets anyone create files); verified, the file goes.
TEST_F(P11LifeCycle, TokenRefusesToDeleteAUserFileWithoutTheUser) {
  CK_SESSION_HANDLE h = user_session();
  make_secret(h);
  ASSERT_EQ(CKR_OK, C_Logout(h));
  intruder other(device());
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_DeleteFile(other.app, const_cast<char*>("secret")));
  FILEATTRIBUTE fa{};
  EXPECT_EQ(SAR_OK, SKF_GetFileInfo(other.app, const_cast<char*>("secret"), &fa));
  ULONG retries = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(other.app, USER_TYPE, const_cast<char*>(kPin), &retries));
  EXPECT_EQ(SAR_OK, SKF_DeleteFile(other.app, const_cast<char*>("secret")));
}

// A second C_*Init while an operation of the family (or a search) is in
// progress answers CKR_OPERATION_ACTIVE and leaves the first operation as
// it was: it finishes with its own key.
TEST_F(P11LifeCycle, InitWithAnOperationInProgressIsRefused) {
  CK_SESSION_HANDLE h = user_session();
  auto aes_key = [&](uint8_t fill) {
    tmpl_builder t;
    t.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_AES).data(CKA_VALUE, bytes(16, fill));
    return create(h, t);
  };
  const CK_OBJECT_HANDLE k1 = aes_key(1), k2 = aes_key(2);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE vt[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_OBJECT_HANDLE pub1 = 0, priv1 = 0, pub2 = 0, priv2 = 0;
  ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, pt, 2, vt, 2, &pub1, &priv1));
  ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, pt, 2, vt, 2, &pub2, &priv2));

  const bytes block(16, 7);
  auto encrypt_with = [&](CK_OBJECT_HANDLE k) {
    bytes out(16);
    CK_ULONG n = out.size();
    EXPECT_EQ(CKR_OK, C_EncryptInit(h, &ecb, k));
    EXPECT_EQ(CKR_OK, C_Encrypt(h, const_cast<uint8_t*>(block.data()), 16, out.data(), &n));
    return out;
  };
  const bytes c1 = encrypt_with(k1);
  ASSERT_NE(c1, encrypt_with(k2));

  // Encrypt: the second init with another key is refused; the result is k1's.
  ASSERT_EQ(CKR_OK, C_EncryptInit(h, &ecb, k1));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_EncryptInit(h, &ecb, k2));
  bytes out(16);
  CK_ULONG n = out.size();
  ASSERT_EQ(CKR_OK, C_Encrypt(h, const_cast<uint8_t*>(block.data()), 16, out.data(), &n));
  EXPECT_EQ(c1, out);
  // Decrypt likewise.
  ASSERT_EQ(CKR_OK, C_DecryptInit(h, &ecb, k1));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_DecryptInit(h, &ecb, k2));
  n = out.size();
  ASSERT_EQ(CKR_OK, C_Decrypt(h, const_cast<uint8_t*>(c1.data()), 16, out.data(), &n));
  EXPECT_EQ(block, out);
  // Digest: a second init (another mechanism) is refused; the digest is SHA-256's.
  ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_DigestInit(h, &sha1));
  n = out.size();
  out.resize(32);
  n = out.size();
  ASSERT_EQ(CKR_OK, C_Digest(h, const_cast<uint8_t*>(block.data()), 16, out.data(), &n));
  EXPECT_EQ(32u, n);
  // Sign: the signature is the first key's.
  ASSERT_EQ(CKR_OK, C_SignInit(h, &rsa, priv1));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_SignInit(h, &rsa, priv2));
  bytes sig(128);
  n = sig.size();
  ASSERT_EQ(CKR_OK, C_Sign(h, const_cast<uint8_t*>(block.data()), 16, sig.data(), &n));
  sig.resize(n);
  // Verify: refused while in progress, then the right key verifies.
  ASSERT_EQ(CKR_OK, C_VerifyInit(h, &rsa, pub1));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_VerifyInit(h, &rsa, pub2));
  EXPECT_EQ(CKR_OK, C_Verify(h, const_cast<uint8_t*>(block.data()), 16, sig.data(), sig.size()));
  // Search: a second init is refused until the search ends.
  ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit(h, nullptr, 0));
  ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
  EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
  EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
}

// A PIN is the whole of its given length: one with a NUL byte is never
// taken for its prefix, and costs no try; new PINs with NUL are refused.
TEST_F(P11LifeCycle, PinsWithNulAreRefused) {
  CK_SESSION_HANDLE h = open(0);
  const char with_nul[] = "user-pin-1\0zz";
  const CK_ULONG len = sizeof with_nul - 1;
  V_USER_INFO before{}, after{};
  ASSERT_EQ(CKR_OK, V_GetUserInfo(0, CKU_USER, &before));
  EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, utf8(with_nul), len));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state_of(h));
  ASSERT_EQ(CKR_OK, V_GetUserInfo(0, CKU_USER, &after));
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
  ASSERT_EQ(CKR_OK, login(h, CKU_USER, kPin));
  EXPECT_EQ(CKR_PIN_INVALID, C_SetPIN(h, utf8(kPin), 10, utf8("new\0pin-1"), 9));
  EXPECT_EQ(CKR_PIN_INCORRECT, C_SetPIN(h, utf8(with_nul), len, utf8("new-pin-1"), 9));
  ASSERT_EQ(CKR_OK, C_Logout(h));
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, kPin));  // the PIN did not change
  // The SO PIN alike: unblocking and initialising the token.
  const char so_nul[] = "so-pin-12\0zz";
  EXPECT_EQ(CKR_PIN_INCORRECT,
            V_UnblockUserPin(h, utf8(so_nul), sizeof so_nul - 1, utf8("new-pin-1"), 9));
  EXPECT_EQ(CKR_PIN_INVALID, V_UnblockUserPin(h, utf8("so-pin-12"), 9, utf8("new\0pin-1"), 9));
  ASSERT_EQ(CKR_OK, C_CloseAllSessions(0));
  EXPECT_EQ(CKR_PIN_INCORRECT, C_InitToken(0, utf8(so_nul), sizeof so_nul - 1, utf8("wiped")));
  h = open(0);
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, kPin));  // neither unblocked nor formatted
}

// A private object does not exist for a session that is not logged in:
// its size, attributes and handle all answer CKR_OBJECT_HANDLE_INVALID.
TEST_F(P11LifeCycle, PrivateObjectsAreInvisibleWithoutLogin) {
  CK_SESSION_HANDLE h = user_session();
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, false).flag(CKA_PRIVATE, true)
      .data(CKA_VALUE, bytes_of_text("hidden value"));
  const CK_OBJECT_HANDLE o = create(h, t);
  CK_ULONG size = 0;
  ASSERT_EQ(CKR_OK, C_GetObjectSize(h, o, &size));
  ASSERT_EQ(CKR_OK, C_Logout(h));
  size = 0;
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(h, o, &size));
  EXPECT_EQ(0u, size);
  CK_BYTE buf[64];
  CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(h, o, &a, 1));
  CK_ATTRIBUTE label{CKA_LABEL, buf, 3};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_SetAttributeValue(h, o, &label, 1));
  CK_OBJECT_HANDLE copy = 0;
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_CopyObject(h, o, nullptr, 0, &copy));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(h, o));
  EXPECT_TRUE(find_all(h).empty());
  // Logged in again, it is there as it was.
  ASSERT_EQ(CKR_OK, login(h, CKU_USER, kPin));
  EXPECT_EQ(CKR_OK, C_GetObjectSize(h, o, &size));
}

// CKF_LIBRARY_CANT_CREATE_OS_THREADS: listing tokens starts no monitor
// thread (the module's default would).
TEST_F(P11LifeCycle, NoMonitorThreadWhenThreadsAreForbidden) {
  ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
  rx::p11::g_pkcs11_core.reset();
  monitor();
  for (const bool forbid : {true, false}) {
    SCOPED_TRACE(forbid ? "forbidden" : "allowed");
    CK_C_INITIALIZE_ARGS args{};
    args.flags = forbid ? CKF_LIBRARY_CANT_CREATE_OS_THREADS : 0;
    ASSERT_EQ(CKR_OK, C_Initialize(&args));
    later();
    ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
    EXPECT_EQ(!forbid, rx::p11::g_pkcs11_core.monitor_running());
    CK_SLOT_ID s = 99;
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr));
    EXPECT_EQ(!forbid, rx::p11::g_pkcs11_core.monitor_running());
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    rx::p11::g_pkcs11_core.reset();
  }
}

}  // namespace
