// Login and PIN pages: user and administrator login, PIN changes, unblock
// and remote unblock (the user's challenge and the administrator's response
// generator).
#include <openssl/crypto.h>

#include <QDebug>
#include <QTreeWidgetItemIterator>

#include <cstring>

#include "common.h"
#include "kivratools.h"
#include "pass_strength.h"
#include "password_dialog.h"
#include "pin_text.h"

namespace {

// Shown whenever a PIN is shorter than kMinPin characters.
const char* const kTooShort = "密码长度不能小于4位";
// Shown by reportPinFailure when the PIN is locked, or wrong with no tries left.
const char* const kLocked = "key已经锁死";
constexpr int kMinPin = 4;
// SKF_GenRemoteUnblockRequest is asked for exactly this many challenge bytes.
constexpr int kChallengeLen = 8;
// The decoded response: 256 hexadecimal characters at most.
constexpr int kResponseMax = 128;
// At most 127 challenge characters are decoded, into a request buffer of 127 / 2 + 1 = 64 bytes.
constexpr int kRespondChallengeChars = 127;
// Size of the PIN buffers passed to the response generator. The handler passes one less than this
// as the limit to setUtf8, which keeps room for a terminating zero.
constexpr int kRespondPinField = 32;

// Failures and refusals warn; successes inform (`done`).
void tip(QWidget* parent, const QString& text, QMessageBox::Icon icon = QMessageBox::Warning) {
  showMessage(parent, icon, QStringLiteral("提示"), text);
}

void done(QWidget* parent, const QString& text) { tip(parent, text, QMessageBox::Information); }

void wipeEdit(QLineEdit* e) { e->clear(); }

// A zero-filled heap buffer that is wiped with OPENSSL_cleanse before it is freed, on every exit
// from its scope. Copying is deleted, so the array can never be freed twice.
struct wiped_buffer {
  explicit wiped_buffer(size_t n) : size(n), data(new unsigned char[n]()) {}
  ~wiped_buffer() {
    OPENSSL_cleanse(data, size);
    delete[] data;
  }
  wiped_buffer(const wiped_buffer&) = delete;
  wiped_buffer& operator=(const wiped_buffer&) = delete;
  size_t size;
  unsigned char* data;
};

}  // namespace

// Pressing Return in the user PIN field runs the same handler as the login button.
void KivraTools::InitPinPages() {
  connect(ui_.pushButton_Logon, &QPushButton::clicked, this, &KivraTools::on_pushButton_Logon_clicked);
  connect(ui_.lineEdit_UserPin, &QLineEdit::returnPressed, this, &KivraTools::on_pushButton_Logon_clicked);
  connect(ui_.pushButton__page_finger_login_admlogin, &QPushButton::clicked, this,
          &KivraTools::on_pushButton__page_finger_login_admlogin_clicked);
  connect(ui_.pushButton_SetUPin, &QPushButton::clicked, this, &KivraTools::on_pushButton_SetUPin_clicked);
  connect(ui_.pushButton_page_modsopin_set, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_modsopin_set_clicked);
  connect(ui_.pushButton_page_unlock_unlock, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_unlock_unlock_clicked);
  connect(ui_.pushButton_GenerateChallengeCode, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_GenerateChallengeCode_clicked);
  connect(ui_.pushButton_Unlock, &QPushButton::clicked, this, &KivraTools::on_pushButton_Unlock_clicked);
  connect(ui_.pushButton_respondpin, &QPushButton::clicked, this, &KivraTools::on_pushButton_respondpin_clicked);
  connect(ui_.pushButton_page_respond_ok, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_respond_ok_clicked);
}

// A device event arriving while a box of a PIN page is open is run after
// the handler, so the tree and the cache stay as the handler found them.
void KivraTools::pinPageBegin() { ++busy_; }

// Handlers can nest, since a modal box may let another click through. Only the outermost
// pinPageEnd, when busy_ drops back to zero, replays the device events queued in the meantime.
void KivraTools::pinPageEnd() {
  --busy_;
  if (busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
}

// Both the token and the application come from the current tree selection. Callers treat a null
// handle as "no application".
HAPPLICATION KivraTools::selectedApplication() const {
  return g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
}

// Example: a wrong PIN with 2 tries left shows retryText with 2 in its "%1". The same code with 0
// tries left shows the locked message instead.
void KivraTools::reportPinFailure(ULONG rv, ULONG retry, const QString& retryText, const QString& failText,
                                  const char* retryLog, const char* failLog) {
  // Only a PIN that is locked, or wrong with no try left, is "locked"; a
  // token that is gone or a transport error is a plain failure.
  if (rv == SAR_PIN_LOCKED || (rv == SAR_PIN_INCORRECT && retry == 0)) {
    qDebug() << "key Has been locked error code: " << rv;
    tip(this, QString::fromUtf8(kLocked));
  } else if (rv == SAR_PIN_INCORRECT) {
    qDebug() << QStringLiteral("%1 error code: %2  residue%3").arg(QLatin1String(retryLog)).arg(rv).arg(retry);
    tip(this, retryText.arg(retry));
  } else {
    qDebug() << QStringLiteral("%1 error code: %2").arg(QLatin1String(failLog)).arg(rv);
    tip(this, failText);
  }
}

// The length check comes before any token call, so a short PIN never uses up a retry. When the
// selection has no application, this returns false without showing a box.
bool KivraTools::verifyPin(ULONG kind, const QString& pin) {
  if (pin.size() < kMinPin) {
    tip(this, QString::fromUtf8(kTooShort));
    return false;
  }
  HAPPLICATION hApp = selectedApplication();
  if (!hApp) return false;
  pin_bytes bytes;
  if (!bytes.set(pin)) {
    tip(this, QStringLiteral("口令编码转换失败"));
    return false;
  }
  ULONG retry = 0;
  const ULONG rv = SKF_VerifyPIN(hApp, kind, bytes.data(), &retry);
  if (rv == SAR_OK) return true;
  reportPinFailure(rv, retry, QStringLiteral("口令错误 剩余重试次数%1"), QStringLiteral("登录失败"),
                   "Password mistake", "Password verification failed");
  return false;
}

// USER_TYPE checks the user PIN of the selected application.
bool KivraTools::user_login(const QString& pin) { return verifyPin(USER_TYPE, pin); }

// ADMIN_TYPE checks the administrator PIN of the selected application.
bool KivraTools::adming_login(const QString& pin) { return verifyPin(ADMIN_TYPE, pin); }

// When the administrator mark is already set, no dialog opens. A cancelled or empty dialog returns
// false. The decoded copy of the PIN is zero-filled after the check, and the mark is set only when
// the check succeeds.
bool KivraTools::adming_login_ui() {
  if (isLoginState(0)) return true;
  password dlg(this);
  if (dlg.exec() != QDialog::Accepted || dlg.text().isEmpty()) return false;
  QString pin = QString::fromUtf8(dlg.text());
  const bool ok = adming_login(pin);
  pin.fill(QChar(0));
  if (ok) setLoginState(0);
  return ok;
}

// The steps run in order, and any failure stops the rest: the complexity or length check, then
// one_login_to_change_pass(1), then the application lookup, then the PIN check. The PIN field is
// cleared only once a check has reached the token. When checks fail earlier, the typed text stays
// in the field.
void KivraTools::on_pushButton_Logon_clicked() {
  pinPageBegin();
  QString pin = ui_.lineEdit_UserPin->text();
  const QString caseCheck = customerValue(QStringLiteral("checkLoginPwdCaseInsensitive"));
  qDebug() << "checkLoginPwdCaseInsensitive:" << caseCheck;
  bool go = true;
  if (caseCheck == QLatin1String("true")) {
    go = pass_check(pin);
  } else if (pin.size() < kMinPin) {
    tip(this, QString::fromUtf8(kTooShort));
    go = false;
  }
  if (go) go = one_login_to_change_pass(1);
  if (go && !selectedApplication()) {
    tip(this, QStringLiteral("设备异常,应用错误"));
    go = false;
  }
  if (go) {
    // The short-PIN check of the verify step also stands behind the
    // complexity check: an empty PIN would start a fingerprint wait.
    const bool ok = user_login(pin);
    wipeEdit(ui_.lineEdit_UserPin);
    if (ok) {
      // After a successful login the certificate page is shown. Fingerprints are loaded only
      // outside the admin edition, and only when the hardware type is not 1. The file list is
      // loaded only when FileMgr is "mgrok".
      ui_.stackedWidget->setCurrentIndex(11);
      setLoginState(1);
      ui_.treeView_ShowCertObject->clear();
      LoadCertInfoDlg();
      if (!isAdminEdition() && getUsbKeyHardwareType() != 1) loadFinger();
      if (customerValue(QStringLiteral("FileMgr")) == QLatin1String("mgrok")) load_file();
    }
  }
  pin.fill(QChar(0));
  pinPageEnd();
}

// When the administrator is already marked, an information box is shown and the typed PIN stays in
// the field. After a successful login, the fingerprint item of the same device is selected in the
// tree, so the tree agrees with page 9.
void KivraTools::on_pushButton__page_finger_login_admlogin_clicked() {
  pinPageBegin();
  QString pin = ui_.lineEdit_page_finger_login_userpin->text();
  if (isLoginState(0)) {
    done(this, QStringLiteral("管理员已登录"));
  } else {
    const bool ok = adming_login(pin);
    wipeEdit(ui_.lineEdit_page_finger_login_userpin);
    if (ok) {
      const QString dev = getSelectSN();
      for (QTreeWidgetItemIterator it(ui_.treeWidget); *it; ++it) {
        const QString text = (*it)->text(0);
        // A token has either a fingerprint item or a finger-vein item; the first one found for the
        // selected device is used.
        if ((text == QStringLiteral("指纹管理") || text == QStringLiteral("指静脉管理")) &&
            keyFields(*it).value(0) == dev) {
          ui_.treeWidget->setCurrentItem(*it);
          break;
        }
      }
      ui_.stackedWidget->setCurrentIndex(9);
      setLoginState(0);
    }
  }
  pin.fill(QChar(0));
  pinPageEnd();
}

// Checks run in this order: the two new PINs match, no spaces, the optional complexity and
// same-as-old checks, then length. A short PIN can therefore get the complexity box before the
// length box. The new PIN may equal the old one unless PasswordCaseInsensitive is "true" and
// AllowSamePassword is "no".
void KivraTools::on_pushButton_SetUPin_clicked() {
  pinPageBegin();
  QString oldPin = ui_.lineEdit_OldUPin->text();
  QString newPin = ui_.lineEdit_NewUPin->text();
  QString confirm = ui_.lineEdit_Confirm_NewUPin->text();
  bool go = true;
  if (newPin != confirm) {
    tip(this, QStringLiteral("两次密码修改不一致"));
    go = false;
  } else if (newPin.contains(QLatin1Char(' '))) {
    tip(this, QStringLiteral("密码中不能有空格"));
    go = false;
  }
  if (go && customerValue(QStringLiteral("PasswordCaseInsensitive")) == QLatin1String("true")) {
    const QString same = customerValue(QStringLiteral("AllowSamePassword"));
    qDebug() << "AllowSamePassword:" << same;
    if (same == QLatin1String("no") && newPin == oldPin) {
      tip(this, QStringLiteral("不能与原密码相同"));
      go = false;
    } else {
      go = pass_check(newPin);
    }
  }
  if (go && (oldPin.size() < kMinPin || newPin.size() < kMinPin || confirm.size() < kMinPin)) {
    tip(this, QString::fromUtf8(kTooShort));
    go = false;
  }
  pin_bytes oldBytes, newBytes;
  if (go && (!oldBytes.set(oldPin) || !newBytes.set(newPin))) {
    tip(this, QStringLiteral("口令编码转换失败"));
    go = false;
  }
  // The token and application selected in the tree, never the first cached.
  HAPPLICATION hApp = go ? selectedApplication() : nullptr;
  if (go && !hApp) {
    tip(this, QStringLiteral("设备异常,应用错误"));
    go = false;
  }
  if (go) {
    ULONG retry = 0;
    const ULONG rv = SKF_ChangePIN(hApp, USER_TYPE, oldBytes.data(), newBytes.data(), &retry);
    // The byte copies are wiped right after the token call, before any box can block, and the
    // fields are cleared whether the change worked or not.
    oldBytes.wipe();
    newBytes.wipe();
    wipeEdit(ui_.lineEdit_OldUPin);
    wipeEdit(ui_.lineEdit_NewUPin);
    wipeEdit(ui_.lineEdit_Confirm_NewUPin);
    if (rv == SAR_OK) {
      done(this, QStringLiteral("口令修改成功"));
      // The user mark is cleared, so the next user operation asks for a login again.
      clearLoginState(1);
      if (!customerValue(QStringLiteral("checkPinNoChangeDays")).isEmpty()) {
        Pass_strength ps;
        // This reads newPin before it is zero-filled below, so it must stay above the fill calls.
        ps.set_ChangePin_Time(newPin, getSelectSN(), getSelectAPP());
      }
    } else {
      reportPinFailure(rv, retry, QStringLiteral("口令修改失败 剩余重试次数%1"), QStringLiteral("口令修改失败"),
                       "Password change failed", "Password change failed");
    }
  }
  oldPin.fill(QChar(0));
  newPin.fill(QChar(0));
  confirm.fill(QChar(0));
  pinPageEnd();
}

// The administrator change checks only that the two new PINs match and the lengths. It applies no
// space, complexity or same-PIN rule, and it clears the administrator mark on success.
void KivraTools::on_pushButton_page_modsopin_set_clicked() {
  pinPageBegin();
  QString oldPin = ui_.lineEdit_page_modsopin_oldpin->text();
  QString newPin = ui_.lineEdit_page_modsopin_newpin->text();
  QString confirm = ui_.lineEdit_page_modsopin_renewpin->text();
  bool go = true;
  if (newPin != confirm) {
    tip(this, QStringLiteral("两次密码修改不一致"));
    go = false;
  } else if (oldPin.size() < kMinPin || newPin.size() < kMinPin || confirm.size() < kMinPin) {
    tip(this, QString::fromUtf8(kTooShort));
    go = false;
  }
  pin_bytes oldBytes, newBytes;
  if (go && (!oldBytes.set(oldPin) || !newBytes.set(newPin))) {
    tip(this, QStringLiteral("口令编码转换失败"));
    go = false;
  }
  if (go) {
    ULONG retry = 0;
    const ULONG rv = SKF_ChangePIN(selectedApplication(), ADMIN_TYPE, oldBytes.data(), newBytes.data(), &retry);
    oldBytes.wipe();
    newBytes.wipe();
    wipeEdit(ui_.lineEdit_page_modsopin_oldpin);
    wipeEdit(ui_.lineEdit_page_modsopin_newpin);
    wipeEdit(ui_.lineEdit_page_modsopin_renewpin);
    if (rv == SAR_OK) {
      done(this, QStringLiteral("管理员密码修改成功"));
      clearLoginState(0);
    } else {
      reportPinFailure(rv, retry, QStringLiteral("口令修改失败 剩余重试次数%1"), QStringLiteral("口令修改失败"),
                       "Password change failed", "Password change failed");
    }
  }
  oldPin.fill(QChar(0));
  newPin.fill(QChar(0));
  confirm.fill(QChar(0));
  pinPageEnd();
}

// The administrator PIN unblocks the user PIN and sets it to the new value. The complexity check
// runs only when UnlockPasswordComplexityEnabled is "true". Success clears the user mark.
void KivraTools::on_pushButton_page_unlock_unlock_clicked() {
  pinPageBegin();
  QString soPin = ui_.lineEdit_page_unlock_pin->text();
  QString newPin = ui_.lineEdit_page_unlock_newpass->text();
  QString confirm = ui_.lineEdit_page_unlock_renewpass->text();
  bool go = true;
  if (newPin != confirm) {
    tip(this, QStringLiteral("两次密码输入不一致"));
    go = false;
  } else if (newPin.contains(QLatin1Char(' '))) {
    tip(this, QStringLiteral("密码中不能有空格"));
    go = false;
  }
  if (go && customerValue(QStringLiteral("UnlockPasswordComplexityEnabled")) == QLatin1String("true"))
    go = pass_check(newPin);
  if (go && (soPin.size() < kMinPin || newPin.size() < kMinPin || confirm.size() < kMinPin)) {
    tip(this, QString::fromUtf8(kTooShort));
    go = false;
  }
  pin_bytes soBytes, newBytes;
  if (go && (!soBytes.set(soPin) || !newBytes.set(newPin))) {
    tip(this, QStringLiteral("口令编码转换失败"));
    go = false;
  }
  if (go) {
    ULONG retry = 0;
    const ULONG rv = SKF_UnblockPIN(selectedApplication(), soBytes.data(), newBytes.data(), &retry);
    soBytes.wipe();
    newBytes.wipe();
    wipeEdit(ui_.lineEdit_page_unlock_pin);
    wipeEdit(ui_.lineEdit_page_unlock_newpass);
    wipeEdit(ui_.lineEdit_page_unlock_renewpass);
    if (rv == SAR_OK) {
      done(this, QStringLiteral("解锁成功"));
      clearLoginState(1);
    } else {
      reportPinFailure(rv, retry, QStringLiteral("解锁失败 剩余解锁次数%1"), QStringLiteral("解锁失败"),
                       "Password change failed", "Unblock failed");
    }
  }
  soPin.fill(QChar(0));
  newPin.fill(QChar(0));
  confirm.fill(QChar(0));
  pinPageEnd();
}

// The challenge buffer starts zeroed. On failure the challenge field keeps its old text; on
// success focus moves to the response field.
void KivraTools::on_pushButton_GenerateChallengeCode_clicked() {
  pinPageBegin();
  unsigned char challenge[kChallengeLen] = {};
  const ULONG rv = SKF_GenRemoteUnblockRequest(selectedApplication(), challenge, kChallengeLen);
  if (rv != SAR_OK) {
    qDebug() << "Failed to generate challenge code error code: " << rv;
    tip(this, QStringLiteral("生成挑战码失败"));
  } else {
    ui_.lineEdit_ChalengeCode->setText(hexUpper(challenge, kChallengeLen));
    ui_.lineEdit_ResponseCode->setFocus();
  }
  pinPageEnd();
}

void KivraTools::on_pushButton_Unlock_clicked() {
  pinPageBegin();
  // toLatin1 turns each character outside Latin-1 into '?'. The accepted length is 1 to 256
  // characters.
  const QByteArray text = ui_.lineEdit_ResponseCode->text().toLatin1();
  if (text.isEmpty() || text.size() > 2 * kResponseMax) {
    showMessage(nullptr, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("应答码长度不合法"));
  } else {
    // Pairs after the first non-hexadecimal one stay zero.
    wiped_buffer response(kResponseMax);
    hexDecode(text, response.data, kResponseMax);
    ULONG retry = 0;
    // The length passed is half the character count. For example, 32 hex characters give 16 bytes,
    // and an odd count such as 33 also gives 16 bytes.
    const ULONG rv = SKF_RemoteUnblockPIN(selectedApplication(), response.data,
                                          static_cast<ULONG>(text.size() / 2), &retry);
    if (rv != SAR_OK) {
      qDebug() << "Remote unblock failed error code: " << rv;
      showMessage(nullptr, QMessageBox::Warning, QStringLiteral("提示"),
                  QStringLiteral("解锁失败：应答码不正确，错误码 = %1(0x%2)\n\t  请电话联系技术支持，反馈解锁失败的错误码")
                      .arg(rv)
                      .arg(rv, 0, 16));
    } else {
      // The token dropped the user's verified state with the new PIN.
      clearLoginState(1);
      showMessage(nullptr, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("解锁用户密码成功"));
      ui_.lineEdit_ChalengeCode->clear();
      ui_.lineEdit_ResponseCode->clear();
    }
  }
  pinPageEnd();
}

// Every field of page 13 is cleared before the page is shown, so PINs and a response from an
// earlier use are not left on screen.
void KivraTools::on_pushButton_respondpin_clicked() {
  ui_.lineEdit_page_respond_challenge->clear();
  ui_.lineEdit_page_respond_sopin->clear();
  ui_.lineEdit_page_respond_newpasswd->clear();
  ui_.textEdit_page_respond_respond->clear();
  ui_.stackedWidget->setCurrentIndex(13);
  ui_.lineEdit_page_respond_challenge->setFocus();
}

void KivraTools::on_pushButton_page_respond_ok_clicked() {
  pinPageBegin();
  const QString challengeText = ui_.lineEdit_page_respond_challenge->text();
  QString soPin = ui_.lineEdit_page_respond_sopin->text();
  QString newPin = ui_.lineEdit_page_respond_newpasswd->text();
  pin_bytes soBytes, newBytes;
  // The challenge must be non-empty, and both PINs must have at least kMinPin characters.
  if (challengeText.isEmpty() || soPin.size() < kMinPin || newPin.size() < kMinPin) {
    tip(this, QStringLiteral("信息不全或密码长度小于4位"));
  } else if (!soBytes.setUtf8(soPin, kRespondPinField - 1) || !newBytes.setUtf8(newPin, kRespondPinField - 1)) {
    tip(this, QStringLiteral("生成应答码失败"));
  } else {
    // The generator reads 16 request bytes: a shorter challenge leaves zeros,
    // never whatever the buffer held before.
    unsigned char request[kRespondChallengeChars / 2 + 1] = {};
    // Only the first 127 characters are kept, so decoding never goes past the 64-byte request
    // buffer.
    const QByteArray hex = swapLetterCase(challengeText.left(kRespondChallengeChars)).toLatin1();
    hexDecode(hex, request, sizeof request);
    char so[kRespondPinField] = {};
    char nu[kRespondPinField] = {};
    std::memcpy(so, soBytes.data(), static_cast<size_t>(soBytes.size()));
    std::memcpy(nu, newBytes.data(), static_cast<size_t>(newBytes.size()));
    unsigned char response[kResponseMax] = {};
    ULONG len = sizeof response;
    const ULONG rv = VKF_GenRemoteUnlockResponseEx(request, so, nu, response, &len);
    OPENSSL_cleanse(so, sizeof so);
    OPENSSL_cleanse(nu, sizeof nu);
    // A reported length larger than the buffer is treated as a failure, so hexUpper never reads
    // past the response array.
    if (rv != SAR_OK || len > sizeof response) {
      qDebug() << QStringLiteral("Failed to generate response code error code: %1").arg(rv);
      tip(this, QStringLiteral("生成应答码失败"));
    } else {
      ui_.textEdit_page_respond_respond->setPlainText(hexUpper(response, static_cast<int>(len)));
    }
  }
  soPin.fill(QChar(0));
  newPin.fill(QChar(0));
  pinPageEnd();
}
