// The certificate expiry reminder: a small window listing the certificates
// of the token that expired or expire soon, and a button that closes it.
#pragma once

#include <QString>
#include <QWidget>

class QPushButton;
class QTextBrowser;

class QCertTip : public QWidget {
  Q_OBJECT
 public:
  explicit QCertTip(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const;
  // Shows the window centred over its parent (or the screen).
  void showCentred();
  QPushButton* okButton() const { return ok_; }

 private:
  QTextBrowser* text_ = nullptr;
  QPushButton* ok_ = nullptr;
};
