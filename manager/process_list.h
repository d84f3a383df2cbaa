// Process listing and killing by name for the single-instance check and the
// browser handling. "ps" and "pkill" run with argument lists, never through
// a shell, and the listing is filtered here.
#pragma once

#include <QString>
#include <QStringList>

// Arguments of "ps" that print one command line per process.
QStringList psArguments();
// Splits "ps" output into its non-empty lines.
QStringList splitPsOutput(const QByteArray& output);
// The base name of the first argument of a command line ("" for an empty line).
QString firstArgBaseName(const QString& commandLine);
// Number of command lines whose first argument's base name equals `name`.
int countProcessesNamed(const QStringList& commandLines, const QString& name);
// `ps` arguments that put the process id in front of the command line.
QStringList psPidArguments();
// Of the lines "PID COMMAND LINE", counts those whose first argument has the
// base name and whose environment (/proc/PID/environ under `procRoot`)
// holds the entry "KEY=VALUE". Processes whose environment cannot be read
// do not count.
int countProcessesNamedWithEnv(const QStringList& pidLines, const QString& name, const QByteArray& entry,
                               const QString& procRoot = QStringLiteral("/proc"));

// The browser names of an OutKeyCloseExplorerName value: split at "&&&",
// trimmed, empty entries dropped.
QStringList splitBrowserNames(const QString& setting);
// Whether one of the command lines (the text after its last "/") contains
// one of the names.
bool anyNamedProcessRuns(const QStringList& commandLines, const QStringList& names);
// "pkill -9 -- NAME" for every non-empty name.
void killProcessesNamed(const QStringList& names);
