/*
 * Turns Qt messages into single log lines and sends them to a dated file, the console, or both.
 * installLOG reads both sinks and the user type from config, deletes earlier log files and only
 * then installs outputMessage. Each message then takes g_mutex_qt_log, is formatted by
 * formatLogLine, and goes to whichever sinks are on. A message type that formats to an empty line
 * is dropped.
 */
#include "log_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>

#include "common.h"
#include "manager_env.h"

QString logFileName(const QDate& date) {
  return date.toString(QStringLiteral("yyyy-MM-dd")) +
         (isAdminEdition() ? QStringLiteral("-log_admin.txt") : QStringLiteral("-log_user.txt"));
}

QString formatLogLine(QtMsgType type, const char* file, const char* function, int line,
                      const QString& msg, const QDateTime& when) {
  QString level;
  // Only debug, critical and fatal messages get a level; warnings, info and any other type return
  // an empty string, which outputMessage treats as "do not log".
  switch (type) {
    case QtDebugMsg: level = QStringLiteral("Debug:"); break;
    case QtCriticalMsg: level = QStringLiteral("Critical:"); break;
    case QtFatalMsg: level = QStringLiteral("Fatal:"); break;
    default: return QString();
  }
  // The context's file and function can be null, so each is replaced by an empty string before
  // fromUtf8; a null pair prints as "File:() Func:()".
  const QString location = QStringLiteral("File:(%1) Func:(%2) Line:(%3)")
                               .arg(QString::fromUtf8(file ? file : ""))
                               .arg(QString::fromUtf8(function ? function : ""))
                               .arg(line);
  const QString time = QStringLiteral("(%1)").arg(when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ddd")));
  // The four-argument arg fills every placeholder in one pass, so a "%1" inside the message text
  // is kept literally and not expanded again.
  return QStringLiteral("%1 %2 %3 %4").arg(level, location, msg, time);
}

namespace {

// Appends to the file without following a symbolic link planted at its name.
void appendToFile(const QString& path, const QByteArray& bytes) {
  const QByteArray p = QFile::encodeName(path);
  int fd;
  do {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. A new file
    // is created readable only by its owner. Interrupted opens are retried.
    fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  const char* data = bytes.constData();
  size_t left = static_cast<size_t>(bytes.size());
  while (left > 0) {
    // write may store fewer bytes than asked, so the loop moves past what was written and tries
    // again. An error other than EINTR, or a zero return, ends the loop and leaves the line cut
    // short.
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  // The lock is taken before the sink flags are read, so the flag checks and the writes are all
  // covered by g_mutex_qt_log.
  std::lock_guard<std::mutex> lock(g_mutex_qt_log);
  if (!g_logToConsole && !g_logToFile) return;
  const QString line = formatLogLine(type, context.file, context.function, context.line, msg,
                                     QDateTime::currentDateTime());
  if (line.isEmpty()) return;
  if (g_logToFile) {
    // The name is worked out from the current date for every message, so a run that crosses
    // midnight starts a new file. File lines end in CRLF and console lines in LF.
    appendToFile(log_dir() + logFileName(QDate::currentDate()), line.toUtf8() + "\r\n");
  }
  if (g_logToConsole) {
    const QByteArray out = line.toUtf8() + "\n";
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    std::fflush(stdout);
  }
}

void installLOG() {
  // Only the exact value "yes" turns on a sink; anything else, an empty value included, leaves it
  // off.
  g_logToConsole = configValue(QStringLiteral("logToConsole")) == QLatin1String("yes");
  g_logToFile = configValue(QStringLiteral("logToFile")) == QLatin1String("yes");
  // The edition names the log file, so it is known before the first line.
  g_userType = configValue(QStringLiteral("user_type"));
  QDir dir(log_dir());
  // When the log directory is missing, the function returns before qInstallMessageHandler, so Qt's
  // default handler stays in place.
  if (!dir.exists()) return;
  const QStringList files = dir.entryList(QStringList() << QStringLiteral("*.txt"),
                                          QDir::Files | QDir::System | QDir::Hidden);
  for (const QString& name : files) {
    // Every file whose name contains either suffix is removed, whatever its date or edition, so
    // each run starts with no earlier logs.
    if (name.contains(QLatin1String("-log_admin.txt")) || name.contains(QLatin1String("-log_user.txt")))
      dir.remove(name);
  }
  qInstallMessageHandler(outputMessage);
}
