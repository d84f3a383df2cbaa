// One running instance per edition: a two-byte shared-memory segment whose
// first byte is '1' while an instance runs and '2' when a later start asks
// the running instance to show its window.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

// "ONLY-ONE-ADMIN" or "ONLY-ONE-USER" (after the test prefix, if any).
QString instanceSegmentKey();
// The executable name the edition must run under.
QString requiredExecutableName();
// The base name of the program as started.
QString executableName();

// True when this process may go on; false when it must end (exit code 0).
bool CheckInstance();

// Counts the running processes whose first argument's base name is the name.
class ProcessCheck : public QObject {
  Q_OBJECT
 public:
  explicit ProcessCheck(const QString& name, QObject* parent = nullptr);
  int start();
 signals:
  void finish(int count);

 private:
  QString name_;
};

// The running instance's side of the show channel.
class monitorsharemem : public QThread {
  Q_OBJECT
 public:
  explicit monitorsharemem(QObject* parent = nullptr);
  void setrun(bool run) { run_ = run; }
 signals:
  void sudoshow();

 protected:
  void run() override;

 private:
  std::atomic<bool> run_{true};
};
