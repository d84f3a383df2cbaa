// The certificate expiry reminder: a small window listing the certificates
// of the token that expired or expire soon.
#pragma once

#include <QString>
#include <QWidget>

class QTextBrowser;

class QCertTip : public QWidget {
  Q_OBJECT
 public:
  explicit QCertTip(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const;

 private:
  QTextBrowser* text_ = nullptr;
};
