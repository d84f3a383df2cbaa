// The administrator PIN prompt of the operations that need the
// administrator: a password field, "确定" (enabled while the field holds
// text) and "取消".
#pragma once

#include <QByteArray>
#include <QDialog>

class QLineEdit;
class QPushButton;

class password : public QDialog {
  Q_OBJECT
 public:
  explicit password(QWidget* parent = nullptr);
  ~password() override;

  // The text stored by "确定" (UTF-8); empty after "取消".
  const QByteArray& text() const { return m_pass; }
  QLineEdit* edit() const { return edit_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void wipe();
  QLineEdit* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QByteArray m_pass;
};
