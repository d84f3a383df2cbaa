// The initialisation page and the label page against tokens of the virtual
// token service: what ends up on the token (label, applications, PINs,
// retry counts, fingerprint record), the SO PIN prompt, the refusals made
// before any token call (the service's command counter), and the failures
// of single steps injected on the token.
#include <gtest/gtest.h>

#include <QInputDialog>
#include <QTabBar>
#include <QTreeWidgetItemIterator>

#include <cstring>
#include <memory>

#include "common.h"
#include "kivratools.h"
#include "manager_fixture.h"
#include "tree_helpers.h"

namespace {

using mgrtest::findItem;
using mgrtest::click;

using mgrtest::settings;

// Instructions of the token commands the tests inject faults on.
const char* const kInsSetLabel = "0x02";
const char* const kInsDevAuth = "0x10";
const char* const kInsVerifyPin = "0x18";
const char* const kInsCleanFingers = "0xB5";
const char* const kInsCreateFingerRecord = "0xB0";

// Reads the virtual token service's "apdus" counter for one serial. Tests take it before and after
// a click: equal values mean no command reached that token.
long long apdus(const std::string& serial) { return mgrtest::service().stats(serial)["apdus"]; }

// Sets a fault through the service's command line: the `count` next commands with instruction
// `ins` on that token answer with status word `sw`. The kind 1 case passes "-1" so that any
// matching command would fail.
void forceSw(const std::string& serial, const char* ins, const char* sw, const char* count = "1") {
  vtsvc::cli_result r = mgrtest::service().cli({"fault", serial, "force-sw", count, "--ins", ins, "--sw", sw});
  // A fatal assertion inside this void helper ends only the helper, not the calling test. The test
  // goes on after a failed fault setup.
  ASSERT_EQ(0, r.status) << r.err;
}

// Removes every fault left on the token. Rows call it even when the forced fault was used, so a
// pending one cannot reach the next row's commands.
void clearFaults(const std::string& serial) {
  vtsvc::cli_result r = mgrtest::service().cli({"fault", serial, "clear"});
  ASSERT_EQ(0, r.status) << r.err;
}

// What the token holds, read through a device handle of the test's own.
struct token_view {
  // This is a second device handle, independent of the window under test. EXPECT is used because a
  // constructor cannot take ASSERT. When the connection fails, `dev` stays null.
  explicit token_view(const std::string& serial) {
    EXPECT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &dev));
  }
  // Disconnects only a handle that was actually connected.
  ~token_view() {
    if (dev) SKF_DisConnectDev(dev);
  }
  // `size` goes in as the buffer size and comes back as the list length. splitNameList cuts the
  // returned list into names, which are decoded from GB18030. A token without applications gives
  // an empty list.
  QStringList apps() {
    char list[512] = {};
    ULONG size = sizeof list;
    EXPECT_EQ(SAR_OK, SKF_EnumApplication(dev, list, &size));
    QStringList out;
    for (const QByteArray& n : splitNameList(list, size)) out << fromGb18030(n.constData(), n.size());
    return out;
  }
  // The buffers hold 32 bytes plus a terminator. strnlen stops at 32, so a label that fills the
  // buffer with no terminator is still read in full.
  QString label() {
    char label[33] = {}, serial[33] = {};
    EXPECT_EQ(SAR_OK, VKF_GetDevInfo(dev, label, serial));
    return QString::fromUtf8(label, static_cast<int>(strnlen(label, 32)));  // labels are UTF-8 on the token
  }
  // The PIN's check result on the named application.
  ULONG verify(const QString& app, ULONG type, const char* pin) {
    // The application is opened under its GB18030 name. If opening fails, that code is returned,
    // so a missing application shows up as a failure distinct from a wrong PIN. The retry count is
    // discarded, and the application is closed before returning.
    QByteArray name = toGb18030(app);
    HAPPLICATION h = nullptr;
    ULONG rv = SKF_OpenApplication(dev, name.data(), &h);
    if (rv != SAR_OK) return rv;
    ULONG retry = 0;
    rv = SKF_VerifyPIN(h, type, const_cast<char*>(pin), &retry);
    SKF_CloseApplication(h);
    return rv;
  }
  // Returns 0 when the application cannot be opened. Otherwise it returns only the maximum from
  // GetPINInfo, and the remaining tries and the default flag are discarded.
  ULONG maxRetry(const QString& app, ULONG type) {
    QByteArray name = toGb18030(app);
    HAPPLICATION h = nullptr;
    if (SKF_OpenApplication(dev, name.data(), &h) != SAR_OK) return 0;
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    EXPECT_EQ(SAR_OK, SKF_GetPINInfo(h, type, &max, &left, &isDefault));
    SKF_CloseApplication(h);
    return max;
  }
  // The fingerprint record's maximum tries of the user type (token answer
  // byte c of GetFingerPrintInfo).
  ULONG fingerMaxTries(const QString& app, ULONG type) {
    // Like maxRetry, this returns 0 when the application does not open. Of the three counters,
    // only the third one (v3) is returned.
    QByteArray name = toGb18030(app);
    HAPPLICATION h = nullptr;
    if (SKF_OpenApplication(dev, name.data(), &h) != SAR_OK) return 0;
    ULONG v1 = 0, v2 = 0, v3 = 0, retry = 0;
    unsigned char map[SKF_FINGER_MAP_MAX] = {};
    ULONG mapLen = sizeof map;
    EXPECT_EQ(SAR_OK, SKF_GetFingerInfo(h, type, &v1, &v2, &v3, &retry, map, &mapLen));
    SKF_CloseApplication(h);
    return v3;
  }
  // Stays null unless SKF_ConnectDev succeeded. The destructor relies on this.
  DEVHANDLE dev = nullptr;
};

// Answers the SO PIN prompt of the initialisation: records its title and
// label, types `pin` and presses OK, or cancels when `cancel` is set.
class prompt_answerer : public QObject {
 public:
  // Polls every 10 ms. The input dialog runs its own modal event loop, which still delivers this
  // timer, so the prompt is answered while the click that opened it is still blocked.
  prompt_answerer(QString pin, bool cancel = false) : pin_(std::move(pin)), cancel_(cancel) {
    connect(&timer_, &QTimer::timeout, this, &prompt_answerer::poll);
    timer_.start(10);
  }
  int seen = 0;
  QString title, label;
  bool passwordEcho = false;

 private:
  void poll() {
    // Only input dialogs are handled here; message boxes are left to box_answerer. An answered
    // dialog is no longer the active modal widget, so each prompt is counted once.
    auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    ++seen;
    title = d->windowTitle();
    label = d->labelText();
    passwordEcho = d->textEchoMode() == QLineEdit::Password;
    // The reject path leaves the typed text unset, so cancelling never hands a PIN to the code
    // under test.
    if (cancel_) {
      d->reject();
    } else {
      d->setTextValue(pin_);
      d->accept();
    }
  }
  QString pin_;
  bool cancel_;
  QTimer timer_;
};

// Keeps the order in which the boxes appeared, so tests compare the whole sequence, not just
// membership.
QStringList texts(const mgrtest::box_answerer& b) {
  QStringList out;
  for (const auto& s : b.boxes) out << s.text;
  return out;
}

// The confirmation the init button shows first. Rows whose boxes lack it were refused before that
// question was asked.
const QString kConfirm = QStringLiteral("key中所有应用将全部删除，是否继续？");

class InitPages : public ::testing::Test {
 protected:
  // The window goes first so that no window code touches the key cache or the tokens after they
  // are cleared and unplugged.
  void TearDown() override {
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
  // The window with the initialisation page of the token open.
  KivraTools& openInitPage(const std::string& serial, int kind, const QStringList& apps, const settings& keys = {}) {
    // The edition and its settings are chosen before the token is plugged and the window is made,
    // so the window starts with them.
    mgrtest::useEdition(true, keys);
    mgrtest::plugToken(serial, kind, apps);
    window = std::make_unique<KivraTools>();
    // Timers the window starts on a device event have run.
    mgrtest::waitFor([] { return false; }, 100);
    // The page is opened by the text of its item, the way a user would reach it.
    click(*window, QStringLiteral("初始化"));
    EXPECT_EQ("page_init", window->ui()->stackedWidget->currentWidget()->objectName().toStdString());
    return *window;
  }
  std::unique_ptr<KivraTools> window;
};

TEST_F(InitPages, TokenWithAnApplicationIsReinitialisedAfterTheSoPinPrompt) {
  KivraTools& w = openInitPage("INIT-APP", 1, {"OLD"});
  Ui_KivraTools* ui = w.ui();
  EXPECT_FALSE(w.isNoApp());
  // The page's defaults.
  EXPECT_EQ("RX7100", ui->lineEdit_page_init_name->text().toStdString());
  EXPECT_EQ("qorvx", ui->lineEdit_page_init_pin->text().toStdString());
  EXPECT_EQ("60917253", ui->lineEdit_page_init_userpin->text().toStdString());
  EXPECT_EQ("RX7100RSA", ui->lineEdit_page_init_appname->text().toStdString());
  EXPECT_FALSE(ui->lineEdit_page_init_appname->isEnabled());

  // A label of 24 bytes (UTF-8, as it goes to the token) is the longest taken.
  const QString label = QStringLiteral("初始化后的令牌名");
  // Eight Chinese characters at 3 UTF-8 bytes each make 8 × 3 = 24 bytes, exactly the limit.
  ASSERT_EQ(24, label.toUtf8().size());
  ui->lineEdit_page_init_name->setText(label);
  ui->lineEdit_page_init_pin->setText("SOPIN-1");
  ui->spinBox_page_init_maxcountpin->setValue(6);
  ui->lineEdit_page_init_userpin->setText("USERPIN1");
  ui->spinBox_page_init_maxcount->setValue(5);
  {
    mgrtest::box_answerer boxes;
    prompt_answerer prompt("12345678");
    // The click returns only after both answerers have closed every dialog it opened.
    ui->pushButton_init->click();
    EXPECT_EQ(QStringList({kConfirm, QStringLiteral("初始化成功")}), texts(boxes));
    EXPECT_EQ(1, prompt.seen);
    EXPECT_EQ("身份验证", prompt.title.toStdString());
    EXPECT_EQ("请输入管理员密码", prompt.label.toStdString());
    EXPECT_TRUE(prompt.passwordEcho);
  }
  // Waits up to 5 s for the tree to list the application again after the refresh.
  mgrtest::waitFor([&] { return findItem(ui->treeWidget, "OLD (应用)") != nullptr; }, 5000);

  token_view t("INIT-APP");
  // The existing application is made again under its own name, with the
  // page's PINs and retry counts.
  EXPECT_EQ(QStringList({"OLD"}), t.apps());
  EXPECT_EQ(label, t.label());
  // 6 comes from the SO PIN spin box and 5 from the user PIN spin box.
  EXPECT_EQ(6u, t.maxRetry("OLD", ADMIN_TYPE));
  EXPECT_EQ(5u, t.maxRetry("OLD", USER_TYPE));
  EXPECT_EQ(SAR_OK, t.verify("OLD", USER_TYPE, "USERPIN1"));
  EXPECT_EQ(SAR_OK, t.verify("OLD", ADMIN_TYPE, "SOPIN-1"));

  // The fields hold the defaults again, the button its text, and the tree
  // shows the token as it is now.
  EXPECT_EQ("RX7100", ui->lineEdit_page_init_name->text().toStdString());
  EXPECT_EQ("qorvx", ui->lineEdit_page_init_pin->text().toStdString());
  EXPECT_EQ("60917253", ui->lineEdit_page_init_userpin->text().toStdString());
  EXPECT_EQ("初始化", ui->pushButton_init->text().toStdString());
  EXPECT_NE(nullptr, findItem(ui->treeWidget, "OLD (应用)"));
}

TEST_F(InitPages, ApplicationNameOfTheNewApplication) {
  struct row {
    const char* name;
    QStringList apps;
    bool nameSetting;
    QString typed;
    QStringList after;
  };
  const std::vector<row> rows = {
      {"no application: the default name", {}, false, "", {"RX7100RSA"}},
      {"no application, name setting on: the typed name", {}, true, QStringLiteral("新应用"), {"新应用"}},
      {"two applications: the first one's name", {"FIRST", "SECOND"}, false, "", {"FIRST"}},
      {"applications, name setting on: the typed name", {"OLD"}, true, "TYPED", {"TYPED"}},
  };
  // Each row gets a serial of its own, so its token starts fresh.
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string serial = "INIT-NAME-" + std::to_string(++n);
    KivraTools& w = openInitPage(serial, 1, r.apps,
                                 {{"InitSupportsSettingApplicationName", r.nameSetting ? "true" : "false"}});
    EXPECT_EQ(r.apps.isEmpty(), w.isNoApp());
    if (r.nameSetting) w.ui()->lineEdit_page_init_appname->setText(r.typed);
    mgrtest::box_answerer boxes;
    prompt_answerer prompt("12345678");
    w.ui()->pushButton_init->click();
    EXPECT_EQ(QStringList({kConfirm, QStringLiteral("初始化成功")}), texts(boxes));
    // Only a token with an application asks for its SO PIN.
    EXPECT_EQ(r.apps.isEmpty() ? 0 : 1, prompt.seen);
    token_view t(serial);
    EXPECT_EQ(r.after, t.apps());
    // No row sets the user PIN, so the page default must open the new application.
    EXPECT_EQ(SAR_OK, t.verify(r.after.value(0), USER_TYPE, "60917253"));
    // Same order as TearDown: window, then cache, then the row's token.
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugToken(serial);  // the next row's token is then the only one
  }
}

TEST_F(InitPages, InputsAreRefusedBeforeAnyTokenCall) {
  struct row {
    const char* name;
    QString label, so, user, appName;
    bool confirm;
    QStringList boxes;
  };
  // 25 ASCII characters make 25 bytes, one over the 24-byte limit. The next row has 9 CJK
  // characters at 3 bytes each, which is 27 bytes.
  const QString big = QString(25, 'L');
  const std::vector<row> rows = {
      {"25-byte label", big, "qorvx", "60917253", "APP", true, {QStringLiteral("名称长度不能大于24字节")}},
      {"9 Chinese characters (27 bytes)", QString(9, QChar(0x540D)), "qorvx", "60917253", "APP", true,
       {QStringLiteral("名称长度不能大于24字节")}},
      {"user PIN with a space", "L", "qorvx", "6091 7253", "APP", true, {QStringLiteral("密码中不能有空格")}},
      {"cancelled", "L", "qorvx", "60917253", "APP", false, {kConfirm}},
      {"application name of 32 bytes", "L", "qorvx", "60917253", QString(32, 'A'), true,
       {kConfirm, QStringLiteral("应用名错误")}},
      {"empty application name", "L", "qorvx", "60917253", "", true, {kConfirm, QStringLiteral("应用名错误")}},
      {"SO PIN of 3", "L", "abc", "60917253", "APP", true,
       {kConfirm, QStringLiteral("初始化参数不全或密码长度小于4位")}},
      {"user PIN of 3", "L", "qorvx", "123", "APP", true,
       {kConfirm, QStringLiteral("初始化参数不全或密码长度小于4位")}},
      {"empty label", "", "qorvx", "60917253", "APP", true,
       {kConfirm, QStringLiteral("初始化参数不全或密码长度小于4位")}},
  };
  // With no application on the token and the name setting on, the typed application name is the
  // one checked.
  KivraTools& w = openInitPage("INIT-REFUSE", 1, {}, {{"InitSupportsSettingApplicationName", "true"}});
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Ui_KivraTools* ui = w.ui();
    ui->lineEdit_page_init_name->setText(r.label);
    ui->lineEdit_page_init_pin->setText(r.so);
    ui->lineEdit_page_init_userpin->setText(r.user);
    ui->lineEdit_page_init_appname->setText(r.appName);
    // The counter is taken per row, because the rows share one token.
    const long long before = apdus("INIT-REFUSE");
    mgrtest::box_answerer boxes(r.confirm ? QMessageBox::Ok : QMessageBox::Cancel);
    ui->pushButton_init->click();
    EXPECT_EQ(r.boxes, texts(boxes));
    // Rows whose boxes come after the confirmation must also send nothing, so those checks also
    // run before any token command.
    EXPECT_EQ(before, apdus("INIT-REFUSE")) << "a command reached the token";
    // The button text is checked after each refusal as well as after a success.
    EXPECT_EQ("初始化", ui->pushButton_init->text().toStdString());
  }
  token_view t("INIT-REFUSE");
  EXPECT_TRUE(t.apps().isEmpty());
}

TEST_F(InitPages, SoPinPromptOutcomesLeaveTheTokenAsItWas) {
  struct row {
    const char* name;
    QString pin;
    bool cancel;
    const char* fault;  // status word forced on VerifyPIN, or null
    QStringList boxes;
  };
  const std::vector<row> rows = {
      {"cancelled", "", true, nullptr, {kConfirm}},
      {"empty", "", false, nullptr, {kConfirm, QStringLiteral("管理员错误不能为空")}},
      {"wrong", "WRONGPIN", false, nullptr, {kConfirm, QStringLiteral("管理员错误 剩余重试次数9")}},
      {"locked", "12345678", false, "0x6983", {kConfirm, QStringLiteral("key已经锁死")}},
      {"no tries left", "12345678", false, "0x63C0", {kConfirm, QStringLiteral("key已经锁死")}},
      // Not a PIN failure: the token is not called locked.
      {"token error", "12345678", false, "0x6F00", {kConfirm, QStringLiteral("管理员错误")}},
  };
  KivraTools& w = openInitPage("INIT-SOPIN", 1, {"KEEP"});
  // With the field changed, any label write that got through would show in the comparison at the
  // end.
  w.ui()->lineEdit_page_init_name->setText("CHANGED");
  token_view t("INIT-SOPIN");
  const QString labelBefore = t.label();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The fault is set only on VerifyPIN, so a row without a fault checks the page's own handling
    // of the prompt.
    if (r.fault) forceSw("INIT-SOPIN", kInsVerifyPin, r.fault);
    mgrtest::box_answerer boxes;
    prompt_answerer prompt(r.pin, r.cancel);
    w.ui()->pushButton_init->click();
    EXPECT_EQ(r.boxes, texts(boxes));
    // The prompt appears in every row, including the cancelled one, so these refusals come after
    // the confirmation.
    EXPECT_EQ(1, prompt.seen);
    clearFaults("INIT-SOPIN");
  }
  EXPECT_EQ(QStringList({"KEEP"}), t.apps());
  EXPECT_EQ(labelBefore, t.label());
  // The one wrong PIN cost one try; the right one restores them.
  EXPECT_EQ(SAR_OK, t.verify("KEEP", ADMIN_TYPE, "12345678"));
}

TEST_F(InitPages, FailingDeviceAuthenticationLeavesTheApplicationsInPlace) {
  KivraTools& w = openInitPage("INIT-AUTH", 1, {"A1", "A2"});
  w.ui()->lineEdit_page_init_name->setText("AFTER-LABEL");
  // The label write comes before device authentication on the token. It is not faulted here, so it
  // completes.
  forceSw("INIT-AUTH", kInsDevAuth, "0x63C5");
  {
    mgrtest::box_answerer boxes;
    prompt_answerer prompt("12345678");
    w.ui()->pushButton_init->click();
    EXPECT_EQ(QStringList({kConfirm, QStringLiteral("设备认证失败")}), texts(boxes));
  }
  token_view t("INIT-AUTH");
  EXPECT_EQ(QStringList({"A1", "A2"}), t.apps());
  // The step before it stays done.
  EXPECT_EQ("AFTER-LABEL", t.label().toStdString());
  EXPECT_EQ("初始化", w.ui()->pushButton_init->text().toStdString());
  EXPECT_NE(nullptr, findItem(w.ui()->treeWidget, "A1 (应用)"));

  // A label the token refuses stops before the authentication.
  forceSw("INIT-AUTH", kInsSetLabel, "0x6A80");
  forceSw("INIT-AUTH", kInsDevAuth, "0x63C5");
  {
    mgrtest::box_answerer boxes;
    prompt_answerer prompt("12345678");
    w.ui()->pushButton_init->click();
    EXPECT_EQ(QStringList({kConfirm, QStringLiteral("设置Ukey名称失败")}), texts(boxes));
  }
  clearFaults("INIT-AUTH");
  EXPECT_EQ(QStringList({"A1", "A2"}), t.apps());
}

TEST_F(InitPages, FingerprintResetByTokenKind) {
  // Kind 1: every fingerprint command would fail, and none is sent.
  {
    KivraTools& w = openInitPage("INIT-KIND1", 1, {"APP"});
    // Every matching command would fail here. A success box therefore proves that no fingerprint
    // command was sent for this kind.
    forceSw("INIT-KIND1", kInsCleanFingers, "0x6F00", "-1");
    forceSw("INIT-KIND1", kInsCreateFingerRecord, "0x6F00", "-1");
    mgrtest::box_answerer boxes;
    prompt_answerer prompt("12345678");
    w.ui()->pushButton_init->click();
    EXPECT_EQ(QStringList({kConfirm, QStringLiteral("初始化成功")}), texts(boxes));
    clearFaults("INIT-KIND1");
    // The window and the token are removed so that INIT-KIND2 is the only token the next block
    // sees.
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugToken("INIT-KIND1");  // the next token is then the only one
  }
  // Kind 2: the fingerprint area is cleaned and the record takes the page's
  // retry counts.
  {
    KivraTools& w = openInitPage("INIT-KIND2", 2, {"APP"});
    w.ui()->spinBox_page_init_maxcountpin->setValue(8);
    w.ui()->spinBox_page_init_maxcount->setValue(6);
    mgrtest::box_answerer boxes;
    prompt_answerer prompt("12345678");
    w.ui()->pushButton_init->click();
    EXPECT_EQ(QStringList({kConfirm, QStringLiteral("初始化成功")}), texts(boxes));
    token_view t("INIT-KIND2");
    // The record takes the user count of 6 and the SO count of 8 from the two spin boxes.
    EXPECT_EQ(6u, t.fingerMaxTries("APP", USER_TYPE));
    EXPECT_EQ(8u, t.fingerMaxTries("APP", ADMIN_TYPE));
  }
  // A cleaning the token refuses is reported, not called a success.
  {
    // This block reuses the window of the previous block, which is not reset.
    KivraTools& w = *window;
    forceSw("INIT-KIND2", kInsCleanFingers, "0x6F00");
    mgrtest::box_answerer boxes;
    // The previous initialisation set the SO PIN to the page default "qorvx", so that is now the
    // token's admin PIN.
    prompt_answerer prompt("qorvx");
    // The init page is clicked again before the button is pressed.
    click(w, QStringLiteral("初始化"));
    w.ui()->pushButton_init->click();
    EXPECT_EQ(QStringList({kConfirm, QStringLiteral("设备初始化失败")}), texts(boxes));
    clearFaults("INIT-KIND2");
    // The application was made before the failing step and stays.
    token_view t("INIT-KIND2");
    EXPECT_EQ(QStringList({"APP"}), t.apps());
  }
}

// Red text pixels: strongly red, little green and blue.
int redPixels(const QImage& img, const QRect& r) {
  // The thresholds pick strongly red pixels of the button text and skip grey antialiasing.
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 100 && c.blue() < 100) ++n;
    }
  return n;
}

int darkPixels(const QImage& img, const QRect& r) {
  // A pixel counts as text when its qGray value is under 100.
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (qGray(img.pixel(x, y)) < 100) ++n;
  return n;
}

TEST_F(InitPages, PageOnScreenAndTheButtonWhileItRuns) {
  KivraTools& w = openInitPage("INIT-SHOT", 1, {"DEMO"});
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }));
  // Spins the event loop for 200 ms so the window is painted before it is grabbed.
  mgrtest::waitFor([] { return false; }, 200);
  Ui_KivraTools* ui = w.ui();
  const QImage page = w.grab().toImage();
  page.save(QString::fromLatin1(RX_BUILD_DIR) + "/manager-init-page.png");
  ASSERT_EQ(QSize(kMainWidth, kMainHeight), page.size());
  // The rectangle is mapped to window coordinates, matching the grabbed image.
  const QRect button(ui->pushButton_init->mapTo(&w, QPoint(0, 0)), ui->pushButton_init->size());
  const QRect tabs(ui->tabWidget_page_init->mapTo(&w, QPoint(0, 0)), ui->tabWidget_page_init->size());
  EXPECT_GT(darkPixels(page, button), 20) << "the button's text";
  EXPECT_EQ(0, redPixels(page, button));
  EXPECT_GT(darkPixels(page, tabs), 100) << "tab captions and field labels";
  EXPECT_EQ(3, ui->tabWidget_page_init->count());
  EXPECT_EQ(QStringLiteral("基本信息"), ui->tabWidget_page_init->tabText(0));
  EXPECT_EQ(QStringLiteral("SO PIN"), ui->tabWidget_page_init->tabText(1));
  EXPECT_EQ(QStringLiteral("用户密码"), ui->tabWidget_page_init->tabText(2));

  // While the initialisation runs (its last box is up) the button reads
  // "正在初始化" in red.
  QImage running;
  QString runningText;
  QTimer probe;
  // The probe grabs only while the success box is up, which is still inside the run. It clicks OK
  // on every box it sees, including the confirmation, so the run proceeds.
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (box->text() == QStringLiteral("初始化成功")) {
      running = w.grab().toImage();
      runningText = ui->pushButton_init->text();
    }
    box->button(QMessageBox::Ok)->click();
  });
  probe.start(10);
  prompt_answerer prompt("12345678");
  ui->pushButton_init->click();
  // The probe is stopped so that it cannot click boxes of later steps.
  probe.stop();
  ASSERT_FALSE(running.isNull());
  EXPECT_EQ("正在初始化", runningText.toStdString());
  EXPECT_GT(redPixels(running, button), 20);
  // Once the run ends, the button shows its plain text again.
  EXPECT_EQ("初始化", ui->pushButton_init->text().toStdString());
}

TEST_F(InitPages, LabelPage) {
  // The label page is checked with RemoveNameSettings set to "false".
  mgrtest::useEdition(true, {{"RemoveNameSettings", "false"}});
  mgrtest::plugToken("LABEL-1", 2, {"APP"});
  window = std::make_unique<KivraTools>();
  KivraTools& w = *window;
  mgrtest::waitFor([] { return false; }, 100);
  Ui_KivraTools* ui = w.ui();
  click(w, QStringLiteral("名称设置"));
  EXPECT_EQ("page_KeyName", ui->stackedWidget->currentWidget()->objectName().toStdString());
  EXPECT_EQ("设置", ui->pushButton_KeyName_Set->text().toStdString());

  struct row {
    QString name;
    QString box;
  };
  const std::vector<row> refused = {
      {"", QStringLiteral("名称不能为空")},
      {QString(25, 'N'), QStringLiteral("名称长度不能大于24字节")},
      {QString(9, QChar(0x540D)), QStringLiteral("名称长度不能大于24字节")},  // 27 bytes
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.name.toStdString());
    ui->lineedit_KeyName_KeyName->setText(r.name);
    // Every refused name must send no command to the token.
    const long long before = apdus("LABEL-1");
    mgrtest::box_answerer boxes;
    ui->pushButton_KeyName_Set->click();
    EXPECT_EQ(QStringList({r.box}), texts(boxes));
    EXPECT_EQ(before, apdus("LABEL-1"));
  }

  // The first SetLabel then fails.
  forceSw("LABEL-1", kInsSetLabel, "0x6A80");
  {
    ui->lineedit_KeyName_KeyName->setText("REFUSED");
    mgrtest::box_answerer boxes;
    ui->pushButton_KeyName_Set->click();
    EXPECT_EQ(QStringList({QStringLiteral("key名称设置失败")}), texts(boxes));
    // On failure the field keeps the typed name. On success (below) it is cleared.
    EXPECT_EQ("REFUSED", ui->lineedit_KeyName_KeyName->text().toStdString());
  }

  // Six CJK characters at 3 bytes each make 18 bytes, within the 24-byte limit.
  const QString name = QStringLiteral("财务部的令牌");
  ui->lineedit_KeyName_KeyName->setText(name);
  {
    mgrtest::box_answerer boxes;
    ui->pushButton_KeyName_Set->click();
    EXPECT_EQ(QStringList({QStringLiteral("修改成功")}), texts(boxes));
  }
  EXPECT_TRUE(ui->lineedit_KeyName_KeyName->text().isEmpty());
  // The new label appears in the tree, in the info table, and in both labels without a re-plug.
  EXPECT_EQ(name, ui->treeWidget->topLevelItem(0)->text(0));
  EXPECT_EQ(name, ui->ShowTokenDevInfo->item(0, 1)->text());
  EXPECT_EQ(name, ui->label_TokenName->text());
  EXPECT_EQ(name, ui->label_page_finger_login_name->text());
  token_view t("LABEL-1");
  EXPECT_EQ(name, t.label());
  // The item still names its token for the pages.
  ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(0));
  // getSelectSN still gives the serial, so the new label does not replace the item's link to its
  // token.
  EXPECT_EQ("LABEL-1", w.getSelectSN().toStdString());
}

}  // namespace
