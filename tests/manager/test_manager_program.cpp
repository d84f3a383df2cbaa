// The installed program, started as a user would start it, under this
// process's Xvfb server and against its virtual token service, at the
// program's real timers: the main window on screen with a plugged token, and
// the single-instance rules between several starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDate>
#include <QFile>
#include <QImage>

#include <chrono>
#include <filesystem>
#include <thread>

#include "manager_fixture.h"
#include "ui_kivratools.h"

namespace fs = std::filesystem;

namespace {

// Paths of one cmake install of the manager component: dest is the DESTDIR, and admin and user are
// the edition roots found under it.
struct install_tree {
  std::string dest;
  std::string admin;  // installation root of each edition
  std::string user;
};

// Installs once per process, because the static tree keeps its result. While admin is still empty
// (a failed install, or no root found), each call runs the install again.
const install_tree& installed() {
  static install_tree t;
  if (!t.admin.empty()) return t;
  t.dest = mgrtest::root() + "/destdir";
  // Install output goes to install.log under the test root, so a failure can be read there.
  const std::string cmd = "DESTDIR='" + t.dest + "' cmake --install '" RX_BUILD_DIR "' --component manager >'" +
                          mgrtest::root() + "/install.log' 2>&1";
  EXPECT_EQ(0, std::system(cmd.c_str()));
  for (auto& e : fs::recursive_directory_iterator(t.dest)) {
    // The installation root, not the package's share/doc/rx7100-manager.
    if (e.is_directory() && e.path().filename() == "rx7100-manager" && fs::is_directory(e.path() / "admin" / "bin")) {
      t.admin = (e.path() / "admin").string();
      t.user = (e.path() / "user").string();
      break;
    }
  }
  return t;
}

// Runs one executable as a child process. The destructor sends SIGTERM and waits up to 15 seconds,
// then uses SIGKILL. It does nothing once wait_exit or kill9 has reaped the child.
class program {
 public:
  program(const std::string& path, std::vector<std::string> args = {},
          std::vector<std::pair<std::string, std::string>> env = {}) {
    // count_ numbers the starts across all instances, so each child writes stdout and stderr to
    // its own file: prog-1.out, prog-2.out, and so on.
    const std::string out = mgrtest::root() + "/prog-" + std::to_string(++count_) + ".out";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setenv("LD_LIBRARY_PATH", RX_LIB_DIR, 1);
      // The env entries are set after LD_LIBRARY_PATH, so an entry of the same name overrides it.
      for (const auto& kv : env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers of the copied test process,
      // and 127 marks the failure.
      _exit(127);
    }
  }
  ~program() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGTERM);
      // wait_exit returns -2 only while the child still runs, so the child is killed and reaped
      // only in that case.
      if (wait_exit(15000) < -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  // Exit status, -1 for a signal, -2 when still running after `ms`.
  int wait_exit(int ms) {
    // Polls every 10 ms for ms/10 + 1 rounds: 500 gives 51 checks. wait_exit(0) checks once, then
    // returns -2 after one short sleep.
    for (int i = 0; i <= ms / 10; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so neither the destructor nor a later wait touches the pid
        // again.
        done_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    done_ = true;
  }
  pid_t pid() const { return pid_; }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  bool done_ = false;
};

// Reads today's log of one edition from the shared log directory. An absent file gives an empty
// string, so searches simply fail.
std::string logText(bool admin) {
  const QString name = QDate::currentDate().toString("yyyy-MM-dd") + (admin ? "-log_admin.txt" : "-log_user.txt");
  QFile f(QString::fromStdString(mgrtest::logDir()) + "/" + name);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// Waits until the edition's log shows the device watch waiting.
bool ready(bool admin, int ms = 30000) {
  // Polls every 20 ms: 1500 rounds for the default 30000 ms.
  for (int i = 0; i < ms / 20; ++i) {
    if (logText(admin).find("WaitForDevEvent wait begin") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

QImage screenshot(const std::string& path) {
  // ImageMagick's import grabs the root window of the test display. A failed grab gives a null
  // image, which bannerShown treats as not shown.
  const std::string cmd = "import -display '" + mgrtest::display() + "' -window root '" + path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return QImage();
  return QImage(QString::fromStdString(path));
}

// The window is centred on the 1024 x 768 screen.
const QPoint kOrigin(512 - (kMainWidth - 1) / 2, 384 - (kMainHeight - 1) / 2);

bool bannerShown(const QImage& img) {
  if (img.isNull()) return false;
  // One pixel inside the banner, 650,75 from the window origin, must be clearly blue: blue above
  // 150 and more than 60 above red.
  const QColor c = img.pixelColor(kOrigin + QPoint(650, 75));
  return c.blue() > 150 && c.blue() > c.red() + 60;
}

// Counts pixels with a gray level below 100, including the rectangle's bottom and right edges.
int darkPixels(const QImage& img, const QRect& r) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (qGray(img.pixel(x, y)) < 100) ++n;
  return n;
}

void keepInstallCopy(const std::string& root, const std::string& name) {
  // Copies the admin binary under another name in the same bin directory, overwriting any copy
  // left by an earlier run.
  fs::copy_file(root + "/bin/RX7100Admin", root + "/bin/" + name, fs::copy_options::overwrite_existing);
}

TEST(InstalledProgram, MainWindowOnScreenWithAPluggedToken) {
  const install_tree& t = installed();
  ASSERT_FALSE(t.admin.empty());
  ASSERT_TRUE(fs::exists(t.admin + "/config/customer.ini"));
  ASSERT_TRUE(fs::exists(t.admin + "/config/pv"));
  ASSERT_TRUE(fs::exists(t.admin + "/image/disk.qss"));
  ASSERT_TRUE(fs::exists(t.user + "/bin/RX7100User"));
  mgrtest::plugToken("RX7100-SHOT-01", 2, {"DEMO"});

  program p(t.admin + "/bin/RX7100Admin");
  ASSERT_TRUE(ready(true)) << logText(true);
  const std::string shot = std::string(RX_BUILD_DIR) + "/manager-main-window.png";
  QImage img;
  // Retries up to 100 times at 100 ms, because the window can be painted after the log line that
  // ready waits for.
  for (int i = 0; i < 100 && !bannerShown(img); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    img = screenshot(shot);
  }
  ASSERT_TRUE(bannerShown(img)) << "see " << shot;
  // Outside the window: the bare screen.
  EXPECT_EQ(qRgb(0, 0, 0), img.pixel(5, 5));
  // Tree and information table: white background with text in them.
  const QRect tree(kOrigin + QPoint(8, 110), QSize(200, 250));
  const QRect table(kOrigin + QPoint(230, 110), QSize(460, 280));
  EXPECT_EQ(QColor(Qt::white), img.pixelColor(kOrigin + QPoint(200, 370)));
  EXPECT_GT(darkPixels(img, tree), 300);
  EXPECT_GT(darkPixels(img, table), 600);
  // The token icon of the device item: its blue body.
  bool icon = false;
  // Searches the top-left of the tree for one pixel with the token icon's blue body colour.
  for (int y = 108; y < 130 && !icon; ++y)
    for (int x = 8; x < 40 && !icon; ++x) {
      const QColor c = img.pixelColor(kOrigin + QPoint(x, y));
      icon = c.blue() > 180 && c.red() < 110 && c.green() > 90 && c.green() < 160;
    }
  EXPECT_TRUE(icon) << "no token icon in the tree";

  const std::string log = logText(true);
  EXPECT_NE(std::string::npos, log.find("Debug: File:(")) << log;
  EXPECT_NE(std::string::npos, log.find("g_userType: \"admin_user\""));
}

TEST(InstalledProgram, ASecondStartExitsAndShowsTheFirst) {
  const install_tree& t = installed();
  program first(t.admin + "/bin/RX7100Admin", {"tray"});  // any argument: hidden in the tray
  ASSERT_TRUE(ready(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // An instance started in the tray shows no banner on the screen.
  EXPECT_FALSE(bannerShown(screenshot(mgrtest::root() + "/hidden.png")));

  program second(t.admin + "/bin/RX7100Admin");
  // The second start exits with status 0 after logging the refusal, and the first instance then
  // shows its window.
  EXPECT_EQ(0, second.wait_exit(30000));
  EXPECT_NE(std::string::npos, logText(true).find("One program has been started. You cannot start another"));
  QImage img;
  for (int i = 0; i < 100 && !bannerShown(img); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    img = screenshot(mgrtest::root() + "/raised.png");
  }
  EXPECT_TRUE(bannerShown(img)) << "the first instance did not show itself";
  // -2: the first instance is still running.
  EXPECT_EQ(-2, first.wait_exit(0));
}

TEST(InstalledProgram, AdminAndUserEditionsRunSideBySide) {
  const install_tree& t = installed();
  program admin(t.admin + "/bin/RX7100Admin", {"tray"});
  ASSERT_TRUE(ready(true));
  program user(t.user + "/bin/RX7100User", {"tray"});
  EXPECT_TRUE(ready(false)) << logText(false);
  // The user edition still runs after half a second, and the admin instance is not stopped by its
  // start.
  EXPECT_EQ(-2, user.wait_exit(500));
  EXPECT_EQ(-2, admin.wait_exit(0));
  // Quitting by signal ends both cleanly.
  ::kill(user.pid(), SIGTERM);
  EXPECT_EQ(0, user.wait_exit(20000));
}

TEST(InstalledProgram, ASegmentLeftByAKilledInstanceDoesNotBlockTheNextStart) {
  const install_tree& t = installed();
  // An instance of the user's own runs meanwhile (a segment prefix and log
  // directory of its own): it is no instance of these tests.
  const std::string otherLogs = mgrtest::root() + "/other-logs";
  fs::create_directories(otherLogs);
  // A segment prefix built from this process's id, plus a separate log directory, keep that
  // instance apart from the ones these tests start.
  program users(t.admin + "/bin/RX7100Admin", {"tray"},
                {{"RX7100_MANAGER_SHM_PREFIX", "other-" + std::to_string(::getpid()) + "-"},
                 {"RX7100_MANAGER_LOG_DIR", otherLogs}});
  EXPECT_EQ(-2, users.wait_exit(1000)) << "the user's instance runs";
  {
    program crashed(t.admin + "/bin/RX7100Admin", {"tray"});
    ASSERT_TRUE(ready(true));
    // SIGKILL leaves no chance to clean up, so whatever segment the instance held stays behind.
    crashed.kill9();
  }
  // The next start is ready when its own log says so.
  for (auto& e : fs::directory_iterator(mgrtest::logDir())) fs::remove(e.path());
  program next(t.admin + "/bin/RX7100Admin", {"tray"});
  ASSERT_TRUE(ready(true)) << logText(true);
  EXPECT_EQ(-2, next.wait_exit(300));
  // It owns the segment now: one more start still gives way.
  program third(t.admin + "/bin/RX7100Admin");
  // The third start exits with status 0, while next and the user's instance both keep running.
  EXPECT_EQ(0, third.wait_exit(30000));
  EXPECT_EQ(-2, next.wait_exit(0));
  EXPECT_EQ(-2, users.wait_exit(0));
}

TEST(InstalledProgram, AnotherExecutableNameRefusesToStart) {
  const install_tree& t = installed();
  keepInstallCopy(t.admin, "Renamed");
  program renamed(t.admin + "/bin/Renamed");
  // The renamed copy exits with status 0 and logs the name check's failure together with the name
  // it ran under.
  EXPECT_EQ(0, renamed.wait_exit(30000));
  const std::string log = logText(true);
  EXPECT_NE(std::string::npos, log.find("exe name error")) << log;
  EXPECT_NE(std::string::npos, log.find("exe name: \"Renamed\""));
  fs::remove(t.admin + "/bin/Renamed");
}

}  // namespace
