// The manager's log: one line per debug, critical or fatal message, to a
// dated file in the log directory and/or the console, as config.ini says.
#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// Reads the sinks from config.ini, deletes the log files of both editions
// from the log directory and installs outputMessage as the message handler.
void installLOG();
void outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);

// "yyyy-MM-dd-log_admin.txt" or "yyyy-MM-dd-log_user.txt" for the edition.
QString logFileName(const QDate& date);
// The line written for one message ("" for a message type that is dropped).
QString formatLogLine(QtMsgType type, const char* file, const char* function, int line,
                      const QString& msg, const QDateTime& when);
