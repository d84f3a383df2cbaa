// The main window: banner, device tree, page stack and tray icon. It owns the
// device watch, rebuilds the token cache and the tree on every device event,
// routes tree clicks to the pages and keeps the per-token login marks.
#pragma once

#include <QList>
#include <QPointer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>

#include "dzkillie_dialog.h"
#include "ui_kivratools.h"
#include "usbkeysystem.h"

class QAction;
class QButtonGroup;
class QMenu;
class QTreeWidgetItem;
class WacthThread;
class QCertTip;
struct Struct_impinfo;
class dlgZQJ2007324201MessageBox;
class QSelfCheckThread;


class KivraTools : public QWidget {
  Q_OBJECT
 public:
  explicit KivraTools(QWidget* parent = nullptr);
  ~KivraTools() override;

  Ui_KivraTools* ui() { return &ui_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QAction* showAction() const { return actShow_; }
  QAction* quitAction() const { return actQuit_; }
  dlgZQJ2007324201MessageBox* removalBox() const { return removeBox_; }
  dzCustomerHXTKillIe* killDialog() const { return killDlg_; }
  WacthThread* watchThread() const { return watch_; }
  const Struct_DEVINFO_BASE& shownDevInfo() const { return devInfo_; }

  // A change the watch saw without the token API naming it.
  static constexpr int kDevChanged = -3;

  int getCurrentUsbKeyCount() const;
  QString getSelectSN() const;
  QString getSelectAPP() const;
  int getUsbKeyHardwareType() const;
  void setLoginState(int type);
  void clearLoginState(int type);
  bool isLoginState(int type) const;
  bool AdminLoginTip(bool tip = true);
  bool UserLoginTip();

  // Operations of the pages, each kept in its own source file:
  // login and PINs (login_pages.cpp), password policy and PIN age
  // (pin_policy.cpp), initialisation and label (init_pages.cpp), self-check
  // (self_check_start.cpp), certificates (cert_pages.cpp), files
  // (file_pages.cpp), fingerprints (finger_pages.cpp).
  bool user_login(const QString& pin);
  bool adming_login(const QString& pin);
  bool adming_login_ui();
  bool pass_check(const QString& pin);
  bool one_login_to_change_pass(int mode);
  void check_change_pin_time();
  bool isNoApp() const;
  void startSelfCheck();
  void LoadCertInfoDlg();
  void CertIndate_begin();
  void showcret();
  QString getCertUsefullife();
  void closeCertTip();
  // Certificate page (page 11), the expiry reminder and the about-page
  // validity text (cert_pages.cpp).
  void initCertPage();
  void on_pushButton_ImprotCert_clicked();
  void on_pushButton_ExportCert_clicked();
  void on_pushButton_Del_clicked();
  void on_pushButton_RefreshObject_clicked();
  // Imports a PFX file as the dialog describes it (true on success).
  bool importCert(const Struct_impinfo& info);
  // False when the user declines to replace a certificate of that usage.
  bool WhetherCert(const QString& container, int newContainer, unsigned char usage);
  void CertIndate();
  void CertIndate_ZQJ_1305_168();
  QCertTip* certTip() const;
  bool load_file();
  void loadFinger();

  // Fingerprint pages (9, 10) and fingerprint login (pages 3, 8), in
  // finger_pages.cpp. Kinds are PIN kinds: 1 user, 0 administrator.
  void updataimage(int kind, int position, const QString& image);
  bool Deletefinger(int position, int kind);
  void testResult(int result, int kind);
  bool fingerLogin(int kind);
  void fingerLoginAdmin();
  // The application handle of the tree selection (null when none).
  HAPPLICATION selectedFingerApp() const;
  QButtonGroup* fingerButtonGroup(int kind) const { return kind == 0 ? adminFingerGroup_ : userFingerGroup_; }

  // Stops the device watch (quitting); the window can then be deleted.
  void stopWatch();

  // The key-string fields of a tree item: device, application, kind, marks.
  static QStringList keyFields(const QTreeWidgetItem* item);

  // File page (page 14, file_pages.cpp): list, create, delete, read and
  // write the files of the selected application.
  static bool check_permissions(unsigned long value, QString& text);
 public slots:
  void on_pushButton_create_file_clicked();
  void on_pushButton_delete_file_clicked();
  void on_pushButton_read_file_clicked();
  void on_pushButton_write_file_clicked();

 public:

 public slots:
  // `event`: 1 start, 0 refresh, -1 insertion, -2 removal, kDevChanged.
  void waitforDevEvent(int event);
  // An operation found its token gone: the tree is built again (after the
  // operation's dialogs have closed).
  void rebuildAfterRemoval();
  void on_treeWidget_itemClicked(QTreeWidgetItem* item, int column = 0);
  void on_pushButton_Refresh_clicked();
  void on_pushButton_out_clicked();
  void slotShowMain();
  void slotQuit();
  void slotTrayActivated(QSystemTrayIcon::ActivationReason reason);
  // Customer behaviours on insertion and removal.
  void insertKeyOpenUrl();
  bool openUrl(const QString& address);
  void dzCustomerHXTKillIE();
  void slotReadProcessStandardOutput();
  void slotDzHXTKillIe();
  void slotDzHXTContinue();
  // Fingerprint pages and fingerprint login (finger_pages.cpp).
  void userbuttongroupslot(int position);
  void adminbuttongroupslot(int position);
  void on_pushButton_page_finger_user_test_clicked();
  void on_pushButton_page_finger_admin_test_clicked();
  void on_pushButton_page_finger_user_unlock_clicked();
  void on_pushButton_page_finger_admin_unlock_clicked();
  void on_pushButton_page_finger_user_delall_clicked();
  void on_pushButton_page_finger_admin_delall_clicked();
  void on_pushButton_Logon_finger_clicked();
  void on_pushButton__page_finger_login_admlogin_finger_clicked();
  void on_pushButton__page_finger_login_cancel_clicked();

  // Login and PIN pages (pages 2, 3, 4, 6, 7, 8 and 13; login_pages.cpp).
  void on_pushButton_Logon_clicked();
  void on_pushButton__page_finger_login_admlogin_clicked();
  void on_pushButton_SetUPin_clicked();
  void on_pushButton_page_modsopin_set_clicked();
  void on_pushButton_page_unlock_unlock_clicked();
  void on_pushButton_GenerateChallengeCode_clicked();
  void on_pushButton_Unlock_clicked();
  void on_pushButton_respondpin_clicked();
  void on_pushButton_page_respond_ok_clicked();
  // Initialisation and label pages (pages 5 and 1), init_pages.cpp.
  void on_pushButton_init_clicked();
  void on_pushButton_KeyName_Set_clicked();

 public:
  // The algorithm self-check started on insertion (null until the first).
  QSelfCheckThread* selfCheckThread() const { return selfCheck_; }

 signals:
  // A device event has been handled completely (tests wait for it).
  void devEventHandled(int event);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void SetMaxCountPin();
  void SetWindowsFlags_qt();
  void LoadShowCertInfListHead();
  void LoadShowKeyInfoList(const Struct_DEVINFO_BASE& info);
  void InitTree();
  void InitFingerButtonGroup();
  void TreeStructure(const QString& dev, const QStringList& apps, int kind, bool last);
  void addTreeTail();
  // The label the token reports ("" when it cannot be read).
  QString labelOfToken(const QString& dev) const;
  // The device item of a token (`text` empty) or its first item with `text`.
  QTreeWidgetItem* itemOfToken(const QString& dev, const QString& text = QString()) const;
  // Rebuilds the cache and the tree; returns the event as handled (a
  // kDevChanged resolved to -1, -2 or 0).
  int handleDevEvent(int event);
  void runPendingEvents();
  int kindOfDevice(const QString& dev);
  QString currentDevKeyPrefix() const;
  QTreeWidgetItem* findItemOfCurrentToken(const QString& text) const;
  void showFingerPage(bool admin, int kind);
  // File page (page 14).
  void InitFilePage();
  bool fileRightsLogin(const QString& rights);
  bool filePinPrompt(bool admin);
  int selectedFileRow() const;
  QByteArray fileTokenName(int row) const;
  // The selected file's shown name, token name and size, after the login its
  // rights in `rightsColumn` ask for; false (with its box) when there is none
  // or the login failed.
  bool selectedFileForAccess(int rightsColumn, QString& shown, QByteArray& name, int& size);

  // Login and PIN pages (login_pages.cpp).
  void InitPinPages();
  void pinPageBegin();
  void pinPageEnd();
  HAPPLICATION selectedApplication() const;
  bool verifyPin(ULONG kind, const QString& pin);
  void reportPinFailure(ULONG rv, ULONG retry, const QString& retryText, const QString& failText,
                        const char* retryLog, const char* failLog);

  Ui_KivraTools ui_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* actShow_ = nullptr;
  QAction* actQuit_ = nullptr;
  WacthThread* watch_ = nullptr;
  dlgZQJ2007324201MessageBox* removeBox_ = nullptr;
  QProcess* psProcess_ = nullptr;
  QPointer<dzCustomerHXTKillIe> killDlg_;
  QPointer<QCertTip> certTip_;  // certificate expiry reminder (cert_pages.cpp)
  Struct_DEVINFO_BASE devInfo_;
  int presentTokens_ = 0;  // tokens of the last enumeration
  QStringList knownTokens_;  // names of the last enumeration
  // The token the start-up and insertion checks look at: the one inserted,
  // else the first of the listing.
  QString eventToken_;
  QString eventTokenApp() const;
  int busy_ = 0;           // handlers running (modal boxes may be open)
  QList<int> pendingEvents_;

  // Initialisation and label pages (pages 5 and 1) and the self-check.
  enum class init_outcome { untouched, applications_changed, done };
  init_outcome initSelectedToken();
  void setLabelOfSelectedToken();
  void endPageOperation();
  QSelfCheckThread* selfCheck_ = nullptr;
  // Fingerprint pages (9, 10) and fingerprint login (pages 3, 8).
  bool fingerPermission(int kind);
  void fingerClick(int position, int kind);
  void fingerDeleteAll(int kind);
  void fingerUnblock(int kind);
  void fingerTest(int kind);
  bool readSelectedDevInfo(Struct_DEVINFO_BASE& info);
  // Runs `op` with device events held back until it returns (its dialogs
  // and boxes may be open meanwhile).
  void holdDevEvents(const std::function<void()>& op);
  QButtonGroup* userFingerGroup_ = nullptr;
  QButtonGroup* adminFingerGroup_ = nullptr;
  Struct_DEVINFO_BASE fingerInfo_;  // finger state last read for these pages
};
