// The file page's create dialog: name, size, and read and write rights of a
// new token file. "创建" checks the name and the size before it accepts.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

class create_file : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxNameBytes = 30;  // in the local 8-bit encoding
  static constexpr int kMaxSize = 65535;

  explicit create_file(QWidget* parent = nullptr);

  // The rights texts in the order the two lists offer them.
  static QStringList rightsTexts();
  // Rights text -> value; false (value untouched) for an unknown text.
  static bool check_permissions(unsigned long& value, const QString& text);
  // Rights value -> text; false (text "0x.." in hex) for an unknown value.
  static bool rightsText(unsigned long value, QString& text);

  // Outputs, valid once the dialog has accepted.
  QString fileName() const { return name_; }
  unsigned long fileSize() const { return size_; }
  unsigned long readRights() const { return read_; }
  unsigned long writeRights() const { return write_; }

  QLineEdit* nameEdit() const { return nameEdit_; }
  QSpinBox* sizeBox() const { return sizeBox_; }
  QComboBox* writeBox() const { return writeBox_; }
  QComboBox* readBox() const { return readBox_; }
  QPushButton* createButton() const { return createButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 public slots:
  void on_pushButton_create_file_ok_clicked();

 private:
  QLineEdit* nameEdit_ = nullptr;
  QSpinBox* sizeBox_ = nullptr;
  QComboBox* writeBox_ = nullptr;
  QComboBox* readBox_ = nullptr;
  QPushButton* createButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QString name_;
  unsigned long size_ = 0;
  unsigned long read_ = 0;
  unsigned long write_ = 0;
};
