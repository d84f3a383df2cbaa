/*
 * Holds the installation root and the customer and edition globals, and reads and writes the two
 * INI files under the root through QSettings in UTF-8. configValue, customerValue and
 * customerNumber turn a key into a section/key look-up in config.ini or customer.ini. They give an
 * empty string or 0 when nothing is found.
 */
#include "settings.h"

#include <QDebug>
#include <QSettings>

QString g_curRootPath;
CIniFile g_iniFile;
QString g_currentToolType;
QString g_userType;

const char* const kConfigIni = "/config/config.ini";
const char* const kCustomerIni = "/config/customer.ini";

long CIniFile::readFileData(const QString& key, QString& value, const QString& path) {
  value.clear();
  if (path.isEmpty() || key.isEmpty()) {
    qDebug() << "readFileData path null";
    return 1;
  }
  QSettings ini(g_curRootPath + path, QSettings::IniFormat);
  ini.setIniCodec("UTF-8");
  value = ini.value(key).toString();
  // An empty value, a missing key and a missing file all give 2; they are not told apart.
  return value.isEmpty() ? 2 : 0;
}

long CIniFile::writeFileData(const QString& group, const QString& key, const QString& value,
                             const QString& path) {
  if (path.isEmpty()) {
    qDebug() << "writeFileData path null";
    return 1;
  }
  QSettings ini(g_curRootPath + path, QSettings::IniFormat);
  // Written in the same encoding it is read in, so no other value is garbled.
  ini.setIniCodec("UTF-8");
  ini.beginGroup(group);
  ini.setValue(key, value);
  ini.endGroup();
  ini.sync();
  return 0;
}

bool isAdminEdition() { return g_userType == QLatin1String("admin_user"); }

QString configValue(const QString& key) {
  QString v;
  g_iniFile.readFileData(QStringLiteral("COMMON/") + key, v, kConfigIni);
  return v;
}

QString customerValue(const QString& key) {
  QString v;
  g_iniFile.readFileData(g_currentToolType + "/" + key, v, kCustomerIni);
  return v;
}

int customerNumber(const QString& key) {
  bool ok = false;
  // Surrounding spaces are dropped first: " 12 " gives 12, while "12a" gives 0.
  int n = customerValue(key).trimmed().toInt(&ok, 10);
  return ok ? n : 0;
}

bool isCustomer(const char* code) { return g_currentToolType == QLatin1String(code); }
