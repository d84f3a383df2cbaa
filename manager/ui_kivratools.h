// The main window's widgets: banner, device tree, the page stack with its
// nineteen pages, and the refresh button. Pages carry the widgets the
// operation pages work with; their behaviour lives in the window class.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

// The main window's size when it opens and the least it can be made.
constexpr int kMainWidth = 860;
constexpr int kMainHeight = 560;
// The minimum width equals the sum of the body's minimum widths, spacing and margins set in
// setupUi (700 pixels); change these together.
constexpr int kMainMinWidth = 700;
constexpr int kMainMinHeight = 430;

// Holds raw pointers only: each starts null and is set by setupUi, while the widgets are owned
// through Qt's parent chain under the widget passed in. The struct never deletes them, and the
// pointers dangle once that widget is destroyed.
class Ui_KivraTools {
 public:
  QLabel* label = nullptr;  // banner
  QTreeWidget* treeWidget = nullptr;
  QStackedWidget* stackedWidget = nullptr;
  QPushButton* pushButton_Refresh = nullptr;

  // Pages are listed in stack order: page_DevInfo is index 0, and the pages that follow are 1 to
  // 18 in turn, through page_4.
  QWidget* page_DevInfo = nullptr;
  QTableWidget* ShowTokenDevInfo = nullptr;

  QWidget* page_KeyName = nullptr;
  QLineEdit* lineedit_KeyName_KeyName = nullptr;
  QPushButton* pushButton_KeyName_Set = nullptr;

  QWidget* page_changUerPin = nullptr;
  QLineEdit* lineEdit_OldUPin = nullptr;
  QLineEdit* lineEdit_NewUPin = nullptr;
  QLineEdit* lineEdit_Confirm_NewUPin = nullptr;
  QPushButton* pushButton_SetUPin = nullptr;

  QWidget* page_Logon = nullptr;
  QLabel* label_TokenName = nullptr;
  QLineEdit* lineEdit_UserPin = nullptr;
  QPushButton* pushButton_Logon = nullptr;
  QPushButton* pushButton_Logon_finger = nullptr;

  QWidget* page_RemoteUnlock = nullptr;
  QLabel* label_challenge = nullptr;
  QLineEdit* lineEdit_ChalengeCode = nullptr;
  QLabel* label_respond = nullptr;
  QLineEdit* lineEdit_ResponseCode = nullptr;
  QPushButton* pushButton_GenerateChallengeCode = nullptr;
  QPushButton* pushButton_Unlock = nullptr;
  QPushButton* pushButton_respondpin = nullptr;  // administrator edition: the response generator

  QWidget* page_init = nullptr;
  QTabWidget* tabWidget_page_init = nullptr;  // 基本信息, SO PIN, 用户密码
  QLineEdit* lineEdit_page_init_appname = nullptr;
  QLineEdit* lineEdit_page_init_name = nullptr;
  QLineEdit* lineEdit_page_init_pin = nullptr;
  QSpinBox* spinBox_page_init_maxcountpin = nullptr;
  // label_15 and label_18 show the retry range beside their spin boxes.
  QLabel* label_15 = nullptr;
  QLineEdit* lineEdit_page_init_userpin = nullptr;
  QSpinBox* spinBox_page_init_maxcount = nullptr;
  QLabel* label_18 = nullptr;
  QPushButton* pushButton_init = nullptr;

  QWidget* page_modsopin = nullptr;
  QLineEdit* lineEdit_page_modsopin_oldpin = nullptr;
  QLineEdit* lineEdit_page_modsopin_newpin = nullptr;
  QLineEdit* lineEdit_page_modsopin_renewpin = nullptr;
  QPushButton* pushButton_page_modsopin_set = nullptr;

  QWidget* page_unlock = nullptr;
  QLineEdit* lineEdit_page_unlock_pin = nullptr;
  QLineEdit* lineEdit_page_unlock_newpass = nullptr;
  QLineEdit* lineEdit_page_unlock_renewpass = nullptr;
  QPushButton* pushButton_page_unlock_unlock = nullptr;

  QWidget* page_finger_login = nullptr;
  QLabel* label_page_finger_login_name = nullptr;
  QLineEdit* lineEdit_page_finger_login_userpin = nullptr;
  QPushButton* pushButton__page_finger_login_admlogin = nullptr;
  QPushButton* pushButton__page_finger_login_admlogin_finger = nullptr;
  QPushButton* pushButton__page_finger_login_cancel = nullptr;

  // Index i in each finger array sits at grid row i / 5 (0 left hand, 1 right hand) and column 1 +
  // i % 5; index 2 is the left middle finger.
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
  QPushButton* pushButton_RefreshObject = nullptr;
  QPushButton* pushButton_ImprotCert = nullptr;
  QPushButton* pushButton_ExportCert = nullptr;
  QPushButton* pushButton_Del = nullptr;
  QPushButton* pushButton_out = nullptr;

  // The about page has no member widgets; its text is fixed at setup.
  QWidget* page_About = nullptr;
  QWidget* page_respond = nullptr;
  QLineEdit* lineEdit_page_respond_challenge = nullptr;
  QLineEdit* lineEdit_page_respond_sopin = nullptr;
  QLineEdit* lineEdit_page_respond_newpasswd = nullptr;
  QTextEdit* textEdit_page_respond_respond = nullptr;
  QPushButton* pushButton_page_respond_ok = nullptr;

  QWidget* page_file_mgr = nullptr;
  // Four columns and no rows at setup; one row at a time can be selected.
  QTableWidget* tableWidget_file_mgr = nullptr;
  QPushButton* pushButton_create_file = nullptr;
  QPushButton* pushButton_delete_file = nullptr;
  QPushButton* pushButton_read_file = nullptr;
  QPushButton* pushButton_write_file = nullptr;

  QWidget* page = nullptr;    // technical support
  QWidget* page_2 = nullptr;  // customer about pages
  QWidget* page_3 = nullptr;
  // Created empty on page_3.
  QLabel* label_cert_time = nullptr;
  QWidget* page_4 = nullptr;

  // Builds the whole tree on the given widget, setting its object name, minimum and opening size,
  // and layout. It overwrites every pointer member, so call it once per widget.
  void setupUi(QWidget* KivraTools);
};
