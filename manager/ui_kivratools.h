// The main window's widgets: banner, device tree, the page stack with its
// nineteen pages, and the refresh button. Pages carry the widgets the
// operation pages work with; their behaviour lives in the window class.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

class Ui_KivraTools {
 public:
  QLabel* label = nullptr;  // banner
  QTreeWidget* treeWidget = nullptr;
  QStackedWidget* stackedWidget = nullptr;
  QPushButton* pushButton_Refresh = nullptr;

  QWidget* page_DevInfo = nullptr;
  QTableWidget* ShowTokenDevInfo = nullptr;

  QWidget* page_KeyName = nullptr;
  QLineEdit* lineEdit_KeyName = nullptr;
  QPushButton* pushButton_SetKeyName = nullptr;

  QWidget* page_changUerPin = nullptr;
  QLineEdit* lineEdit_OldUserPin = nullptr;
  QLineEdit* lineEdit_NewUserPin = nullptr;
  QLineEdit* lineEdit_NewUserPin2 = nullptr;
  QPushButton* pushButton_ChangeUserPin = nullptr;

  QWidget* page_Logon = nullptr;
  QLabel* label_TokenName = nullptr;
  QLineEdit* lineEdit_UserPin = nullptr;
  QPushButton* pushButton_Logon = nullptr;
  QPushButton* pushButton_Logon_finger = nullptr;

  QWidget* page_RemoteUnlock = nullptr;
  QLabel* label_challenge = nullptr;
  QLineEdit* lineEdit_challenge = nullptr;
  QLabel* label_respond = nullptr;
  QLineEdit* lineEdit_respond = nullptr;
  QPushButton* pushButton_RemoteUnlock = nullptr;

  QWidget* page_init = nullptr;
  QLineEdit* lineEdit_page_init_appname = nullptr;
  QLineEdit* lineEdit_page_init_sopin = nullptr;
  QLineEdit* lineEdit_page_init_userpin = nullptr;
  QSpinBox* spinBox_page_init_maxcountpin = nullptr;
  QLabel* label_15 = nullptr;
  QSpinBox* spinBox_page_init_maxcount = nullptr;
  QLabel* label_18 = nullptr;
  QPushButton* pushButton_init = nullptr;

  QWidget* page_modsopin = nullptr;
  QLineEdit* lineEdit_OldSoPin = nullptr;
  QLineEdit* lineEdit_NewSoPin = nullptr;
  QLineEdit* lineEdit_NewSoPin2 = nullptr;
  QPushButton* pushButton_ChangeSoPin = nullptr;

  QWidget* page_unlock = nullptr;
  QLineEdit* lineEdit_unlock_sopin = nullptr;
  QLineEdit* lineEdit_unlock_userpin = nullptr;
  QPushButton* pushButton_unlock = nullptr;
  QPushButton* pushButton_respondpin = nullptr;

  QWidget* page_finger_login = nullptr;
  QLabel* label_page_finger_login_name = nullptr;
  QLineEdit* lineEdit_page_finger_login_pin = nullptr;
  QPushButton* pushButton_page_finger_login = nullptr;
  QPushButton* pushButton__page_finger_login_admlogin_finger = nullptr;
  QPushButton* pushButton__page_finger_login_cancel = nullptr;

  QWidget* page_finger_user = nullptr;
  QLabel* label_finger_user_tip = nullptr;
  QPushButton* pushButton_page_finger_user_test = nullptr;
  QPushButton* pushButton_page_finger_user_unlock = nullptr;
  QPushButton* pushButton_page_finger_user_delall = nullptr;
  // toolButton_page_finger_user_0 ... _9, one per finger position
  QToolButton* toolButton_page_finger_user[10] = {};

  QWidget* page_finger_admin = nullptr;
  QLabel* label_finger_admin_tip = nullptr;
  QPushButton* pushButton_page_finger_admin_test = nullptr;
  QPushButton* pushButton_page_finger_admin_unlock = nullptr;
  QPushButton* pushButton_page_finger_admin_delall = nullptr;
  // toolButton_page_finger_admin_0 ... _9
  QToolButton* toolButton_page_finger_admin[10] = {};

  QWidget* page_ListCertObject = nullptr;
  QTreeWidget* treeView_ShowCertObject = nullptr;
  QPushButton* pushButton_ImprotCert = nullptr;
  QPushButton* pushButton_ExportCert = nullptr;
  QPushButton* pushButton_Del = nullptr;
  QPushButton* pushButton_out = nullptr;

  QWidget* page_About = nullptr;
  QWidget* page_respond = nullptr;
  QLineEdit* lineEdit_respond_challenge = nullptr;
  QLineEdit* lineEdit_respond_sopin = nullptr;
  QLineEdit* lineEdit_respond_answer = nullptr;
  QPushButton* pushButton_respond_generate = nullptr;

  QWidget* page_file_mgr = nullptr;
  QTableWidget* tableWidget_files = nullptr;
  QPushButton* pushButton_file_new = nullptr;
  QPushButton* pushButton_file_edit = nullptr;
  QPushButton* pushButton_file_del = nullptr;

  QWidget* page = nullptr;    // technical support
  QWidget* page_2 = nullptr;  // customer about pages
  QWidget* page_3 = nullptr;
  QLabel* label_cert_time = nullptr;
  QWidget* page_4 = nullptr;

  void setupUi(QWidget* KivraTools);
};
