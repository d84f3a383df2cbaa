/*
 * Watches for token insertion and removal on its own thread and reports each event through
 * updateUI: -1 inserted, -2 removed, -3 any other event. After each wait it pauses for the settle
 * time, which stop can cut short through the condition variable. A message box, if set, hears of
 * an insertion by a queued call, so its slot runs on the box's own thread.
 */
#include "wacththread.h"

#include <QCloseEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <cstring>

#include "common.h"
#include "manager_env.h"
#include "skf.h"

dlgZQJ2007324201MessageBox::dlgZQJ2007324201MessageBox(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dlgZQJ2007324201MessageBox"));
  setWindowTitle(QStringLiteral("提示"));
  setWindowIcon(customerWindowIcon());
  setModal(true);
  // The title bar gets no close button, and closeEvent and reject refuse to close, so only the
  // button or acceptByInsertion ends the box.
  setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                 ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint));
  QVBoxLayout* v = new QVBoxLayout(this);
  QLabel* text = new QLabel(QStringLiteral("Ukey已拔出，请重新插入。"), this);
  text->setObjectName(QStringLiteral("label_text"));
  v->addWidget(text);
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  button_ = new QPushButton(QStringLiteral("确定"), this);
  button_->setObjectName(QStringLiteral("pushButton_ok"));
  h->addWidget(button_);
  v->addLayout(h);
  connect(button_, &QPushButton::clicked, this, &QDialog::accept);
}

void dlgZQJ2007324201MessageBox::setButtonTrue() { button_->setEnabled(true); }
void dlgZQJ2007324201MessageBox::setButtonFalse() { button_->setEnabled(false); }

// The button is enabled even while the box is hidden, so a box shown later starts enabled; the box
// accepts only if visible.
void dlgZQJ2007324201MessageBox::acceptByInsertion() {
  setButtonTrue();
  if (isVisible()) accept();
}

void dlgZQJ2007324201MessageBox::closeEvent(QCloseEvent* e) { e->ignore(); }

WacthThread::WacthThread(QObject* parent) : QThread(parent) {}

WacthThread::~WacthThread() { stop(); }

void WacthThread::stop() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // run_ is cleared under the mutex, so the settle wait in run cannot miss it between checking
    // its predicate and sleeping.
    run_ = false;
  }
  cv_.notify_all();
  if (!isRunning()) return;
  // A cancel that arrives before the wait has started is lost, so repeat it
  // until the thread has ended.
  while (!wait(50)) SKF_CancelWaitForDevEvent();
}

void WacthThread::run() {
  while (run_) {
    char names[256];
    std::memset(names, 0, sizeof names);
    ULONG len = sizeof names;
    ULONG event = 0;  // a failed or cancelled wait leaves no stale event behind
    qDebug() << "WaitForDevEvent wait begin";
    const ULONG rv = SKF_WaitForDevEvent(names, &len, &event);
    qDebug() << QStringLiteral("WaitForDevEvent wait end retcode:%1  event:%2").arg(rv).arg(event);
    {
      std::unique_lock<std::mutex> lock(m_);
      // Delays each report by watch_settle_ms, unless stop clears run_ first.
      cv_.wait_for(lock, std::chrono::milliseconds(timers().watch_settle_ms), [this] { return !run_; });
    }
    if (!run_) break;
    // A failed or cancelled wait reports nothing and waits again.
    if (rv != SAR_OK) continue;
    if (event == DEV_EVENT_ARRIVED) {
      emit updateUI(-1);
      if (box_) QMetaObject::invokeMethod(box_, "acceptByInsertion", Qt::QueuedConnection);
    } else if (event == DEV_EVENT_REMOVED) {
      emit updateUI(-2);
    } else {
      // The devices changed, but a listing made meanwhile (刷新, another
      // page) already took the change: the window works out which.
      emit updateUI(-3);
    }
  }
}
