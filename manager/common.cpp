#include "common.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QSettings>
#include <QTextCodec>

QString g_curRootPath;
CIniFile g_iniFile;
QString g_currentToolType;
QString g_userType;
bool g_logToConsole = false;
bool g_logToFile = false;
std::mutex g_mutex_qt_log;
UsbKeySystem g_key;
UsbKeySystem* g_pKey = nullptr;
std::unique_ptr<QSharedMemory> g_pSharedMem;

const char* const kConfigIni = "/config/config.ini";
const char* const kCustomerIni = "/config/customer.ini";
const char* const kCustomer_ZQJ130516802 = "ZQJ130516802";
const char* const kCustomer_ZQJ130516803 = "ZQJ130516803";
const char* const kCustomer_ZQJ2108685201 = "ZQJ2108685201";
const char* const kCustomer_ZQJ1403149 = "ZQJ1403149";
const char* const kCustomer_ZQJ1309260 = "ZQJ1309260";

long CIniFile::readFileData(const QString& key, QString& value, const QString& path) {
  value.clear();
  if (path.isEmpty() || key.isEmpty()) {
    qDebug() << "readFileData path null";
    return 1;
  }
  QSettings ini(g_curRootPath + path, QSettings::IniFormat);
  ini.setIniCodec("UTF-8");
  value = ini.value(key).toString();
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
  int n = customerValue(key).trimmed().toInt(&ok, 10);
  return ok ? n : 0;
}

bool isCustomer(const char* code) { return g_currentToolType == QLatin1String(code); }

QIcon customerWindowIcon() {
  const QString rel = customerValue(QStringLiteral("WindowIconPath"));
  if (rel.isEmpty()) return QIcon();
  QImage img(g_curRootPath + rel);
  if (img.isNull()) return QIcon();
  return QIcon(QPixmap::fromImage(img));
}

QByteArray toGb18030(const QString& text) {
  QTextCodec* codec = QTextCodec::codecForName("GB18030");
  if (!codec) {
    qDebug() << "conver1 error";
    return QByteArray();
  }
  return codec->fromUnicode(text);
}

QString fromGb18030(const char* data, int len) {
  if (!data) return QString();
  if (len < 0) len = static_cast<int>(qstrlen(data));
  QTextCodec* codec = QTextCodec::codecForName("GB18030");
  if (!codec) return QString::fromLatin1(data, len);
  return codec->toUnicode(data, len);
}

QMessageBox::StandardButton showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setWindowIcon(customerWindowIcon());
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void loadCurrentToolType() {
  qDebug() << "loadCurrentToolType";
  g_currentToolType = configValue(QStringLiteral("dz_customer"));
  g_userType = configValue(QStringLiteral("user_type"));
  qDebug() << "g_currentToolType:" << g_currentToolType;
  qDebug() << "g_userType:" << g_userType;
}

void initKey() { g_pKey = &g_key; }

void installStye() {
  qDebug() << "installStye";
  QFile qss(g_curRootPath + "/image/disk.qss");
  if (!qss.open(QFile::ReadOnly)) {
    qDebug() << "qss file failed";
    return;
  }
  QByteArray bytes = qss.readAll();
  const int nul = bytes.indexOf('\0');
  if (nul >= 0) bytes.truncate(nul);
  qApp->setStyleSheet(QString::fromLatin1(bytes));
}
