/*
 * Keeps one running instance per edition using a two-byte shared memory segment, and asks the
 * running instance to show itself when a second start is refused. CheckInstance checks the
 * executable name, then creates the segment. If the segment already exists, it attaches, locks it
 * and counts processes of the same name with ProcessCheck; more than one means another instance
 * runs, so it writes '2' into the first byte and refuses. monitorsharemem polls the segment in the
 * running instance, turns '2' back into '1' and emits sudoshow.
 */
#include "single_instance.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QProcess>

#include "common.h"
#include "manager_env.h"
#include "process_list.h"

QString instanceSegmentKey() {
  return shm_key_prefix() + (isAdminEdition() ? QStringLiteral("ONLY-ONE-ADMIN") : QStringLiteral("ONLY-ONE-USER"));
}

QString requiredExecutableName() {
  return isAdminEdition() ? QStringLiteral("RX7100Admin") : QStringLiteral("RX7100User");
}

QString executableName() {
  const QStringList args = QCoreApplication::arguments();
  if (args.isEmpty()) return QCoreApplication::applicationName();
  return QFileInfo(args.first()).fileName();
}

ProcessCheck::ProcessCheck(const QString& name, QObject* parent) : QObject(parent), name_(name) {}

int ProcessCheck::start() {
  // With a segment prefix (tests), only the instances sharing that prefix
  // share the segment: instances of the same name run by the user do not
  // count.
  const QString prefix = shm_key_prefix();
  QProcess ps;
  // Without a prefix, plain command lines are counted by name. With one, ps also prints process
  // ids so that each process's environment can be checked for the same prefix.
  ps.start(QStringLiteral("ps"), prefix.isEmpty() ? psArguments() : psPidArguments());
  QByteArray out;
  if (ps.waitForStarted(timers().ps_timeout_ms)) {
    // A ps that has not finished by then is killed below; output it wrote before the timeout still
    // counts.
    ps.waitForFinished(timers().ps_timeout_ms);  // what arrived by then counts
    out = ps.readAllStandardOutput();
  }
  if (ps.state() != QProcess::NotRunning) {
    ps.kill();
    ps.waitForFinished(1000);
  }
  const int count = prefix.isEmpty()
                        ? countProcessesNamed(splitPsOutput(out), name_)
                        : countProcessesNamedWithEnv(splitPsOutput(out), name_,
                                                     "RX7100_MANAGER_SHM_PREFIX=" + prefix.toLocal8Bit());
  emit finish(count);
  return count;
}

bool CheckInstance() {
  const QString check = customerValue(QStringLiteral("checkProcessName"));
  qDebug() << "checkProcessName :" << check;
  // Only the exact text "false" turns the check off; any other value keeps it on.
  if (check == QLatin1String("false")) return true;

  const QString exe = executableName();
  if (exe != requiredExecutableName()) {
    if (isAdminEdition()) qDebug() << "exe name:" << exe;
    qDebug() << "exe name error";
    return false;
  }

  const QString key = instanceSegmentKey();
  if (!g_pSharedMem) g_pSharedMem.reset(new QSharedMemory(key));
  else if (g_pSharedMem->key() != key) g_pSharedMem->setKey(key);
  QSharedMemory& shm = *g_pSharedMem;

  // create fails when the segment exists, which is the case handled below. A created segment stays
  // attached through g_pSharedMem for this instance's lifetime.
  if (shm.create(2, QSharedMemory::ReadWrite)) {
    shm.lock();
    if (shm.data()) static_cast<char*>(shm.data())[0] = '1';
    shm.unlock();
    return true;
  }
  if (!shm.attach(QSharedMemory::ReadWrite)) {
    qDebug() << QStringLiteral("无法打开共享内存文件：") << shm.errorString();
    return false;
  }
  if (!shm.lock()) {
    qDebug() << QStringLiteral("无法锁定共享内存文件：") << shm.errorString();
    shm.detach();
    return false;
  }
  char* data = static_cast<char*>(shm.data());
  if (!data) {
    shm.unlock();
    shm.detach();
    // A segment with no data pointer does not block the start.
    return true;
  }
  ProcessCheck counter(exe);
  // The count includes this process, so one other instance gives 2 and the start is refused.
  if (counter.start() > 1) {
    data[0] = '2';
    qDebug() << "One program has been started. You cannot start another";
    shm.unlock();
    shm.detach();
    return false;
  }
  // A segment left behind by an instance that is gone: take it over and keep
  // it attached, so that it lives as long as this instance and the next
  // start finds it.
  data[0] = '1';
  shm.unlock();
  return true;
}

monitorsharemem::monitorsharemem(QObject* parent) : QThread(parent) {}

void monitorsharemem::run() {
  const QString key = instanceSegmentKey();
  while (run_) {
    QSharedMemory shm(key);
    if (shm.attach(QSharedMemory::ReadWrite)) {
      if (shm.lock()) {
        char* data = static_cast<char*>(shm.data());
        bool show = false;
        // Test and reset happen under the lock, so a '2' written by a refused start is turned back
        // into '1' once. sudoshow is emitted only after unlocking.
        if (data && data[0] == '2') {
          data[0] = '1';
          show = true;
        }
        shm.unlock();
        if (show) emit sudoshow();
      }
      shm.detach();
    }
    QThread::msleep(static_cast<unsigned long>(timers().shm_poll_ms));
  }
}
