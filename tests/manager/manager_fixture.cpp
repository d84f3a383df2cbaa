/*
 * Builds one process-wide test environment and the helpers the manager tests call. SetUp makes
 * temporary root, log and lock directories, starts a private X server and virtual token service,
 * points the manager at them through environment variables, creates the QApplication, sets the
 * program's globals and shortens the manager's timers. TearDown undoes this in reverse. All of it
 * lives in one function-local `state`, so the helpers only work after SetUp has run. The token
 * helpers go through the service's command line and the real token API, and `box_answerer` clicks
 * modal boxes from a timer.
 */
#include "manager_fixture.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTextStream>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "common.h"
#include "manager_env.h"
#include "translation.h"
#include "skf.h"
#include "xvfb_server.h"

namespace mgrtest {

namespace {

struct state {
  std::unique_ptr<vtsvc::service> svc;
  std::unique_ptr<prompt_test::xvfb_server> x;
  std::unique_ptr<QApplication> app;
  std::string tmp, root, logs, display;
  // Serials plugged through plugToken and not yet unplugged, so unplugAll can remove exactly
  // those.
  std::set<std::string> plugged;
};

state& st() {
  static state s;
  return s;
}

// QApplication keeps references to argc and argv for its whole life, so they live in static
// storage rather than on SetUp's stack.
int g_argc = 1;
char g_arg0[] = "manager_test";
char* g_argv[] = {g_arg0, nullptr};

// Sixteen-byte device authentication key passed to VKF_DevAuth before plugToken may create
// applications.
unsigned char kAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2', '4', '6', '0', '5', '9', '3', '8', '1'};

class environment : public ::testing::Environment {
 public:
  void SetUp() override {
    state& s = st();
    // mkdtemp rewrites the X's in place, so `tmpl` then holds the created directory's path.
    char tmpl[] = "/tmp/rx-manager-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    s.tmp = tmpl;
    s.root = s.tmp + "/root";
    s.logs = s.tmp + "/log";
    for (const std::string& d : {s.root + "/bin", s.root + "/config", s.root + "/image", s.logs, s.tmp + "/locks"})
      std::filesystem::create_directories(d);
    // The images that useEdition's settings name by path under the root.
    for (const char* pic : {"app.png", "banner.png"})
      std::filesystem::copy_file(std::string(RX_ARTWORK_DIR) + "/image/" + pic, s.root + "/image/" + pic);
    s.x = std::make_unique<prompt_test::xvfb_server>();
    ASSERT_TRUE(s.x->start(24, 1024, 768)) << s.x->error();
    s.display = s.x->name();
    ::setenv("DISPLAY", s.display.c_str(), 1);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::unsetenv("QT_QPA_PLATFORM");
    // The service must run before its directory is exported; the shared-memory prefix carries this
    // process's id, so two test processes' names differ.
    s.svc = std::make_unique<vtsvc::service>();
    ASSERT_TRUE(s.svc->start()) << s.svc->log();
    ::setenv("RX7100_VTOKEN", s.svc->dir().c_str(), 1);
    ::setenv("RX7100_LOCK_DIR", (s.tmp + "/locks").c_str(), 1);
    ::setenv("RX7100_MANAGER_LOG_DIR", s.logs.c_str(), 1);
    ::setenv("RX7100_MANAGER_SHM_PREFIX", ("t" + std::to_string(::getpid()) + "-").c_str(), 1);
    std::strcpy(g_szOEMID, "*");
    // Built only after DISPLAY is set and QT_QPA_PLATFORM is cleared, so it opens on the private X
    // server.
    s.app = std::make_unique<QApplication>(g_argc, g_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    installQtTranslation();  // as the program does at start
    g_curRootPath = QString::fromStdString(s.root);
    g_pKey = &g_key;
    // Short waits keep the tests from sitting through the manager's normal delays.
    manager_timers& t = timers();
    t.watch_settle_ms = 20;
    t.shm_poll_ms = 5;
    t.cert_reminder_delay_ms = 20;
    t.kill_tick_ms = 10;
  }
  // Clears the key cache while the service still runs, and stops the service before the X server
  // goes; remove_all takes an error code so cleanup cannot throw.
  void TearDown() override {
    state& s = st();
    g_key.clearUsbKeyCache();
    s.app.reset();
    if (s.svc) s.svc->stop();
    s.svc.reset();
    s.x.reset();
    std::error_code ec;
    std::filesystem::remove_all(s.tmp, ec);
  }
};

void writeIni(const std::string& path, const std::string& section, const settings& keys) {
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QByteArray out = "[" + QByteArray::fromStdString(section) + "]\n";
  // Values are quoted, so ";" and "#" inside them are no comment.
  for (const auto& kv : keys) {
    QByteArray v = QByteArray::fromStdString(kv.second);
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslash just added, turning a"b into a\\"b instead of a\"b.
    v.replace("\\", "\\\\").replace("\"", "\\\"");
    out += QByteArray::fromStdString(kv.first) + "=\"" + v + "\"\n";
  }
  f.write(out);
}

}  // namespace

vtsvc::service& service() { return *st().svc; }
const std::string& root() { return st().root; }
const std::string& logDir() { return st().logs; }
const std::string& display() { return st().display; }

void writeSettings(const settings& common, const std::string& customer, const settings& customerKeys) {
  writeIni(st().root + "/config/config.ini", "COMMON", common);
  writeIni(st().root + "/config/customer.ini", customer, customerKeys);
  loadCurrentToolType();
}

void useEdition(bool admin, const settings& customerKeys, const std::string& customer) {
  settings keys = {{"AdministratorToolName", "USB Key 工具（管理员）"},
                   {"UserToolName", "USB Key 工具（用户）"},
                   {"PathTopMainImage", "/image/banner.png"},
                   {"WindowIconPath", "/image/app.png"}};
  // A key named in `customerKeys` replaces the default of the same name; any other key is
  // appended.
  for (const auto& kv : customerKeys) {
    bool replaced = false;
    for (auto& k : keys)
      if (k.first == kv.first) k.second = kv.second, replaced = true;
    if (!replaced) keys.push_back(kv);
  }
  writeSettings({{"logToFile", "no"}, {"dz_customer", customer}, {"user_type", admin ? "admin_user" : "normal_user"}},
                customer, keys);
}

void plugToken(const std::string& serial, int feature, const QStringList& apps, const std::string& label) {
  std::vector<std::string> args = {"--serial", serial, "--feature", std::to_string(feature)};
  if (!label.empty()) args.insert(args.end(), {"--label", label});
  // plug must echo back the requested serial, or the token is not tracked at all.
  ASSERT_EQ(serial, service().plug(args));
  st().plugged.insert(serial);
  if (apps.isEmpty()) return;
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &h));
  ASSERT_EQ(SAR_OK, VKF_DevAuth(h, kAuthKey, 16));
  for (const QString& app : apps) {
    // Application names go to the token in GB18030, so Chinese names survive.
    QByteArray name = toGb18030(app);
    HAPPLICATION a = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(h, name.data(), const_cast<char*>("12345678"), 10,
                                            const_cast<char*>("12345678"), 10, 0xFF, &a))
        << app.toStdString();
    SKF_CloseApplication(a);
  }
  SKF_DisConnectDev(h);
}

void unplugToken(const std::string& serial) {
  vtsvc::cli_result r = service().cli({"unplug", serial});
  ASSERT_EQ(0, r.status) << r.err;
  st().plugged.erase(serial);
}

void unplugAll() {
  // Iterates over a copy, because unplugToken erases from `plugged` while the loop runs.
  for (const std::string& s : std::set<std::string>(st().plugged)) unplugToken(s);
}

// done() is checked before the deadline, so a condition that holds just after `ms` still counts as
// success.
bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

box_answerer::box_answerer(QMessageBox::StandardButton a) : answer(a) {
  connect(&timer_, &QTimer::timeout, this, &box_answerer::poll);
  timer_.start(10);
}

// A message box is recorded on every tick it stays active; other modal widgets are recorded only
// once and never closed.
void box_answerer::poll() {
  QWidget* w = QApplication::activeModalWidget();
  if (!w) return;
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    boxes << seen{box->windowTitle(), box->text(), box->icon()};
    QAbstractButton* b = box->button(answer);
    if (!b && !box->buttons().isEmpty()) b = box->buttons().first();
    if (b) b->click();
    return;
  }
  if (!dialogs.contains(w)) dialogs << w;
}

}  // namespace mgrtest

// gtest takes ownership of the registered environment and runs its SetUp before the first test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mgrtest::environment);
  return RUN_ALL_TESTS();
}
