/*
 * A modal dialog drives one QTipsThread worker at a time and turns its queued signals into text,
 * images and progress. changetextofother sends a word and a number that changeTextofimage maps to
 * a display state; closetip and errortip lead to finish, and sendID enables retry. Retry and learn
 * restart the worker in a new mode. Every path to closing goes through finish, which runs once,
 * stops the timer, joins and deletes the worker, and ends Accepted only when succ_ is set.
 */
#include "waitfortips.h"

#include <QCloseEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "common.h"
#include "kivratools.h"
#include "manager_env.h"
#include "qtipsthread.h"

WaitForTips::WaitForTips(int position, const QString& title, int mode, int kind, KivraTools* parent)
    : QDialog(parent), main_(parent), position_(position), mode_(mode), kind_(kind),
      vein_(parent && parent->getUsbKeyHardwareType() == 5) {
  setObjectName(QStringLiteral("WaitForTips"));
  setWindowTitle(title);
  setWindowIcon(customerWindowIcon());
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setModal(true);
  setFixedSize(360, 300);

  QVBoxLayout* v = new QVBoxLayout(this);
  instruction_ = new QLabel(this);
  instruction_->setObjectName(QStringLiteral("label_instruction"));
  instruction_->setWordWrap(true);
  image_ = new QLabel(this);
  image_->setObjectName(QStringLiteral("label_image"));
  image_->setFixedSize(128, 128);
  image_->setAlignment(Qt::AlignCenter);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("label_status"));
  status_->setAlignment(Qt::AlignCenter);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progressBar"));
  progress_->setRange(0, 100);
  progress_->setValue(0);
  retry_ = new QPushButton(QStringLiteral("重新录入"), this);
  retry_->setObjectName(QStringLiteral("pushButton_retry"));
  learn_ = new QPushButton(QStringLiteral("学习"), this);
  learn_->setObjectName(QStringLiteral("pushButton_learn"));
  quit_ = new QPushButton(QStringLiteral("退出"), this);
  quit_->setObjectName(QStringLiteral("pushButton_quit"));
  v->addWidget(instruction_);
  QHBoxLayout* pic = new QHBoxLayout;
  pic->addStretch(1);
  pic->addWidget(image_);
  pic->addStretch(1);
  v->addLayout(pic);
  v->addWidget(status_);
  v->addWidget(progress_);
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  h->addWidget(retry_);
  h->addWidget(learn_);
  h->addWidget(quit_);
  v->addLayout(h);

  const QString w = fingerWord();
  // In verify mode, retry and learn are hidden. In enrol mode they start disabled until the worker
  // reports, and learn is hidden for finger vein.
  if (mode_ == QTipsThread::verify) {
    instruction_->setText(QStringLiteral("指示灯闪烁，将手指放在采集器上..."));
    status_->setText(QStringLiteral("等待验证.."));
    retry_->hide();
    learn_->hide();
  } else {
    instruction_->setText(QStringLiteral("指示灯闪烁，开始录入") + w + QStringLiteral("..."));
    status_->setText(QStringLiteral("多次采集") + w + QStringLiteral("，直到进度达到100%"));
    retry_->setEnabled(false);
    learn_->setEnabled(false);
    learn_->setVisible(!vein_);
  }
  showDemo();

  connect(retry_, &QPushButton::clicked, this, &WaitForTips::onRetry);
  connect(learn_, &QPushButton::clicked, this, &WaitForTips::onLearn);
  connect(quit_, &QPushButton::clicked, this, &WaitForTips::requestClose);
  connect(&timer_, &QTimer::timeout, this, &WaitForTips::time_out_slot);

  // The worker starts before the constructor returns; its queued signals are handled once the
  // event loop runs.
  startThread(mode_, kind_);
}

WaitForTips::~WaitForTips() { stopWorker(); }

QString WaitForTips::fingerWord() const { return vein_ ? QStringLiteral("指静脉") : QStringLiteral("指纹"); }

void WaitForTips::showPicture(const QString& path) {
  // The movie is stopped and detached first, so the label shows the still image instead of the
  // animation.
  if (movie_) movie_->stop();
  image_->setMovie(nullptr);
  image_->setPixmap(QPixmap(path).scaled(image_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void WaitForTips::showDemo() {
  // The movie is created once and owned by the dialog. Stopping then starting it replays it from
  // the first frame each time.
  if (!movie_) {
    movie_ = new QMovie(vein_ ? QStringLiteral(":/Token_/FingerVein/FingerDemo.gif")
                              : QStringLiteral(":/Token_/Finger/FingerDemo.gif"),
                        QByteArray(), this);
  }
  image_->setMovie(movie_);
  movie_->stop();
  movie_->start();
}

void WaitForTips::setButtonsEnabled(bool on) {
  for (QPushButton* b : {retry_, learn_, quit_}) b->setEnabled(on);
}

void WaitForTips::stopWorker() {
  if (!worker_) return;
  // Stop asks the worker to end and wait joins it, so the object is deleted only after its run has
  // returned.
  worker_->stop();
  worker_->wait();
  delete worker_;
  worker_ = nullptr;
}

void WaitForTips::startThread(int mode, int kind) {
  // Any previous worker is joined first, so only one runs at a time.
  stopWorker();
  // The worker keeps the application handle of the selected token; it never
  // looks at the tree from its thread.
  const HAPPLICATION app = main_ ? main_->selectedFingerApp() : nullptr;
  // The worker gets the position plus one and an application handle read here, on the GUI thread.
  worker_ = new QTipsThread(mode, kind, position_ + 1, app, vein_);
  // Queued connections deliver the worker's signals on the dialog's thread.
  connect(worker_, &QTipsThread::closetip, this, &WaitForTips::finish, Qt::QueuedConnection);
  connect(worker_, &QTipsThread::errortip, this, &WaitForTips::errorclose, Qt::QueuedConnection);
  connect(worker_, &QTipsThread::changetextofother, this, &WaitForTips::changeTextofimage, Qt::QueuedConnection);
  connect(worker_, &QTipsThread::sendID, this, &WaitForTips::GetID, Qt::QueuedConnection);
  // This sleep blocks the GUI thread for finger_pause_ms before the worker starts.
  QThread::msleep(static_cast<unsigned long>(timers().finger_pause_ms));
  worker_->start();
}

// Maps each word from the worker to a display state; a word not listed changes nothing.
void WaitForTips::changeTextofimage(const QString& word, int n) {
  const QString w = fingerWord();
  const QString ok = vein_ ? QStringLiteral(":/Token_/FingerVein/FingerOK.png") : QStringLiteral(":/Token_/Finger/FingerOK.png");
  const QString err =
      vein_ ? QStringLiteral(":/Token_/FingerVein/FingerError.png") : QStringLiteral(":/Token_/Finger/FingerError.png");
  if (word == QStringLiteral("录入中")) {
    // Enrol progress is n*33: 1 gives 33, 2 gives 66, and 3 or more gives 100 and disables all
    // three buttons.
    if (n >= 3) {
      progress_->setValue(100);
      setButtonsEnabled(false);
    } else {
      progress_->setValue(qBound(0, n * 33, 100));
    }
  } else if (word == QStringLiteral("录入成功")) {
    showPicture(ok);
    status_->setText(QStringLiteral("录入成功"));
    progress_->setValue(100);
    succ_ = true;
    quit_->setEnabled(true);
    // For a fingerprint, success leads straight into learning: the bar resets to 0 and learn is
    // enabled. For finger vein, it stays at 100.
    if (!vein_) {
      setWindowTitle(QStringLiteral("指纹学习"));
      instruction_->setText(QStringLiteral("调整手势，学习不同区域..."));
      progress_->setValue(0);
      learn_->setEnabled(true);
    }
  } else if (word == QStringLiteral("录入失败")) {
    showPicture(err);
    status_->setText(QStringLiteral("采集失败，尝试重新录入"));
  } else if (word == QStringLiteral("录入超时")) {
    status_->setText(QStringLiteral("录入超时"));
  } else if (word == QStringLiteral("指纹已存在")) {
    showPicture(err);
    status_->setText(w + QStringLiteral("已存在"));
  } else if (word == QStringLiteral("学习中")) {
    // Learning progress is n*20, capped at 100: 3 gives 60, and 5 or more gives 100.
    progress_->setValue(qBound(0, n * 20, 100));
  } else if (word == QStringLiteral("学习成功")) {
    showPicture(ok);
    progress_->setValue(100);
    status_->setText(QStringLiteral("学习完成"));
    instruction_->setText(w + QStringLiteral("录入和学习已完成，请关闭窗口"));
  } else if (word == QStringLiteral("指纹学习失败")) {
    showPicture(err);
    status_->setText(QStringLiteral("指纹学习失败"));
  } else if (word == QStringLiteral("指纹学习失败1")) {
    setWindowTitle(QStringLiteral("指纹学习"));
    progress_->setValue(0);
    status_->setText(QStringLiteral("指纹学习"));
    showDemo();
  } else if (word == QStringLiteral("学习超时")) {
    status_->setText(QStringLiteral("学习超时"));
  } else if (word == QStringLiteral("登录成功")) {
    showPicture(ok);
    progress_->setValue(100);
    status_->setText(QStringLiteral("登录成功"));
    setButtonsEnabled(false);
    loginOk_ = true;
    succ_ = true;
    // The login mark is set here, on the GUI thread.
    if (main_) main_->setLoginState(kind_ == 0 ? 0 : 1);
    // The dialog closes after finger_result_pause_ms. If the user closes it sooner, finish runs
    // then, and this later call returns at once because closing_ is set.
    QTimer::singleShot(timers().finger_result_pause_ms, this, &WaitForTips::finish);
  } else if (word == QStringLiteral("登录超时")) {
    showPicture(err);
    status_->setText(QStringLiteral("登录超时"));
    progress_->setValue(0);
    // A login timeout closes at once and leaves succ_ unchanged.
    finish();
  } else if (word == QStringLiteral("指纹错误1")) {
    showPicture(err);
    status_->setText(w + QStringLiteral("错误 剩余重试次数%1").arg(n));
    // The next try starts once the finger has left the sensor.
    instruction_->setText(QStringLiteral("请抬起手指，再重新放在采集器上..."));
  } else if (word == QStringLiteral("手指已抬起")) {
    // The status still names the tries left.
    instruction_->setText(QStringLiteral("指示灯闪烁，将手指放在采集器上..."));
  } else if (word == QStringLiteral("指纹错误2")) {
    instruction_->setText(QStringLiteral("指示灯闪烁，将手指放在采集器上..."));
    status_->setText(QStringLiteral("等待验证..."));
    showDemo();
  } else if (word == QStringLiteral("登录失败")) {
    showPicture(err);
    status_->setText(QStringLiteral("登录失败或") + w + QStringLiteral("锁死"));
  } else if (word == QStringLiteral("无可用指纹")) {
    showPicture(err);
    status_->setText(QStringLiteral("无可用") + w);
  }
}

void WaitForTips::errorclose(int code) {
  // When the token is removed, the dialog warns, closes and queues rebuildAfterRemoval on the main
  // window. Codes 1 to 6 pick their message, so 6 shows texts[5]; any other code closes without a
  // message.
  if (code == QTipsThread::kTokenRemoved) {
    // The token is gone: say so, close, and have the window read the tokens again.
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"), QString::fromUtf8(kTokenRemovedText));
    finish();
    if (main_) QMetaObject::invokeMethod(main_, "rebuildAfterRemoval", Qt::QueuedConnection);
    return;
  }
  static const char* const texts[] = {"获取信息失败", "录入初始化失败", "录入后获取信息失败",
                                      "测试初始化失败", "登录初始化失败", "已锁死"};
  if (code >= 1 && code <= 6)
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QString::fromUtf8(texts[code - 1]));
  finish();
}

void WaitForTips::GetID(int position) {
  // The enrolment of this position ended without success: it may be tried again.
  position_ = position;
  retry_->setEnabled(true);
  quit_->setEnabled(true);
}

void WaitForTips::onRetry() {
  retry_->setEnabled(false);
  progress_->setValue(0);
  status_->setText(QStringLiteral("多次采集") + fingerWord() + QStringLiteral("，直到进度达到100%"));
  showDemo();
  // Retry always restarts in enrol mode, with the position from the last GetID.
  startThread(QTipsThread::enrol, kind_);
}

void WaitForTips::onLearn() {
  setWindowTitle(QStringLiteral("指纹学习"));
  progress_->setValue(0);
  instruction_->setText(QStringLiteral("调整手势，学习不同区域..."));
  status_->setText(QString());
  showDemo();
  startThread(QTipsThread::learn, kind_);
}

// Escape goes through requestClose, just like the quit button.
void WaitForTips::reject() { requestClose(); }

void WaitForTips::closeEvent(QCloseEvent* e) {
  // The close is refused here; the window ends only through finish calling done.
  e->ignore();
  requestClose();
}

void WaitForTips::requestClose() {
  // Nothing happens while the dialog is closing or counting down, so repeated clicks add nothing.
  // A finger-vein login that has not succeeded asks the worker to stop without joining it and
  // counts down; every other case closes at once.
  if (closing_ || timer_.isActive()) return;
  if (vein_ && mode_ == QTipsThread::verify && !loginOk_) {
    // A finger-vein login closes after a countdown.
    if (worker_) worker_->stop();
    counter_ = timers().finger_quit_count;
    quit_->setEnabled(false);
    quit_->setText(QStringLiteral("即将退出") + QStringLiteral("(%1)").arg(counter_));
    timer_.start(timers().finger_quit_tick_ms);
    return;
  }
  quit_->setText(QStringLiteral("即将退出..."));
  quit_->setEnabled(false);
  finish();
}

// Each tick lowers the count and shows it. With a count of 3, the button reads (3), (2), (1), (0),
// and the third tick closes the dialog.
void WaitForTips::time_out_slot() {
  --counter_;
  quit_->setText(QStringLiteral("即将退出") + QStringLiteral("(%1)").arg(counter_));
  if (counter_ <= 0) {
    timer_.stop();
    finish();
  }
}

void WaitForTips::finish() {
  // closing_ makes every later call return at once, so the worker is joined and done is called
  // only once.
  if (closing_) return;
  closing_ = true;
  timer_.stop();
  stopWorker();
  QDialog::done(succ_ ? QDialog::Accepted : QDialog::Rejected);
}
