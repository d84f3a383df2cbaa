// Several tokens plugged at once: every one in the tree, the information
// table, login pages and PIN pages acting on the token selected, insertion
// of a third and a replug of the fingerprint token, and the default-PIN
// prompt naming the token inserted.
#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>

#include <cstdlib>
#include <memory>

#include "common.h"
#include "kivratools.h"
#include "manager_fixture.h"
#include "tree_helpers.h"

namespace {

using mgrtest::clickOf;
using mgrtest::findItemOf;
using mgrtest::topLevelTexts;

const char kPin[] = "12345678";

// One application of a token, opened through the token API on a
// connection of its own.
struct token_app {
  explicit token_app(const std::string& serial) {
    EXPECT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &dev));
    EXPECT_EQ(SAR_OK, SKF_OpenApplication(dev, const_cast<char*>("APP"), &app));
  }
  ~token_app() {
    if (app) SKF_CloseApplication(app);
    if (dev) SKF_DisConnectDev(dev);
  }
  ULONG userTriesLeft() {
    ULONG max = 0, left = 0;
    BOOL def = 0;
    EXPECT_EQ(SAR_OK, SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def));
    return left;
  }
  ULONG verify(const char* pin) {
    ULONG retry = 0;
    return SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(pin), &retry);
  }
  bool hasFile(const char* name) {
    FILEATTRIBUTE attr{};
    return SKF_GetFileInfo(app, const_cast<char*>(name), &attr) == SAR_OK;
  }
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
};

class SeveralTokens : public ::testing::Test {
 protected:
  void TearDown() override {
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
  KivraTools& open() {
    window = std::make_unique<KivraTools>();
    return *window;
  }
  QString tableValue(const QString& caption) {
    QTableWidget* t = window->ui()->ShowTokenDevInfo;
    for (int r = 0; r < t->rowCount(); ++r)
      if (t->item(r, 0) && t->item(r, 0)->text() == caption) return t->item(r, 1)->text();
    return QStringLiteral("(no row %1)").arg(caption);
  }
  std::unique_ptr<KivraTools> window;
};

TEST_F(SeveralTokens, EveryTokenIsShownAndTheScreensFollowTheSelection) {
  mgrtest::useEdition(true);
  mgrtest::plugToken("RXTEST0001", 1, {"APP"}, "plain");
  mgrtest::plugToken("RXFP0002", 3, {"APP"}, "finger");
  KivraTools& w = open();
  QTreeWidget* tree = w.ui()->treeWidget;
  EXPECT_EQ(QStringList({"RXFP0002", "RXTEST0001"}), topLevelTexts(tree));
  EXPECT_EQ(2, w.getCurrentUsbKeyCount());
  // Each subtree carries its own token's items.
  EXPECT_NE(nullptr, findItemOf(tree, "RXFP0002", "指纹管理"));
  EXPECT_EQ(nullptr, findItemOf(tree, "RXTEST0001", "指纹管理"));
  EXPECT_NE(nullptr, findItemOf(tree, "RXTEST0001", "修改口令"));
  // After the rebuild the table shows the first token, and it is the selected one.
  EXPECT_EQ("RXFP0002", tableValue("序列号").toStdString());
  EXPECT_EQ("RXFP0002", w.getSelectSN().toStdString());

  // On screen: both device items carry their names.
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }, 5000));
  mgrtest::waitFor([] { return false; }, 200);
  const QImage shot = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  shot.save(QStringLiteral(RX_BUILD_DIR "/manager-two-tokens.png"));
  for (int i = 0; i < 2; ++i) {
    const QRect r = tree->visualItemRect(tree->topLevelItem(i)).translated(tree->viewport()->mapTo(&w, QPoint(0, 0)));
    // Text pixels stand out from the row's background (the selected row
    // is drawn light on blue, the other dark on white).
    const int back = qGray(shot.pixel(r.right() - 2, r.center().y()));
    int text = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) text += std::abs(qGray(shot.pixel(x, y)) - back) > 90;
    EXPECT_GT(text, 40) << "device item " << i;
  }

  mgrtest::box_answerer boxes;
  struct row {
    const char* dev;
    const char* label;
  } rows[] = {{"RXTEST0001", "plain"}, {"RXFP0002", "finger"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.dev);
    clickOf(w, r.dev, r.dev);
    EXPECT_EQ(r.dev, tableValue("序列号").toStdString());
    EXPECT_EQ(r.label, tableValue("名称").toStdString());
    clickOf(w, r.dev, "证书信息");
    EXPECT_EQ("page_Logon", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
    EXPECT_EQ(r.label, w.ui()->label_TokenName->text().toStdString());
  }
  clickOf(w, "RXFP0002", "管理员登录");
  EXPECT_EQ("finger", w.ui()->label_page_finger_login_name->text().toStdString());
  EXPECT_TRUE(boxes.boxes.isEmpty());

  // A third token reaches the tree through the watch; the others stay.
  QSignalSpy handled(&w, &KivraTools::devEventHandled);
  mgrtest::plugToken("RXTHIRD03", 1, {"APP"}, "third");
  ASSERT_TRUE(mgrtest::waitFor([&] { return topLevelTexts(tree).size() == 3; }));
  EXPECT_EQ(QStringList({"RXFP0002", "RXTEST0001", "RXTHIRD03"}), topLevelTexts(tree));

  // A replug of the fingerprint token keeps it, with its fingerprint items.
  handled.clear();
  const vtsvc::cli_result r = mgrtest::service().cli({"replug", "RXFP0002"});
  ASSERT_EQ(0, r.status) << r.err;
  mgrtest::waitFor([&] { return handled.size() >= 2; }, 5000);  // removal and insertion, or one
  ASSERT_TRUE(mgrtest::waitFor([&] { return topLevelTexts(tree).size() == 3; }));
  EXPECT_EQ(QStringList({"RXFP0002", "RXTEST0001", "RXTHIRD03"}), topLevelTexts(tree));
  EXPECT_NE(nullptr, findItemOf(tree, "RXFP0002", "指纹管理"));

  w.ui()->pushButton_Refresh->click();
  EXPECT_EQ(QStringList({"RXFP0002", "RXTEST0001", "RXTHIRD03"}), topLevelTexts(tree));
  EXPECT_EQ(3, w.getCurrentUsbKeyCount());
}

// 修改口令 with two tokens of the same PINs: the selected token's PIN
// changes, its tries are spent by a wrong old PIN, the PIN-age record goes
// to it; the other token is not touched.
TEST_F(SeveralTokens, ChangePinActsOnTheSelectedToken) {
  mgrtest::useEdition(false, {{"checkPinNoChangeDays", "3650"}});
  mgrtest::plugToken("CPA0001", 1, {"APP"});
  mgrtest::plugToken("CPB0002", 1, {"APP"});
  KivraTools* opened = nullptr;
  {
    mgrtest::box_answerer startBoxes;  // the PIN-age reminder of the start
    opened = &open();
  }
  KivraTools& w = *opened;
  QList<QMessageBox::Icon> icons;  // of the boxes of the last change
  auto change = [&](const char* oldPin, const char* newPin) {
    clickOf(w, "CPB0002", "修改口令");
    EXPECT_EQ("page_changUerPin", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
    w.ui()->lineEdit_OldUPin->setText(oldPin);
    w.ui()->lineEdit_NewUPin->setText(newPin);
    w.ui()->lineEdit_Confirm_NewUPin->setText(newPin);
    mgrtest::box_answerer boxes;
    w.ui()->pushButton_SetUPin->click();
    QStringList texts;
    for (const auto& b : boxes.boxes) texts << b.text;
    icons.clear();
    for (const auto& b : boxes.boxes) icons << b.icon;
    return texts;
  };
  // The second token is the one selected: never the first of the cache.
  EXPECT_EQ(QStringList({"口令修改失败 剩余重试次数9"}), change("99999999", "87654321"));
  EXPECT_EQ(QList<QMessageBox::Icon>{QMessageBox::Warning}, icons) << "a failure warns";
  {
    token_app a("CPA0001"), b("CPB0002");
    EXPECT_EQ(10u, a.userTriesLeft());
    EXPECT_EQ(9u, b.userTriesLeft());
  }
  EXPECT_EQ(QStringList({"口令修改成功"}), change(kPin, "87654321"));
  EXPECT_EQ(QList<QMessageBox::Icon>{QMessageBox::Information}, icons) << "a success informs";
  token_app a("CPA0001"), b("CPB0002");
  EXPECT_EQ(SAR_OK, b.verify("87654321"));
  EXPECT_EQ(SAR_OK, a.verify(kPin));
  EXPECT_TRUE(b.hasFile("pass_change_date"));
  EXPECT_FALSE(a.hasFile("pass_change_date"));
}

// A token inserted while another is present is the one the default-PIN
// prompt asks about; OK selects its 修改口令, so the change acts on it.
TEST_F(SeveralTokens, DefaultPinPromptNamesTheInsertedToken) {
  mgrtest::useEdition(false, {{"checkDefPin", "1"}});
  mgrtest::plugToken("DPA0001", 1, {"APP"});
  {  // The first token's PIN is no longer the default.
    token_app a("DPA0001");
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(a.app, USER_TYPE, const_cast<char*>(kPin), const_cast<char*>("11112222"), &retry));
  }
  KivraTools& w = open();
  mgrtest::box_answerer boxes;
  QSignalSpy handled(&w, &KivraTools::devEventHandled);
  mgrtest::waitFor([] { return false; }, 300);
  EXPECT_TRUE(boxes.boxes.isEmpty());

  // DPB0002 sorts after DPA0001: the first of the listing is not the one inserted.
  mgrtest::plugToken("DPB0002", 1, {"APP"});
  ASSERT_TRUE(mgrtest::waitFor([&] { return handled.contains(QList<QVariant>{-1}); }));
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("USBKey口令为默认，是否进行修改", boxes.boxes[0].text.toStdString());
  EXPECT_EQ("page_changUerPin", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
  EXPECT_EQ("DPB0002", w.getSelectSN().toStdString());
  EXPECT_EQ("修改口令", w.ui()->treeWidget->currentItem()->text(0).toStdString());
}

// Labels are UTF-8 on the token: one given to the virtual token's CLI reads
// as typed; one an earlier version of the manager wrote in GB18030 (not
// valid UTF-8) still reads right; plain ASCII is the same in both.
TEST_F(SeveralTokens, LabelsReadAsWrittenWhoeverWroteThem) {
  mgrtest::useEdition(true);
  const QString legacy = QStringLiteral("旧版名称");
  const QByteArray gb = toGb18030(legacy);
  ASSERT_EQ(8, gb.size());
  mgrtest::plugToken("LBL0001", 1, {"APP"}, "测试令牌");
  mgrtest::plugToken("LBL0002", 1, {"APP"});
  mgrtest::plugToken("LBL0003", 1, {"APP"}, "Token-3");
  {  // The older manager's label, written through the token API as bytes.
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("LBL0002"), &h));
    QByteArray bytes = gb;
    EXPECT_EQ(SAR_OK, SKF_SetLabel(h, bytes.data()));
    SKF_DisConnectDev(h);
  }
  // The CLI takes UTF-8 only, and says so instead of failing on the bytes.
  const vtsvc::cli_result bad = mgrtest::service().cli({"plug", "--serial", "LBL0004", "--label", gb.toStdString()});
  EXPECT_NE(0, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("--label: not UTF-8 text")) << bad.err;
  KivraTools& w = open();
  const std::pair<const char*, QString> rows[] = {
      {"LBL0001", QStringLiteral("测试令牌")}, {"LBL0002", legacy}, {"LBL0003", QStringLiteral("Token-3")}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    clickOf(w, r.first, r.first);
    EXPECT_EQ(r.second, tableValue("名称"));
    clickOf(w, r.first, "证书信息");
    EXPECT_EQ(r.second, w.ui()->label_TokenName->text());
  }
}

}  // namespace
