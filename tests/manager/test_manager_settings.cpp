// Settings, password-rule and retry decoding, the log and the process
// helpers of the manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDataStream>
#include <QDebug>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>

#include "common.h"
#include "log_handler.h"
#include "manager_env.h"
#include "manager_fixture.h"
#include "pass_strength.h"
#include "process_list.h"

namespace {

// Opens the file read-only and decodes its whole content as UTF-8; a file that cannot be opened
// gives an empty string, so callers cannot tell a missing file from an empty one.
QString readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

// The rows expect the length to be clamped to the range 4 to 16, so 0, 2 and 3 all give {4,} and
// 20 gives {16,}. Only a switch value of 1 requires its class with (?=…). Any other value, 0 or 2
// as in the fourth row, forbids that class with (?!…).
TEST(ManagerSettings, MinimumPasswordLengthAndClassSwitchesBuildTheRule) {
  struct row {
    int length;
    int upper, lower, digits, special;
    const char* expected;
  } rows[] = {
      {2, 1, 1, 1, 1, "^(?=.{4,})(?=.*[A-Z])(?=.*[a-z])(?=.*[0-9])(?=.*[^A-Za-z0-9]).*$"},
      {3, 0, 0, 1, 0, "^(?=.{4,})(?!.*[A-Z])(?!.*[a-z])(?=.*[0-9])(?!.*[^A-Za-z0-9]).*$"},
      {0, 1, 0, 0, 0, "^(?=.{4,})(?=.*[A-Z])(?!.*[a-z])(?!.*[0-9])(?!.*[^A-Za-z0-9]).*$"},
      {8, 2, 1, 1, 0, "^(?=.{8,})(?!.*[A-Z])(?=.*[a-z])(?=.*[0-9])(?!.*[^A-Za-z0-9]).*$"},
      {16, 1, 1, 1, 1, "^(?=.{16,})(?=.*[A-Z])(?=.*[a-z])(?=.*[0-9])(?=.*[^A-Za-z0-9]).*$"},
      {20, 1, 1, 1, 1, "^(?=.{16,})(?=.*[A-Z])(?=.*[a-z])(?=.*[0-9])(?=.*[^A-Za-z0-9]).*$"},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.expected, buildPasswordRule(r.length, r.upper, r.lower, r.digits, r.special).toStdString())
        << "length " << r.length;
  // With every class switched off, the result is an empty rule rather than a pattern that would
  // refuse every password.
  EXPECT_TRUE(buildPasswordRule(8, 0, 0, 0, 0).isEmpty());

  // Only digits allowed: anything else in the PIN is refused.
  QRegularExpression digitsOnly(buildPasswordRule(2, 0, 0, 1, 0));
  // Length 2 is clamped to 4, so "1234" passes and "123" fails on length alone.
  EXPECT_TRUE(digitsOnly.match("1234").hasMatch());
  EXPECT_FALSE(digitsOnly.match("123").hasMatch());
  // Each of these PINs has four characters, so each one fails only on a forbidden class; the space
  // counts as a character outside [A-Za-z0-9].
  for (const char* pin : {"12a4", "12A4", "12#4", "12 4"}) EXPECT_FALSE(digitsOnly.match(pin).hasMatch()) << pin;
}

// The rule file is removed first, so the ASSERT on opening it shows that load_pass_model wrote it.
TEST(ManagerSettings, RuleFromCustomerSettingsIsStoredInTheRuleFile) {
  const QString pv = g_curRootPath + "/config/pv";
  QFile::remove(pv);
  // MinPasswordLength 20 is clamped to 16. Lowercase and special are left unset, so the stored
  // rule forbids them.
  mgrtest::useEdition(true, {{"PasswordComplexityEnabled", "1"}, {"MinPasswordLength", "20"},
                             {"ContainsUppercaseCharacter", "1"}, {"ContainsNumbers", "1"}});
  load_pass_model();
  QFile f(pv);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  QDataStream in(bytes);
  // Qt_4_1 is read here because the rule file is expected in that stream format: a QString is
  // stored as a 32-bit big-endian byte count followed by UTF-16BE code units.
  in.setVersion(QDataStream::Qt_4_1);
  QString rule;
  in >> rule;
  EXPECT_EQ("^(?=.{16,})(?=.*[A-Z])(?!.*[a-z])(?=.*[0-9])(?!.*[^A-Za-z0-9]).*$", rule.toStdString());
  // Stream version 7: a 32-bit big-endian byte length, then UTF-16BE.
  ASSERT_GE(bytes.size(), 6);
  // Only the low two bytes of the count are compared, which is enough for a rule shorter than
  // 32768 characters. For UTF-16BE, bytes[4] is the zero high byte of '^' and bytes[5] is '^'
  // itself.
  EXPECT_EQ(rule.size() * 2, (uchar(bytes[2]) << 8) | uchar(bytes[3]));
  EXPECT_EQ('^', bytes[5]);

  // Switched off: the file keeps what it holds.
  mgrtest::useEdition(true, {{"PasswordComplexityEnabled", "0"}, {"MinPasswordLength", "4"}, {"ContainsNumbers", "1"}});
  load_pass_model();
  Pass_strength ps;
  ASSERT_TRUE(ps.load_rules());
  EXPECT_EQ(rule, ps.rules());
}

// The rows expect 14 by default. Only strings with '1' at index 2 and '5' at index 10 give 15.
// Swapped digits, a '4', a short string, or a '5' at index 11 (as in "ab1cdefghij5") all stay at
// 14.
TEST(ManagerSettings, MaxNumberRetriesDecoding) {
  struct row {
    const char* value;
    int max;
  } rows[] = {
      {"", 14},           {"0010000000500000", 15}, {"xx1xxxxxxx5", 15}, {"xx1", 14},
      {"xx1xxxxxxx4", 14}, {"ab1cdefghij5", 14},      {"xx5xxxxxxx1", 14}, {"151515151515", 14},
  };
  for (const row& r : rows) EXPECT_EQ(r.max, decodeMaxRetries(QString::fromLatin1(r.value))) << r.value;
}

TEST(ManagerSettings, IniFileReadsAndWritesUtf8WithoutGarblingOtherValues) {
  const QString rel = "/config/test.ini";
  QFile::remove(g_curRootPath + rel);
  QString v = "x";
  // The return codes seen here: 2 for a key absent from the file, with the output cleared; 1 for
  // an empty key or an empty relative path; 0 for success.
  EXPECT_EQ(2, g_iniFile.readFileData("COMMON/missing", v, rel));
  EXPECT_TRUE(v.isEmpty());
  EXPECT_EQ(1, g_iniFile.readFileData("", v, rel));
  EXPECT_EQ(1, g_iniFile.readFileData("COMMON/a", v, ""));
  EXPECT_EQ(1, g_iniFile.writeFileData("COMMON", "a", "b", ""));

  {
    // The file is written as raw UTF-8 bytes outside Qt, so readFileData must decode UTF-8 itself
    // for the next check to pass.
    std::ofstream out((g_curRootPath + rel).toStdString());
    out << "[COMMON]\nname=证书管理\nlastPath=/home/用户/a.pfx\n";
  }
  ASSERT_EQ(0, g_iniFile.readFileData("COMMON/name", v, rel));
  EXPECT_EQ(QString::fromUtf8("证书管理"), v);
  // Rewriting one key and then rereading the other checks that the write keeps the untouched
  // non-ASCII value intact.
  ASSERT_EQ(0, g_iniFile.writeFileData("COMMON", "lastPath", QString::fromUtf8("/tmp/证书.pfx"), rel));
  ASSERT_EQ(0, g_iniFile.readFileData("COMMON/lastPath", v, rel));
  EXPECT_EQ(QString::fromUtf8("/tmp/证书.pfx"), v);
  ASSERT_EQ(0, g_iniFile.readFileData("COMMON/name", v, rel));
  EXPECT_EQ(QString::fromUtf8("证书管理"), v);
  // Checks the raw file content, so the value must sit on disk as UTF-8 text and not in an escaped
  // form.
  EXPECT_TRUE(readFile(g_curRootPath + rel).contains(QString::fromUtf8("证书管理")));
}

TEST(ManagerLog, LineFormatLevelsAndFileNames) {
  const QDateTime when(QDate(2024, 3, 9), QTime(7, 5, 4));
  const QString line = formatLogLine(QtDebugMsg, "kivratools.cpp", "void KivraTools::f(int)", 42, "hello", when);
  // The weekday is computed the same way the formatter is expected to produce it, so the test does
  // not depend on the locale's day names.
  const QString weekday = when.toString("ddd");
  EXPECT_EQ(("Debug: File:(kivratools.cpp) Func:(void KivraTools::f(int)) Line:(42) hello (2024-03-09 07:05:04 " +
             weekday + ")")
                .toStdString(),
            line.toStdString());
  EXPECT_TRUE(formatLogLine(QtCriticalMsg, "a", "b", 1, "m", when).startsWith("Critical: "));
  EXPECT_TRUE(formatLogLine(QtFatalMsg, "a", "b", 1, "m", when).startsWith("Fatal: "));
  // Warning and info messages format to an empty string, which is how they are left out of the
  // log.
  EXPECT_TRUE(formatLogLine(QtWarningMsg, "a", "b", 1, "m", when).isEmpty());
  EXPECT_TRUE(formatLogLine(QtInfoMsg, "a", "b", 1, "m", when).isEmpty());

  mgrtest::useEdition(true);
  // The edition chosen by useEdition picks the _admin or _user suffix of the dated file name.
  EXPECT_EQ("2024-03-09-log_admin.txt", logFileName(QDate(2024, 3, 9)).toStdString());
  mgrtest::useEdition(false);
  EXPECT_EQ("2024-03-09-log_user.txt", logFileName(QDate(2024, 3, 9)).toStdString());
}

TEST(ManagerLog, StartDeletesBothEditionsLogsWritesDebugLinesAndNeverFollowsALink) {
  const QString dir = QString::fromStdString(mgrtest::logDir()) + "/";
  // Only the dated logs of both editions should be deleted. "notes.txt" and the ".bak" file show
  // that the name must end exactly in the log suffix.
  for (const char* name : {"2020-01-01-log_admin.txt", "2020-01-01-log_user.txt", "notes.txt", "x-log_admin.txt.bak"}) {
    QFile f(dir + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old\n");
  }
  // The settings are written before installLOG, which reads logToFile and the user type when it
  // starts.
  mgrtest::writeSettings({{"logToFile", "yes"}, {"dz_customer", "TEST"}, {"user_type", "admin_user"}}, "TEST", {});
  installLOG();
  EXPECT_FALSE(QFile::exists(dir + "2020-01-01-log_admin.txt"));
  EXPECT_FALSE(QFile::exists(dir + "2020-01-01-log_user.txt"));
  EXPECT_TRUE(QFile::exists(dir + "notes.txt"));
  EXPECT_TRUE(QFile::exists(dir + "x-log_admin.txt.bak"));

  const QString today = dir + logFileName(QDate::currentDate());
  // One line of each level: the warning must not appear, each line ends in CRLF, and the Func
  // field carries this test's function name.
  qDebug() << "first line";
  qWarning() << "a warning";
  qCritical() << "second line";
  const QString text = readFile(today);
  EXPECT_TRUE(text.contains("Debug: File:(")) << text.toStdString();
  EXPECT_TRUE(text.contains("first line"));
  EXPECT_TRUE(text.contains("Critical: "));
  EXPECT_FALSE(text.contains("a warning"));
  EXPECT_TRUE(text.endsWith("\r\n"));
  EXPECT_TRUE(text.contains("ManagerLog_StartDeletesBothEditionsLogs")) << "the function of the message";

  // A link planted at the file name is not written through.
  QFile::remove(today);
  const QString victim = QString::fromStdString(mgrtest::root()) + "/victim.txt";
  {
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("keep");
  }
  // A symlink sits at today's log name. The victim still reading "keep" shows the handler does not
  // write through it.
  ASSERT_TRUE(QFile::link(victim, today));
  qDebug() << "must not reach the victim";
  EXPECT_EQ("keep", readFile(victim).toStdString());
  QFile::remove(today);
  // Turns file logging off and restores Qt's default handler, so later tests do not write into the
  // log directory.
  g_logToFile = false;
  qInstallMessageHandler(nullptr);
}

TEST(ManagerProcesses, InstancesAreCountedByTheBaseNameOfTheFirstArgument) {
  const QStringList lines = {
      "/opt/rx/bin/RX7100Admin",          "RX7100Admin tray",        "/opt/rx/bin/RX7100Admin --start hidden",
      "grep RX7100Admin",                 "/usr/bin/RX7100AdminX",   "bash -c /opt/rx/bin/RX7100Admin",
      "vim /home/u/RX7100Admin",          "/opt/rx/bin/RX7100User",  "",
  };
  // Only the basename of the first whitespace-separated token counts. "grep", "bash" and "vim"
  // lines are skipped, and "RX7100AdminX" differs, giving 3.
  EXPECT_EQ(3, countProcessesNamed(lines, "RX7100Admin"));
  EXPECT_EQ(1, countProcessesNamed(lines, "RX7100User"));
  EXPECT_EQ(0, countProcessesNamed(lines, ""));
  EXPECT_EQ("RX7100Admin", firstArgBaseName("  /a/b/RX7100Admin  x y").toStdString());
  EXPECT_EQ("", firstArgBaseName("   ").toStdString());
}

// With a segment prefix only the instances started with the same prefix
// count: a real instance of the user's (no prefix, or another) does not.
TEST(ManagerProcesses, WithAPrefixOnlyInstancesOfThatPrefixCount) {
  // A fake /proc tree: each pid directory holds an environ file of NUL-separated entries.
  const QString proc = QString::fromStdString(mgrtest::root()) + "/fakeproc";
  auto writeEnviron = [&](int pid, const QByteArray& env) {
    QDir().mkpath(proc + "/" + QString::number(pid));
    QFile f(proc + "/" + QString::number(pid) + "/environ");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(env);
  };
  // Explicit sizes keep the embedded NULs; building from a plain C string would stop at the first
  // NUL.
  writeEnviron(101, QByteArray("HOME=/h\0RX7100_MANAGER_SHM_PREFIX=t1-\0LANG=C\0", 45));
  writeEnviron(102, QByteArray("RX7100_MANAGER_SHM_PREFIX=t2-\0", 30));
  writeEnviron(103, QByteArray("HOME=/h\0", 8));
  writeEnviron(104, QByteArray("RX7100_MANAGER_SHM_PREFIX=t1-\0", 30));
  writeEnviron(106, QByteArray("XRX7100_MANAGER_SHM_PREFIX=t1-\0", 31));
  const QStringList lines = {"  101 /opt/rx/bin/RX7100Admin tray", "102 RX7100Admin", "103 /usr/bin/RX7100Admin",
                             "104 /usr/bin/other", "105 RX7100Admin", "106 RX7100Admin", "garbage", ""};
  // For t1-, only 101 counts. 104 runs another program, 105 has no environ file, and 106's entry
  // only contains the prefix text rather than being it.
  EXPECT_EQ(1, countProcessesNamedWithEnv(lines, "RX7100Admin", "RX7100_MANAGER_SHM_PREFIX=t1-", proc));
  EXPECT_EQ(1, countProcessesNamedWithEnv(lines, "RX7100Admin", "RX7100_MANAGER_SHM_PREFIX=t2-", proc));
  EXPECT_EQ(0, countProcessesNamedWithEnv(lines, "", "RX7100_MANAGER_SHM_PREFIX=t1-", proc));
  // These arguments ask ps for every process, each line holding a header-less pid followed by the
  // full command line.
  EXPECT_EQ(QStringList({"-e", "-o", "pid=", "-o", "args="}), psPidArguments());
}

TEST(ManagerProcesses, BrowserNamesAreSplitWithoutEmptyEntries) {
  // Entries are split on "&&&"; the empty pieces between repeated separators are dropped.
  EXPECT_EQ(QStringList({"a", "b"}), splitBrowserNames("a&&&&&&b"));
  // A blank entry is dropped too, while names with quotes or semicolons are kept verbatim.
  EXPECT_EQ(QStringList({"firefox", "x';rm -rf ~;'"}), splitBrowserNames("&&&firefox&&& &&&x';rm -rf ~;'&&&"));
  EXPECT_TRUE(splitBrowserNames("").isEmpty());
  EXPECT_TRUE(splitBrowserNames("&&&&&&").isEmpty());
  // Matching looks at the basename of the first argument: "firefox-esr" matches "firefox", but a
  // "firefox" directory in the path does not.
  EXPECT_TRUE(anyNamedProcessRuns({"/usr/lib/firefox-esr/firefox-esr -new-window"}, {"firefox"}));
  EXPECT_FALSE(anyNamedProcessRuns({"/home/firefox/bin/other"}, {"firefox"}));
  EXPECT_FALSE(anyNamedProcessRuns({"/usr/bin/sleep 100"}, {}));
}

// A copy of sleep under another name stands in for a browser.
pid_t startFake(const std::string& path) {
  // The child runs the copy with "300" as its argument. If exec fails, _exit(127) ends the child
  // without running the test framework's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Polls every 10 ms, ms/10 times, reaping the child with WNOHANG. For example, 3000 gives 300
// tries; under 10 ms gives none and returns false.
bool exited(pid_t pid, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ManagerProcesses, KillingNamedBrowsersRunsNoShellAndSkipsEmptyNames) {
  const std::string dir = mgrtest::root() + "/fake";
  std::filesystem::create_directories(dir);
  // The pid tag gives names unique to this run, so no other process on the host matches the name
  // to kill.
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string browser = dir + "/fkbr" + tag;
  const std::string bystander = dir + "/keep" + tag;
  std::filesystem::copy_file("/bin/sleep", browser, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file("/bin/sleep", bystander, std::filesystem::copy_options::overwrite_existing);
  const pid_t b = startFake(browser);
  const pid_t k = startFake(bystander);
  ::usleep(100000);

  const std::string mark = dir + "/marker";
  // The shell fragments would create the marker only if a name were run through a shell. The only
  // real entry is fkbr plus the tag.
  const QString setting = QString::fromStdString("x';touch " + mark + ";'&&&&&&fkbr" + tag + "&&&;touch " + mark +
                                                 "&&&$(touch " + mark + ")&&& ");
  killProcessesNamed(splitBrowserNames(setting));
  const bool browserGone = exited(b, 3000);
  EXPECT_TRUE(browserGone);
  // The bystander must still be running after 200 ms. It is then killed and reaped here.
  EXPECT_FALSE(exited(k, 200)) << "a process that was not named was killed";
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a name ran as a command";
  ::kill(k, SIGKILL);
  ::waitpid(k, nullptr, 0);
  // The browser is killed by hand only if it did not exit, so no child outlives the test.
  if (!browserGone) {
    ::kill(b, SIGKILL);
    ::waitpid(b, nullptr, 0);
  }
}

}  // namespace
