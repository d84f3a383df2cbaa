#include "qcerttip.h"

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
}

void QCertTip::setText(const QString& text) { text_->setPlainText(text); }

QString QCertTip::text() const { return text_->toPlainText(); }
