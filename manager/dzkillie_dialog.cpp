/*
 * Shows a frameless, always-on-top dialog with a message and two buttons, painted over a dark
 * vertical gradient. A countdown timer rewrites the message each tick and, once the count drops
 * below zero, acts as the quit button. Quit disables both buttons, stops both timers and emits
 * sigDzHXTKillIe. Continue disables both buttons and starts a second timer that emits
 * sigDzHXTContinue after a configured number of ticks. The dialog does not close itself; the
 * receiver of either signal decides.
 */
#include "dzkillie_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager_env.h"

dzCustomerHXTKillIe::dzCustomerHXTKillIe(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dzCustomerHXTKillIe"));
  setWindowFlags(Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                 Qt::Dialog);
  QVBoxLayout* v = new QVBoxLayout(this);
  v->addStretch(2);
  label_ = new QLabel(QStringLiteral("USBKey已弹出,确定退出OA平台?"), this);
  label_->setObjectName(QStringLiteral("label"));
  label_->setAlignment(Qt::AlignCenter);
  QFont f = label_->font();
  f.setPointSize(f.pointSize() + 8);
  label_->setFont(f);
  label_->setStyleSheet(QStringLiteral("color: white;"));
  v->addWidget(label_);
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  quit_ = new QPushButton(QStringLiteral("退出OA系统"), this);
  quit_->setObjectName(QStringLiteral("pushButton_quit"));
  continue_ = new QPushButton(QStringLiteral("已重新连接入Key，继续访问OA"), this);
  continue_->setObjectName(QStringLiteral("pushButton_continue"));
  h->addWidget(quit_);
  h->addSpacing(40);
  h->addWidget(continue_);
  h->addStretch(1);
  v->addLayout(h);
  v->addStretch(3);

  // The configured value replaces the default of 30, and both timers share one tick interval.
  countdown_ = timers().kill_countdown_seconds;
  countdownTimer_.setInterval(timers().kill_tick_ms);
  delayTimer_.setInterval(timers().kill_tick_ms);
  connect(&countdownTimer_, &QTimer::timeout, this, &dzCustomerHXTKillIe::timeOutKillIe);
  connect(&delayTimer_, &QTimer::timeout, this, &dzCustomerHXTKillIe::timeOutKillIeDelay);
  connect(quit_, &QPushButton::clicked, this, &dzCustomerHXTKillIe::on_pushButton_quit_clicked);
  connect(continue_, &QPushButton::clicked, this, &dzCustomerHXTKillIe::on_pushButton_continue_clicked);
  countdownTimer_.start();
}

void dzCustomerHXTKillIe::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, QColor(18, 52, 96));
  g.setColorAt(1, QColor(6, 20, 40));
  p.fillRect(rect(), g);
}

void dzCustomerHXTKillIe::timeOutKillIe() {
  // The label shows the count before it is decremented, so a count of 3 shows 3, 2, 1, 0 and quits
  // on the fourth tick.
  label_->setText(QStringLiteral("USBKey已经弹出,确定关闭浏览器吗?(%1s)").arg(countdown_));
  --countdown_;
  if (countdown_ < 0) on_pushButton_quit_clicked();
}

void dzCustomerHXTKillIe::timeOutKillIeDelay() {
  // The countdown keeps running while continue waits, so whichever finishes first stops both
  // timers.
  if (++ticks_ >= timers().continue_ticks) {
    countdownTimer_.stop();
    delayTimer_.stop();
    emit sigDzHXTContinue();
  }
}

void dzCustomerHXTKillIe::on_pushButton_quit_clicked() {
  quit_->setEnabled(false);
  continue_->setEnabled(false);
  countdownTimer_.stop();
  delayTimer_.stop();
  emit sigDzHXTKillIe();
}

void dzCustomerHXTKillIe::on_pushButton_continue_clicked() {
  quit_->setEnabled(false);
  continue_->setEnabled(false);
  continue_->setText(QStringLiteral("查询中..."));
  // Reset on each press, so every continue waits the full number of ticks.
  ticks_ = 0;
  delayTimer_.start();
}
