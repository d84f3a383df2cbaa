// Fingerprint pages: enrolment, deletion, test, unblock and finger login.
#include <QButtonGroup>
#include <QDebug>
#include <QMessageBox>
#include <QThread>
#include <QTreeWidgetItemIterator>

#include "common.h"
#include "fingertest.h"
#include "kivratools.h"
#include "manager_env.h"
#include "qtipsthread.h"
#include "waitfortips.h"

namespace {

const QString kFingerImage = QStringLiteral(":/Token_/Finger/finger_print.bmp");
const QString kVeinImage = QStringLiteral(":/Token_/FingerVein/F1.bmp");
const QString kTestImage = QStringLiteral(":/Token_/Finger/test.png");

QString tipTitle() { return QStringLiteral("提示"); }

}  // namespace

// Each button's id in its group is its finger position, 0 to 9, which idClicked passes to the
// slots; admin buttons join adminFingerGroup_ and user buttons userFingerGroup_.
void KivraTools::InitFingerButtonGroup() {
  userFingerGroup_ = new QButtonGroup(this);
  adminFingerGroup_ = new QButtonGroup(this);
  for (int i = 0; i < 10; ++i) {
    userFingerGroup_->addButton(ui_.toolButton_page_finger_user[i], i);
    adminFingerGroup_->addButton(ui_.toolButton_page_finger_admin[i], i);
  }
  // Here both groups stay unconnected, admin positions included; the test, unlock, delete-all and
  // login buttons below are connected in either case.
  if (!isAdminEdition() && customerValue(QStringLiteral("UserToolsDisableFingerEvents")) == QLatin1String("true")) {
    // Finger positions do nothing in this user edition.
    ui_.label_finger_user_tip->hide();
  } else {
    ui_.label_finger_user_tip->show();
    connect(userFingerGroup_, &QButtonGroup::idClicked, this, &KivraTools::userbuttongroupslot);
    connect(adminFingerGroup_, &QButtonGroup::idClicked, this, &KivraTools::adminbuttongroupslot);
  }
  connect(ui_.pushButton_page_finger_user_test, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_finger_user_test_clicked);
  connect(ui_.pushButton_page_finger_admin_test, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_finger_admin_test_clicked);
  connect(ui_.pushButton_page_finger_user_unlock, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_finger_user_unlock_clicked);
  connect(ui_.pushButton_page_finger_admin_unlock, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_finger_admin_unlock_clicked);
  connect(ui_.pushButton_page_finger_user_delall, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_finger_user_delall_clicked);
  connect(ui_.pushButton_page_finger_admin_delall, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_page_finger_admin_delall_clicked);
  connect(ui_.pushButton_Logon_finger, &QPushButton::clicked, this, &KivraTools::on_pushButton_Logon_finger_clicked);
  connect(ui_.pushButton__page_finger_login_admlogin_finger, &QPushButton::clicked, this,
          &KivraTools::on_pushButton__page_finger_login_admlogin_finger_clicked);
  connect(ui_.pushButton__page_finger_login_cancel, &QPushButton::clicked, this,
          &KivraTools::on_pushButton__page_finger_login_cancel_clicked);
}

// busy_ counts nested device operations; queued events in pendingEvents_ run only when the
// outermost call has ended, so with two nested calls they run once, after the outer op returns.
void KivraTools::holdDevEvents(const std::function<void()>& op) {
  ++busy_;
  op();
  --busy_;
  if (busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
}

// The application handle of the currently selected token and application, used by deletion,
// unblocking and the test worker.
HAPPLICATION KivraTools::selectedFingerApp() const {
  return g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
}

// A read is accepted only when it returns SAR_OK and bioType is not -1; on false, callers drop
// info without using it.
bool KivraTools::readSelectedDevInfo(Struct_DEVINFO_BASE& info) {
  const unsigned rv = g_pKey->getDevInfo(getSelectSN(), getSelectAPP(), info);
  if (rv != SAR_OK || info.bioType == -1) {
    qDebug() << "Reading the fingerprint state failed error code: " << rv;
    return false;
  }
  return true;
}

// kind 0 is the admin list and any other value the user list. Admin lists, admin editions and,
// under the userFingerDependAdmin option, user lists too need the admin login prompt; otherwise
// the user prompt. Callers go on only on true.
bool KivraTools::fingerPermission(int kind) {
  if (kind == 0 || isAdminEdition()) return AdminLoginTip();
  if (customerValue(QStringLiteral("userFingerDependAdmin")) == QLatin1String("true")) return AdminLoginTip();
  return UserLoginTip();
}

// kind 0 selects the admin button row and any other value the user row; positions outside 0 to 9
// are ignored, and an empty image clears the icon.
void KivraTools::updataimage(int kind, int position, const QString& image) {
  if (position < 0 || position > 9) return;
  QToolButton* b = kind == 0 ? ui_.toolButton_page_finger_admin[position] : ui_.toolButton_page_finger_user[position];
  b->setIcon(image.isEmpty() ? QIcon() : QIcon(image));
}

// All twenty icons are cleared first, so a failed read leaves an empty page rather than stale
// marks. The read is kept in fingerInfo_, and each enrolled slot gets the vein image when bioType
// is 5, else the fingerprint image.
void KivraTools::loadFinger() {
  for (int i = 0; i < 10; ++i) {
    updataimage(0, i, QString());
    updataimage(1, i, QString());
  }
  Struct_DEVINFO_BASE info;
  if (!readSelectedDevInfo(info)) return;
  fingerInfo_ = info;
  const QString image = info.bioType == 5 ? kVeinImage : kFingerImage;
  for (int i = 0; i < 10; ++i) {
    if (info.userFingerList[i]) updataimage(1, i, image);
    if (info.adminFingerList[i]) updataimage(0, i, image);
  }
}

void KivraTools::userbuttongroupslot(int position) {
  // With this option set to false a user position click does nothing at all, neither enrolment nor
  // deletion, since both go through fingerClick.
  if (customerValue(QStringLiteral("UserToolFingerAdd")) == QLatin1String("false")) return;
  holdDevEvents([&] { fingerClick(position, 1); });
}

void KivraTools::adminbuttongroupslot(int position) {
  holdDevEvents([&] { fingerClick(position, 0); });
}

// The token is read afresh instead of using fingerInfo_, so the choice follows its current state:
// an occupied slot offers deletion and reloads the page on success, an empty one opens the
// enrolment dialog.
void KivraTools::fingerClick(int position, int kind) {
  if (position < 0 || position > 9 || !fingerPermission(kind)) return;
  Struct_DEVINFO_BASE info;
  if (!readSelectedDevInfo(info)) {
    showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("获取信息失败"));
    return;
  }
  const bool vein = info.bioType == 5;
  const unsigned char* list = kind == 0 ? info.adminFingerList : info.userFingerList;
  if (list[position]) {
    const auto answer = showMessage(this, QMessageBox::Question, tipTitle(), QStringLiteral("是否删除？"),
                                    QMessageBox::Ok | QMessageBox::Cancel);
    if (answer == QMessageBox::Ok && Deletefinger(position, kind)) loadFinger();
    return;
  }
  WaitForTips dlg(position, vein ? QStringLiteral("指静脉录入中...") : QStringLiteral("指纹录入中..."),
                  QTipsThread::enrol, kind, this);
  dlg.exec();
  // Only the clicked icon is set after a successful enrolment; fingerInfo_ is not refreshed here.
  if (dlg.getFingerSucc()) updataimage(kind, position, vein ? kVeinImage : kFingerImage);
}

bool KivraTools::Deletefinger(int position, int kind) {
  // The device counts slots from 1: position 0 is slot 1, position 9 is slot 10.
  const ULONG rv = SKF_DeleteFinger(selectedFingerApp(), static_cast<ULONG>(kind), static_cast<ULONG>(position + 1));
  if (rv != SAR_OK) {
    showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("删除失败"));
    qDebug() << QStringLiteral("Fingerprint deletion failed error code: %1").arg(rv);
    return false;
  }
  // All ten icons of this kind are cleared, not only the deleted one, so callers follow a success
  // with loadFinger to redraw what remains.
  for (int i = 0; i < 10; ++i) updataimage(kind, i, QString());
  return true;
}

void KivraTools::fingerDeleteAll(int kind) {
  if (!fingerPermission(kind)) return;
  Struct_DEVINFO_BASE info;
  if (!readSelectedDevInfo(info)) {
    showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("获取信息失败"));
    return;
  }
  const unsigned char* list = kind == 0 ? info.adminFingerList : info.userFingerList;
  bool failed = false;
  // Only occupied slots are deleted, in order, and the loop stops at the first failure.
  for (int i = 0; i < 10 && !failed; ++i)
    if (list[i]) failed = !Deletefinger(i, kind);
  // A failure has been reported by Deletefinger; success only when all went.
  if (!failed) showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("删除成功"));
  // Runs even after a failure, so the page shows whichever slots are still enrolled.
  loadFinger();
}

void KivraTools::fingerUnblock(int kind) {
  if (!fingerPermission(kind)) return;
  const ULONG rv = SKF_UnblockFinger(selectedFingerApp(), static_cast<ULONG>(kind));
  if (rv != SAR_OK) {
    showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("解锁失败"));
    qDebug() << QStringLiteral("Fingerprint unlock failed error code: %1").arg(rv);
    return;
  }
  showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("解锁成功"));
}

void KivraTools::fingerTest(int kind) {
  if (!fingerPermission(kind)) return;
  Struct_DEVINFO_BASE info;
  if (!readSelectedDevInfo(info)) {
    showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("获取信息失败"));
    return;
  }
  // Kept for testResult, which runs later from the worker's signal and reads the vein flag and the
  // enrolled lists from fingerInfo_.
  fingerInfo_ = info;
  const bool vein = info.bioType == 5;
  // A test needs at least one enrolled finger of this kind; with a count of zero the worker is
  // never started.
  if ((kind == 0 ? info.adminFingerCount : info.userFingerCount) == 0) {
    showMessage(this, QMessageBox::Information, tipTitle(),
                vein ? QStringLiteral("没有可用指静脉") : QStringLiteral("没有可用指纹"));
    return;
  }
  FingerTest dlg(vein ? QStringLiteral("指静脉测试中") : QStringLiteral("指纹测试中"), this);
  QTipsThread worker(QTipsThread::test, kind, 0, selectedFingerApp(), vein);
  // Both reach the dialog's event loop only: once the dialog is gone, a
  // late result is dropped with it.
  connect(&worker, &QTipsThread::closetest, &dlg, &QDialog::accept, Qt::QueuedConnection);
  connect(&worker, &QTipsThread::closetestID, &dlg, [this](int result, int k) { testResult(result, k); },
          Qt::QueuedConnection);
  worker.start();
  dlg.exec();
  // The user may have closed the dialog while the test runs.
  worker.stop();
  // Waiting before returning keeps the stack-held worker and dialog alive until the thread has
  // ended.
  worker.wait();
}

// result is a finger position from 0 to 9 when found. -3 returns silently, -1 and -4 each have
// their own message, and any other value outside 0 to 9 reports not found.
void KivraTools::testResult(int result, int kind) {
  const bool vein = fingerInfo_.bioType == 5;
  if (result == -3) return;
  if (result == -1) {
    showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("测试超时"));
    return;
  }
  if (result == -4) {
    showMessage(this, QMessageBox::Information, tipTitle(),
                vein ? QStringLiteral("无可用指静脉") : QStringLiteral("无可用指纹"));
    return;
  }
  if (result < 0 || result > 9) {
    showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("未找到"));
    return;
  }
  // The found slot briefly shows the test image; repaint draws it at once, before the pause blocks
  // this thread.
  updataimage(kind, result, kTestImage);
  repaint();
  QThread::msleep(static_cast<unsigned long>(timers().finger_pause_ms));
  QMessageBox box(QMessageBox::Information, tipTitle(),
                  vein ? QStringLiteral("红色位置为当前测试指静脉") : QStringLiteral("红色位置为当前测试指纹"),
                  QMessageBox::Ok, this);
  box.adjustSize();
  box.move(x() + (width() - box.width()) / 2, y() + 40);
  box.exec();
  const unsigned char* list = kind == 0 ? fingerInfo_.adminFingerList : fingerInfo_.userFingerList;
  // The slot goes back to its icon from fingerInfo_: an enrolled slot gets the finger or vein
  // image, any other none.
  updataimage(kind, result, list[result] ? (vein ? kVeinImage : kFingerImage) : QString());
}

void KivraTools::on_pushButton_page_finger_user_test_clicked() {
  holdDevEvents([&] { fingerTest(1); });
}
void KivraTools::on_pushButton_page_finger_admin_test_clicked() {
  holdDevEvents([&] { fingerTest(0); });
}
void KivraTools::on_pushButton_page_finger_user_unlock_clicked() {
  holdDevEvents([&] { fingerUnblock(1); });
}
void KivraTools::on_pushButton_page_finger_admin_unlock_clicked() {
  holdDevEvents([&] { fingerUnblock(0); });
}
void KivraTools::on_pushButton_page_finger_user_delall_clicked() {
  holdDevEvents([&] { fingerDeleteAll(1); });
}
void KivraTools::on_pushButton_page_finger_admin_delall_clicked() {
  holdDevEvents([&] { fingerDeleteAll(0); });
}

// The dialog gets -2 where enrolment passes a position, and verify mode; its outcome is not read,
// success being judged only by the login state afterwards, 0 for admin and 1 for any other kind.
bool KivraTools::fingerLogin(int kind) {
  const bool vein = getUsbKeyHardwareType() == 5;
  WaitForTips dlg(-2, vein ? QStringLiteral("指静脉登录...") : QStringLiteral("指纹登录..."), QTipsThread::verify, kind,
                  this);
  dlg.exec();
  return isLoginState(kind == 0 ? 0 : 1);
}

void KivraTools::on_pushButton_Logon_finger_clicked() {
  holdDevEvents([&] {
    if (!fingerLogin(1)) return;
    // As after a PIN login.
    ui_.stackedWidget->setCurrentIndex(11);
    ui_.treeView_ShowCertObject->clear();
    LoadCertInfoDlg();
    setLoginState(1);
    if (!isAdminEdition() && getUsbKeyHardwareType() != 1) loadFinger();
    if (customerValue(QStringLiteral("FileMgr")) == QLatin1String("mgrok")) load_file();
  });
}

void KivraTools::on_pushButton__page_finger_login_admlogin_finger_clicked() {
  holdDevEvents([&] {
    if (isLoginState(0)) {
      showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("管理员已登录"));
      return;
    }
    if (fingerLogin(0)) fingerLoginAdmin();
  });
}

// Selects the first tree entry whose text is fingerprint or vein management and whose first key
// field equals the selected serial; if none matches, the current item stays. The admin login state
// is then set and the finger page shown, with the hardware type passed as kind.
void KivraTools::fingerLoginAdmin() {
  const int kind = getUsbKeyHardwareType();
  const QString dev = getSelectSN();
  for (QTreeWidgetItemIterator it(ui_.treeWidget); *it; ++it) {
    const QString text = (*it)->text(0);
    if ((text == QStringLiteral("指纹管理") || text == QStringLiteral("指静脉管理")) && keyFields(*it).value(0) == dev) {
      ui_.treeWidget->setCurrentItem(*it);
      break;
    }
  }
  setLoginState(0);
  showFingerPage(false, kind);
}

void KivraTools::on_pushButton__page_finger_login_cancel_clicked() {
  // Only the PIN field is cleared and a message shown; no device call is made and this method
  // changes no login state.
  ui_.lineEdit_page_finger_login_userpin->clear();
  showMessage(this, QMessageBox::Information, tipTitle(), QStringLiteral("已退出"));
}
