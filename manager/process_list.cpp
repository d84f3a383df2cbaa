/*
 * Finds and ends processes from the output of ps run with psArguments or psPidArguments.
 * countProcessesNamed compares the base name of the first argument exactly,
 * countProcessesNamedWithEnv also needs an exact entry in the process's environ under procRoot,
 * and anyNamedProcessRuns matches substrings. Browser names come from a setting split on "&&&",
 * and killProcessesNamed sends SIGKILL through pkill.
 */
#include "process_list.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

// The trailing "=" in "args=" suppresses the header line, so every output line is one command
// line.
QStringList psArguments() { return {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("args=")}; }

QStringList splitPsOutput(const QByteArray& output) {
  QStringList lines;
  for (const QString& l : QString::fromLocal8Bit(output).split('\n')) {
    if (!l.trimmed().isEmpty()) lines << l;
  }
  return lines;
}

QString firstArgBaseName(const QString& commandLine) {
  const QString t = commandLine.trimmed();
  if (t.isEmpty()) return QString();
  int end = 0;
  while (end < t.size() && !t.at(end).isSpace()) ++end;
  const QString first = t.left(end);
  // For example "/usr/bin/foo --x" gives "foo"; a name without '/' comes back whole, since
  // lastIndexOf gives -1.
  return first.mid(first.lastIndexOf('/') + 1);
}

int countProcessesNamed(const QStringList& commandLines, const QString& name) {
  if (name.isEmpty()) return 0;
  int n = 0;
  for (const QString& l : commandLines) {
    if (firstArgBaseName(l) == name) ++n;
  }
  return n;
}

QStringList psPidArguments() {
  return {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("pid="), QStringLiteral("-o"), QStringLiteral("args=")};
}

int countProcessesNamedWithEnv(const QStringList& pidLines, const QString& name, const QByteArray& entry,
                               const QString& procRoot) {
  if (name.isEmpty()) return 0;
  int n = 0;
  for (const QString& line : pidLines) {
    const QString t = line.trimmed();
    // Each line is "pid args"; a line without a space, or one that starts with a space after
    // trimming, is skipped.
    const int space = t.indexOf(' ');
    if (space <= 0) continue;
    bool ok = false;
    const qint64 pid = t.left(space).toLongLong(&ok);
    if (!ok || pid <= 0 || firstArgBaseName(t.mid(space + 1)) != name) continue;
    QFile env(procRoot + "/" + QString::number(pid) + "/environ");
    if (!env.open(QIODevice::ReadOnly)) continue;
    // At most 1 MiB of the environment is read; entries are NUL-separated and must equal `entry`
    // exactly, such as "KEY=VALUE". An unreadable environ, as of another user's process, is
    // skipped.
    const QByteArray all = env.read(1 << 20);
    for (const QByteArray& e : all.split('\0')) {
      if (e == entry) {
        ++n;
        break;
      }
    }
  }
  return n;
}

QStringList splitBrowserNames(const QString& setting) {
  QStringList names;
  for (const QString& part : setting.split(QStringLiteral("&&&"))) {
    const QString n = part.trimmed();
    if (!n.isEmpty()) names << n;
  }
  return names;
}

bool anyNamedProcessRuns(const QStringList& commandLines, const QStringList& names) {
  for (const QString& l : commandLines) {
    if (l.trimmed().isEmpty()) continue;
    // Unlike countProcessesNamed, this takes everything after the last '/' of the whole line,
    // arguments included, and a name matches anywhere in it.
    const QString tail = l.mid(l.lastIndexOf('/') + 1);
    for (const QString& n : names) {
      if (!n.isEmpty() && tail.contains(n)) return true;
    }
  }
  return false;
}

void killProcessesNamed(const QStringList& names) {
  for (const QString& n : names) {
    if (n.trimmed().isEmpty()) continue;
    // "--" keeps a name that begins with '-' from being read as an option; pkill treats the name
    // as a pattern matched against process names.
    const int rc = QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-9"), QStringLiteral("--"), n});
    qDebug() << "pkill -9 --" << n << "exit:" << rc;
  }
}
