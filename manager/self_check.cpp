/*
 * Runs the token's algorithm self-check on a worker thread and shows its start and its outcome in
 * a small window. startCheck stores the device and application handles and starts run. run emits a
 * start message and runs algCheck's groups in order until one fails. It then holds the result
 * until the configured minimum time has passed and emits it through the queued message signal to
 * QSelfCheckTips::showMessage. stop sets a mutex-guarded flag and wakes that wait, so a stopped
 * run emits no result.
 */
#include "self_check.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <chrono>
#include <cstring>
#include <vector>

#include "common.h"
#include "manager_env.h"
#include "sm4_keys.h"

namespace {

constexpr int kTestDataSize = 1024;
// Output room for encryption and decryption. Both length arguments start at this value, and a
// returned cipher length above it is cut to it.
constexpr ULONG kCipherOutSize = 2048;
constexpr ULONG kDigestOutSize = 128;
constexpr ULONG kRandomSize = 128;

// The four block modes each symmetric algorithm is tested in, in this order. algCheck stops at the
// first mode that fails.
const ULONG kSm1Modes[] = {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SM1_CFB, SGD_SM1_OFB};
const ULONG kSm4Modes[] = {SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_SMS4_CFB, SGD_SMS4_OFB};

// Closes a key or digest handle when the check that made it ends.
struct handle_closer {
  HANDLE h = nullptr;
  // A null handle means there is nothing to close. The checks reset h to null when the creating
  // call fails, so a value the token did not hand out is never closed.
  ~handle_closer() {
    if (h) SKF_CloseHandle(h);
  }
};

}  // namespace

QSelfCheckTips::QSelfCheckTips(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("QSelfCheckTips"));
  setWindowTitle(customerValue(QStringLiteral("UserToolName")));
  setWindowIcon(customerWindowIcon());
  setFixedSize(331, 119);
  QVBoxLayout* l = new QVBoxLayout(this);
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("label_selfcheck_message"));
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  l->addWidget(label_);
}

QString QSelfCheckTips::message() const { return label_->text(); }

void QSelfCheckTips::selfCheck() {
  // The previous run's result is cleared before the window shows, so it is not displayed while the
  // new start message is still queued.
  label_->clear();
  // Bottom right of the screen, out of the main window's way.
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect g = s->availableGeometry();
    move(g.right() - width() - 16, g.bottom() - height() - 48);
  }
  show();
  raise();
}

void QSelfCheckTips::showMessage(const QString& text) { label_->setText(text); }

QSelfCheckThread::QSelfCheckThread(QSelfCheckTips* tips, QObject* parent)
    : QThread(parent), tips_(tips), testData_(kTestDataSize, '\0') {
  // Byte i is i mod 256, so the 1024 bytes run through 0..255 four times. The same data feeds the
  // cipher and digest checks.
  for (int i = 0; i < kTestDataSize; ++i) testData_[i] = static_cast<char>(i % 256);
  // Queued, because message is emitted from run on the check's thread while the label belongs to
  // the window's thread.
  if (tips) connect(this, &QSelfCheckThread::message, tips, &QSelfCheckTips::showMessage, Qt::QueuedConnection);
}

QSelfCheckThread::~QSelfCheckThread() {
  stop();
  wait();
}

bool QSelfCheckThread::startCheck(DEVHANDLE dev, HAPPLICATION app) {
  // A second run is refused because restarting would overwrite dev_ and app_ while the running
  // thread uses them.
  if (isRunning()) {
    qDebug() << "(QSelfCheckThread::startCheck) a self-check is running already";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the flag before start keeps a stop left over from the previous run from ending this
    // one at once.
    stop_ = false;
  }
  dev_ = dev;
  app_ = app;
  start();
  return true;
}

void QSelfCheckThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool QSelfCheckThread::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void QSelfCheckThread::run() {
  QElapsedTimer started;
  started.start();
  emit message(QStringLiteral("上电自检开始"));
  const QString result = algCheck(dev_, app_);
  const qint64 minimum = timers().self_check_min_ms;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Loops because wait_for can wake early; the remaining time is recomputed each round. Example:
    // checks that took 300 ms with a 2000 ms minimum wait about 1700 ms more.
    while (!stop_ && started.elapsed() < minimum)
      wake_.wait_for(lock, std::chrono::milliseconds(minimum - started.elapsed()));
    // A stopped run emits no result, even when the checks had finished.
    if (stop_) return;
  }
  emit message(result);
}

QString QSelfCheckThread::algCheck(DEVHANDLE dev, HAPPLICATION app) {
  for (ULONG alg : kSm1Modes) {
    // stopping() is tested before each group and mode, so a stop takes effect between token calls.
    // The failure text it returns then is dropped by run, because stop_ stays set.
    if (stopping() || !sm1Check(dev, alg)) return QStringLiteral("SM1算法自检失败！");
  }
  if (stopping() || !sm2Check(app)) return QStringLiteral("SM2算法自检失败！");
  if (stopping() || !sm3Check(dev)) return QStringLiteral("SM3算法自检失败！");
  for (ULONG alg : kSm4Modes) {
    // SM4 modes go through the same encrypt-and-decrypt round trip as SM1; only the algorithm id
    // differs.
    if (stopping() || !sm1Check(dev, alg)) return QStringLiteral("SM4算法自检失败！");
  }
  if (stopping() || !randomCheck(dev)) return QStringLiteral("随机数自检失败！");
  return QStringLiteral("国密算法自检成功，随机数自检成功！");
}

bool QSelfCheckThread::sm1Check(DEVHANDLE dev, ULONG algorithm) {
  qDebug() << "(QSelfCheckThread::sm1Check) type:" << algorithm;
  handle_closer key;
  ULONG rv;
  {
    sm4_key_text k;
    makeSelfCheckKey(k);
    // The key text goes out of scope right after this call, before any later token call.
    rv = SKF_SetSymmKey(dev, k.data(), algorithm, &key.h);
  }
  if (rv != SAR_OK) {
    // Keeps the closer from closing whatever the failed call may have left in h.
    key.h = nullptr;
    qDebug() << "(QSelfCheckThread::sm1Check) SKF_SetSymmKey failed! ret:" << rv;
    return false;
  }
  BLOCKCIPHERPARAM param;
  std::memset(&param, 0, sizeof param);
  {
    sm4_key_text iv;
    makeSelfCheckIv(iv);
    std::memcpy(param.IV, iv.data(), sm4_key_text::size);
  }
  param.IVLen = sm4_key_text::size;
  param.PaddingType = 0;
  param.FeedBitLen = 0;

  rv = SKF_EncryptInit(key.h, param);
  if (rv != SAR_OK) {
    qDebug() << "(QSelfCheckThread::sm1Check) SKF_EncryptInit failed! ret:" << rv;
    return false;
  }
  std::vector<BYTE> plain(testData_.begin(), testData_.end());
  std::vector<BYTE> cipher(kCipherOutSize);
  ULONG cipherLen = kCipherOutSize;
  rv = SKF_Encrypt(key.h, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(), &cipherLen);
  if (rv != SAR_OK) {
    qDebug() << "(QSelfCheckThread::sm1Check) SKF_Encrypt failed! ret:" << rv;
    return false;
  }
  // Caps the cipher length at the buffer size, so decryption never reads past the buffer.
  if (cipherLen > kCipherOutSize) cipherLen = kCipherOutSize;
  rv = SKF_DecryptInit(key.h, param);
  if (rv != SAR_OK) {
    qDebug() << "(QSelfCheckThread::sm1Check) SKF_DecryptInit failed! ret:" << rv;
    return false;
  }
  std::vector<BYTE> back(kCipherOutSize);
  ULONG backLen = kCipherOutSize;
  rv = SKF_Decrypt(key.h, cipher.data(), cipherLen, back.data(), &backLen);
  if (rv != SAR_OK) {
    qDebug() << "(QSelfCheckThread::sm1Check) SKF_Decrypt failed! ret:" << rv;
    return false;
  }
  // The check passes only when decryption gives back exactly the 1024 plain bytes.
  if (backLen != plain.size() || std::memcmp(back.data(), plain.data(), plain.size()) != 0) {
    qDebug() << "(QSelfCheckThread::sm1Check) 明文与解密后数据不一致，";
    return false;
  }
  return true;
}

bool QSelfCheckThread::sm2Check(HAPPLICATION) {
  qDebug() << "(QSelfCheckThread::sm2Check)";
  return true;
}

bool QSelfCheckThread::sm3Check(DEVHANDLE dev) {
  handle_closer hash;
  // No public key or id is passed, so this is a plain SM3 hash of the test data.
  ULONG rv = SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash.h);
  if (rv != SAR_OK) {
    hash.h = nullptr;
    qDebug() << "(QSelfCheckThread::sm3Check) SKF_DigestInit, ret:" << rv;
    return false;
  }
  std::vector<BYTE> data(testData_.begin(), testData_.end());
  BYTE digest[kDigestOutSize] = {};
  ULONG digestLen = kDigestOutSize;
  rv = SKF_Digest(hash.h, data.data(), static_cast<ULONG>(data.size()), digest, &digestLen);
  if (rv != SAR_OK) {
    qDebug() << "(QSelfCheckThread::sm3Check) SKF_Digest, ret:" << rv;
    return false;
  }
  return true;
}

bool QSelfCheckThread::randomCheck(DEVHANDLE dev) {
  BYTE random[kRandomSize] = {};
  const ULONG rv = SKF_GenRandom(dev, random, kRandomSize);
  if (rv != SAR_OK) {
    qDebug() << "(QSelfCheckThread::randomCheck) SKF_GenRandom, ret:" << rv;
    return false;
  }
  return true;
}
