/*
 * Process-wide settings: one timer set built on first use, the log directory and segment-key
 * prefix read from the environment on each call, and a replaceable tray check.
 */
#include "manager_env.h"

#include <QByteArray>
#include <QSystemTrayIcon>

namespace {
bool desktopTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }
}  // namespace

bool (*tray_available)() = desktopTray;

manager_timers& timers() {
  static manager_timers t;
  return t;
}

QString log_dir() {
  QString d = QString::fromLocal8Bit(qgetenv("RX7100_MANAGER_LOG_DIR"));
  if (d.isEmpty()) return QStringLiteral("/var/tmp/");
  if (!d.endsWith('/')) d += '/';
  return d;
}

QString shm_key_prefix() { return QString::fromLocal8Bit(qgetenv("RX7100_MANAGER_SHM_PREFIX")); }
