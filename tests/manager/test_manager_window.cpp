// The main window against tokens of the virtual token service: the tree by
// edition, token kind and customer switches, the information rows, the
// routing of clicks, the login marks, insertion and removal, and quitting.
#include <gtest/gtest.h>

#include <QAction>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeWidgetItemIterator>

#include <memory>

#include "common.h"
#include "kivratools.h"
#include "manager_env.h"
#include "manager_fixture.h"
#include "tree_helpers.h"
#include "wacththread.h"

namespace {

using mgrtest::flatTree;
using mgrtest::findItem;
using mgrtest::click;

using mgrtest::settings;

class MainWindow : public ::testing::Test {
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
  std::unique_ptr<KivraTools> window;
};

const settings kAllOn = {{"RemoveNameSettings", "false"}, {"FileMgr", "mgrok"}, {"EnableTechnicalSupport", "true"},
                         {"UserFingerEnabled", "true"}};

TEST_F(MainWindow, TreeByEditionTokenKindAndSwitches) {
  struct row {
    const char* name;
    bool admin;
    int kind;
    QStringList apps;
    settings keys;
    std::string customer;
    QStringList tree;
  };
  const QStringList adminApp = {"  APP (应用)", "    修改口令", "    证书信息", "    远程解锁", "    管理员",
                                "      初始化", "      修改管理密码", "      解锁用户密码"};
  const std::vector<row> rows = {
      {"admin, PIN only, all switches", true, 1, {"APP"}, kAllOn, "TEST",
       QStringList{"T1", "  名称设置"} + adminApp + QStringList{"      文件管理", "技术支持"}},
      {"admin, fingerprint", true, 2, {"APP"}, {}, "TEST",
       QStringList{"T1"} + adminApp +
           QStringList{"      指纹管理", "        管理员登录", "        用户指纹", "        管理员指纹"}},
      {"admin, finger vein, files", true, 5, {"APP"}, {{"FileMgr", "mgrok"}}, "TEST",
       QStringList{"T1"} + adminApp +
           QStringList{"      指静脉管理", "        管理员登录", "        用户指静脉", "        管理员指静脉",
                       "      文件管理"}},
      {"user, fingerprint, fingers on", false, 3, {"APP"}, kAllOn, "TEST",
       {"T1", "  名称设置", "  APP (应用)", "    修改口令", "    证书信息", "    远程解锁", "    用户指纹", "技术支持"}},
      {"user, finger vein, fingers on", false, 5, {"APP"}, {{"UserFingerEnabled", "true"}}, "TEST",
       {"T1", "  APP (应用)", "    修改口令", "    证书信息", "    远程解锁", "    用户指静脉"}},
      {"user, PIN only, fingers on", false, 1, {"APP"}, {{"UserFingerEnabled", "true"}}, "TEST",
       {"T1", "  APP (应用)", "    修改口令", "    证书信息", "    远程解锁"}},
      {"user, fingerprint, fingers off", false, 2, {"APP"}, {{"UserFingerEnabled", "yes"}}, "TEST",
       {"T1", "  APP (应用)", "    修改口令", "    证书信息", "    远程解锁"}},
      {"user, no application", false, 1, {}, {}, "TEST",
       {"T1", "  无应用", "    修改口令", "    证书信息", "    远程解锁"}},
      {"customer without application level", false, 1, {}, {}, "ZQJ130516802",
       {"无应用", "  修改口令", "  证书信息", "  远程解锁", "关于"}},
      {"customer about page, two applications", false, 1, {"A", "B"}, {}, "ZQJ1403149",
       {"T1", "  A (应用)", "    修改口令", "    证书信息", "    远程解锁", "  B (应用)", "    修改口令",
        "    证书信息", "    远程解锁", "关于"}},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mgrtest::useEdition(r.admin, r.keys, r.customer);
    // A fresh token each time (a serial plugged before keeps its state).
    const std::string serial = "T1-" + std::to_string(++n);
    mgrtest::plugToken(serial, r.kind, r.apps);
    KivraTools& w = open();
    QStringList tree = flatTree(w.ui()->treeWidget);
    tree.replaceInStrings(QRegularExpression("^T1-\\d+$"), "T1");
    EXPECT_EQ(r.tree, tree) << tree.join("|").toStdString();
    EXPECT_EQ(1, w.getCurrentUsbKeyCount());
    window.reset();
    mgrtest::unplugAll();
  }
  // No token at all.
  mgrtest::useEdition(true, kAllOn);
  KivraTools& w = open();
  EXPECT_EQ(QStringList({"无设备", "技术支持"}), flatTree(w.ui()->treeWidget));
  EXPECT_EQ(0, w.getCurrentUsbKeyCount());
}

TEST_F(MainWindow, InformationRowsByKindAndEdition) {
  struct row {
    bool admin;
    int kind;
    QStringList captions;
  };
  const QStringList base = {"名称", "序列号", "硬件版本", "固件版本", "总空间", "剩余空间",
                            "最大重试次数", "剩余重试次数", "是否为出厂默认PIN码"};
  const std::vector<row> rows = {
      {true, 1, base},
      {false, 2, base + QStringList{"用户指纹已录入个数", "用户指纹剩余重试次数"}},
      {true, 3,
       base + QStringList{"用户指纹已录入个数", "用户指纹剩余重试次数", "管理员指纹已录入个数", "管理员指纹剩余重试次数"}},
      {true, 5,
       base + QStringList{"用户指静脉已录入个数", "用户指静脉剩余重试次数", "管理员指静脉已录入个数",
                          "管理员指静脉剩余重试次数"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.kind);
    mgrtest::useEdition(r.admin);
    const std::string serial = "INFO-" + std::to_string(r.kind);
    mgrtest::plugToken(serial, r.kind, {"APP"});
    KivraTools& w = open();
    QTableWidget* t = w.ui()->ShowTokenDevInfo;
    QStringList captions;
    for (int i = 0; i < t->rowCount(); ++i) captions << t->item(i, 0)->text();
    EXPECT_EQ(r.captions, captions);
    EXPECT_EQ(serial, t->item(1, 1)->text().toStdString());
    const Struct_DEVINFO_BASE& info = w.shownDevInfo();
    EXPECT_EQ(QString::number(info.hwMajor) + "." + QString::number(info.hwMinor), t->item(2, 1)->text());
    EXPECT_EQ(QString::number(info.fwMajor) + "." + QString::number(info.fwMinor), t->item(3, 1)->text());
    EXPECT_FALSE(t->item(2, 1)->text().contains(' ')) << "a version has no blank in it";
    EXPECT_EQ(QString::number(info.totalSpace / 1024) + " KB", t->item(4, 1)->text());
    EXPECT_EQ("10", t->item(6, 1)->text().toStdString());
    EXPECT_EQ("10", t->item(7, 1)->text().toStdString());
    EXPECT_EQ(0, w.ui()->stackedWidget->currentIndex());
    window.reset();
    mgrtest::unplugAll();
  }
}

TEST_F(MainWindow, PagesAndNamedWidgetsAreInPlace) {
  mgrtest::useEdition(false, {{"ExportCert", "false"}});
  KivraTools& w = open();
  const char* pages[] = {"page_DevInfo",     "page_KeyName",      "page_changUerPin", "page_Logon",
                         "page_RemoteUnlock", "page_init",        "page_modsopin",    "page_unlock",
                         "page_finger_login", "page_finger_user", "page_finger_admin", "page_ListCertObject",
                         "page_About",        "page_respond",     "page_file_mgr",    "page",
                         "page_2",            "page_3",           "page_4"};
  ASSERT_EQ(19, w.ui()->stackedWidget->count());
  for (int i = 0; i < 19; ++i) EXPECT_EQ(pages[i], w.ui()->stackedWidget->widget(i)->objectName().toStdString());
  EXPECT_EQ(QSize(kMainWidth, kMainHeight), w.size());
  EXPECT_EQ(QSize(700, 430), w.minimumSize());
  EXPECT_GT(w.maximumSize().width(), 4000) << "resizable";
  EXPECT_EQ(QSize(698, 80), w.ui()->label->pixmap(Qt::ReturnByValue).size());
  EXPECT_EQ("USB Key 工具（用户）", w.windowTitle().toStdString());
  // User edition: no import, delete or response generator; export off by switch.
  EXPECT_TRUE(w.ui()->pushButton_Del->isHidden());
  EXPECT_TRUE(w.ui()->pushButton_ImprotCert->isHidden());
  EXPECT_TRUE(w.ui()->pushButton_respondpin->isHidden());
  EXPECT_TRUE(w.ui()->pushButton_ExportCert->isHidden());
  EXPECT_FALSE(w.ui()->lineEdit_page_init_appname->isEnabled());
  EXPECT_EQ(QStringLiteral("证书列表"), w.ui()->treeView_ShowCertObject->headerItem()->text(0));
  window.reset();

  mgrtest::useEdition(true, {{"InitSupportsSettingApplicationName", "true"}, {"MaxNumberRetries", "xx1xxxxxxx5"}});
  KivraTools& a = open();
  EXPECT_FALSE(a.ui()->pushButton_Del->isHidden());
  EXPECT_FALSE(a.ui()->pushButton_ImprotCert->isHidden());
  EXPECT_FALSE(a.ui()->pushButton_respondpin->isHidden());
  EXPECT_FALSE(a.ui()->pushButton_ExportCert->isHidden());
  EXPECT_TRUE(a.ui()->lineEdit_page_init_appname->isEnabled());
  EXPECT_EQ("(1--15)", a.ui()->label_15->text().toStdString());
  EXPECT_EQ(15, a.ui()->spinBox_page_init_maxcount->maximum());
  EXPECT_EQ(1, a.ui()->spinBox_page_init_maxcountpin->minimum());
  EXPECT_EQ("USB Key 工具（管理员）", a.windowTitle().toStdString());
}

// The administrator's tree of a fingerprint token with every switch on
// fits the window as it opens; a larger window gives the tree and the
// pages the room, the banner spans it.
TEST_F(MainWindow, TheWindowResizesAndTheTreeAndPagesStretch) {
  mgrtest::useEdition(true, kAllOn);
  mgrtest::plugToken("SIZE-1", 3, {"APP"});
  KivraTools& w = open();
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }, 5000));
  mgrtest::waitFor([] { return false; }, 100);
  QTreeWidget* tree = w.ui()->treeWidget;
  EXPECT_FALSE(tree->verticalScrollBar()->isVisible());
  EXPECT_FALSE(tree->horizontalScrollBar()->isVisible());
  for (const char* text : {"管理员指纹", "文件管理", "技术支持"}) {
    QTreeWidgetItem* it = findItem(tree, QString::fromUtf8(text));
    ASSERT_NE(nullptr, it) << text;
    EXPECT_TRUE(tree->viewport()->rect().contains(tree->visualItemRect(it))) << text;
  }
  const QSize treeBefore = tree->size(), pagesBefore = w.ui()->stackedWidget->size();
  w.resize(1000, 700);
  mgrtest::waitFor([] { return false; }, 100);
  EXPECT_EQ(QSize(1000, 700), w.size());
  EXPECT_GT(tree->height(), treeBefore.height() + 100);
  EXPECT_GT(w.ui()->stackedWidget->width(), pagesBefore.width() + 80);
  EXPECT_GT(w.ui()->stackedWidget->height(), pagesBefore.height() + 100);
  EXPECT_GE(w.ui()->label->width(), 990);
  // Nothing lies outside the window.
  EXPECT_LE(w.ui()->stackedWidget->geometry().right(), w.width());
  EXPECT_LE(w.ui()->pushButton_Refresh->geometry().bottom(), w.height());
  w.resize(300, 200);  // the minimum holds
  EXPECT_EQ(QSize(700, 430), w.size());
}

TEST_F(MainWindow, ClicksRouteToThePages) {
  mgrtest::useEdition(true, kAllOn);
  mgrtest::plugToken("ROUTE-1", 2, {"APP"});
  KivraTools& w = open();
  struct row {
    const char* item;
    const char* page;
  } rows[] = {
      {"技术支持", "page"},       {"名称设置", "page_KeyName"},      {"修改口令", "page_changUerPin"},
      {"远程解锁", "page_RemoteUnlock"}, {"初始化", "page_init"},   {"修改管理密码", "page_modsopin"},
      {"解锁用户密码", "page_unlock"}, {"证书信息", "page_Logon"}, {"管理员登录", "page_finger_login"},
      {"用户指纹", "page_finger_user"}, {"管理员指纹", "page_finger_admin"}, {"文件管理", "page_file_mgr"},
      {"ROUTE-1", "page_DevInfo"},
  };
  mgrtest::box_answerer boxes;
  for (const row& r : rows) {
    click(w, QString::fromUtf8(r.item));
    EXPECT_EQ(r.page, w.ui()->stackedWidget->currentWidget()->objectName().toStdString()) << r.item;
  }
  EXPECT_TRUE(boxes.boxes.isEmpty()) << (boxes.boxes.isEmpty() ? "" : boxes.boxes[0].text.toStdString());
  EXPECT_EQ("指纹登录", w.ui()->pushButton_Logon_finger->text().toStdString());
  EXPECT_EQ("解锁管理员指纹", w.ui()->pushButton_page_finger_admin_unlock->text().toStdString());
  // The retry boxes go to 15, limited by their maximum (14 by default).
  click(w, "初始化");
  EXPECT_EQ(14, w.ui()->spinBox_page_init_maxcount->value());
  EXPECT_EQ(2, w.getUsbKeyHardwareType());
  EXPECT_EQ("ROUTE-1", w.getSelectSN().toStdString());
}

TEST_F(MainWindow, TokenWithoutApplicationWarnsExceptForInitialisation) {
  mgrtest::useEdition(true);
  mgrtest::plugToken("NOAPP-1", 1, {});
  KivraTools& w = open();
  mgrtest::box_answerer boxes;
  click(w, "修改口令");
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("提示", boxes.boxes[0].title.toStdString());
  EXPECT_EQ("应用不存在，请初始化设备", boxes.boxes[0].text.toStdString());
  EXPECT_EQ(0, w.ui()->stackedWidget->currentIndex());
  click(w, "初始化");
  EXPECT_EQ("page_init", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
  EXPECT_EQ(1, boxes.boxes.size());
}

TEST_F(MainWindow, LoginMarksFollowTheKeyStrings) {
  mgrtest::useEdition(true);
  mgrtest::plugToken("MARK-1", 2, {"APP"});
  KivraTools& w = open();
  mgrtest::box_answerer boxes;
  click(w, "证书信息");
  EXPECT_EQ("page_Logon", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
  EXPECT_FALSE(w.isLoginState(1));
  EXPECT_FALSE(w.UserLoginTip());
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("用户未登录，请先登录", boxes.boxes[0].text.toStdString());

  w.setLoginState(1);
  EXPECT_TRUE(w.isLoginState(1));
  EXPECT_TRUE(w.UserLoginTip());
  click(w, "证书信息");
  EXPECT_EQ("page_ListCertObject", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
  EXPECT_EQ(2, w.getUsbKeyHardwareType()) << "a mark does not hide the kind";

  w.setLoginState(0);
  EXPECT_TRUE(w.isLoginState(0));
  for (QTreeWidgetItemIterator it(w.ui()->treeWidget); *it; ++it)
    EXPECT_TRUE((*it)->data(0, Qt::UserRole).toString().endsWith("&&&Adminlogin")) << (*it)->text(0).toStdString();

  // Logging out clears the user mark only.
  w.ui()->pushButton_out->click();
  EXPECT_EQ("已退出", boxes.boxes.last().text.toStdString());
  EXPECT_FALSE(w.isLoginState(1));
  EXPECT_TRUE(w.isLoginState(0));
  EXPECT_EQ("page_Logon", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());

  // A rebuild drops every mark.
  w.waitforDevEvent(0);
  click(w, "证书信息");
  EXPECT_FALSE(w.isLoginState(0));
  EXPECT_FALSE(w.isLoginState(1));
}

TEST_F(MainWindow, InsertionAndRemovalAreFollowedWithTheRemovalBox) {
  mgrtest::useEdition(true, {{"OutKeyRemind", "true"}});
  KivraTools& w = open();
  EXPECT_EQ(QStringList({"无设备"}), flatTree(w.ui()->treeWidget));
  QSignalSpy handled(&w, &KivraTools::devEventHandled);
  mgrtest::waitFor([] { return false; }, 1500);  // the watch is waiting now

  // Plugged without touching it here, so the watch is the first to see it.
  mgrtest::plugToken("PLUG-1", 1, {});
  ASSERT_TRUE(mgrtest::waitFor([&] { return findItem(w.ui()->treeWidget, "PLUG-1") != nullptr; }));
  EXPECT_TRUE(handled.contains(QList<QVariant>{-1}));

  // The removal box runs its own event loop: what happens while it is up is
  // checked, and the token put back, from a timer inside that loop.
  bool sawBox = false, buttonEnabled = true, stayedOnClose = false;
  QStringList treeWhileOut;
  QString title;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (sawBox || !w.removalBox()->isVisible()) return;
    sawBox = true;
    title = w.removalBox()->windowTitle();
    buttonEnabled = w.removalBox()->button()->isEnabled();
    treeWhileOut = flatTree(w.ui()->treeWidget);
    w.removalBox()->close();  // refused
    stayedOnClose = w.removalBox()->isVisible();
    mgrtest::plugToken("PLUG-1", 1, {});
  });
  probe.start(20);
  mgrtest::unplugToken("PLUG-1");
  // Back in: the box closes by itself and the tree is rebuilt.
  ASSERT_TRUE(mgrtest::waitFor([&] {
    return sawBox && !w.removalBox()->isVisible() && findItem(w.ui()->treeWidget, "PLUG-1") != nullptr;
  }, 40000));
  EXPECT_EQ("提示", title.toStdString());
  EXPECT_FALSE(buttonEnabled);
  EXPECT_TRUE(stayedOnClose);
  EXPECT_EQ(QStringList({"无设备"}), treeWhileOut);
  EXPECT_TRUE(handled.contains(QList<QVariant>{-2}));
}

// The watch reports a change the token API did not name (kDevChanged): a
// listing of this process (刷新, a page, the connection that makes an
// application) took the change first. The window works it out against the
// tokens of the last device event: a new token is an insertion with its
// steps, a missing one a removal, anything else leaves the tree, its
// selection and its login marks alone.
TEST_F(MainWindow, AChangeWithoutANamedEventIsWorkedOutFromTheListing) {
  mgrtest::useEdition(true, {{"checkDefPin", "1"}});
  mgrtest::plugToken("KEEP-1", 1, {"APP"});
  KivraTools* opened = nullptr;
  {
    mgrtest::box_answerer startBoxes(QMessageBox::Cancel);  // KEEP-1's default PIN at the start
    opened = &open();
  }
  KivraTools& w = *opened;
  w.stopWatch();  // the events here are the test's alone
  QSignalSpy handled(&w, &KivraTools::devEventHandled);
  mgrtest::box_answerer boxes(QMessageBox::Cancel);
  QTreeWidget* tree = w.ui()->treeWidget;

  // Nothing of ours changed (another USB device): the tree stays as it is.
  click(w, "证书信息");
  w.setLoginState(1);
  QTreeWidgetItem* selected = tree->currentItem();
  w.waitforDevEvent(KivraTools::kDevChanged);
  EXPECT_EQ(QList<QVariant>{0}, handled.takeFirst());
  EXPECT_EQ(selected, tree->currentItem());
  EXPECT_TRUE(w.isLoginState(1)) << "the login mark survives";

  // A token plugged and listed by 刷新 before the watch told of it.
  mgrtest::plugToken("RACE-1", 1, {"APP"});
  w.ui()->pushButton_Refresh->click();
  ASSERT_NE(nullptr, findItem(tree, "RACE-1"));
  EXPECT_TRUE(boxes.boxes.isEmpty()) << "刷新 runs no insertion steps";
  handled.clear();
  w.waitforDevEvent(KivraTools::kDevChanged);
  EXPECT_EQ(QList<QVariant>{-1}, handled.takeFirst()) << "still an insertion";
  QStringList texts;
  for (const auto& b : boxes.boxes) texts << b.text;
  EXPECT_EQ(QStringList({"USBKey口令为默认，是否进行修改"}), texts) << "the insertion steps ran";
  EXPECT_NE(nullptr, findItem(tree, "RACE-1"));

  // And a token gone without its event is a removal.
  mgrtest::unplugToken("RACE-1");
  w.waitforDevEvent(KivraTools::kDevChanged);
  EXPECT_EQ(QList<QVariant>{-2}, handled.takeFirst());
  EXPECT_EQ(nullptr, findItem(tree, "RACE-1"));
  EXPECT_NE(nullptr, findItem(tree, "KEEP-1"));
}

TEST_F(MainWindow, AnEventDuringAModalBoxRunsAfterIt) {
  mgrtest::useEdition(true);
  mgrtest::plugToken("MODAL-1", 1, {});
  KivraTools& w = open();
  QSignalSpy handled(&w, &KivraTools::devEventHandled);
  int handledWhileOpen = -1;
  QTimer poke;
  QObject::connect(&poke, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (handledWhileOpen < 0) {
      w.waitforDevEvent(0);  // as the watch's queued signal would
      QCoreApplication::processEvents();
      handledWhileOpen = handled.count();
      box->button(QMessageBox::Ok)->click();
    }
  });
  poke.start(10);
  click(w, "修改口令");  // opens the warning box, item pointers held by the handler
  EXPECT_EQ(0, handledWhileOpen);
  EXPECT_EQ(1, handled.count());
  EXPECT_NE(nullptr, findItem(w.ui()->treeWidget, "MODAL-1"));
}

// Restores the tray answer of the desktop when it ends.
struct tray_as {
  explicit tray_as(bool (*answer)()) : saved(tray_available) { tray_available = answer; }
  ~tray_as() { tray_available = saved; }
  bool (*saved)();
};

// With no tray to bring a hidden window back, closing it asks whether to
// quit, as "退出" does; "取消" keeps it open.
TEST_F(MainWindow, WithoutATrayCloseAsksToQuit) {
  tray_as none([] { return false; });
  mgrtest::useEdition(true);
  KivraTools& w = open();
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }));
  mgrtest::box_answerer boxes(QMessageBox::Cancel);
  w.close();
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("确认要退出工具吗？", boxes.boxes[0].text.toStdString());
  EXPECT_TRUE(w.isVisible()) << "a window nothing could bring back is never hidden";
}

TEST_F(MainWindow, CloseHidesAndQuitCancelKeepsAHiddenWindowHidden) {
  tray_as shown([] { return true; });
  mgrtest::useEdition(true);
  KivraTools& w = open();
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }));
  w.close();
  EXPECT_FALSE(w.isVisible());

  {
    mgrtest::box_answerer boxes(QMessageBox::Cancel);
    w.quitAction()->trigger();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("信息", boxes.boxes[0].title.toStdString());
    EXPECT_EQ("确认要退出工具吗？", boxes.boxes[0].text.toStdString());
  }
  EXPECT_FALSE(w.isVisible());

  w.showAction()->trigger();
  EXPECT_TRUE(w.isVisible());
  {
    mgrtest::box_answerer boxes(QMessageBox::Cancel);
    w.quitAction()->trigger();
  }
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.windowTitle(), w.trayIcon()->toolTip());
}

TEST_F(MainWindow, DeletingTheWindowStopsTheWatchWhileItWaits) {
  mgrtest::useEdition(true);
  KivraTools& w = open();
  WacthThread* watch = w.watchThread();
  mgrtest::waitFor([] { return false; }, 300);
  EXPECT_TRUE(watch->isRunning());
  QElapsedTimer t;
  t.start();
  window.reset();  // must neither hang nor abort
  EXPECT_LT(t.elapsed(), 15000);
}

}  // namespace
