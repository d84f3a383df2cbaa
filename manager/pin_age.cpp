// The PIN-age file on the token: the date of the last user PIN change,
// written after a change and compared at start-up and insertion.
#include <QDate>
#include <QDebug>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common.h"
#include "pass_strength.h"
#include "pin_text.h"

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
  // A null buffer asks only for the list size; a list over 64 KiB is refused before anything is
  // allocated.
  ULONG rv = SKF_EnumFiles(hApp, nullptr, &size);
  if (rv != SAR_OK || size > kMaxFileList) {
    qDebug() << "Failed to enumerate file size error code: " << rv;
    dateTip(QStringLiteral("枚举文件列表大小失败"));
    return false;
  }
  bool listed = false;
  if (size > 0) {
    // One byte more than the reported size, zero-filled, so the list always ends in a NUL even if
    // the token fills every byte.
    std::vector<char> list(size + 1, '\0');
    ULONG got = size;
    rv = SKF_EnumFiles(hApp, list.data(), &got);
    if (rv != SAR_OK) {
      qDebug() << "Failed to enumerate file error code: " << rv;
      dateTip(QStringLiteral("枚举文件列表失败"));
      return false;
    }
    // std::min keeps the split within the allocated size should the second call report more bytes
    // than the first.
    for (const QByteArray& name : splitNameList(list.data(), std::min(got, size)))
      listed = listed || name == kPassChangeDateFile;
  }
  QByteArray fileName(kPassChangeDateFile);
  // The file is made 19 bytes long, exactly the length of passChangeDateContent: "last_date="
  // (10), eight date digits and a newline.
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
  // The PIN is converted to GB18030 by pin_bytes; a conversion failure is reported as a parameter
  // error and takes the same "login failed" path as a wrong PIN.
  rv = bytes.set(pin) ? SKF_VerifyPIN(hApp, USER_TYPE, bytes.data(), &retry) : SAR_INVALIDPARAMERR;
  // The PIN bytes are wiped right after verification, before the file is written.
  bytes.wipe();
  if (rv != SAR_OK) {
    qDebug() << "User login failed error code: " << rv;
    dateTip(QStringLiteral("用户登录失败"));
    return false;
  }
  // The write starts at offset 0 and replaces the whole 19-byte date of an earlier change.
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
  QByteArray appName = toGb18030(app);  // application names travel as GB18030
  DEVHANDLE hDev = nullptr;
  if (SKF_ConnectDev(devName.data(), &hDev) != SAR_OK || !hDev) {
    qDebug() << "SKF_ConnectDev failed!";
    return 3;
  }
  // Each guard is made only after its handle was obtained, so it never holds a null handle.
  auto_handle devGuard(hDev, auto_handle::device);
  HAPPLICATION hApp = nullptr;
  if (SKF_OpenApplication(hDev, appName.data(), &hApp) != SAR_OK || !hApp) {
    qDebug() << "SKF_OpenApplication failed!";
    return 3;
  }
  auto_handle appGuard(hApp, auto_handle::application);
  // One byte beyond the file size stays zero, so the text is always terminated.
  char buf[kPassChangeDateSize + 1] = {};
  ULONG len = kPassChangeDateSize;
  QByteArray fileName(kPassChangeDateFile);
  const ULONG rv = SKF_ReadFile(hApp, fileName.data(), 0, kPassChangeDateSize, reinterpret_cast<BYTE*>(buf), &len);
  // A missing file gives 2 without a message; check_change_pin_time shows its own reminder for
  // that case.
  if (rv == SAR_FILE_NOT_EXIST) return 2;
  if (rv != SAR_OK) {
    qDebug() << "Failed to load file error code: " << rv;
    dateTip(QStringLiteral("读取文件失败"));
    return 3;
  }
  if (len > kPassChangeDateSize) len = kPassChangeDateSize;
  // strnlen stops at the first NUL, so bytes the token returns after one are ignored.
  const QString text = QString::fromUtf8(buf, static_cast<int>(strnlen(buf, len)));
  qDebug() << "str_tmp:" << text;
  if (text.isEmpty()) return 3;
  const int eq = text.indexOf(QLatin1Char('='));
  // The eight characters after the first '=' are taken as yyyyMMdd; text without '=' gives an
  // empty string and so an invalid date.
  const QString dateText = eq < 0 ? QString() : text.mid(eq + 1, 8);
  qDebug() << "PIN last change date:" << dateText;
  const QDate last = QDate::fromString(dateText, QStringLiteral("yyyyMMdd"));
  // A file that holds no date is not taken as a date long past.
  if (!last.isValid()) return 3;
  // The distance is taken without sign, so a date in the future also counts as days elapsed. With
  // days 90, a change 30 days ago gives 1; one exactly 90 days ago gives 0, since 90 > 90 is
  // false.
  const qint64 d = qAbs(QDate::currentDate().daysTo(last));
  return days > d ? 1 : 0;
}
