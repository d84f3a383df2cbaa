// The algorithm self-check started on insertion, against tokens of the
// virtual token service: the messages and their timing on the shortened
// minimum duration, the first failing group (a fault injected on the
// token) stopping the later ones, no window without the customer switch,
// and a window deleted while the check waits.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>
#include <mutex>

#include "common.h"
#include "kivratools.h"
#include "manager_env.h"
#include "manager_fixture.h"
#include "self_check.h"

namespace {

using mgrtest::settings;

const QString kStart = QStringLiteral("上电自检开始");
const QString kPassed = QStringLiteral("国密算法自检成功，随机数自检成功！");

// Collects the self-check's log lines (written from its thread).
class log_capture {
 public:
  log_capture() {
    instance() = this;
    previous_ = qInstallMessageHandler(&log_capture::handler);
  }
  ~log_capture() {
    qInstallMessageHandler(previous_);
    instance() = nullptr;
  }
  QStringList lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  QStringList matching(const QString& part) { return lines().filter(part); }

 private:
  static log_capture*& instance() {
    static log_capture* p = nullptr;
    return p;
  }
  static void handler(QtMsgType, const QMessageLogContext&, const QString& msg) {
    if (log_capture* c = instance()) {
      std::lock_guard<std::mutex> lock(c->mutex_);
      if (msg.contains(QStringLiteral("QSelfCheckThread::"))) c->lines_ << msg;
    }
  }
  QtMessageHandler previous_ = nullptr;
  std::mutex mutex_;
  QStringList lines_;
};

// The messages of one run, with the time each was sent.
struct run_record {
  std::mutex mutex;
  QStringList texts;
  QList<qint64> at;
  QElapsedTimer clock;
  QMetaObject::Connection connection;
  ~run_record() { QObject::disconnect(connection); }
};

void forceSw(const std::string& serial, const char* ins, const char* sw, const char* skip = "0") {
  vtsvc::cli_result r =
      mgrtest::service().cli({"fault", serial, "force-sw", "1", "--ins", ins, "--sw", sw, "--skip", skip});
  ASSERT_EQ(0, r.status) << r.err;
}

void clearFaults(const std::string& serial) {
  vtsvc::cli_result r = mgrtest::service().cli({"fault", serial, "clear"});
  ASSERT_EQ(0, r.status) << r.err;
}

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override { savedMinimum_ = timers().self_check_min_ms; }
  void TearDown() override {
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
    timers().self_check_min_ms = savedMinimum_;
  }
  KivraTools& open(const std::string& serial, const std::string& algSelfCheck) {
    mgrtest::useEdition(true, {{"algSelfCheck", algSelfCheck}, {"UserToolName", "自检工具"}});
    mgrtest::plugToken(serial, 1, {"APP"});
    window = std::make_unique<KivraTools>();
    return *window;
  }
  // An insertion as the device watch reports it; the run's messages are
  // recorded as they are sent.
  void insert(KivraTools& w, run_record& rec) {
    rec.clock.start();
    w.waitforDevEvent(-1);
    QSelfCheckThread* t = w.selfCheckThread();
    ASSERT_NE(nullptr, t);
    // Connected after the start: the first message may already be on its
    // way, so it is taken from the window as well.
    rec.connection = QObject::connect(
        t, &QSelfCheckThread::message, t,
        [&rec](const QString& text) {
          std::lock_guard<std::mutex> lock(rec.mutex);
          rec.texts << text;
          rec.at << rec.clock.elapsed();
        },
        Qt::DirectConnection);
  }
  std::unique_ptr<KivraTools> window;

 private:
  int savedMinimum_ = 0;
};

TEST_F(SelfCheck, PassingRunShowsItsResultAfterTheMinimumDuration) {
  timers().self_check_min_ms = 1500;
  KivraTools& w = open("SELF-OK", "true");
  log_capture log;
  run_record rec;
  insert(w, rec);
  QSelfCheckThread* t = w.selfCheckThread();
  QSelfCheckTips* tips = t->tips();
  ASSERT_NE(nullptr, tips);
  EXPECT_TRUE(tips->isVisible());
  EXPECT_EQ(QSize(331, 119), tips->size());
  EXPECT_EQ("自检工具", tips->windowTitle().toStdString());
  ASSERT_TRUE(mgrtest::waitFor([&] { return tips->message() == kStart; }, 5000));

  ASSERT_TRUE(mgrtest::waitFor([&] { return !t->isRunning(); }, 60000));
  ASSERT_TRUE(mgrtest::waitFor([&] { return tips->message() == kPassed; }, 5000));
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    ASSERT_EQ(QStringList({kPassed}), rec.texts.mid(rec.texts.size() - 1));
    // Sent no earlier than the minimum after the start (the clock started
    // before the run did).
    EXPECT_GE(rec.at.last(), 1500);
  }
  // Every group ran: SM1 and SM4 in four modes each.
  QStringList types;
  for (const QString& l : log.matching("sm1Check) type:")) types << l.section(':', -1).trimmed();
  EXPECT_EQ(QStringList({"257", "258", "260", "264", "1025", "1026", "1028", "1032"}), types);
  EXPECT_EQ(1, log.matching("sm2Check").size());

  // A later insertion runs the same thread again.
  timers().self_check_min_ms = 0;
  run_record again;
  insert(w, again);
  EXPECT_EQ(t, w.selfCheckThread());
  ASSERT_TRUE(mgrtest::waitFor([&] { return !t->isRunning() && tips->message() == kPassed; }, 60000));
}

TEST_F(SelfCheck, FirstFailingGroupStopsTheLaterOnes) {
  struct row {
    const char* name;
    const char* ins;   // the command made to fail
    const char* skip;  // commands of that instruction let through first
    QString result;
    QStringList types;  // cipher checks run
    bool sm2Ran;
  };
  const QStringList sm1 = {"257", "258", "260", "264"};
  const std::vector<row> rows = {
      {"SM1 CBC encryption start", "0xA4", "1", QStringLiteral("SM1算法自检失败！"), {"257", "258"}, false},
      {"SM1 OFB decryption start", "0xAC", "3", QStringLiteral("SM1算法自检失败！"), sm1, false},
      {"SM3 digest start", "0xB4", "0", QStringLiteral("SM3算法自检失败！"), sm1, true},
      {"SM4 ECB key", "0x12", "4", QStringLiteral("SM4算法自检失败！"), sm1 + QStringList{"1025"}, true},
      {"SM4 CFB encryption start", "0xA4", "6", QStringLiteral("SM4算法自检失败！"),
       sm1 + QStringList{"1025", "1026", "1028"}, true},
  };
  timers().self_check_min_ms = 0;
  KivraTools& w = open("SELF-FAIL", "true");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture log;
    forceSw("SELF-FAIL", r.ins, "0x6F00", r.skip);
    // Armed as well: a random-number command would use it up, so a later
    // GenRandom of our own still failing shows the random group never ran.
    forceSw("SELF-FAIL", "0x50", "0x6F00");
    run_record rec;
    insert(w, rec);
    QSelfCheckThread* t = w.selfCheckThread();
    ASSERT_TRUE(mgrtest::waitFor([&] { return !t->isRunning(); }, 60000));
    ASSERT_TRUE(mgrtest::waitFor([&] { return t->tips()->message() == r.result; }, 5000))
        << t->tips()->message().toStdString();
    QStringList types;
    for (const QString& l : log.matching("sm1Check) type:")) types << l.section(':', -1).trimmed();
    EXPECT_EQ(r.types, types);
    EXPECT_EQ(r.sm2Ran ? 1 : 0, log.matching("sm2Check").size());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("SELF-FAIL"), &dev));
    BYTE random[8];
    EXPECT_NE(SAR_OK, SKF_GenRandom(dev, random, sizeof random)) << "the random group ran";
    SKF_DisConnectDev(dev);
    clearFaults("SELF-FAIL");
  }

  // The random group on its own.
  log_capture log;
  forceSw("SELF-FAIL", "0x50", "0x6F00");
  run_record rec;
  insert(w, rec);
  QSelfCheckThread* t = w.selfCheckThread();
  ASSERT_TRUE(mgrtest::waitFor([&] { return !t->isRunning(); }, 60000));
  ASSERT_TRUE(mgrtest::waitFor([&] { return t->tips()->message() == QStringLiteral("随机数自检失败！"); }, 5000));
  EXPECT_EQ(1, log.matching("randomCheck) SKF_GenRandom").size());
}

TEST_F(SelfCheck, NoWindowWithoutTheCustomerSwitch) {
  for (const char* value : {"false", "", "TRUE"}) {
    SCOPED_TRACE(value);
    KivraTools& w = open(std::string("SELF-OFF-") + (value[0] ? value : "EMPTY"), value);
    w.waitforDevEvent(-1);
    EXPECT_EQ(nullptr, w.selfCheckThread());
    for (QWidget* top : QApplication::topLevelWidgets())
      EXPECT_FALSE(top->objectName() == "QSelfCheckTips" && top->isVisible());
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
}

TEST_F(SelfCheck, DeletingTheWindowEndsAWaitingCheck) {
  timers().self_check_min_ms = 600000;
  KivraTools& w = open("SELF-QUIT", "true");
  run_record rec;
  insert(w, rec);
  QSelfCheckThread* t = w.selfCheckThread();
  // The checks are done; the result waits for the minimum duration.
  ASSERT_TRUE(mgrtest::waitFor([&] { return t->tips()->message() == kStart; }, 5000));
  mgrtest::waitFor([] { return false; }, 500);
  EXPECT_TRUE(t->isRunning());
  QElapsedTimer clock;
  clock.start();
  window.reset();
  EXPECT_LT(clock.elapsed(), 15000);
}

}  // namespace
