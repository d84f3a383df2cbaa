// The fingerprint pages and fingerprint login against tokens of the virtual
// token service, the sensor scripted with `rx7100-vtoken finger`: enrolment
// with and without learning, an existing finger, deletion, test, unblock,
// login counting wrong fingers down to the lock, permissions, closing the
// dialogs while their worker runs, and the page's picture.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QMovie>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <memory>

#include "common.h"
#include "fingertest.h"
#include "kivratools.h"
#include "manager_env.h"
#include "manager_fixture.h"
#include "tree_helpers.h"
#include "qtipsthread.h"
#include "waitfortips.h"

namespace {

using mgrtest::findItem;
using mgrtest::click;

using mgrtest::settings;

// The PIN every verification in these tests presents; verifyPin asserts SAR_OK with it, so each
// token the fixture plugs must accept it for the administrator.
const char kPin[] = "12345678";

// Prepends the sensor command and the serial, so {"place", "7"} is sent as {"finger", serial,
// "place", "7"}. The ASSERT_EQ returns only from this helper on failure; the calling test goes on
// and fails later on its own checks.
void sensor(const std::string& serial, std::vector<std::string> args) {
  args.insert(args.begin(), {"finger", serial});
  const vtsvc::cli_result r = mgrtest::service().cli(args);
  ASSERT_EQ(0, r.status) << r.err;
}

// A null icon gives a null QImage, which never equals a loaded resource, so an empty position
// fails any picture comparison. Converting to RGB32 puts both sides of a comparison in the same
// format.
QImage iconImage(const QIcon& icon) {
  if (icon.isNull()) return QImage();
  return icon.pixmap(40, 40).toImage().convertToFormat(QImage::Format_RGB32);
}

// Loads a Qt resource and converts it to RGB32, the format iconImage produces, so the two compare
// pixel by pixel.
QImage resourceImage(const char* path) { return QImage(QLatin1String(path)).convertToFormat(QImage::Format_RGB32); }

// Runs `fn` once, inside the event loop of the first modal widget of type T
// that opens while it lives.
template <typename T>
class on_modal : public QObject {
 public:
  // A 5 ms timer keeps firing while a modal dialog runs its own nested event loop, which is how fn
  // gets to run inside that loop.
  explicit on_modal(std::function<void(T*)> fn) : fn_(std::move(fn)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      // A missing modal widget, or one of another type, gives null, so the callback waits for the
      // right kind of widget and skips, for example, a message box that opens first.
      T* d = qobject_cast<T*>(QApplication::activeModalWidget());
      if (!d || done_) return;
      // done_ is set and the timer stopped before fn_ runs, because fn_ pumps events through
      // waitFor; a live timer would otherwise call fn_ again on the same dialog.
      done_ = true;
      timer_.stop();
      fn_(d);
    });
    timer_.start(5);
  }
  // Tests check this after the call that opens the dialog has returned; false means no modal
  // widget of type T appeared while the call ran.
  bool ran() const { return done_; }

 private:
  std::function<void(T*)> fn_;
  QTimer timer_;
  bool done_ = false;
};

// Shortens the worker timers for each test and restores them afterwards, so tests that change
// timers further (enrol poll, quit tick) leave no trace.
class FingerPages : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_timers& t = timers();
    // The copy is taken before any change, so TearDown puts back the values in force before the
    // test.
    saved_ = t;
    t.finger_enrol_poll_ms = 5;
    t.finger_learn_poll_ms = 5;
    t.finger_pause_ms = 5;
    t.finger_result_pause_ms = 5;
    t.finger_learn_delay_ms = 5;
    t.finger_quit_tick_ms = 10;
  }
  void TearDown() override {
    // The window and its dialogs go first, before the key cache is cleared and the tokens
    // unplugged that they still refer to.
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
    timers() = saved_;
  }
  // A window on a fresh token with application "APP"; `item` selected.
  KivraTools& open(bool admin, int feature, const std::string& serial, const QString& item,
                   const settings& keys = {}) {
    // Kept for app(), enrol() and sensor(), which all address the token by this serial.
    serial_ = serial;
    mgrtest::useEdition(admin, keys);
    mgrtest::plugToken(serial, feature, {"APP"});
    // A fresh start of the token: the device authentication that made the
    // application is gone, only PINs and fingers give rights.
    const vtsvc::cli_result r = mgrtest::service().cli({"replug", serial});
    EXPECT_EQ(0, r.status) << r.err;
    // The window is created after the replug, so it reads the token in its fresh state.
    window = std::make_unique<KivraTools>();
    click(*window, item);
    return *window;
  }
  // Looked up on each call from g_key's cache by serial and application name; TearDown clears that
  // cache between tests.
  HAPPLICATION app() const { return g_key.getAppHAPPLICATION(QString::fromStdString(serial_), QStringLiteral("APP")); }
  void verifyPin(ULONG type) {
    ULONG retry = 0;
    // The retry count is only an out parameter here; a failure aborts this helper, not the caller.
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app(), type, const_cast<char*>(kPin), &retry));
  }
  // The administrator logged in on the token and in the window.
  void adminLogin() {
    // The token and the window are both put into the logged-in state; the delete-all test shows
    // the window flag alone gives no rights on the token.
    verifyPin(ADMIN_TYPE);
    window->setLoginState(0);
  }
  // Enrols `finger` of the sensor into a slot through the token API.
  void enrol(ULONG type, ULONG slot, int finger) {
    // The finger is placed before the enrolment starts, so every sample finds it.
    sensor(serial_, {"place", std::to_string(finger)});
    ASSERT_EQ(SAR_OK, SKF_EnrollFingerInit(app(), type, slot));
    ULONG rv = SAR_FINGER_CONTINUE, progress = 0;
    // Samples are taken while the token answers SAR_FINGER_CONTINUE, at most 10, so a sensor that
    // never completes ends the loop; the last answer must be SAR_OK.
    for (int i = 0; i < 10 && rv == SAR_FINGER_CONTINUE; ++i) rv = SKF_EnrollFinger(app(), type, slot, &progress);
    ASSERT_EQ(SAR_OK, rv);
    // Lifting leaves the sensor empty for whatever the test does next.
    sensor(serial_, {"lift"});
  }
  // Reads one byte per slot and the remaining tries. Slots are 1-based and map index is slot minus
  // one: enrolling slots 1, 5 and 10 sets indices 0, 4 and 9. The vector holds at most the first
  // 10 bytes, fewer if the token reports a shorter map.
  std::vector<int> fingerMap(ULONG type, ULONG* retry = nullptr) {
    unsigned char map[64] = {};
    ULONG len = sizeof map, left = 0;
    EXPECT_EQ(SAR_OK, SKF_GetFingerInfo(app(), type, nullptr, nullptr, nullptr, &left, map, &len));
    if (retry) *retry = left;
    return std::vector<int>(map, map + std::min<ULONG>(len, 10));
  }

  std::unique_ptr<KivraTools> window;
  std::string serial_;
  manager_timers saved_;
};

TEST_F(FingerPages, EnrolmentRunsToTheEndOfLearning) {
  KivraTools& w = open(true, 3, "FE1", "用户指纹");
  adminLogin();
  mgrtest::box_answerer boxes;
  QString firstTitle, learnTitle, status, instruction;
  int progress = -1, demoFrames = 0;
  bool succ = false;
  QPointer<QTipsThread> worker;
  // The callback runs inside the enrolment dialog: it records its state, feeds finger 7, and waits
  // up to 10 s for the learning to finish before quitting.
  on_modal<WaitForTips> dlg([&](WaitForTips* d) {
    firstTitle = d->windowTitle();
    // Held in a QPointer so the check after the dialog can see whether the worker object was
    // deleted.
    worker = d->worker();
    QMovie* demo = d->imageLabel()->movie();
    demoFrames = demo && demo->isValid() ? demo->frameCount() : 0;
    sensor(serial_, {"place", "7"});
    EXPECT_TRUE(mgrtest::waitFor([&] { return d->statusLabel()->text() == QStringLiteral("学习完成"); }, 10000))
        << d->statusLabel()->text().toStdString();
    learnTitle = d->windowTitle();
    instruction = d->instructionLabel()->text();
    progress = d->progressBar()->value();
    succ = d->getFingerSucc();
    d->quitButton()->click();
  });
  // Position 2 is the page's button for slot 3. The call returns only after the modal dialog has
  // closed, so everything below sees the final state.
  w.userbuttongroupslot(2);
  ASSERT_TRUE(dlg.ran());
  EXPECT_EQ("指纹录入中...", firstTitle.toStdString());
  EXPECT_GT(demoFrames, 1) << "the demo animation plays while the sensor waits";
  EXPECT_EQ("指纹学习", learnTitle.toStdString());
  EXPECT_EQ("指纹录入和学习已完成，请关闭窗口", instruction.toStdString()) << "no call to learn once learning is done";
  EXPECT_EQ(100, progress);
  EXPECT_TRUE(succ);
  EXPECT_TRUE(worker.isNull()) << "the worker is deleted with its dialog";
  EXPECT_TRUE(boxes.boxes.isEmpty());
  // Slot 3 is now occupied, index 2 of the map.
  EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), fingerMap(USER_TYPE));
  EXPECT_EQ(resourceImage(":/Token_/Finger/finger_print.bmp"), iconImage(w.ui()->toolButton_page_finger_user[2]->icon()));
  // The neighbouring position keeps no icon; only the enrolled one changes.
  EXPECT_TRUE(w.ui()->toolButton_page_finger_user[3]->icon().isNull());
}

// The token pulled during an enrolment: the dialog says the token was
// removed (not a failed sample or a failed start), closes, and the tree is
// read again.
TEST_F(FingerPages, RemovalDuringEnrolmentSaysSoClosesAndRebuildsTheTree) {
  KivraTools& w = open(true, 3, "FR1", "用户指纹");
  adminLogin();
  mgrtest::box_answerer boxes;
  bool closed = false;
  on_modal<WaitForTips> dlg([&](WaitForTips* d) {
    // waitFor with a predicate that is always false keeps the event loop running for 50 ms, used
    // throughout as a sleep that still delivers events.
    mgrtest::waitFor([] { return false; }, 50);  // the enrolment is polling
    // Unplugged while the dialog is open and the enrolment worker is polling.
    mgrtest::unplugToken(serial_);
    closed = mgrtest::waitFor([&] { return !d->isVisible(); }, 10000);
  });
  w.userbuttongroupslot(4);
  ASSERT_TRUE(dlg.ran());
  EXPECT_TRUE(closed);
  QStringList texts;
  for (const auto& b : boxes.boxes) texts << b.text;
  // Exactly one box, with the removal text and no other failure message.
  EXPECT_EQ(QStringList({"设备已拔出，操作未完成"}), texts);
  QTreeWidget* tree = w.ui()->treeWidget;
  // The tree is rebuilt without the serial and shows its placeholder item instead.
  EXPECT_TRUE(mgrtest::waitFor([&] { return findItem(tree, "FR1") == nullptr; }, 10000));
  EXPECT_NE(nullptr, findItem(tree, "无设备"));
}

TEST_F(FingerPages, FingerVeinEnrolmentEndsWithoutLearning) {
  KivraTools& w = open(true, 5, "FE2", "管理员指静脉");
  adminLogin();
  // Placed before the dialog opens, so the enrolment finds the finger at its first poll.
  sensor(serial_, {"place", "3"});
  QString title, status;
  bool learnVisible = true, workerDone = false;
  QImage picture;
  on_modal<WaitForTips> dlg([&](WaitForTips* d) {
    EXPECT_TRUE(mgrtest::waitFor([&] { return d->statusLabel()->text() == QStringLiteral("录入成功"); }, 10000));
    // The dialog's labels are read only after the worker has finished and 50 ms more, so its
    // queued signals have reached the dialog.
    workerDone = mgrtest::waitFor([&] { return d->worker()->isFinished(); }, 5000);
    mgrtest::waitFor([] { return false; }, 50);
    title = d->windowTitle();
    status = d->statusLabel()->text();
    learnVisible = d->learnButton()->isVisible();
    // Qt::ReturnByValue returns the label's pixmap as a value rather than a pointer.
    picture = d->imageLabel()->pixmap(Qt::ReturnByValue).toImage();
    d->reject();
  });
  // Administrator position 0, which is slot 1.
  w.adminbuttongroupslot(0);
  ASSERT_TRUE(dlg.ran());
  EXPECT_TRUE(workerDone);
  EXPECT_EQ("指静脉录入中...", title.toStdString());
  EXPECT_EQ("录入成功", status.toStdString());
  EXPECT_FALSE(learnVisible);
  // The expected picture is the resource scaled as the dialog shows it: 128 by 128, aspect kept,
  // smooth.
  EXPECT_EQ(QPixmap(":/Token_/FingerVein/FingerOK.png").scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage(),
            picture);
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), fingerMap(ADMIN_TYPE));
  EXPECT_EQ(resourceImage(":/Token_/FingerVein/F1.bmp"), iconImage(w.ui()->toolButton_page_finger_admin[0]->icon()));
}

TEST_F(FingerPages, ExistingFingerIsRefusedAndAnEnrolledPositionOffersDeletion) {
  KivraTools& w = open(true, 3, "FE3", "用户指纹");
  adminLogin();
  // Finger 7 goes into slot 3 through the token API, and loadFinger refreshes the page from the
  // token.
  enrol(USER_TYPE, 3, 7);
  w.loadFinger();
  // The same finger 7 is then offered for position 4, so the enrolment meets a finger the token
  // already has.
  sensor(serial_, {"place", "7"});
  QString status;
  bool retryEnabled = false;
  on_modal<WaitForTips> dlg([&](WaitForTips* d) {
    EXPECT_TRUE(mgrtest::waitFor([&] { return d->retryButton()->isEnabled(); }, 10000));
    status = d->statusLabel()->text();
    retryEnabled = d->retryButton()->isEnabled();
    d->quitButton()->click();
  });
  w.userbuttongroupslot(4);
  ASSERT_TRUE(dlg.ran());
  EXPECT_EQ("指纹已存在", status.toStdString());
  EXPECT_TRUE(retryEnabled);
  EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), fingerMap(USER_TYPE));
  // The refused enrolment leaves position 4 empty.
  EXPECT_TRUE(w.ui()->toolButton_page_finger_user[4]->icon().isNull());

  {  // Cancel keeps it, OK deletes it.
    // The inner scope destroys this Cancel answerer before the Ok answerer below is created, so
    // each click is answered by exactly one of them.
    mgrtest::box_answerer no(QMessageBox::Cancel);
    w.userbuttongroupslot(2);
    ASSERT_EQ(1, no.boxes.size());
    EXPECT_EQ("是否删除？", no.boxes[0].text.toStdString());
    // A cancelled deletion opens no dialog beyond its question.
    EXPECT_TRUE(no.dialogs.isEmpty());
  }
  EXPECT_EQ(1, fingerMap(USER_TYPE)[2]);
  mgrtest::box_answerer yes(QMessageBox::Ok);
  w.userbuttongroupslot(2);
  ASSERT_EQ(1, yes.boxes.size());
  EXPECT_EQ(0, fingerMap(USER_TYPE)[2]);
  EXPECT_TRUE(w.ui()->toolButton_page_finger_user[2]->icon().isNull());
}

TEST_F(FingerPages, DeleteAllAndUnblockReportOnlyWhatHappened) {
  KivraTools& w = open(true, 3, "FE4", "用户指纹");
  adminLogin();
  // Slots 1, 5 and 10 fill positions 0, 4 and 9.
  enrol(USER_TYPE, 1, 4);
  enrol(USER_TYPE, 5, 5);
  enrol(USER_TYPE, 10, 6);
  w.loadFinger();
  EXPECT_FALSE(w.ui()->toolButton_page_finger_user[9]->icon().isNull());
  {
    mgrtest::box_answerer boxes;
    w.ui()->pushButton_page_finger_user_delall->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("删除成功", boxes.boxes[0].text.toStdString());
  }
  EXPECT_EQ(std::vector<int>(10, 0), fingerMap(USER_TYPE));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(w.ui()->toolButton_page_finger_user[i]->icon().isNull()) << i;

  // Marked as logged in, but the token no longer knows the administrator:
  // each operation fails and says so, and only so.
  enrol(USER_TYPE, 2, 4);
  enrol(USER_TYPE, 3, 5);
  // The token forgets the administrator while the window still shows him logged in.
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app()));
  mgrtest::box_answerer boxes;
  w.ui()->pushButton_page_finger_user_delall->click();
  w.ui()->pushButton_page_finger_user_unlock->click();
  QStringList texts;
  for (const auto& b : boxes.boxes) texts << b.title + ":" + b.text;
  // One box per click, title and text joined, with no extra box from either operation.
  EXPECT_EQ(QStringList({"提示:删除失败", "提示:解锁失败"}), texts);
  // Neither failed operation touched slots 2 and 3 (indices 1 and 2).
  EXPECT_EQ((std::vector<int>{0, 1, 1, 0, 0, 0, 0, 0, 0, 0}), fingerMap(USER_TYPE));
}

TEST_F(FingerPages, TestWithoutEnrolledFingerStartsNoWorker) {
  struct row {
    int feature;
    const char* item;
    bool admin;
    const char* text;
  };
  // The fixture's TearDown runs only once per test, so each row tears down its own window and
  // token at the end and uses a fresh serial FT1, FT2, FT3.
  int n = 0;
  for (const row& r : {row{3, "用户指纹", false, "没有可用指纹"}, row{2, "管理员指纹", true, "没有可用指纹"},
                       row{5, "用户指静脉", false, "没有可用指静脉"}}) {
    SCOPED_TRACE(r.item);
    KivraTools& w = open(true, r.feature, "FT" + std::to_string(++n), QString::fromUtf8(r.item));
    adminLogin();
    mgrtest::box_answerer boxes;
    (r.admin ? w.ui()->pushButton_page_finger_admin_test : w.ui()->pushButton_page_finger_user_test)->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ(r.text, boxes.boxes[0].text.toStdString());
    // The only thing shown is the box; no dialog, and so no worker, is started.
    EXPECT_TRUE(boxes.dialogs.isEmpty());
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
}

// Records the boxes of a test and what the finger position showed meanwhile.
class test_box_watch : public QObject {
 public:
  // Each time a message box is the modal widget, the watch records its text and the watched
  // button's icon as it is at that moment, then presses Ok so the test call can return.
  explicit test_box_watch(QToolButton* watched) : watched_(watched) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      texts << box->text();
      icons << iconImage(watched_->icon());
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start(5);
    // An application-wide event filter sees the Show event of every FingerTest dialog, whatever
    // opens it.
    qApp->installEventFilter(this);
  }
  // The filter is removed with the watch, since the watch lives only in a scope.
  ~test_box_watch() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && qobject_cast<FingerTest*>(o))
      testTitles << static_cast<QWidget*>(o)->windowTitle();
    // Returning false lets every event through; the filter only observes.
    return false;
  }
  QStringList texts;
  QList<QImage> icons;
  QStringList testTitles;  // test dialogs shown

 private:
  QToolButton* watched_;
  QTimer timer_;
};

TEST_F(FingerPages, TestShowsTheFingerFoundOrSaysNotFound) {
  KivraTools& w = open(true, 3, "FT9", "用户指纹");
  adminLogin();
  // Slots 3 and 6 hold fingers 7 and 8; with finger 8 on the sensor the test finds position 5, the
  // one watched.
  enrol(USER_TYPE, 3, 7);
  enrol(USER_TYPE, 6, 8);
  w.loadFinger();
  sensor(serial_, {"place", "8"});
  {
    test_box_watch watch(w.ui()->toolButton_page_finger_user[5]);
    w.ui()->pushButton_page_finger_user_test->click();
    EXPECT_EQ(QStringList({"指纹测试中"}), watch.testTitles);
    ASSERT_EQ(QStringList({"红色位置为当前测试指纹"}), watch.texts);
    // While the box is up, the found position shows the test picture.
    EXPECT_EQ(resourceImage(":/Token_/Finger/test.png"), watch.icons[0]);
  }
  // After the box closes, the position shows the enrolled picture again.
  EXPECT_EQ(resourceImage(":/Token_/Finger/finger_print.bmp"), iconImage(w.ui()->toolButton_page_finger_user[5]->icon()));
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  // A finger that matches none, and a sensor that gives up without one.
  for (const std::vector<std::string>& s : {std::vector<std::string>{"wrong"}, std::vector<std::string>{"lift"}}) {
    sensor(serial_, s);
    sensor(serial_, {"timeout", "3"});
    mgrtest::box_answerer boxes;
    w.ui()->pushButton_page_finger_user_test->click();
    ASSERT_EQ(1, boxes.boxes.size()) << s[0];
    EXPECT_EQ("未找到", boxes.boxes[0].text.toStdString());
  }
}

TEST_F(FingerPages, TestResultsBeyondThePositionsAreNotFound) {
  KivraTools& w = open(true, 3, "FT10", "用户指纹");
  struct row {
    int result;
    const char* text;  // nullptr: no box
  };
  for (const row& r : {row{-1, "测试超时"}, row{-2, "未找到"}, row{-3, nullptr}, row{-4, "无可用指纹"},
                       row{10, "未找到"}, row{11, "未找到"}, row{-7, "未找到"}}) {
    SCOPED_TRACE(r.result);
    mgrtest::box_answerer boxes;
    // The result handler is called directly, without a token operation; the second argument is the
    // same for each row.
    w.testResult(r.result, 1);
    // Rows without text expect no box at all.
    if (!r.text) {
      EXPECT_TRUE(boxes.boxes.isEmpty());
      continue;
    }
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ(r.text, boxes.boxes[0].text.toStdString());
  }
}

TEST_F(FingerPages, UserLoginCountsWrongFingersDownToTheLockThenUnblockAndLogIn) {
  KivraTools& w = open(true, 3, "FL1", "证书信息");
  // The certificate page is shown, and its login button is the finger variant for feature 3.
  EXPECT_EQ(3, w.ui()->stackedWidget->currentIndex());
  EXPECT_EQ("指纹登录", w.ui()->pushButton_Logon_finger->text().toStdString());
  // The administrator's PIN is needed to enrol the user's finger; the secure state is cleared
  // again so the login starts with no rights.
  verifyPin(ADMIN_TYPE);
  enrol(USER_TYPE, 1, 7);
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app()));
  sensor(serial_, {"timeout", "100000"});

  QList<QPair<QString, int>> words;
  QString status, title;
  on_modal<WaitForTips> dlg([&](WaitForTips* d) {
    title = d->windowTitle();
    // The receiver is the dialog, so the connection ends with it; the lambda collects every word
    // and number the worker sends.
    QObject::connect(d->worker(), &QTipsThread::changetextofother, d,
            [&](const QString& word, int n) { words << qMakePair(word, n); });
    // Five separate wrong touches, each lifted before the next.
    for (int left = 4; left >= 1; --left) {
      sensor(serial_, {"wrong"});
      EXPECT_TRUE(mgrtest::waitFor(
          [&] { return d->statusLabel()->text() == QStringLiteral("指纹错误 剩余重试次数%1").arg(left); }, 10000))
          << left;
      sensor(serial_, {"lift"});
    }
    sensor(serial_, {"wrong"});
    EXPECT_TRUE(mgrtest::waitFor([&] { return d->statusLabel()->text().endsWith(QStringLiteral("锁死")); }, 10000));
    status = d->statusLabel()->text();
    d->quitButton()->click();
  });
  w.ui()->pushButton_Logon_finger->click();
  ASSERT_TRUE(dlg.ran());
  EXPECT_EQ("指纹登录...", title.toStdString());
  // Each wrong touch sends its remaining count, each lift sends a word with 0, and the failure
  // ends the list; nine entries for five touches.
  const QList<QPair<QString, int>> expected = {{"指纹错误1", 4}, {"手指已抬起", 0}, {"指纹错误1", 3},
                                               {"手指已抬起", 0}, {"指纹错误1", 2}, {"手指已抬起", 0},
                                               {"指纹错误1", 1}, {"手指已抬起", 0}, {"登录失败", 0}};
  EXPECT_EQ(expected, words);
  EXPECT_EQ("登录失败或指纹锁死", status.toStdString());
  // Index 1 is the user's login state; index 0, used elsewhere, is the administrator's.
  EXPECT_FALSE(w.isLoginState(1));
  EXPECT_EQ(3, w.ui()->stackedWidget->currentIndex());

  // Locked: even the right finger is refused at once.
  sensor(serial_, {"place", "7"});
  {
    // The dialog is only rejected after its status shows the lock, even though the right finger is
    // on the sensor.
    on_modal<WaitForTips> again([&](WaitForTips* d) {
      EXPECT_TRUE(mgrtest::waitFor([&] { return d->statusLabel()->text().endsWith(QStringLiteral("锁死")); }, 10000));
      d->reject();
    });
    w.ui()->pushButton_Logon_finger->click();
    ASSERT_TRUE(again.ran());
  }
  EXPECT_FALSE(w.isLoginState(1));

  // The administrator unblocks the user's fingers.
  click(w, "用户指纹");
  adminLogin();
  {
    mgrtest::box_answerer boxes;
    w.ui()->pushButton_page_finger_user_unlock->click();
    ASSERT_EQ(1, boxes.boxes.size());
    EXPECT_EQ("解锁成功", boxes.boxes[0].text.toStdString());
  }
  // After the unblock the user again has 5 tries.
  ULONG retry = 0;
  fingerMap(USER_TYPE, &retry);
  EXPECT_EQ(5u, retry);

  // The right finger logs the user in; the dialog closes by itself.
  click(w, "证书信息");
  // Finger 7 is still on the sensor, so the login matches at once and the click returns after the
  // dialog has closed itself.
  mgrtest::box_answerer boxes;
  w.ui()->pushButton_Logon_finger->click();
  EXPECT_TRUE(w.isLoginState(1));
  // A successful user login changes the page to index 11.
  EXPECT_EQ(11, w.ui()->stackedWidget->currentIndex());
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  EXPECT_TRUE(boxes.boxes.isEmpty());
}

// A wrong finger that stays on the sensor is one touch: it costs one try
// however long it lies there, and the next verification waits for the
// sensor to be empty. The picture shows the dialog after the wrong touch.
TEST_F(FingerPages, AWrongTouchCostsOneTryHoweverLongItLasts) {
  KivraTools& w = open(true, 3, "FL4", "证书信息");
  verifyPin(ADMIN_TYPE);
  enrol(USER_TYPE, 1, 7);
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app()));
  sensor(serial_, {"timeout", "100000"});

  QList<QPair<QString, int>> words;
  ULONG retryDuringTouch = 99, retryAfterLift = 99;
  QString statusDuringTouch, instructionDuringTouch;
  on_modal<WaitForTips> dlg([&](WaitForTips* d) {
    QObject::connect(d->worker(), &QTipsThread::changetextofother, d,
                     [&](const QString& word, int n) { words << qMakePair(word, n); });
    sensor(serial_, {"wrong"});
    EXPECT_TRUE(mgrtest::waitFor(
        [&] { return d->statusLabel()->text() == QStringLiteral("指纹错误 剩余重试次数4"); }, 10000));
    // The finger stays for 0.3 s: dozens of the worker's 5 ms polls.
    mgrtest::waitFor([] { return false; }, 300);
    // Read while the wrong finger still lies on the sensor, after many worker polls.
    fingerMap(USER_TYPE, &retryDuringTouch);
    statusDuringTouch = d->statusLabel()->text();
    instructionDuringTouch = d->instructionLabel()->text();
    // The picture is written to the build directory for inspection; nothing compares it.
    d->grab().save(QStringLiteral(RX_BUILD_DIR "/manager-finger-wrong-touch.png"));
    sensor(serial_, {"lift"});
    // The 100 ms let the worker see the empty sensor before the tries are read again.
    mgrtest::waitFor([] { return false; }, 100);
    fingerMap(USER_TYPE, &retryAfterLift);
    // The right finger after the lift logs in; the dialog closes by itself.
    sensor(serial_, {"place", "7"});
    // The callback waits for the login; the dialog then closes itself, so the click below returns.
    EXPECT_TRUE(mgrtest::waitFor([&] { return w.isLoginState(1); }, 10000));
  });
  w.ui()->pushButton_Logon_finger->click();
  ASSERT_TRUE(dlg.ran());
  EXPECT_EQ(4u, retryDuringTouch);
  EXPECT_EQ(4u, retryAfterLift);
  EXPECT_EQ("指纹错误 剩余重试次数4", statusDuringTouch.toStdString());
  EXPECT_EQ("请抬起手指，再重新放在采集器上...", instructionDuringTouch.toStdString());
  // One entry for the wrong touch, one for the lift, one for the success; a long touch adds none.
  const QList<QPair<QString, int>> expected = {{"指纹错误1", 4}, {"手指已抬起", 0}, {"登录成功", 0}};
  EXPECT_EQ(expected, words);
  EXPECT_TRUE(w.isLoginState(1));
  ULONG retry = 0;
  fingerMap(USER_TYPE, &retry);
  EXPECT_EQ(5u, retry);  // a match restores the tries
}

TEST_F(FingerPages, AdministratorLogsInByFinger) {
  KivraTools& w = open(true, 3, "FL2", "管理员登录");
  // The administrator login page is index 8.
  EXPECT_EQ(8, w.ui()->stackedWidget->currentIndex());
  verifyPin(ADMIN_TYPE);
  // Finger 9 goes into administrator slot 4, made under the PIN login that is cleared on the next
  // line.
  enrol(ADMIN_TYPE, 4, 9);
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app()));
  EXPECT_FALSE(w.isLoginState(0));
  sensor(serial_, {"place", "9"});
  mgrtest::box_answerer boxes;
  w.ui()->pushButton__page_finger_login_admlogin_finger->click();
  EXPECT_TRUE(w.isLoginState(0));
  // A finger login moves the window to page 9 and selects the finger-management item in the tree.
  EXPECT_EQ(9, w.ui()->stackedWidget->currentIndex());
  ASSERT_NE(nullptr, w.ui()->treeWidget->currentItem());
  EXPECT_EQ("指纹管理", w.ui()->treeWidget->currentItem()->text(0).toStdString());
  EXPECT_TRUE(boxes.boxes.isEmpty());

  click(w, "管理员登录");
  // A second finger login while logged in only produces a box; cancelling with text in the PIN
  // field produces another box and clears the field.
  w.ui()->pushButton__page_finger_login_admlogin_finger->click();
  w.ui()->lineEdit_page_finger_login_userpin->setText("1234");
  w.ui()->pushButton__page_finger_login_cancel->click();
  QStringList texts;
  for (const auto& b : boxes.boxes) texts << b.text;
  EXPECT_EQ(QStringList({"管理员已登录", "已退出"}), texts);
  EXPECT_TRUE(w.ui()->lineEdit_page_finger_login_userpin->text().isEmpty());
}

TEST_F(FingerPages, ClosingADialogStopsAndDeletesItsWorker) {
  KivraTools& w = open(true, 3, "FC1", "用户指纹");
  adminLogin();
  sensor(serial_, {"timeout", "100000"});
  mgrtest::box_answerer boxes;
  {  // Enrolment waiting for a finger.
    QPointer<QTipsThread> worker;
    QString quitText;
    on_modal<WaitForTips> dlg([&](WaitForTips* d) {
      worker = d->worker();
      // Quitting is tried only once the worker thread is running, so the check covers stopping a
      // live worker.
      EXPECT_TRUE(mgrtest::waitFor([&] { return worker && worker->isRunning(); }, 5000));
      mgrtest::waitFor([] { return false; }, 50);
      d->quitButton()->click();
      // Read after the click: the quit button shows its leaving text instead of closing silently.
      quitText = d->quitButton()->text();
    });
    w.userbuttongroupslot(1);
    ASSERT_TRUE(dlg.ran());
    EXPECT_EQ("即将退出...", quitText.toStdString());
    EXPECT_TRUE(worker.isNull());
  }
  enrol(USER_TYPE, 1, 2);
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app()));
  w.loadFinger();
  {  // A test waiting for a finger, cancelled by the user: no result comes later.
    // A slower enrolment poll for the test dialog; TearDown restores it.
    timers().finger_enrol_poll_ms = 20;
    QString instruction;
    mgrtest::box_answerer boxes;
    on_modal<FingerTest> dlg([&](FingerTest* d) {
      instruction = d->instructionLabel()->text();
      mgrtest::waitFor([] { return false; }, 60);
      d->cancelButton()->click();
    });
    w.ui()->pushButton_page_finger_user_test->click();
    ASSERT_TRUE(dlg.ran());
    EXPECT_EQ("请将要测试的手指放在指纹采集器上", instruction.toStdString());
    // The extra 100 ms give a late test result time to arrive; none may show a box.
    mgrtest::waitFor([] { return false; }, 100);
    EXPECT_TRUE(boxes.boxes.isEmpty()) << "a cancelled test reports nothing";
  }
  {  // A login waiting for a finger, closed with Escape.
    click(w, "证书信息");
    QPointer<QTipsThread> worker;
    on_modal<WaitForTips> dlg([&](WaitForTips* d) {
      worker = d->worker();
      mgrtest::waitFor([] { return false; }, 50);
      // reject() is what Escape triggers on a dialog.
      d->reject();
    });
    w.ui()->pushButton_Logon_finger->click();
    ASSERT_TRUE(dlg.ran());
    EXPECT_TRUE(worker.isNull());
    EXPECT_FALSE(w.isLoginState(1));
  }
  // The outer answerer covers the whole test: no stage shows a box.
  EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(FingerPages, FingerVeinLoginCountsDownBeforeItCloses) {
  KivraTools& w = open(true, 5, "FC2", "证书信息");
  EXPECT_EQ("指静脉登录", w.ui()->pushButton_Logon_finger->text().toStdString());
  verifyPin(ADMIN_TYPE);
  enrol(USER_TYPE, 1, 2);
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app()));
  sensor(serial_, {"timeout", "100000"});
  // A 30 ms quit tick lets the whole countdown run within the 5 s wait.
  timers().finger_quit_tick_ms = 30;
  QString title;
  QStringList seen;
  bool closedEarly = true;
  on_modal<WaitForTips> dlg([&](WaitForTips* d) {
    title = d->windowTitle();
    // reject() starts the countdown instead of closing the dialog at once; the quit text and
    // visibility right after it show that.
    d->reject();
    seen << d->quitButton()->text();
    closedEarly = !d->isVisible();
    // Each change of the quit button's text is recorded until the dialog hides.
    mgrtest::waitFor([&] {
      if (seen.last() != d->quitButton()->text()) seen << d->quitButton()->text();
      return !d->isVisible();
    }, 5000);
  });
  w.ui()->pushButton_Logon_finger->click();
  ASSERT_TRUE(dlg.ran());
  EXPECT_EQ("指静脉登录...", title.toStdString());
  EXPECT_FALSE(closedEarly);
  ASSERT_GE(seen.size(), 3) << seen.join("|").toStdString();
  EXPECT_EQ("即将退出(10)", seen[0].toStdString());
  // The quit button counts down one second at a time.
  int last = 11;
  for (const QString& text : seen) {
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^即将退出\\((\\d+)\\)$")).match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    EXPECT_LT(m.captured(1).toInt(), last);
    last = m.captured(1).toInt();
  }
  EXPECT_FALSE(w.isLoginState(1));
}

TEST_F(FingerPages, PermissionsAndCustomerSwitches) {
  struct row {
    const char* name;
    bool admin;
    settings keys;
    int kind;          // PIN kind of the page clicked
    const char* box;   // nullptr: nothing at all happens
    int tip;           // the user page's tip: 1 shown, 0 hidden, -1 not looked at
  };
  const std::vector<row> rows = {
      {"administrator edition, not logged in", true, {}, 1, "管理员未登录，请先登录", 1},
      {"administrator fingers", true, {}, 0, "管理员未登录，请先登录", -1},
      {"user edition, user not logged in", false, {{"UserFingerEnabled", "true"}}, 1, "用户未登录，请先登录", 1},
      {"user edition, fingers depend on the administrator", false,
       {{"UserFingerEnabled", "true"}, {"userFingerDependAdmin", "true"}}, 1, "管理员未登录，请先登录", -1},
      {"adding switched off", false, {{"UserFingerEnabled", "true"}, {"UserToolFingerAdd", "false"}}, 1, nullptr, 0},
      {"finger events switched off", false, {{"UserFingerEnabled", "true"}, {"UserToolsDisableFingerEvents", "true"}},
       1, nullptr, 0},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row sets its own edition and settings and a fresh token, and tears down at the end of
    // the loop, since the fixture's TearDown runs only once.
    mgrtest::useEdition(r.admin, r.keys);
    serial_ = "FP" + std::to_string(++n);
    mgrtest::plugToken(serial_, 3, {"APP"});
    window = std::make_unique<KivraTools>();
    KivraTools& w = *window;
    // The certificate page is selected without any login, so each click meets a window where
    // nobody is logged in.
    w.ui()->treeWidget->setCurrentItem(findItem(w.ui()->treeWidget, QStringLiteral("证书信息")));
    mgrtest::box_answerer boxes;
    (r.kind == 0 ? w.ui()->toolButton_page_finger_admin[3] : w.ui()->toolButton_page_finger_user[3])->click();
    if (r.box) {
      ASSERT_EQ(1, boxes.boxes.size());
      EXPECT_EQ(r.box, boxes.boxes[0].text.toStdString());
    } else {
      EXPECT_TRUE(boxes.boxes.isEmpty());
    }
    // Whatever the row, clicking a position opens no dialog.
    EXPECT_TRUE(boxes.dialogs.isEmpty());
    if (r.tip >= 0) {
      click(w, "用户指纹");
      EXPECT_EQ(9, w.ui()->stackedWidget->currentIndex());
      // isVisibleTo is used because the window is never shown; plain isVisible would be false in
      // every row.
      EXPECT_EQ(r.tip == 1, w.ui()->label_finger_user_tip->isVisibleTo(w.ui()->page_finger_user));
    }
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
}

TEST_F(FingerPages, UserFingerPagePicture) {
  KivraTools& w = open(true, 3, "FS1", "用户指纹");
  adminLogin();
  enrol(USER_TYPE, 1, 2);
  enrol(USER_TYPE, 3, 3);
  // Slots 1, 3 and 7 fill positions 0, 2 and 6.
  enrol(USER_TYPE, 7, 4);
  w.loadFinger();
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }, 5000));
  // The 200 ms let the shown window paint before it is grabbed.
  mgrtest::waitFor([] { return false; }, 200);
  const QImage shot = w.grab().toImage();
  shot.save(QStringLiteral(RX_BUILD_DIR "/manager-fingers.png"));
  // Ridge colour inside the enrolled positions, none inside a free one.
  auto ridgePixels = [&](int position) {
    QToolButton* b = w.ui()->toolButton_page_finger_user[position];
    // The button's top-left mapped into window coordinates, so its rectangle indexes the grab of
    // the whole window.
    const QRect r(b->mapTo(&w, QPoint(0, 0)), b->size());
    int count = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor px = shot.pixelColor(x, y);
        // A pixel counts as ridge colour when it is strongly blue with low red and green; each
        // pixel adds 0 or 1.
        count += px.blue() > 110 && px.red() < 80 && px.green() < 110;
      }
    return count;
  };
  EXPECT_GT(ridgePixels(0), 20);
  EXPECT_GT(ridgePixels(2), 20);
  EXPECT_GT(ridgePixels(6), 20);
  // Free positions 1 and 9 must contain no ridge pixel at all.
  EXPECT_EQ(0, ridgePixels(1));
  EXPECT_EQ(0, ridgePixels(9));
  EXPECT_EQ("点击手指上的指纹，进行指纹录入或删除", w.ui()->label_finger_user_tip->text().toStdString());
}

}  // namespace
