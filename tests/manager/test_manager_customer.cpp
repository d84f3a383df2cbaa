// Customer behaviours: the address opened on insertion and the browsers
// closed on removal, with copies of sleep standing in for browsers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <filesystem>
#include <memory>

#include "common.h"
#include "dzkillie_dialog.h"
#include "kivratools.h"
#include "manager_fixture.h"

namespace {

// Receives the addresses handed to the desktop.
class url_sink : public QObject {
  Q_OBJECT
 public:
  // Registering this object for both http and https makes QDesktopServices hand every web address
  // to the open slot, so no real browser starts and the test can see each address exactly as it
  // was sent; the registration is process-wide, which is why the destructor removes it again.
  url_sink() {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
  }
  ~url_sink() override {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
  }
  // Each address received, in order; the tests clear it before the step they check.
  QStringList opened;
 public slots:
  void open(const QUrl& url) { opened << url.toString(); }
};

// Copies /bin/sleep under the given name and runs it, so code that looks processes up by name
// finds a process called, for example, fkie12345 that lives for 300 seconds.
class fake_browser {
 public:
  explicit fake_browser(const std::string& name) {
    const std::string dir = mgrtest::root() + "/browsers";
    std::filesystem::create_directories(dir);
    path_ = dir + "/" + name;
    // overwrite_existing lets a copy left from an earlier run be replaced instead of making
    // copy_file throw.
    std::filesystem::copy_file("/bin/sleep", path_, std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    // In the child, exec the copy; if exec fails the child exits with 127 at once, so gone() would
    // then report it ended.
    if (pid_ == 0) {
      ::execl(path_.c_str(), path_.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::usleep(100000);
  }
  // Kills and reaps the child unless gone() already reaped it, so no sleep copy outlives the test.
  ~fake_browser() {
    if (!gone_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Polls waitpid without blocking every 10 ms, ms/10 times: the default 3000 gives 300 tries.
  // Once the child is reaped, gone_ stays true and later calls return at once.
  bool gone(int ms = 3000) {
    for (int i = 0; !gone_ && i < ms / 10; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) gone_ = true;
      else ::usleep(10000);
    }
    return gone_;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool gone_ = false;
};

// TearDown destroys the window before clearing the key cache and unplugging the tokens.
class Customer : public ::testing::Test {
 protected:
  void TearDown() override {
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
  std::unique_ptr<KivraTools> window;
  // The pid's last five digits are added to process names so that test processes running at once
  // use different names; pid 1234567 gives 34567.
  std::string tag = std::to_string(::getpid() % 100000);
};

TEST_F(Customer, OnlyWebAddressesAreOpened) {
  mgrtest::useEdition(true);
  window = std::make_unique<KivraTools>();
  url_sink sink;
  struct row {
    const char* address;
    const char* opened;  // nullptr: refused
  } rows[] = {
      {"example.com/oa", "http://example.com/oa"},
      {"https://oa.example.com/login?a=1", "https://oa.example.com/login?a=1"},
      {"HTTP://example.com", "http://example.com"},
      {"10.0.0.8:8080/x", "http://10.0.0.8:8080/x"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"ftp://example.com/", nullptr},
      {"", nullptr},
  };
  // The sink is cleared per row, so each row sees only what its own call opened.
  for (const row& r : rows) {
    sink.opened.clear();
    const bool ok = window->openUrl(QString::fromUtf8(r.address));
    if (r.opened) {
      EXPECT_TRUE(ok) << r.address;
      EXPECT_EQ(QStringList{r.opened}, sink.opened) << r.address;
    } else {
      EXPECT_FALSE(ok) << r.address;
      EXPECT_TRUE(sink.opened.isEmpty()) << r.address;
    }
  }
}

TEST_F(Customer, InsertionOpensTheAddressOnlyWithExactlyOneToken) {
  mgrtest::useEdition(true, {{"InsertKeyOpenUrlAddress", "oa.example.com"}});
  url_sink sink;
  mgrtest::plugToken("URL-1", 1, {"APP"});
  window = std::make_unique<KivraTools>();
  EXPECT_TRUE(sink.opened.isEmpty()) << "start-up is no insertion";
  window->waitforDevEvent(-1);
  EXPECT_EQ(QStringList{"http://oa.example.com"}, sink.opened);

  sink.opened.clear();
  // A second token makes the count 2, so its insertion opens no address.
  mgrtest::plugToken("URL-2", 1, {});
  window->waitforDevEvent(-1);
  EXPECT_EQ(2, window->getCurrentUsbKeyCount());
  EXPECT_TRUE(sink.opened.isEmpty());
}

// The configured name mixes the browser's name, between & separators, with quotes, a semicolon and
// $(...); the test requires that only that process ends, that the bystander lives, and that the
// marker file is never created, so no part of the value runs as a command.
TEST_F(Customer, RemovalClosesConfiguredBrowsersAtOnce) {
  fake_browser browser("fkie" + tag);
  fake_browser bystander("fkok" + tag);
  const std::string mark = mgrtest::root() + "/browsers/marker";
  mgrtest::useEdition(true, {{"OutKeyCloseExplorerName", "a'b;touch " + mark + "&&&&&&fkie" + tag + "&&&$(touch " +
                                                            mark + ")"}});
  window = std::make_unique<KivraTools>();
  window->waitforDevEvent(-2);  // no token: the removal steps run
  EXPECT_TRUE(browser.gone());
  // The bystander gets only 200 ms, since it is expected to keep running.
  EXPECT_FALSE(bystander.gone(200));
  EXPECT_FALSE(std::filesystem::exists(mark));
  // Without ChecksIeAndPopUIKillIe the browsers close directly and no countdown dialog is made.
  EXPECT_EQ(nullptr, window->killDialog());
}

TEST_F(Customer, CountdownWithoutARunningBrowserShowsNothing) {
  mgrtest::useEdition(true, {{"ChecksIeAndPopUIKillIe", "true"}, {"OutKeyCloseExplorerName", "nobr" + tag}});
  window = std::make_unique<KivraTools>();
  window->waitforDevEvent(-2);
  // The predicate is always false, so this only keeps events running for 1500 ms before checking
  // that no dialog appeared.
  mgrtest::waitFor([] { return false; }, 1500);
  EXPECT_EQ(nullptr, window->killDialog());
}

// The dialog first shows the question, then counts down (the text gains "s)"); with the token
// back, Continue shows a querying state with Quit disabled, and the dialog goes without closing
// the browser.
TEST_F(Customer, CountdownContinueWithTheTokenBackKeepsTheBrowser) {
  fake_browser browser("fkcn" + tag);
  mgrtest::useEdition(true, {{"ChecksIeAndPopUIKillIe", "true"}, {"OutKeyCloseExplorerName", "fkcn" + tag}});
  window = std::make_unique<KivraTools>();
  window->waitforDevEvent(-2);
  ASSERT_TRUE(mgrtest::waitFor([&] { return window->killDialog() && window->killDialog()->isVisible(); }));
  dzCustomerHXTKillIe* dlg = window->killDialog();
  EXPECT_EQ("USBKey已弹出,确定退出OA平台?", dlg->label()->text().toStdString());
  ASSERT_TRUE(mgrtest::waitFor([&] { return dlg->label()->text().contains("s)"); }));
  EXPECT_TRUE(dlg->label()->text().startsWith(QStringLiteral("USBKey已经弹出,确定关闭浏览器吗?(")));

  mgrtest::plugToken("BACK-1", 1, {});
  window->waitforDevEvent(-1);
  dlg->continueButton()->click();
  EXPECT_EQ("查询中...", dlg->continueButton()->text().toStdString());
  EXPECT_FALSE(dlg->quitButton()->isEnabled());
  ASSERT_TRUE(mgrtest::waitFor([&] { return window->killDialog() == nullptr; }));
  EXPECT_FALSE(browser.gone(200));
}

// Nobody answers the dialog, so the countdown ends, the browser is closed and the dialog is gone.
TEST_F(Customer, CountdownRunningOutClosesTheBrowser) {
  fake_browser browser("fkto" + tag);
  mgrtest::useEdition(true, {{"ChecksIeAndPopUIKillIe", "true"}, {"OutKeyCloseExplorerName", "fkto" + tag}});
  window = std::make_unique<KivraTools>();
  window->waitforDevEvent(-2);
  ASSERT_TRUE(mgrtest::waitFor([&] { return window->killDialog() != nullptr; }));
  // The count runs out: the browsers are closed and the dialog goes.
  ASSERT_TRUE(mgrtest::waitFor([&] { return window->killDialog() == nullptr; }));
  EXPECT_TRUE(browser.gone());
}

}  // namespace

#include "test_manager_customer.moc"
