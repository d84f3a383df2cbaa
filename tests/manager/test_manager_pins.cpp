// The login and PIN pages against tokens of the virtual token service:
// short PINs that never reach the token, retry and lock messages, failures
// that are not PIN failures, PIN changes, the SO PIN, unblocking, the
// administrator login and its prompt, remote unblock from the user's
// challenge to the administrator's response and back, and a screenshot of
// the login page after a wrong PIN.
#include <gtest/gtest.h>

#include <QImage>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>

#include <cstring>
#include <functional>
#include <memory>

#include "pin_pages_helpers.h"
#include "pin_text.h"

namespace {

using mgrtest::settings;
using pintest::apdus;
using pintest::click;
using pintest::kSoPin;
using pintest::kUserPin;
using pintest::page;

class PinPages : public ::testing::Test {
 protected:
  void TearDown() override {
    g_pinCodecName = "GB18030";
    window.reset();
    g_key.clearUsbKeyCache();
    pintest::unplugAll();
    mgrtest::unplugAll();
  }
  KivraTools& open() {
    window = std::make_unique<KivraTools>();
    return *window;
  }
  // A token "serial" with one application, the window on it.
  KivraTools& openOn(const std::string& serial, bool admin, const settings& keys = {}, int userTries = 10,
                     int soTries = 10, int feature = 1) {
    mgrtest::useEdition(admin, keys);
    pintest::plugWithApp(serial, userTries, soTries, feature);
    return open();
  }
  // Types the PIN on the login page and presses "登录".
  static void login(KivraTools& w, const QString& pin) {
    click(w, "证书信息");
    w.ui()->lineEdit_UserPin->setText(pin);
    w.ui()->pushButton_Logon->click();
  }
  static void setFields(std::initializer_list<std::pair<QLineEdit*, QString>> fields) {
    for (const auto& f : fields) f.first->setText(f.second);
  }
  std::unique_ptr<KivraTools> window;
};

TEST_F(PinPages, ShortOrUnconvertiblePinsNeverReachTheToken) {
  KivraTools& w = openOn("SHORT-1", true, {{"checkLoginPwdCaseInsensitive", "true"}}, 10, 10, 2);
  Ui_KivraTools* u = w.ui();
  struct row {
    const char* name;
    const char* item;  // tree item that shows the page
    std::function<void(const QString&)> fill;
    QPushButton* button;
    const char* message;
  };
  const std::vector<row> rows = {
      // Complexity is off, so only the length check stands before the token.
      {"user login", "证书信息", [&](const QString& p) { u->lineEdit_UserPin->setText(p); }, u->pushButton_Logon,
       "密码长度不能小于4位"},
      {"administrator login", "管理员登录",
       [&](const QString& p) { u->lineEdit_page_finger_login_userpin->setText(p); },
       u->pushButton__page_finger_login_admlogin, "密码长度不能小于4位"},
      {"user PIN change, new", "修改口令",
       [&](const QString& p) {
         setFields({{u->lineEdit_OldUPin, kUserPin}, {u->lineEdit_NewUPin, p}, {u->lineEdit_Confirm_NewUPin, p}});
       },
       u->pushButton_SetUPin, "密码长度不能小于4位"},
      {"user PIN change, old", "修改口令",
       [&](const QString& p) {
         setFields({{u->lineEdit_OldUPin, p}, {u->lineEdit_NewUPin, "55556666"}, {u->lineEdit_Confirm_NewUPin, "55556666"}});
       },
       u->pushButton_SetUPin, "密码长度不能小于4位"},
      {"SO PIN change", "修改管理密码",
       [&](const QString& p) {
         setFields({{u->lineEdit_page_modsopin_oldpin, p},
                    {u->lineEdit_page_modsopin_newpin, "11112222"},
                    {u->lineEdit_page_modsopin_renewpin, "11112222"}});
       },
       u->pushButton_page_modsopin_set, "密码长度不能小于4位"},
      {"unblock, SO PIN", "解锁用户密码",
       [&](const QString& p) {
         setFields({{u->lineEdit_page_unlock_pin, p},
                    {u->lineEdit_page_unlock_newpass, "11112222"},
                    {u->lineEdit_page_unlock_renewpass, "11112222"}});
       },
       u->pushButton_page_unlock_unlock, "密码长度不能小于4位"},
      {"unblock, new PIN", "解锁用户密码",
       [&](const QString& p) {
         setFields({{u->lineEdit_page_unlock_pin, kSoPin},
                    {u->lineEdit_page_unlock_newpass, p},
                    {u->lineEdit_page_unlock_renewpass, p}});
       },
       u->pushButton_page_unlock_unlock, "密码长度不能小于4位"},
      {"response generator", nullptr,
       [&](const QString& p) {
         w.on_pushButton_respondpin_clicked();
         setFields({{u->lineEdit_page_respond_challenge, "0011223344556677"},
                    {u->lineEdit_page_respond_sopin, p},
                    {u->lineEdit_page_respond_newpasswd, "11112222"}});
       },
       u->pushButton_page_respond_ok, "信息不全或密码长度小于4位"},
  };
  const long long before = apdus("SHORT-1");
  for (const row& r : rows) {
    for (const QString& pin : {QString(), QString("1"), QString("123")}) {
      SCOPED_TRACE(std::string(r.name) + " [" + pin.toStdString() + "]");
      if (r.item) click(w, QString::fromUtf8(r.item));
      r.fill(pin);
      mgrtest::box_answerer boxes;
      r.button->click();
      ASSERT_EQ(1, boxes.boxes.size());
      EXPECT_EQ("提示", boxes.boxes[0].title.toStdString());
      EXPECT_EQ(r.message, boxes.boxes[0].text.toStdString());
    }
  }
  EXPECT_EQ(before, apdus("SHORT-1")) << "a short PIN reached the token";

  // The administrator prompt: "确定" stays disabled while the field is
  // empty; a short PIN typed there is refused before the token too.
  {
    pintest::prompt_answerer prompt("123");
    mgrtest::box_answerer boxes;
    click(w, "管理员登录");
    EXPECT_FALSE(w.adming_login_ui());
    EXPECT_EQ(1, prompt.prompts);
    EXPECT_EQ("登录", prompt.title.toStdString());
    EXPECT_FALSE(prompt.okEnabledWhenEmpty);
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("密码长度不能小于4位", boxes.boxes[0].text.toStdString());
  }
  {
    pintest::prompt_answerer cancel{QString()};
    mgrtest::box_answerer boxes;
    EXPECT_FALSE(w.adming_login_ui());
    EXPECT_EQ(1, cancel.prompts);
    EXPECT_TRUE(boxes.boxes.isEmpty());
  }
  EXPECT_EQ(before, apdus("SHORT-1"));

  // Without the PIN code page a PIN would become empty (a fingerprint
  // verification to the token API): it is refused instead.
  g_pinCodecName = "NO-SUCH-CODEC";
  for (const char* item : {"证书信息", "管理员登录"}) {
    SCOPED_TRACE(item);
    click(w, QString::fromUtf8(item));
    u->lineEdit_UserPin->setText(kUserPin);
    u->lineEdit_page_finger_login_userpin->setText(kSoPin);
    mgrtest::box_answerer boxes;
    (QString::fromUtf8(item) == "证书信息" ? u->pushButton_Logon : u->pushButton__page_finger_login_admlogin)->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("口令编码转换失败", boxes.boxes[0].text.toStdString());
  }
  click(w, "修改口令");
  setFields({{u->lineEdit_OldUPin, kUserPin}, {u->lineEdit_NewUPin, "55556666"}, {u->lineEdit_Confirm_NewUPin, "55556666"}});
  {
    mgrtest::box_answerer boxes;
    u->pushButton_SetUPin->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("口令编码转换失败", boxes.boxes[0].text.toStdString());
  }
  EXPECT_EQ(before, apdus("SHORT-1"));
  EXPECT_FALSE(w.isLoginState(1));
}

TEST_F(PinPages, WrongPinsCountDownToTheLock) {
  KivraTools& w = openOn("RETRY-1", true, {}, 4, 4, 2);
  const QStringList expected = {"口令错误 剩余重试次数3", "口令错误 剩余重试次数2", "口令错误 剩余重试次数1",
                                "key已经锁死", "key已经锁死"};
  for (const QString& want : expected) {
    mgrtest::box_answerer boxes;
    login(w, "99999999");
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ(want, boxes.boxes[0].text);
    EXPECT_EQ("page_Logon", page(w).toStdString());
    EXPECT_TRUE(w.ui()->lineEdit_UserPin->text().isEmpty());
  }
  // Locked: the right PIN is refused with the lock message too.
  mgrtest::box_answerer boxes;
  login(w, kUserPin);
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("key已经锁死", boxes.boxes[0].text.toStdString());
  EXPECT_FALSE(w.isLoginState(1));

  // The same counting on the administrator login (page of the SO PIN).
  click(w, "管理员登录");
  w.ui()->lineEdit_page_finger_login_userpin->setText("00000000");
  w.ui()->pushButton__page_finger_login_admlogin->click();
  ASSERT_EQ(2, boxes.boxes.size());
  EXPECT_EQ("口令错误 剩余重试次数3", boxes.boxes[1].text.toStdString());
}

TEST_F(PinPages, ATokenThatIsGoneGivesThePageFailureNotTheLock) {
  KivraTools& w = openOn("GONE-1", true, {}, 10, 10, 2);
  Ui_KivraTools* u = w.ui();
  struct row {
    const char* item;
    std::function<void()> fill;
    QPushButton* button;
    const char* message;
  };
  const std::vector<row> rows = {
      {"证书信息", [&] { u->lineEdit_UserPin->setText(kUserPin); }, u->pushButton_Logon, "登录失败"},
      {"管理员登录", [&] { u->lineEdit_page_finger_login_userpin->setText(kSoPin); },
       u->pushButton__page_finger_login_admlogin, "登录失败"},
      {"修改口令",
       [&] {
         setFields({{u->lineEdit_OldUPin, kUserPin}, {u->lineEdit_NewUPin, "55556666"}, {u->lineEdit_Confirm_NewUPin, "55556666"}});
       },
       u->pushButton_SetUPin, "口令修改失败"},
      {"修改管理密码",
       [&] {
         setFields({{u->lineEdit_page_modsopin_oldpin, kSoPin},
                    {u->lineEdit_page_modsopin_newpin, "11112222"},
                    {u->lineEdit_page_modsopin_renewpin, "11112222"}});
       },
       u->pushButton_page_modsopin_set, "口令修改失败"},
      {"解锁用户密码",
       [&] {
         setFields({{u->lineEdit_page_unlock_pin, kSoPin},
                    {u->lineEdit_page_unlock_newpass, "11112222"},
                    {u->lineEdit_page_unlock_renewpass, "11112222"}});
       },
       u->pushButton_page_unlock_unlock, "解锁失败"},
  };
  // Pages are opened first, the token pulled, then every button pressed
  // before the window hears of the removal (events wait for the boxes).
  w.stopWatch();
  pintest::unplug("GONE-1");
  for (const row& r : rows) {
    SCOPED_TRACE(r.item);
    QTreeWidgetItem* item = pintest::findItem(u->treeWidget, QString::fromUtf8(r.item));
    ASSERT_NE(nullptr, item);
    u->treeWidget->setCurrentItem(item);
    r.fill();
    mgrtest::box_answerer boxes;
    r.button->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ(r.message, boxes.boxes[0].text.toStdString());
  }
}

TEST_F(PinPages, UserLoginChangeAndTheMarks) {
  KivraTools& w = openOn("CHANGE-1", true, {}, 5);
  Ui_KivraTools* u = w.ui();
  {
    mgrtest::box_answerer boxes;
    login(w, kUserPin);
    EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.boxes.value(0).text.toStdString();
  }
  EXPECT_EQ("page_ListCertObject", page(w).toStdString());
  EXPECT_TRUE(w.isLoginState(1));
  EXPECT_TRUE(u->lineEdit_UserPin->text().isEmpty());

  struct row {
    const char* name;
    QString oldPin, newPin, confirm;
    const char* message;
    bool cleared;  // the token was asked, so the fields are emptied
  };
  const std::vector<row> rows = {
      {"confirmation differs", kUserPin, "55556666", "55556667", "两次密码修改不一致", false},
      {"space", kUserPin, "5555 666", "5555 666", "密码中不能有空格", false},
      {"wrong old PIN", "00000000", "55556666", "55556666", "口令修改失败 剩余重试次数4", true},
      // Without PasswordCaseInsensitive the same PIN is accepted.
      {"same PIN", kUserPin, kUserPin, kUserPin, "口令修改成功", true},
      {"changed", kUserPin, "55556666", "55556666", "口令修改成功", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    click(w, "修改口令");
    setFields({{u->lineEdit_OldUPin, r.oldPin}, {u->lineEdit_NewUPin, r.newPin}, {u->lineEdit_Confirm_NewUPin, r.confirm}});
    mgrtest::box_answerer boxes;
    u->pushButton_SetUPin->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ(r.message, boxes.boxes[0].text.toStdString());
    EXPECT_EQ(r.cleared, u->lineEdit_OldUPin->text().isEmpty());
    EXPECT_EQ(r.cleared, u->lineEdit_Confirm_NewUPin->text().isEmpty());
  }
  // A successful change logs the user out; the new PIN logs in.
  EXPECT_FALSE(w.isLoginState(1));
  mgrtest::box_answerer boxes;
  login(w, kUserPin);
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("口令错误 剩余重试次数4", boxes.boxes[0].text.toStdString());
  login(w, "55556666");
  EXPECT_EQ(1, boxes.boxes.size());
  EXPECT_TRUE(w.isLoginState(1));
}

TEST_F(PinPages, AdministratorLoginSoPinChangeAndUnblock) {
  KivraTools& w = openOn("ADMIN-1", true, {}, 3, 5, 2);
  Ui_KivraTools* u = w.ui();
  mgrtest::box_answerer boxes;
  click(w, "管理员登录");
  u->lineEdit_page_finger_login_userpin->setText(kSoPin);
  u->pushButton__page_finger_login_admlogin->click();
  EXPECT_TRUE(boxes.boxes.isEmpty());
  EXPECT_EQ("page_finger_user", page(w).toStdString());
  EXPECT_EQ("指纹管理", u->treeWidget->currentItem()->text(0).toStdString());
  EXPECT_TRUE(w.isLoginState(0));

  // Already logged in: a notice, nothing sent; the prompt is not shown.
  click(w, "管理员登录");
  u->lineEdit_page_finger_login_userpin->setText(kSoPin);
  const long long before = apdus("ADMIN-1");
  u->pushButton__page_finger_login_admlogin->click();
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("管理员已登录", boxes.boxes[0].text.toStdString());
  {
    pintest::prompt_answerer prompt(kSoPin);
    EXPECT_TRUE(w.adming_login_ui());
    EXPECT_EQ(0, prompt.prompts);
  }
  EXPECT_EQ(before, apdus("ADMIN-1"));

  // Lock the user PIN, then unblock it with the SO PIN.
  for (int i = 0; i < 3; ++i) login(w, "99999999");
  EXPECT_EQ("key已经锁死", boxes.boxes.last().text.toStdString());
  struct row {
    const char* name;
    QString so, newPin, confirm;
    const char* message;
  };
  const std::vector<row> rows = {
      {"confirmation differs", kSoPin, "44445555", "44445556", "两次密码输入不一致"},
      {"space", kSoPin, "4444 555", "4444 555", "密码中不能有空格"},
      {"wrong SO PIN", "00000000", "44445555", "44445555", "解锁失败 剩余解锁次数4"},
      {"unblocked", kSoPin, "44445555", "44445555", "解锁成功"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    click(w, "解锁用户密码");
    setFields({{u->lineEdit_page_unlock_pin, r.so},
               {u->lineEdit_page_unlock_newpass, r.newPin},
               {u->lineEdit_page_unlock_renewpass, r.confirm}});
    const int n = boxes.boxes.size();
    u->pushButton_page_unlock_unlock->click();
    ASSERT_EQ(n + 1, boxes.boxes.size());
    EXPECT_EQ(r.message, boxes.boxes.last().text.toStdString());
  }
  login(w, "44445555");
  EXPECT_TRUE(w.isLoginState(1));

  // Changing the SO PIN drops the administrator mark: the next
  // administrator operation prompts again, and takes only the new PIN.
  click(w, "修改管理密码");
  setFields({{u->lineEdit_page_modsopin_oldpin, kSoPin},
             {u->lineEdit_page_modsopin_newpin, "22223333"},
             {u->lineEdit_page_modsopin_renewpin, "22223333"}});
  u->pushButton_page_modsopin_set->click();
  EXPECT_EQ("管理员密码修改成功", boxes.boxes.last().text.toStdString());
  EXPECT_TRUE(u->lineEdit_page_modsopin_oldpin->text().isEmpty());
  EXPECT_FALSE(w.isLoginState(0));
  {
    pintest::prompt_answerer prompt(kSoPin);
    EXPECT_FALSE(w.adming_login_ui());
    EXPECT_EQ(1, prompt.prompts);
    EXPECT_EQ("口令错误 剩余重试次数4", boxes.boxes.last().text.toStdString());
  }
  {
    pintest::prompt_answerer prompt("22223333");
    EXPECT_TRUE(w.adming_login_ui());
    EXPECT_EQ(1, prompt.prompts);
  }
  EXPECT_TRUE(w.isLoginState(0));
}

// With userFingerDependAdmin the user edition (no administrator subtree)
// asks for the administrator once; the mark then holds on the token.
TEST_F(PinPages, UserEditionFingerPagesNeedTheAdministratorOnce) {
  KivraTools& w = openOn("DEPEND-1", false, {{"UserFingerEnabled", "true"}, {"userFingerDependAdmin", "true"}}, 10,
                         10, 3);
  {
    pintest::prompt_answerer prompt(kSoPin);
    click(w, "用户指纹");
    EXPECT_EQ(1, prompt.prompts);
    EXPECT_EQ("page_finger_user", page(w).toStdString());
  }
  EXPECT_TRUE(w.isLoginState(0));
  EXPECT_EQ(3, w.getUsbKeyHardwareType()) << "the kind is read from its field, marks or not";
  click(w, "证书信息");
  {
    pintest::prompt_answerer prompt(kSoPin);
    click(w, "用户指纹");
    EXPECT_EQ(0, prompt.prompts);
    EXPECT_EQ("page_finger_user", page(w).toStdString());
  }
  // A cancelled prompt keeps the page where it was.
  w.waitforDevEvent(0);
  click(w, "证书信息");
  pintest::prompt_answerer cancel{QString()};
  click(w, "用户指纹");
  EXPECT_EQ(1, cancel.prompts);
  EXPECT_EQ("page_Logon", page(w).toStdString());
}

TEST_F(PinPages, RemoteUnblockFromChallengeToResponseAndBack) {
  KivraTools& w = openOn("REMOTE-1", true, {}, 3);
  Ui_KivraTools* u = w.ui();
  mgrtest::box_answerer boxes;
  for (int i = 0; i < 3; ++i) login(w, "99999999");
  ASSERT_EQ("key已经锁死", boxes.boxes.last().text.toStdString());

  // The user's side: an 8-byte challenge in upper-case hexadecimal.
  click(w, "远程解锁");
  EXPECT_EQ("page_RemoteUnlock", page(w).toStdString());
  u->pushButton_GenerateChallengeCode->click();
  const QString challenge = u->lineEdit_ChalengeCode->text();
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(challenge).hasMatch()) << challenge.toStdString();

  // The administrator's side needs no token: the response generator.
  u->pushButton_respondpin->click();
  EXPECT_EQ("page_respond", page(w).toStdString());
  const long long before = apdus("REMOTE-1");
  setFields({{u->lineEdit_page_respond_challenge, challenge.toLower()},
             {u->lineEdit_page_respond_sopin, kSoPin},
             {u->lineEdit_page_respond_newpasswd, "66667777"}});
  u->pushButton_page_respond_ok->click();
  const QString response = u->textEdit_page_respond_respond->toPlainText();
  EXPECT_EQ(before, apdus("REMOTE-1"));
  // 2-byte length, 8 PIN bytes, 80 padding: one block, then the 4-byte MAC.
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{40}$").match(response).hasMatch()) << response.toStdString();

  // Refused before the token: empty and over-long responses.
  click(w, "远程解锁");
  const int shown = boxes.boxes.size();
  for (const QString& bad : {QString(), QString(258, QLatin1Char('A'))}) {
    u->lineEdit_ResponseCode->setText(bad);
    u->pushButton_Unlock->click();
    EXPECT_EQ("应答码长度不合法", boxes.boxes.last().text.toStdString());
  }
  EXPECT_EQ(shown + 2, boxes.boxes.size());
  // A response cut by a non-hex character: decoded up to it, the rest zero,
  // and the token refuses it with the code in the box.
  QString broken = response;
  broken[10] = 'G';
  u->lineEdit_ResponseCode->setText(broken);
  u->pushButton_Unlock->click();
  EXPECT_TRUE(boxes.boxes.last().text.startsWith("解锁失败：应答码不正确，错误码 = ")) << boxes.boxes.last().text.toStdString();
  EXPECT_TRUE(boxes.boxes.last().text.contains("请电话联系技术支持"));

  // The token consumed the request: a new challenge, a new response (lower
  // case is accepted), and the user PIN is unblocked.
  u->pushButton_GenerateChallengeCode->click();
  const QString challenge2 = u->lineEdit_ChalengeCode->text();
  EXPECT_NE(challenge, challenge2);
  u->pushButton_respondpin->click();
  setFields({{u->lineEdit_page_respond_challenge, challenge2},
             {u->lineEdit_page_respond_sopin, kSoPin},
             {u->lineEdit_page_respond_newpasswd, "66667777"}});
  u->pushButton_page_respond_ok->click();
  click(w, "远程解锁");
  u->lineEdit_ResponseCode->setText(u->textEdit_page_respond_respond->toPlainText().toLower());
  u->pushButton_Unlock->click();
  EXPECT_EQ("解锁用户密码成功", boxes.boxes.last().text.toStdString());
  EXPECT_TRUE(u->lineEdit_ChalengeCode->text().isEmpty());
  EXPECT_TRUE(u->lineEdit_ResponseCode->text().isEmpty());

  const int n = boxes.boxes.size();
  login(w, "66667777");
  EXPECT_EQ(n, boxes.boxes.size()) << boxes.boxes.last().text.toStdString();
  EXPECT_TRUE(w.isLoginState(1));

  // Later PIN commands still carry the MAC the token checks, whichever
  // response form was made last.
  click(w, "修改口令");
  setFields({{u->lineEdit_OldUPin, "66667777"}, {u->lineEdit_NewUPin, "0123456789abcdef"},
             {u->lineEdit_Confirm_NewUPin, "0123456789abcdef"}});
  u->pushButton_SetUPin->click();
  EXPECT_EQ("口令修改成功", boxes.boxes.last().text.toStdString());

  // Generator refusals.
  u->pushButton_respondpin->click();
  setFields({{u->lineEdit_page_respond_challenge, ""}, {u->lineEdit_page_respond_sopin, kSoPin},
             {u->lineEdit_page_respond_newpasswd, "66667777"}});
  u->pushButton_page_respond_ok->click();
  EXPECT_EQ("信息不全或密码长度小于4位", boxes.boxes.last().text.toStdString());
}

TEST(PinText, HexAndCase) {
  unsigned char b[] = {0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ("00AB7FFF", hexUpper(b, 4).toStdString());
  unsigned char out[8];
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(3, hexDecode("00aBfFzz11", out, sizeof out));
  EXPECT_EQ(0xab, out[1]);
  EXPECT_EQ(0xff, out[2]);
  EXPECT_EQ(0, out[3]) << "decoding stops at the first pair that is not hexadecimal";
  EXPECT_EQ(2, hexDecode("0102030", out, 2)) << "bounded by the buffer";
  EXPECT_EQ("aBc1-", swapLetterCase("AbC1-").toStdString());
}

// The login page after a wrong PIN, with its message box, as the screen
// shows it: docs/images/manager-login-wrong-pin.png is taken from here.
TEST_F(PinPages, ScreenshotOfTheLoginPageAfterAWrongPin) {
  KivraTools& w = openOn("RX7100-DEMO-0001", true);
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }));
  click(w, "证书信息");
  QImage shot;
  QRect boxRect;
  QString boxText;
  int ticks = 0;
  QTimer grab;
  QObject::connect(&grab, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || !shot.isNull()) return;
    if (++ticks < 3) return;  // drawn by now
    QCoreApplication::processEvents();
    boxText = box->text();
    boxRect = box->frameGeometry();
    shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    box->button(QMessageBox::Ok)->click();
  });
  grab.start(50);
  w.ui()->lineEdit_UserPin->setText("99999999");
  w.ui()->pushButton_Logon->click();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ("口令错误 剩余重试次数9", boxText.toStdString());
  const QString out = QStringLiteral(RX_BUILD_DIR "/manager-login-wrong-pin.png");
  EXPECT_TRUE(shot.save(out));
  // The box is drawn over the window (not the black root window), and the
  // window's page area shows the login page's light background.
  auto lightShare = [&](const QRect& r) {
    int light = 0, all = 0;
    for (int y = r.top(); y <= r.bottom(); y += 3)
      for (int x = r.left(); x <= r.right(); x += 3) {
        if (!shot.rect().contains(x, y)) continue;
        ++all;
        light += qGray(shot.pixel(x, y)) > 160;
      }
    return all ? double(light) / all : 0.0;
  };
  EXPECT_GT(lightShare(boxRect), 0.6);
  int dark = 0;
  for (int y = boxRect.top(); y <= boxRect.bottom(); ++y)
    for (int x = boxRect.left(); x <= boxRect.right(); ++x)
      dark += shot.rect().contains(x, y) && qGray(shot.pixel(x, y)) < 80;
  EXPECT_GT(dark, 100) << "the message text is drawn";
  const QRect pageRect(w.ui()->stackedWidget->mapToGlobal(QPoint(0, 0)), w.ui()->stackedWidget->size());
  EXPECT_GT(lightShare(pageRect), 0.6);
}

}  // namespace
