// C_InitToken and V_FormatToken against the in-process virtual token:
// everything refusable is refused before the token is wiped, a fresh and
// an initialised token get the module's application, and the
// user-PIN-initialised mark in the OEM settings gates the user login when
// it is checked.
#include "p11_test_env.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "skf_files.h"

namespace {

// A label field as PKCS#11 callers pass it: 32 bytes, blank padded.
std::string label32(const std::string& text) {
  std::string l = text;
  l.resize(32, ' ');
  return l;
}

class P11InitToken : public P11Test {
 protected:
  void TearDown() override {
    g_check_pin_inited_flag = saved_check_;
    P11Test::TearDown();
  }

  static CK_RV init_token(CK_SLOT_ID slot, const char* so_pin, const std::string& label) {
    return C_InitToken(slot, utf8(so_pin), std::strlen(so_pin), utf8(label.c_str()));
  }

  std::string token_label(CK_SLOT_ID slot = 0) {
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &ti));
    // Blank padded: the text is what comes before the trailing blanks.
    std::string l(reinterpret_cast<char*>(ti.label), 32);
    const size_t end = l.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : l.substr(0, end + 1);
  }

  CK_FLAGS token_flags(CK_SLOT_ID slot = 0) {
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &ti));
    return ti.flags;
  }

  unsigned char saved_check_ = g_check_pin_inited_flag;
};

TEST_F(P11InitToken, RefusalsComeBeforeTheTokenIsWiped) {
  plug("IT1");
  make_app("IT1");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  struct row {
    const char* what;
    const char* so_pin;
    std::string label;
    CK_RV want;
  } rows[] = {
      {"32-character label", "so-pin-12", std::string(32, 'L'), CKR_ARGUMENTS_BAD},
      {"blank label", "so-pin-12", std::string(32, ' '), CKR_ARGUMENTS_BAD},
      {"SO PIN too short", "abc", label32("new label"), CKR_PIN_LEN_RANGE},
      {"SO PIN of 17 bytes", "12345678901234567", label32("new label"), CKR_PIN_LEN_RANGE},
      {"wrong SO PIN", "so-pin-xx", label32("new label"), CKR_PIN_INCORRECT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.want, init_token(0, r.so_pin, r.label));
  }
  EXPECT_EQ(CKR_SLOT_ID_INVALID, init_token(7, "so-pin-12", label32("x")));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitToken(0, utf8("so-pin-12"), 9, nullptr));
  CK_SESSION_HANDLE h = open(0, CKF_SERIAL_SESSION);
  EXPECT_EQ(CKR_SESSION_EXISTS, init_token(0, "so-pin-12", label32("new label")));
  // Still the token it was: the user PIN logs in.
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "user-pin-1"));
  EXPECT_NE(0u, token_flags() & CKF_TOKEN_INITIALIZED);
}

TEST_F(P11InitToken, FreshAndInitialisedTokensGetTheModulesApplication) {
  plug("IT2");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  EXPECT_EQ(0u, token_flags() & CKF_TOKEN_INITIALIZED);
  // A fresh token takes any SO PIN.
  ASSERT_EQ(CKR_OK, init_token(0, "first-so-1", label32("first label")));
  EXPECT_EQ("first label", token_label());
  const CK_FLAGS f = token_flags();
  EXPECT_NE(0u, f & CKF_TOKEN_INITIALIZED);
  EXPECT_NE(0u, f & CKF_USER_PIN_INITIALIZED);  // the mark is not checked by default
  EXPECT_NE(0u, f & CKF_USER_PIN_TO_BE_CHANGED);
  CK_SESSION_HANDLE h = open(0);
  // The user PIN is the built-in default until it is changed.
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "60917253"));
  ASSERT_EQ(CKR_OK, C_CloseSession(h));

  // Again on the initialised token: the SO PIN must be the current one.
  ASSERT_EQ(CKR_OK, init_token(0, "first-so-1", label32("second label")));
  EXPECT_EQ("second label", token_label());
  h = open(0);
  EXPECT_EQ(CKR_OK, login(h, CKU_SO, "first-so-1"));
  ASSERT_EQ(CKR_OK, C_CloseSession(h));
  // A label shorter than its field and terminated is taken up to the NUL.
  ASSERT_EQ(CKR_OK, init_token(0, "first-so-1", std::string("nul-terminated label")));
  EXPECT_EQ(CKR_PIN_INCORRECT, init_token(0, "other-so-2", label32("x")));
  EXPECT_EQ("nul-terminated label", token_label());
}

TEST_F(P11InitToken, ObjectsOfTheWipedApplicationGoAndTheNewOneHasItsChangeCounter) {
  plug("IT6");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  ASSERT_EQ(CKR_OK, init_token(0, "so-pin-12", label32("before")));
  CK_SESSION_HANDLE h = open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char value[] = "kept in memory";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},
                      {CKA_VALUE, value, sizeof value - 1}};
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(CKR_OK, C_CreateObject(h, t, 3, &o));
  ASSERT_EQ(CKR_OK, C_CloseSession(h));

  ASSERT_EQ(CKR_OK, init_token(0, "so-pin-12", label32("after")));
  // The counter file is made with the application, before anything reads
  // it, and says that the token changed.
  rx::p11::pkcs11_token* tok = rx::p11::g_pkcs11_core.token_mgr().find_token_by_slot(0);
  ASSERT_NE(nullptr, tok);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(CKR_OK, tok->get_application_handle(&app));
  BYTE counter[4] = {};
  ULONG got = sizeof counter;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app, const_cast<char*>("CacheFile"), 0, 4, counter, &got));
  EXPECT_EQ(4u, got);
  EXPECT_EQ(1u, counter[0] | counter[1] << 8 | counter[2] << 16 | counter[3] << 24);
  // The object of the old application is gone with it.
  h = open(0);
  char buf[32];
  CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(h, o, &a, 1));
  ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 9;
  ASSERT_EQ(CKR_OK, C_FindObjects(h, found, 4, &n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
}

TEST_F(P11InitToken, CheckedMarkKeepsTheUserOutUntilInitPin) {
  g_check_pin_inited_flag = 1;
  plug("IT3");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  ASSERT_EQ(CKR_OK, init_token(0, "so-pin-12", label32("marked")));
  EXPECT_EQ(0u, token_flags() & CKF_USER_PIN_INITIALIZED);
  CK_SESSION_HANDLE h = open(0);
  EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, login(h, CKU_USER, "60917253"));
  ASSERT_EQ(CKR_OK, login(h, CKU_SO, "so-pin-12"));
  ASSERT_EQ(CKR_OK, C_InitPIN(h, utf8("user-pin-9"), 10));
  ASSERT_EQ(CKR_OK, C_Logout(h));
  EXPECT_NE(0u, token_flags() & CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "user-pin-9"));
  // The mark lives on the token: a new module life reads it again.
  ASSERT_EQ(CKR_OK, C_CloseSession(h));
  C_Finalize(nullptr);
  rx::p11::g_pkcs11_core.reset();
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  EXPECT_NE(0u, token_flags() & CKF_USER_PIN_INITIALIZED);
}

TEST_F(P11InitToken, FormatTokenChecksTheRecordsPinLengths) {
  plug("IT4");
  make_app("IT4");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  CK_SESSION_HANDLE h = open(0);
  CK_TOKEN_INIT_PARAM p = g_device_init_param;
  std::memset(p.userPin, 0, sizeof p.userPin);
  std::memcpy(p.userPin, "123", 3);  // below the minimum of 4
  EXPECT_EQ(CKR_PIN_LEN_RANGE, V_FormatToken(h, &p));
  std::memset(p.userPin, 'u', sizeof p.userPin);  // 32 bytes, no terminator
  EXPECT_EQ(CKR_PIN_LEN_RANGE, V_FormatToken(h, &p));
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "user-pin-1"));  // untouched
  ASSERT_EQ(CKR_OK, C_Logout(h));
  p = g_device_init_param;
  ASSERT_EQ(CKR_OK, V_FormatToken(h, &p));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(h, CKU_USER, "user-pin-1"));
  EXPECT_EQ(CKR_OK, login(h, CKU_USER, "60917253"));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, V_FormatToken(h, nullptr));
}

}  // namespace
