#include "pass_strength.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common.h"
#include "pin_text.h"
#include "settings.h"

Pass_strength::Pass_strength() : m_rules_path(g_curRootPath + "/config/pv") {
  qDebug() << "m_rules_path:" << m_rules_path;
}

QString Pass_strength::defaultRule() {
  return QStringLiteral("^(?=.{8,})(?=.*[A-Z])(?=.*[a-z])(?=.*[0-9])(?=.*[^A-Za-z0-9]).*$");
}

bool Pass_strength::writeFile(const char* op) {
  if (m_rules.isEmpty()) m_rules = defaultRule();
  QFile f(m_rules_path);
  if (!f.open(QIODevice::ReadWrite)) {
    qDebug() << "(" << op << ") open [" << m_rules_path << "] failed!";
    return false;
  }
  QDataStream out(&f);
  out.setVersion(QDataStream::Qt_4_1);  // stream version 7
  out << m_rules;
  return out.status() == QDataStream::Ok;
}

bool Pass_strength::set_rules(const QString& rule) {
  m_rules = rule;
  const bool ok = writeFile("set_rules");
  qDebug() << "(set_rules) m_rules:" << m_rules;
  return ok;
}

bool Pass_strength::write_rules() {
  const bool ok = writeFile("write_rules");
  qDebug() << "(write_rules) m_rules:" << m_rules;
  return ok;
}

bool Pass_strength::load_rules() {
  QFile f(m_rules_path);
  if (!f.open(QIODevice::ReadWrite)) {
    qDebug() << "(load_rules) open [" << m_rules_path << "] failed!";
    return false;
  }
  QDataStream in(&f);
  in.setVersion(QDataStream::Qt_4_1);
  QString rule;
  in >> rule;
  m_rules = (in.status() == QDataStream::Ok && !rule.isEmpty()) ? rule : defaultRule();
  qDebug() << "(load_rules) m_rules:" << m_rules;
  return true;
}

bool Pass_strength::pass_strength_validator(const QString& pin) {
  const QString rule = m_rules.isEmpty() ? defaultRule() : m_rules;
  // The whole PIN must be acceptable, not a beginning of an acceptable one.
  const QRegularExpression re(QRegularExpression::anchoredPattern(rule));
  const bool ok = re.isValid() && re.match(pin).hasMatch();
  qDebug() << (ok ? "pass_strength_validator true" : "pass_strength_validator false");
  return ok;
}

const char* const kPassChangeDateFile = "pass_change_date";

QByteArray passChangeDateContent(const QDate& day) {
  return (QStringLiteral("last_date=") + day.toString(QStringLiteral("yyyyMMdd")) + QLatin1Char('\n')).toUtf8();
}

namespace {

void dateTip(const QString& text) {
  showMessage(nullptr, QMessageBox::Information, QStringLiteral("提示"), text);
}

// Bound for a file list the token answers.
constexpr ULONG kMaxFileList = 64 * 1024;

}  // namespace

bool Pass_strength::set_ChangePin_Time(const QString& pin, const QString& dev, const QString& app) {
  HAPPLICATION hApp = g_pKey ? g_pKey->getAppHAPPLICATION(dev, app) : nullptr;
  if (!hApp) return false;
  ULONG size = 0;
  ULONG rv = SKF_EnumFiles(hApp, nullptr, &size);
  if (rv != SAR_OK || size > kMaxFileList) {
    qDebug() << "Failed to enumerate file size error code: " << rv;
    dateTip(QStringLiteral("枚举文件列表大小失败"));
    return false;
  }
  bool listed = false;
  if (size > 0) {
    std::vector<char> list(size + 1, '\0');
    ULONG got = size;
    rv = SKF_EnumFiles(hApp, list.data(), &got);
    if (rv != SAR_OK) {
      qDebug() << "Failed to enumerate file error code: " << rv;
      dateTip(QStringLiteral("枚举文件列表失败"));
      return false;
    }
    for (const QByteArray& name : splitNameList(list.data(), std::min(got, size)))
      listed = listed || name == kPassChangeDateFile;
  }
  QByteArray fileName(kPassChangeDateFile);
  if (!listed) {
    rv = SKF_CreateFile(hApp, fileName.data(), kPassChangeDateSize, 0xFF, 0xFF);
    if (rv != SAR_OK) {
      qDebug() << "Failed to create date file error code: " << rv;
      dateTip(QStringLiteral("创建日期文件失败"));
      return false;
    }
  }
  pin_bytes bytes;
  ULONG retry = 0;
  rv = bytes.set(pin) ? SKF_VerifyPIN(hApp, USER_TYPE, bytes.data(), &retry) : SAR_INVALIDPARAMERR;
  bytes.wipe();
  if (rv != SAR_OK) {
    qDebug() << "User login failed error code: " << rv;
    dateTip(QStringLiteral("用户登录失败"));
    return false;
  }
  QByteArray content = passChangeDateContent(QDate::currentDate());
  rv = SKF_WriteFile(hApp, fileName.data(), 0, reinterpret_cast<BYTE*>(content.data()),
                     static_cast<ULONG>(content.size()));
  if (rv != SAR_OK) {
    qDebug() << "Failed to write file error code: " << rv;
    dateTip(QStringLiteral("写入文件失败"));
    return false;
  }
  return true;
}

int Pass_strength::compare_date_for_changepin(int days, const QString& dev, const QString& app) {
  QByteArray devName = dev.toUtf8();
  QByteArray appName = app.toUtf8();
  DEVHANDLE hDev = nullptr;
  if (SKF_ConnectDev(devName.data(), &hDev) != SAR_OK || !hDev) {
    qDebug() << "SKF_ConnectDev failed!";
    return 3;
  }
  auto_handle devGuard(hDev, auto_handle::device);
  HAPPLICATION hApp = nullptr;
  if (SKF_OpenApplication(hDev, appName.data(), &hApp) != SAR_OK || !hApp) {
    qDebug() << "SKF_OpenApplication failed!";
    return 3;
  }
  auto_handle appGuard(hApp, auto_handle::application);
  char buf[kPassChangeDateSize + 1] = {};
  ULONG len = kPassChangeDateSize;
  QByteArray fileName(kPassChangeDateFile);
  const ULONG rv = SKF_ReadFile(hApp, fileName.data(), 0, kPassChangeDateSize, reinterpret_cast<BYTE*>(buf), &len);
  if (rv == SAR_FILE_NOT_EXIST) return 2;
  if (rv != SAR_OK) {
    qDebug() << "Failed to load file error code: " << rv;
    dateTip(QStringLiteral("读取文件失败"));
    return 3;
  }
  if (len > kPassChangeDateSize) len = kPassChangeDateSize;
  const QString text = QString::fromUtf8(buf, static_cast<int>(strnlen(buf, len)));
  qDebug() << "str_tmp:" << text;
  if (text.isEmpty()) return 3;
  const int eq = text.indexOf(QLatin1Char('='));
  const QString dateText = eq < 0 ? QString() : text.mid(eq + 1, 8);
  qDebug() << "PIN last change date:" << dateText;
  const QDate last = QDate::fromString(dateText, QStringLiteral("yyyyMMdd"));
  // A file that holds no date is not taken as a date long past.
  if (!last.isValid()) return 3;
  const qint64 d = qAbs(QDate::currentDate().daysTo(last));
  return days > d ? 1 : 0;
}

QString buildPasswordRule(int length, int upper, int lower, int digits, int special) {
  if (upper == 0 && lower == 0 && digits == 0 && special == 0) return QString();
  if (length <= 3) length = 4;
  if (length > 16) length = 16;
  QString r = QStringLiteral("^(?=.{%1,})").arg(length);
  struct cls {
    int sw;
    const char* set;
  } classes[] = {{upper, "[A-Z]"}, {lower, "[a-z]"}, {digits, "[0-9]"}, {special, "[^A-Za-z0-9]"}};
  for (const cls& c : classes) {
    r += (c.sw == 1 ? QStringLiteral("(?=.*") : QStringLiteral("(?!.*")) + QLatin1String(c.set) + ")";
  }
  return r + QStringLiteral(".*$");
}

void load_pass_model() {
  qDebug() << "load_pass_model";
  if (customerNumber(QStringLiteral("PasswordComplexityEnabled")) != 1) return;
  const QString rule = buildPasswordRule(customerNumber(QStringLiteral("MinPasswordLength")),
                                         customerNumber(QStringLiteral("ContainsUppercaseCharacter")),
                                         customerNumber(QStringLiteral("ContainsLowercaseCharacter")),
                                         customerNumber(QStringLiteral("ContainsNumbers")),
                                         customerNumber(QStringLiteral("ContainsSpecialCharacters")));
  if (rule.isEmpty()) return;
  Pass_strength ps;
  ps.set_rules(rule);
}

int decodeMaxRetries(const QString& value) {
  QString pair;
  if (value.size() > 2) pair += value.at(2);
  if (value.size() > 10) pair += value.at(10);
  bool ok = false;
  const int n = pair.toInt(&ok, 10);
  return (ok && n == 15) ? 15 : 14;
}
