/*
 * A fixed-size window shows read-only text with an OK button that closes it. Callers fill it with
 * setText, then place and show it with showCentred. text reads back what is shown.
 */
#include "qcerttip.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "common.h"

QCertTip::QCertTip(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("QCertTip"));
  setWindowTitle(QStringLiteral("证书即将过期提醒"));
  setWindowIcon(customerWindowIcon());
  setFixedSize(350, 350);
  QVBoxLayout* v = new QVBoxLayout(this);
  text_ = new QTextBrowser(this);
  text_->setObjectName(QStringLiteral("textBrowser_certTip"));
  v->addWidget(text_);
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  ok_ = new QPushButton(QStringLiteral("确定"), this);
  ok_->setObjectName(QStringLiteral("pushButton_ok"));
  h->addWidget(ok_);
  v->addLayout(h);
  // OK only closes the window. Nothing here deletes it, so the same window can be filled and shown
  // again.
  connect(ok_, &QPushButton::clicked, this, &QWidget::close);
}

void QCertTip::showCentred() {
  // Over the main window when it shows, else in the middle of the screen.
  QRect area;
  if (parentWidget() && parentWidget()->isVisible()) area = parentWidget()->window()->frameGeometry();
  else if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
  // rect() is the window's own geometry, so subtracting its centre from the area's centre gives a
  // top-left that centres it. For 350x350 the centre is (174,174), so an area centred at (800,500)
  // puts the window at (626,326). An invalid area (no visible parent and no screen) leaves the
  // position unchanged.
  if (area.isValid()) move(area.center() - rect().center());
  show();
  raise();
}

void QCertTip::setText(const QString& text) { text_->setPlainText(text); }

QString QCertTip::text() const { return text_->toPlainText(); }
