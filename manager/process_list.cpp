#include "process_list.h"

#include <QDebug>
#include <QProcess>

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
    const int rc = QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-9"), QStringLiteral("--"), n});
    qDebug() << "pkill -9 --" << n << "exit:" << rc;
  }
}
