// Token initialisation (page 5) and the label page (page 1).
//
// Initialisation writes the label, authenticates to the device with the
// device key, deletes every application (resetting the fingerprint data of
// those the token cannot delete directly), creates one new application with
// the page's PINs and retry counts and resets the fingerprint area. Every
// failure stops at its step with its own message; what was done stays done.
#include "kivratools.h"

#include <QDebug>
#include <QInputDialog>
#include <QTreeWidgetItemIterator>

#include <openssl/crypto.h>

#include <cstring>

#include "common.h"
#include "sm4_keys.h"

namespace {

const QString kTitle = QStringLiteral("提示");
// Byte limits apply to the encoded forms and are checked before anything is written to the token.
// The PIN minimum counts QString characters instead.
constexpr int kLabelMaxBytes = 24;
constexpr int kAppNameMaxBytes = 31;
constexpr int kPinMinChars = 4;
constexpr ULONG kAnyoneMayCreateFiles = 0xFF;
// Used as the new application's name only when the token listed no application and the name field
// is not in effect.
const char* const kDefaultAppName = "RX7100RSA";
// These defaults are put back into the page's fields only after a successful initialisation.
const char* const kDefaultLabel = "RX7100";
const char* const kDefaultSoPin = "qorvx";
const char* const kDefaultUserPin = "60917253";

// Failures and refusals warn; the successes pass QMessageBox::Information.
void tell(QWidget* parent, const QString& text, QMessageBox::Icon icon = QMessageBox::Warning) {
  showMessage(parent, icon, kTitle, text);
}

// A PIN as the bytes the token API takes, wiped when it goes. Empty when
// the text could not be converted: an empty PIN would ask the token API for
// a fingerprint instead, so it is never sent.
class pin_bytes {
 public:
  explicit pin_bytes(const QString& text) : bytes_(toGb18030(text)) {}
  ~pin_bytes() {
    // OPENSSL_cleanse overwrites the bytes in a way the optimiser may not drop as a dead store,
    // before the QByteArray frees them.
    if (!bytes_.isEmpty()) OPENSSL_cleanse(bytes_.data(), static_cast<size_t>(bytes_.size()));
  }
  // Not copyable, so exactly one object owns and wipes the bytes.
  pin_bytes(const pin_bytes&) = delete;
  pin_bytes& operator=(const pin_bytes&) = delete;
  bool empty() const { return bytes_.isEmpty(); }
  char* data() { return bytes_.data(); }

 private:
  QByteArray bytes_;
};

// Closes an application handle when the step that opened it ends.
class app_guard {
 public:
  explicit app_guard(HAPPLICATION h) : h_(h) {}
  ~app_guard() {
    if (!h_) return;
    // A failed close is only logged, because the destructor runs on paths that have already
    // reported their own result.
    const ULONG rv = SKF_CloseApplication(h_);
    if (rv != SAR_OK) qDebug() << QStringLiteral("SKF_CloseApplication failed error code: %1").arg(rv);
  }
  app_guard(const app_guard&) = delete;
  app_guard& operator=(const app_guard&) = delete;
  // The handle was closed by the token API already (its application was deleted).
  void forget() { h_ = nullptr; }

 private:
  HAPPLICATION h_;
};

// The init button reads "正在初始化" in red while it runs.
class busy_button {
 public:
  // The old text and style sheet are kept and restored when the guard leaves scope, on every
  // return of initSelectedToken after it.
  explicit busy_button(QPushButton* b) : b_(b), text_(b->text()), style_(b->styleSheet()) {
    b_->setText(QStringLiteral("正在初始化"));
    b_->setStyleSheet(QStringLiteral("color: red;"));
    // repaint() draws the new text at once. The token calls that follow block the event loop, so a
    // queued update would appear only after they finish.
    b_->repaint();
  }
  ~busy_button() {
    b_->setText(text_);
    b_->setStyleSheet(style_);
  }
  busy_button(const busy_button&) = delete;
  busy_button& operator=(const busy_button&) = delete;

 private:
  QPushButton* b_;
  QString text_;
  QString style_;
};

// A failed PIN check: "key已经锁死" only for a locked PIN or a wrong one with
// no tries left; a wrong PIN with tries left names them; anything else (a
// token gone, a transport error) gets the plain failure text.
void tellPinFailure(QWidget* parent, ULONG rv, ULONG retry, const QString& wrongWithTries, const QString& failed,
                    const char* logWhat) {
  // A wrong PIN with no tries left counts as locked. For example, SAR_PIN_INCORRECT with retry 0
  // gives key已经锁死, while retry 3 gives wrongWithTries with %1 replaced by 3.
  if (rv == SAR_PIN_LOCKED || (rv == SAR_PIN_INCORRECT && retry == 0)) {
    qDebug() << QStringLiteral("key Has been locked error code: %1").arg(rv);
    tell(parent, QStringLiteral("key已经锁死"));
  } else if (rv == SAR_PIN_INCORRECT) {
    qDebug() << QStringLiteral("%1 error code: %2  residue%3").arg(QLatin1String(logWhat)).arg(rv).arg(retry);
    tell(parent, wrongWithTries.arg(retry));
  } else {
    qDebug() << QStringLiteral("%1 error code: %2").arg(QLatin1String(logWhat)).arg(rv);
    tell(parent, failed);
  }
}

// Answers the device's challenge: 8 random bytes and 8 zero bytes,
// SM4-ECB encrypted under the device key. The key handle is closed and the
// buffers wiped on every path. Empty on success, else the failure text.
QString authenticateDevice(DEVHANDLE hDev) {
  // The 16-byte challenge block: bytes 0..7 come from SKF_GenRandom, and bytes 8..15 stay zero
  // from the initialiser.
  unsigned char block[16] = {};
  // answer is larger than the 16 bytes expected. answerLen tells SKF_Encrypt the full size, and
  // the result is accepted only when exactly 16 bytes come back.
  unsigned char answer[32] = {};
  // Wiping in a destructor covers every return below, including the early failures.
  struct wipe_on_exit {
    unsigned char* a;
    size_t na;
    unsigned char* b;
    size_t nb;
    ~wipe_on_exit() {
      OPENSSL_cleanse(a, na);
      OPENSSL_cleanse(b, nb);
    }
  } wipe{block, sizeof block, answer, sizeof answer};

  ULONG rv = SKF_GenRandom(hDev, block, 8);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("Failed to generate random number error code: %1").arg(rv);
    return QStringLiteral("生成随机数失败");
  }
  HANDLE hKey = nullptr;
  {
    // The key text lives only in this block, whose scope ends as soon as SKF_SetSymmKey has used
    // it.
    sm4_key_text key;
    makeDeviceAuthKey(key);
    rv = SKF_SetSymmKey(hDev, key.data(), SGD_SMS4_ECB, &hKey);
  }
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("Failed to set plaintext symmetric key error code: %1").arg(rv);
    return QStringLiteral("设置明文对称密钥失败");
  }
  auto_handle keyGuard(hKey, auto_handle::key);
  BLOCKCIPHERPARAM param;
  // All fields are zero: ECB uses no IV, and the input is already whole blocks.
  std::memset(&param, 0, sizeof param);
  rv = SKF_EncryptInit(hKey, param);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("Data encryption initialization failed error code: %1").arg(rv);
    return QStringLiteral("数据加密初始化失败");
  }
  ULONG answerLen = sizeof answer;
  rv = SKF_Encrypt(hKey, block, sizeof block, answer, &answerLen);
  if (rv != SAR_OK || answerLen != sizeof block) {
    qDebug() << QStringLiteral("Data encryption operation failed error code: %1").arg(rv);
    return QStringLiteral("数据加密操作失败");
  }
  // Only the 16 bytes of ciphertext are sent, not the whole 32-byte buffer.
  rv = SKF_DevAuth(hDev, answer, sizeof block);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("Equipment certification failure error code: %1").arg(rv);
    return QStringLiteral("设备认证失败");
  }
  return QString();
}

}  // namespace

// A tree row reading 无应用 whose key fields name the selected token means that token holds no
// application. In that case there is no administrator PIN to check before initialising.
bool KivraTools::isNoApp() const {
  const QString dev = getSelectSN();
  for (QTreeWidgetItemIterator it(ui_.treeWidget); *it; ++it) {
    if ((*it)->text(0) == QStringLiteral("无应用") && keyFields(*it).value(0) == dev) return true;
  }
  return false;
}

// Pairs with the ++busy_ at the start of each page operation. Queued device events run only when
// the count drops to zero, so a nested operation never runs them early.
void KivraTools::endPageOperation() {
  // Device events that arrived while a box of the operation was open.
  --busy_;
  if (busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
}

void KivraTools::on_pushButton_init_clicked() {
  // Raising busy_ first makes waitforDevEvent queue any device event that arrives while the
  // message boxes of the initialisation run their own event loops.
  ++busy_;
  const init_outcome outcome = initSelectedToken();
  // The tree must show what the token holds now, also after a failure
  // that came after applications were deleted or created.
  if (outcome != init_outcome::untouched) on_pushButton_Refresh_clicked();
  endPageOperation();
}

// Reads every field before the first box opens, then validates, asks for confirmation, checks the
// current administrator PIN, and changes the token step by step. Every return before the first
// application is deleted gives untouched; returns after that give applications_changed, and full
// success gives done.
KivraTools::init_outcome KivraTools::initSelectedToken() {
  const QString dev = getSelectSN();
  const QString selectedApp = getSelectAPP();
  const QString labelText = ui_.lineEdit_page_init_name->text();
  const QString soText = ui_.lineEdit_page_init_pin->text();
  const int soRetry = ui_.spinBox_page_init_maxcountpin->value();
  const QString userText = ui_.lineEdit_page_init_userpin->text();
  const int userRetry = ui_.spinBox_page_init_maxcount->value();
  const QString appText = ui_.lineEdit_page_init_appname->text();
  QByteArray label = labelToToken(labelText);

  if (label.size() > kLabelMaxBytes) {
    tell(this, QStringLiteral("名称长度不能大于24字节"));
    return init_outcome::untouched;
  }
  if (userText.contains(QLatin1Char(' '))) {
    tell(this, QStringLiteral("密码中不能有空格"));
    return init_outcome::untouched;
  }
  if (showMessage(this, QMessageBox::Question, kTitle, QStringLiteral("key中所有应用将全部删除，是否继续？"),
                  QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
    return init_outcome::untouched;

  // The current administrator PIN is asked for only when the token has an application to verify it
  // against.
  if (!isNoApp()) {
    QInputDialog ask(this);
    ask.setObjectName(QStringLiteral("inputDialog_init_sopin"));
    ask.setWindowTitle(QStringLiteral("身份验证"));
    ask.setLabelText(QStringLiteral("请输入管理员密码"));
    ask.setTextEchoMode(QLineEdit::Password);
    ask.setInputMode(QInputDialog::TextInput);
    if (ask.exec() != QDialog::Accepted) return init_outcome::untouched;
    const QString current = ask.textValue();
    // The dialog's copy of the text is cleared as soon as it has been taken.
    ask.setTextValue(QString());
    pin_bytes pin(current);
    // Both empty checks are needed, because non-empty text can still convert to no bytes.
    if (current.isEmpty() || pin.empty()) {
      tell(this, QStringLiteral("管理员错误不能为空"));
      return init_outcome::untouched;
    }
    ULONG retry = 0;
    // The PIN is checked on the application selected in the tree, before any change, so a wrong
    // PIN leaves the token as it was.
    const ULONG rv = SKF_VerifyPIN(g_pKey->getAppHAPPLICATION(dev, selectedApp), ADMIN_TYPE, pin.data(), &retry);
    if (rv != SAR_OK) {
      tellPinFailure(this, rv, retry, QStringLiteral("管理员错误 剩余重试次数%1"), QStringLiteral("管理员错误"),
                     "Administrator error");
      return init_outcome::untouched;
    }
  }

  // Under this customer setting the new application takes the typed name, which must encode to
  // 1..31 bytes. This check also runs before any token change.
  const bool namedByField =
      customerValue(QStringLiteral("InitSupportsSettingApplicationName")) == QLatin1String("true");
  const QByteArray typedAppName = toGb18030(appText);
  if (namedByField && (typedAppName.isEmpty() || typedAppName.size() > kAppNameMaxBytes)) {
    tell(this, QStringLiteral("应用名错误"));
    return init_outcome::untouched;
  }
  pin_bytes soPin(soText);
  pin_bytes userPin(userText);
  // All these checks run before the token is touched. For example, an SO PIN of 3 characters or a
  // retry count of 0 returns untouched with a single message.
  if (label.isEmpty() || soPin.empty() || userPin.empty() || soRetry <= 0 || userRetry <= 0 ||
      soText.size() < kPinMinChars || userText.size() < kPinMinChars) {
    qDebug() << "Initialization parameters are infinite error code:";
    tell(this, QStringLiteral("初始化参数不全或密码长度小于4位"));
    return init_outcome::untouched;
  }

  busy_button busy(ui_.pushButton_init);
  // The device's bioType, when readable and not -1, overrides the hardware type. Kind 1 skips the
  // fingerprint reset at the end.
  int kind = getUsbKeyHardwareType();
  {
    Struct_DEVINFO_BASE info;
    if (g_pKey->getDevInfo(dev, QString(), info) == SAR_OK && info.bioType != -1) kind = info.bioType;
  }
  const DEVHANDLE hDev = g_pKey->getDevHANDLE(dev);

  // The label is set before authentication, so it stays changed if a later step fails.
  ULONG rv = SKF_SetLabel(hDev, label.data());
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("SKF_SetLabel failed error code: %1").arg(rv);
    tell(this, QStringLiteral("设置Ukey名称失败"));
    return init_outcome::untouched;
  }

  const QString authFailure = authenticateDevice(hDev);
  if (!authFailure.isEmpty()) {
    tell(this, authFailure);
    return init_outcome::untouched;
  }

  // The name list is read into a fixed 256-byte buffer. listSize is clamped to that size before
  // splitting, so a larger reported size is never read past the buffer.
  char list[256] = {};
  ULONG listSize = sizeof list;
  rv = SKF_EnumApplication(hDev, list, &listSize);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("on_pushButton_init_clicked Enumeration application failed error code: %1").arg(rv);
    tell(this, QStringLiteral("枚举应用失败"));
    return init_outcome::untouched;
  }
  const QList<QByteArray> apps = splitNameList(list, qMin<ULONG>(listSize, sizeof list));
  QList<QByteArray> marked;
  init_outcome changed = init_outcome::untouched;
  // Each name is copied so that data() gives the non-const char* the API takes.
  // SAR_APPLICATION_NOT_EXISTS marks an application the token would not delete this way; it is
  // kept for the fingerprint reset below. Any other failure stops here, and changed tells whether
  // something was already deleted.
  for (QByteArray name : apps) {
    rv = SKF_DeleteApplication(hDev, name.data());
    if (rv == SAR_APPLICATION_NOT_EXISTS) {
      marked << name;
    } else if (rv != SAR_OK) {
      qDebug() << QStringLiteral("Failed to delete original application error code: %1").arg(rv);
      tell(this, QStringLiteral("删除原应用失败"));
      return changed;
    } else {
      changed = init_outcome::applications_changed;
    }
  }

  // Examples of the choice: apps {A, B} both deleted with the name field in effect gives the typed
  // name; apps {A} with A marked gives A; no apps with the field not in effect gives
  // kDefaultAppName.
  QByteArray appName;
  if (namedByField && marked.isEmpty())
    appName = typedAppName;
  else if (!apps.isEmpty())
    appName = apps.first();
  else
    appName = kDefaultAppName;

  for (QByteArray name : marked) {
    HAPPLICATION hOld = nullptr;
    rv = SKF_OpenApplication(hDev, name.data(), &hOld);
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("init fun Failed to open application error code: %1").arg(rv);
      tell(this, QStringLiteral("获取应用句柄失败"));
      return changed;
    }
    // The guard closes hOld if either of the two steps below fails.
    app_guard oldGuard(hOld);
    // Each marked application's fingerprint data is reset with the page's retry counts before the
    // second delete attempt.
    rv = SKF_InitializeFinger(hOld, static_cast<ULONG>(soRetry), static_cast<ULONG>(userRetry), 0, 0);
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("Fingerprint device initialization failed error code: %1").arg(rv);
      tell(this, QStringLiteral("设备初始化失败"));
      return changed;
    }
    rv = SKF_DeleteApplication(hDev, name.data());
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("Failed to delete original application error code: %1").arg(rv);
      tell(this, QStringLiteral("删除原应用失败"));
      return changed;
    }
    // After a successful delete the handle must not be closed again, so the guard drops it.
    oldGuard.forget();
    changed = init_outcome::applications_changed;
  }

  HAPPLICATION hApp = nullptr;
  // The retry counts were checked to be positive above, so the casts keep their values.
  rv = SKF_CreateApplication(hDev, appName.data(), soPin.data(), static_cast<DWORD>(soRetry), userPin.data(),
                             static_cast<DWORD>(userRetry), kAnyoneMayCreateFiles, &hApp);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("Application creation failed error code: %1").arg(rv);
    tell(this, QStringLiteral("创建应用失败"));
    return changed;
  }
  // From here on the token holds a new application, so even a later failure makes the caller
  // refresh the tree.
  changed = init_outcome::applications_changed;
  {
    app_guard appGuard(hApp);
    ULONG retry = 0;
    // The new SO PIN is verified on the new handle before the fingerprint steps run on it.
    rv = SKF_VerifyPIN(hApp, ADMIN_TYPE, soPin.data(), &retry);
    if (rv != SAR_OK) {
      tellPinFailure(this, rv, retry, QStringLiteral("口令错误 剩余重试次数%1"), QStringLiteral("口令错误"),
                     "Administrator PIN of the new application");
      return changed;
    }
    // The fingerprint reset runs only for kinds other than 1. All fingerprints on the device are
    // cleared, then the new application's fingerprint data is initialised; a failure in either
    // step gives the same message.
    if (kind != 1) {
      rv = SKF_CleanAllFingers(hDev);
      if (rv == SAR_OK)
        rv = SKF_InitializeFinger(hApp, static_cast<ULONG>(soRetry), static_cast<ULONG>(userRetry), 0, 0);
      if (rv != SAR_OK) {
        qDebug() << QStringLiteral("Fingerprint device initialization failed error code: %1").arg(rv);
        tell(this, QStringLiteral("设备初始化失败"));
        return changed;
      }
    }
  }

  // The fields return to their defaults only after success; a failure leaves what the user typed.
  ui_.lineEdit_page_init_name->setText(QLatin1String(kDefaultLabel));
  if (isCustomer(kCustomer_ZQJ1309260)) {
    ui_.lineEdit_page_init_pin->clear();
    ui_.lineEdit_page_init_userpin->clear();
  } else {
    ui_.lineEdit_page_init_pin->setText(QLatin1String(kDefaultSoPin));
    ui_.lineEdit_page_init_userpin->setText(QLatin1String(kDefaultUserPin));
  }
  closeCertTip();
  tell(this, QStringLiteral("初始化成功"), QMessageBox::Information);
  return init_outcome::done;
}

void KivraTools::on_pushButton_KeyName_Set_clicked() {
  ++busy_;
  setLabelOfSelectedToken();
  endPageOperation();
}

// Refuses an overlong or empty label before touching the token. After success it updates every
// place that shows the label without reading the token again: the token's tree rows, row 0 of the
// information table, devInfo_ and the two page labels.
void KivraTools::setLabelOfSelectedToken() {
  const QString text = ui_.lineedit_KeyName_KeyName->text();
  QByteArray label = labelToToken(text);
  if (label.size() > kLabelMaxBytes) {
    tell(this, QStringLiteral("名称长度不能大于24字节"));
    return;
  }
  if (text.isEmpty() || label.isEmpty()) {
    tell(this, QStringLiteral("名称不能为空"));
    return;
  }
  const QString dev = getSelectSN();
  const ULONG rv = SKF_SetLabel(g_pKey->getDevHANDLE(dev), label.data());
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("key Name setting failed error code: %1").arg(rv);
    tell(this, QStringLiteral("key名称设置失败"));
    return;
  }
  tell(this, QStringLiteral("修改成功"), QMessageBox::Information);
  ui_.lineedit_KeyName_KeyName->clear();
  // Only top-level rows are tokens. Every row whose key fields name the selected token gets the
  // new text, including the UserRole + 1 copy the pages read the label from.
  for (int i = 0; i < ui_.treeWidget->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = ui_.treeWidget->topLevelItem(i);
    if (keyFields(item).value(0) == dev) {
      item->setText(0, text);
      item->setData(0, Qt::UserRole + 1, text);
    }
  }
  // item(0, 1) is null when the table holds no item there, hence the check.
  if (QTableWidgetItem* row0 = ui_.ShowTokenDevInfo->item(0, 1)) row0->setText(text);
  devInfo_.label = text;
  ui_.label_TokenName->setText(text);
  ui_.label_page_finger_login_name->setText(text);
}
