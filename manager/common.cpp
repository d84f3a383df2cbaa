/*
 * Defines the process-wide globals declared in common.h, together with the shared helpers: QString
 * to and from the GB18030 bytes the token API uses, label decoding that tries UTF-8 before
 * GB18030, modal boxes that carry the customer window icon, and start-up steps. g_pKey stays null
 * until initKey points it at the static g_key, so initKey must run before any token access.
 * customerWindowIcon and installStye resolve their paths against g_curRootPath.
 */
#include "common.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QTextCodec>

bool g_logToConsole = false;
bool g_logToFile = false;
std::mutex g_mutex_qt_log;
UsbKeySystem g_key;
UsbKeySystem* g_pKey = nullptr;
std::unique_ptr<QSharedMemory> g_pSharedMem;

const char* const kTokenRemovedText = "设备已拔出，操作未完成";
const char* const kCustomer_ZQJ130516802 = "ZQJ130516802";
const char* const kCustomer_ZQJ130516803 = "ZQJ130516803";
const char* const kCustomer_ZQJ2108685201 = "ZQJ2108685201";
const char* const kCustomer_ZQJ1403149 = "ZQJ1403149";
const char* const kCustomer_ZQJ1309260 = "ZQJ1309260";

QIcon customerWindowIcon() {
  const QString rel = customerValue(QStringLiteral("WindowIconPath"));
  // With no icon path configured, the result is an empty icon and the box keeps its default.
  if (rel.isEmpty()) return QIcon();
  QImage img(g_curRootPath + rel);
  if (img.isNull()) return QIcon();
  return QIcon(QPixmap::fromImage(img));
}

QByteArray toGb18030(const QString& text) {
  QTextCodec* codec = QTextCodec::codecForName("GB18030");
  if (!codec) {
    qDebug() << "conver1 error";
    // Without the codec the result is an empty array, which callers would pass on as an empty
    // name.
    return QByteArray();
  }
  return codec->fromUnicode(text);
}

QByteArray labelToToken(const QString& label) { return label.toUtf8(); }

QString labelFromToken(const char* data, int len) {
  if (!data || len <= 0) return QString();
  QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
  QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
  const QString text = utf8 ? utf8->toUnicode(data, len, &state) : QString();
  // Text counts as UTF-8 only when nothing was invalid and no incomplete sequence remained at the
  // end; any other text is decoded as GB18030.
  if (utf8 && state.invalidChars == 0 && state.remainingChars == 0) return text;
  return fromGb18030(data, len);
}

QString fromGb18030(const char* data, int len) {
  if (!data) return QString();
  // A negative length means the data is NUL-terminated, so it is measured up to the first NUL.
  if (len < 0) len = static_cast<int>(qstrlen(data));
  QTextCodec* codec = QTextCodec::codecForName("GB18030");
  // Without the GB18030 codec the bytes are read as Latin-1.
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
  // The stylesheet is cut at its first NUL byte, so nothing after one reaches the application.
  if (nul >= 0) bytes.truncate(nul);
  qApp->setStyleSheet(QString::fromLatin1(bytes));
}
