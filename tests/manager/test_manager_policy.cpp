// The password policy of the PIN pages against the virtual token service:
// the rule file and its validation, the complexity rule on the change and
// unblock pages, the default-PIN redirect at start-up, at login and after
// insertion, and the PIN-age file on the token.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QDate>
#include <QDir>
#include <QFile>

#include <memory>

#include "pass_strength.h"
#include "pin_pages_helpers.h"

namespace {

using mgrtest::settings;
using pintest::apdus;
using pintest::click;
using pintest::kSoPin;
using pintest::kUserPin;
using pintest::page;

QString rulePath() { return g_curRootPath + "/config/pv"; }

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& b) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(b);
}

// Drives Pass_strength directly, with no window: the default rule for a missing or empty file, a
// shorter rule written over a longer one, whole-PIN matching, and a rule file produced by
// QDataStream itself.
TEST(PasswordRules, RuleFileAndWholePinValidation) {
  // Any rule file from an earlier run is removed, so load_rules has to create the file and fall
  // back to the default rule.
  QFile::remove(rulePath());
  Pass_strength ps;
  // Missing, then empty: the default rule (8 characters, four classes).
  ASSERT_TRUE(ps.load_rules());
  EXPECT_EQ(Pass_strength::defaultRule(), ps.rules());
  EXPECT_TRUE(QFile::exists(rulePath())) << "opening read-write creates it";
  // Eight characters with upper case, lower case, a digit and another character pass. Seven such
  // characters fail on length alone.
  EXPECT_TRUE(ps.pass_strength_validator("Aa1!aaaa"));
  EXPECT_FALSE(ps.pass_strength_validator("Aa1!aaa"));

  // A long rule, then a short one over it: the leading string counts, the
  // bytes after it stay.
  ASSERT_TRUE(ps.set_rules(buildPasswordRule(12, 1, 1, 1, 1)));
  // The file size after the 12-character rule is kept to show that the shorter write that follows
  // does not truncate the file.
  const int longSize = fileBytes(rulePath()).size();
  ASSERT_TRUE(ps.set_rules("^[0-9]{4}$"));
  const QByteArray bytes = fileBytes(rulePath());
  EXPECT_EQ(longSize, bytes.size());
  // The file keeps the long rule's size, yet its first ten bytes are those of the short rule in
  // the stream format. A reader must therefore stop after the leading string and ignore the bytes
  // after it.
  EXPECT_EQ(QByteArray("\x00\x00\x00\x14\x00^\x00[\x00" "0", 10), bytes.left(10));
  // A new instance shows the rule comes back from the file and not from the memory of ps.
  Pass_strength fresh;
  ASSERT_TRUE(fresh.load_rules());
  EXPECT_EQ("^[0-9]{4}$", fresh.rules().toStdString());
  // A whole-PIN match, not a match of a part or a beginning.
  struct row {
    const char* pin;
    bool ok;
  } rows[] = {{"1234", true}, {"123", false}, {"12345", false}, {"a1234", false}, {"", false}};
  // The PIN is streamed into the failure message, so a failing row names itself.
  for (const row& r : rows) EXPECT_EQ(r.ok, fresh.pass_strength_validator(r.pin)) << r.pin;

  // Written by the stream format itself: read back the same.
  QByteArray made;
  {
    // The stream version is fixed at Qt_4_1. The inner scope ends the stream before the bytes are
    // written to the rule file.
    QDataStream out(&made, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_1);
    // A lookahead rule: at least five characters, one of them lower case. "abcde" passes, while
    // "ABCDE" has no lower-case letter and fails.
    out << QString("^(?=.{5,})(?=.*[a-z]).*$");
  }
  writeBytes(rulePath(), made);
  ASSERT_TRUE(fresh.load_rules());
  EXPECT_TRUE(fresh.pass_strength_validator("abcde"));
  EXPECT_FALSE(fresh.pass_strength_validator("ABCDE"));
  // An empty file, not only a missing one, must also fall back to the default rule.
  writeBytes(rulePath(), QByteArray());
  ASSERT_TRUE(fresh.load_rules());
  EXPECT_EQ(Pass_strength::defaultRule(), fresh.rules());
  QFile::remove(rulePath());
}

// Owns the main window for the tests below. TearDown drops the window first, then the key cache,
// the tokens plugged through both helper sets, and the rule path.
class Policy : public ::testing::Test {
 protected:
  void TearDown() override {
    window.reset();
    g_key.clearUsbKeyCache();
    pintest::unplugAll();
    mgrtest::unplugAll();
    // One test turns the rule path into a directory to make it unreadable. removeRecursively
    // clears that case, and QFile::remove clears the plain-file case.
    QDir(rulePath()).removeRecursively();
    QFile::remove(rulePath());
  }
  // Held here so that TearDown still destroys the window when an ASSERT ends a test early.
  std::unique_ptr<KivraTools> window;
};

// The complexity rule on the user PIN change (PasswordCaseInsensitive) and
// on the unblock page (UnlockPasswordComplexityEnabled): length bounds and
// each class switch. A refused PIN never reaches the token.
TEST_F(Policy, ComplexityRuleOnChangeAndUnblock) {
  // One set of customer settings, with PINs that must pass and PINs that must be refused on both
  // the change and the unblock page.
  struct rule_row {
    const char* name;
    settings keys;
    QStringList pass;
    QStringList refuse;
  };
  // All four class switches are on. Each row adds its own MinPasswordLength.
  const settings all = {{"ContainsUppercaseCharacter", "1"}, {"ContainsLowercaseCharacter", "1"},
                        {"ContainsNumbers", "1"}, {"ContainsSpecialCharacters", "1"}};
  // base is taken by value and extended, so the shared all list never changes between rows.
  auto with = [](settings base, const settings& extra) {
    for (const auto& kv : extra) base.push_back(kv);
    return base;
  };
  // Each refused PIN misses exactly one requirement: it is one character short, it lacks one
  // class, or (for single-class rules) it holds a character of another class.
  const std::vector<rule_row> rules = {
      {"minimum 8, four classes", with(all, {{"MinPasswordLength", "8"}}), {"Aa1!aaaa", "Zz9#Zz9#Zz9#"},
       {"Aa1!aaa", "aa1!aaaa", "AA1!AAAA", "Aa!!aaaa", "Aa11aaaa"}},
      // Clamped to 4, but the message names the number as written.
      {"minimum 2 (clamped to 4)", with(all, {{"MinPasswordLength", "2"}}), {"Aa1!"}, {"Aa1"}},
      {"minimum 20 (clamped to 16)", with(all, {{"MinPasswordLength", "20"}}), {"Aa1!aaaaaaaaaaaa"},
       {"Aa1!aaaaaaaaaaa"}},
      {"upper case only", {{"MinPasswordLength", "6"}, {"ContainsUppercaseCharacter", "1"}}, {"ABCDEF"},
       {"ABCDE", "ABCDEf", "ABCDE1", "ABCDE#"}},
      {"lower case only", {{"MinPasswordLength", "6"}, {"ContainsLowercaseCharacter", "1"}}, {"abcdef"},
       {"abcdeF", "abcde1", "abcde#"}},
      {"digits only", {{"MinPasswordLength", "6"}, {"ContainsNumbers", "1"}}, {"123456"},
       {"12345", "12345a", "12345A", "12345#"}},
      {"other characters only", {{"MinPasswordLength", "6"}, {"ContainsSpecialCharacters", "1"}}, {"#$%^&*"},
       {"#$%^&a", "#$%^&A", "#$%^&1"}},
  };
  int n = 0;
  for (const rule_row& r : rules) {
    SCOPED_TRACE(r.name);
    // A fresh serial per row gives a fresh token. A PIN changed in one row therefore never becomes
    // the old PIN of the next row.
    const std::string serial = "RULE-" + std::to_string(++n);
    // PasswordComplexityEnabled carries the class rule, PasswordCaseInsensitive switches it on for
    // the change page, and UnlockPasswordComplexityEnabled switches it on for the unblock page.
    mgrtest::useEdition(true, with(r.keys, {{"PasswordComplexityEnabled", "1"},
                                            {"PasswordCaseInsensitive", "true"},
                                            {"UnlockPasswordComplexityEnabled", "true"}}));
    load_pass_model();
    pintest::plugWithApp(serial, 15, 15);
    window = std::make_unique<KivraTools>();
    KivraTools& w = *window;
    Ui_KivraTools* u = w.ui();
    // Tracks the user PIN on the token. Each accepted change updates it, so the next change page
    // is given the right old PIN.
    QString current = kUserPin;
    // The refusal message quotes MinPasswordLength as written in the settings, not the clamped
    // value. The expected text is therefore built from the raw setting: a row setting 2 expects 2
    // in the text while 4 characters are required.
    QString minText;
    for (const auto& kv : r.keys)
      if (kv.first == "MinPasswordLength") minText = QString::fromStdString(kv.second);
    // The change page runs first, then unblock. The unblock page is given the SO PIN, so it does
    // not depend on current.
    for (const bool unblock : {false, true}) {
      SCOPED_TRACE(unblock ? "unblock" : "change");
      auto press = [&](const QString& pin) {
        if (unblock) {
          click(w, "解锁用户密码");
          u->lineEdit_page_unlock_pin->setText(kSoPin);
          u->lineEdit_page_unlock_newpass->setText(pin);
          u->lineEdit_page_unlock_renewpass->setText(pin);
          u->pushButton_page_unlock_unlock->click();
        } else {
          click(w, "修改口令");
          u->lineEdit_OldUPin->setText(current);
          u->lineEdit_NewUPin->setText(pin);
          u->lineEdit_Confirm_NewUPin->setText(pin);
          u->pushButton_SetUPin->click();
        }
      };
      for (const QString& pin : r.refuse) {
        SCOPED_TRACE(pin.toStdString());
        mgrtest::box_answerer boxes;
        // The APDU count is compared across the press. A refused PIN must be stopped in the
        // window, with no command sent to the token.
        const long long before = apdus(serial);
        press(pin);
        ASSERT_EQ(1, boxes.boxes.size());
        EXPECT_EQ(QStringLiteral("口令长度不得小于%1位,口令应由大，小写字母、数字、特殊字符中的四种组成").arg(minText),
                  boxes.boxes[0].text);
        EXPECT_EQ(before, apdus(serial));
      }
      // Passing PINs come after the refused ones, so every refused attempt is made against the PIN
      // as it stood before this page's changes.
      for (const QString& pin : r.pass) {
        SCOPED_TRACE(pin.toStdString());
        mgrtest::box_answerer boxes;
        press(pin);
        ASSERT_EQ(1, boxes.boxes.size());
        EXPECT_EQ(unblock ? "解锁成功" : "口令修改成功", boxes.boxes[0].text.toStdString());
        // An unblock sets the user PIN too, so current follows both pages.
        current = pin;
      }
    }
    // The window and token go with each row. The next row builds a new window against its own
    // token.
    window.reset();
    pintest::unplug(serial);
  }
}

// On the change page: the same-PIN rule set by AllowSamePassword, both rules ignored without
// PasswordCaseInsensitive, and a rule file that cannot be read.
TEST_F(Policy, SamePinRuleAndComplexityOffOnTheChangePage) {
  struct row {
    const char* name;
    settings keys;
    QString newPin;
    const char* message;
  };
  const std::vector<row> rows = {
      {"same PIN refused", {{"PasswordCaseInsensitive", "true"}, {"AllowSamePassword", "no"}}, kUserPin,
       "不能与原密码相同"},
      {"same PIN allowed", {{"PasswordCaseInsensitive", "true"}, {"AllowSamePassword", "yes"}}, kUserPin,
       "口令修改成功"},
      // Without PasswordCaseInsensitive neither the same-PIN rule nor the
      // complexity rule applies.
      {"switch off", {{"AllowSamePassword", "no"}, {"PasswordComplexityEnabled", "1"}, {"ContainsNumbers", "1"}},
       kUserPin, "口令修改成功"},
      {"rule file unreadable", {{"PasswordCaseInsensitive", "true"}, {"PasswordComplexityEnabled", "1"}}, "11112222",
       "加载密码规则信息失败"},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string serial = "SAME-" + std::to_string(++n);
    mgrtest::useEdition(true, r.keys);
    // The rule path is made a directory only for the unreadable row. A directory cannot be opened
    // as a file, so loading the rules fails and the change ends with the load-failure message.
    QFile::remove(rulePath());
    if (std::string(r.name) == "rule file unreadable") QDir().mkpath(rulePath());
    pintest::plugWithApp(serial);
    window = std::make_unique<KivraTools>();
    KivraTools& w = *window;
    click(w, "修改口令");
    w.ui()->lineEdit_OldUPin->setText(kUserPin);
    w.ui()->lineEdit_NewUPin->setText(r.newPin);
    w.ui()->lineEdit_Confirm_NewUPin->setText(r.newPin);
    mgrtest::box_answerer boxes;
    w.ui()->pushButton_SetUPin->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ(r.message, boxes.boxes[0].text.toStdString());
    window.reset();
    pintest::unplug(serial);
    // The directory is removed after each row so that it cannot reach the next one.
    QDir(rulePath()).removeRecursively();
  }
}

// The default-PIN notice at start-up (mode 0), at login (mode 1) and after
// insertion (mode 2): a question, or an order with ChangePwdForing.
TEST_F(Policy, DefaultPinRedirectsToTheChangePage) {
  // One token serves the whole test. It keeps its default PIN until the last step changes it.
  pintest::plugWithApp("DEFPIN-1");
  {
    SCOPED_TRACE("start-up, cancelled, then ordered");
    mgrtest::useEdition(true, {{"checkDefPin", "1"}});
    {
      // Cancel answers the start-up question, so the window stays on the device information page.
      mgrtest::box_answerer boxes(QMessageBox::Cancel);
      window = std::make_unique<KivraTools>();
      ASSERT_EQ(1, boxes.boxes.size());
      EXPECT_EQ("USBKey口令为默认，是否进行修改", boxes.boxes[0].text.toStdString());
      EXPECT_EQ("page_DevInfo", page(*window).toStdString());
    }
    // The window is rebuilt because the start-up check runs as the window is built, this time with
    // the forcing switch.
    window.reset();
    mgrtest::useEdition(true, {{"checkDefPin", "1"}, {"ChangePwdForing", "true"}});
    mgrtest::box_answerer boxes;
    window = std::make_unique<KivraTools>();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("USBKey口令为默认，请修改", boxes.boxes[0].text.toStdString());
    EXPECT_EQ("page_changUerPin", page(*window).toStdString());
    EXPECT_TRUE(window->isVisible());
  }
  KivraTools& w = *window;
  {
    SCOPED_TRACE("after insertion");
    mgrtest::box_answerer boxes;
    // The window is hidden first, so the test can see the insertion check show it again.
    w.hide();
    w.waitforDevEvent(-1);
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("USBKey口令为默认，请修改", boxes.boxes[0].text.toStdString());
    EXPECT_EQ("page_changUerPin", page(w).toStdString());
    EXPECT_TRUE(w.isVisible());
  }
  {
    SCOPED_TRACE("at login: the login stops at the change page");
    mgrtest::box_answerer boxes;
    click(w, "证书信息");
    // A wrong PIN: had it been verified, a try would be gone.
    w.ui()->lineEdit_UserPin->setText("99999999");
    w.ui()->pushButton_Logon->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("page_changUerPin", page(w).toStdString());
    EXPECT_EQ("修改口令", w.ui()->treeWidget->currentItem()->text(0).toStdString());
    // Login did not complete, and the retry count is still 10. The wrong PIN was stopped before
    // any verification on the token.
    EXPECT_FALSE(w.isLoginState(1));
    Struct_DEVINFO_BASE info;
    ASSERT_EQ(0u, g_pKey->getDevInfo("DEFPIN-1", "APP", info));
    EXPECT_EQ(10u, info.userPinRemainRetry);
  }
  {
    SCOPED_TRACE("at login, cancelled: the login goes on");
    // Without ChangePwdForing the notice is a question again. Cancelling it lets the login go on
    // with the right PIN.
    mgrtest::useEdition(true, {{"checkDefPin", "1"}});
    mgrtest::box_answerer boxes(QMessageBox::Cancel);
    click(w, "证书信息");
    w.ui()->lineEdit_UserPin->setText(kUserPin);
    w.ui()->pushButton_Logon->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("USBKey口令为默认，是否进行修改", boxes.boxes[0].text.toStdString());
    EXPECT_TRUE(w.isLoginState(1));
  }
  {
    SCOPED_TRACE("a changed PIN is no default");
    click(w, "修改口令");
    w.ui()->lineEdit_OldUPin->setText(kUserPin);
    w.ui()->lineEdit_NewUPin->setText("24682468");
    w.ui()->lineEdit_Confirm_NewUPin->setText("24682468");
    mgrtest::box_answerer boxes;
    w.ui()->pushButton_SetUPin->click();
    // The insertion after the change raises no default notice: the only box is the success
    // message.
    w.waitforDevEvent(-1);
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("口令修改成功", boxes.boxes[0].text.toStdString());
  }
}

// Writes the date file as the token keeps it (own code, not the manager's).
void writeDateFile(const std::string& serial, const QByteArray& content) {
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &h));
  HAPPLICATION a = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(h, const_cast<char*>("APP"), &a));
  ULONG retry = 0;
  // The file is created and written only after the user PIN has been verified in this application.
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(a, USER_TYPE, const_cast<char*>(kUserPin), &retry));
  char name[] = "pass_change_date";
  // The file is created only when missing, at 19 bytes: "last_date=" is 10, yyyyMMdd is 8 and the
  // newline is 1. A second write reuses the existing file.
  if (SKF_GetFileInfo(a, name, nullptr) != SAR_OK) {
    ASSERT_EQ(SAR_OK, SKF_CreateFile(a, name, 19, 0xFF, 0xFF));
  }
  ASSERT_EQ(SAR_OK, SKF_WriteFile(a, name, 0, reinterpret_cast<BYTE*>(const_cast<char*>(content.data())),
                                  static_cast<ULONG>(content.size())));
  SKF_CloseApplication(a);
  SKF_DisConnectDev(h);
}

// Returns the file's bytes, or a marker naming the first step that failed ("no device", "no
// application", "no file"). It reads at most 19 bytes, without verifying a PIN.
QByteArray readDateFile(const std::string& serial) {
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(serial.c_str()), &h) != SAR_OK) return "no device";
  HAPPLICATION a = nullptr;
  QByteArray out = "no application";
  if (SKF_OpenApplication(h, const_cast<char*>("APP"), &a) == SAR_OK) {
    char buf[64] = {};
    ULONG len = sizeof buf;
    char name[] = "pass_change_date";
    out = SKF_ReadFile(a, name, 0, 19, reinterpret_cast<BYTE*>(buf), &len) == SAR_OK ? QByteArray(buf, int(len))
                                                                                   : QByteArray("no file");
    SKF_CloseApplication(a);
  }
  SKF_DisConnectDev(h);
  return out;
}

// Builds the 19-byte line for a day relative to today. dateLine(-29) carries the date 29 days
// back, and dateLine(45) the date 45 days ahead.
QByteArray dateLine(int daysFromToday) {
  return "last_date=" + QDate::currentDate().addDays(daysFromToday).toString("yyyyMMdd").toLatin1() + "\n";
}

TEST_F(Policy, PinAgeFileOnTheToken) {
  struct row {
    const char* name;
    const char* days;
    QByteArray file;  // empty: no file
    QString reminder;  // empty: none
  };
  // The reminder starts at the limit: 29 days under a limit of 30 stays quiet and 30 days reminds.
  // A date 45 days ahead counts by its distance. The reminder quotes the limit, so 400 days past
  // still reads 30.
  const std::vector<row> rows = {
      {"missing", "30", QByteArray(), "未检测到日期配置文件，请及时修改密码"},
      {"today, limit 1", "1", dateLine(0), QString()},
      {"today, limit 0", "0", dateLine(0), "已经0天未修改密码，请及时修改密码"},
      {"29 days, limit 30", "30", dateLine(-29), QString()},
      {"due", "30", dateLine(-30), "已经30天未修改密码，请及时修改密码"},
      {"long past", "30", dateLine(-400), "已经30天未修改密码，请及时修改密码"},
      {"future counts by distance", "30", dateLine(45), "已经30天未修改密码，请及时修改密码"},
      {"no date in it", "30", QByteArray("last_date=garbage\n"), QString()},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string serial = "AGE-" + std::to_string(++n);
    pintest::plugWithApp(serial);
    // The file is written before the window exists, so the start-up check sees it. Rows for a
    // missing file leave the token without one.
    if (!r.file.isEmpty()) writeDateFile(serial, r.file);
    mgrtest::useEdition(true, {{"checkPinNoChangeDays", r.days}});
    mgrtest::box_answerer boxes;
    window = std::make_unique<KivraTools>();  // start-up runs the check
    if (r.reminder.isEmpty()) {
      EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.boxes.value(0).text.toStdString();
    } else {
      ASSERT_EQ(1, boxes.boxes.size());
      EXPECT_EQ("提示", boxes.boxes[0].title.toStdString());
      EXPECT_EQ(r.reminder, boxes.boxes[0].text);
    }
    // The same check after an insertion.
    window->waitforDevEvent(-1);
    // The insertion check adds to the same answerer. Reminder rows therefore end with two boxes,
    // and quiet rows with none.
    EXPECT_EQ(r.reminder.isEmpty() ? 0 : 2, boxes.boxes.size());
    window.reset();
    pintest::unplug(serial);
  }
  // Switched off: nothing read, nothing shown.
  pintest::plugWithApp("AGE-OFF");
  // Called with no customer keys, so checkPinNoChangeDays is not set for this start.
  mgrtest::useEdition(true);
  mgrtest::box_answerer boxes;
  window = std::make_unique<KivraTools>();
  EXPECT_TRUE(boxes.boxes.isEmpty());
}

// A PIN change writes today's date line to the token. Once the line is written, an insertion
// raises no reminder.
TEST_F(Policy, APinChangeRecordsTodayOnTheToken) {
  pintest::plugWithApp("RECORD-1");
  mgrtest::useEdition(true, {{"checkPinNoChangeDays", "30"}});
  {
    mgrtest::box_answerer boxes;
    window = std::make_unique<KivraTools>();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("未检测到日期配置文件，请及时修改密码", boxes.boxes[0].text.toStdString());
  }
  // The start-up reminder only reads the file: it is still missing afterwards.
  EXPECT_EQ("no file", readDateFile("RECORD-1").toStdString());
  KivraTools& w = *window;
  mgrtest::box_answerer boxes;
  for (const char* pin : {"13571357", "24682468"}) {
    click(w, "修改口令");
    // The first change goes from the default user PIN to 13571357, and the second goes from
    // 13571357 to 24682468.
    w.ui()->lineEdit_OldUPin->setText(pin == std::string("13571357") ? kUserPin : "13571357");
    w.ui()->lineEdit_NewUPin->setText(pin);
    w.ui()->lineEdit_Confirm_NewUPin->setText(pin);
    w.ui()->pushButton_SetUPin->click();
    EXPECT_EQ("口令修改成功", boxes.boxes.last().text.toStdString());
    // Created on the first change, rewritten on the second.
    EXPECT_EQ(dateLine(0).toStdString(), readDateFile("RECORD-1").toStdString());
  }
  // Two boxes so far: the two success messages. The start-up reminder was answered by the earlier,
  // scoped answerer.
  EXPECT_EQ(2, boxes.boxes.size());
  w.waitforDevEvent(-1);
  EXPECT_EQ(2, boxes.boxes.size()) << "changed today: no reminder";
}

}  // namespace
