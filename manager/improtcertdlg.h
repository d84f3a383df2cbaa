// The certificate import dialog: the PFX file and its password, a new or an
// existing container, and the usage of the key pair.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

// What the dialog collects.
struct Struct_impinfo {
  QString path;
  QString password;
  QString container;
  int newContainer = 1;        // 1 create a new container, 0 use an existing one
  unsigned char usage = 1;     // 1 signature, 0 key exchange
};

class improtcertdlg : public QDialog {
  Q_OBJECT
 public:
  // `containers`: the names offered under "使用已有容器".
  explicit improtcertdlg(const QStringList& containers, QWidget* parent = nullptr);
  ~improtcertdlg() override;

  // The parameters, valid after the dialog was accepted.
  const Struct_impinfo& info() const { return info_; }

  QLineEdit* lineEdit_CertFilePath = nullptr;
  QPushButton* pushButton_browse = nullptr;
  QLineEdit* lineEdit_Pwd = nullptr;
  QRadioButton* radioButton_new = nullptr;
  QLineEdit* lineEdit_namecontainer = nullptr;
  QPushButton* pushButton_random = nullptr;
  QRadioButton* radioButton_exist = nullptr;
  QComboBox* comboBox_containerlist = nullptr;
  QRadioButton* radioButton_exchange = nullptr;
  QRadioButton* radioButton_sign = nullptr;
  QPushButton* pushButton_ok = nullptr;
  QPushButton* pushButton_cancel = nullptr;

 public slots:
  void on_pushButton_browse_clicked();
  void on_pushButton_random_clicked();
  void on_pushButton_ok_clicked();
  void updateContainerChoice();

 private:
  Struct_impinfo info_;
};
