/*
 * Sets up the main window and keeps its token tree in step with device events. The constructor
 * builds every page and lists the tokens once. It then starts a watch thread whose updateUI signal
 * reaches waitforDevEvent through a queued connection. Device events are queued in pendingEvents_
 * and run only while busy_ is zero, so a handler waiting in a modal box is never re-entered.
 * handleDevEvent rebuilds the tree from a fresh enumeration and runs the insertion or login steps.
 * Closing hides the window to the tray when a tray exists.
 */
#include "kivratools.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopWidget>
#include <QHeaderView>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include "common.h"
#include "dzkillie_dialog.h"
#include "manager_env.h"
#include "pass_strength.h"
#include "wacththread.h"

// The compiled-in pictures live in a static library: register them once.
static void initArtwork() {
  // The flag makes any later call in the same process skip Q_INIT_RESOURCE.
  static bool done = false;
  if (!done) Q_INIT_RESOURCE(artwork);
  done = true;
}

KivraTools::KivraTools(QWidget* parent) : QWidget(parent) {
  initArtwork();
  // setupUi must run first, because every Init call below uses the ui_ widgets.
  ui_.setupUi(this);
  installStye();
  SetMaxCountPin();
  SetWindowsFlags_qt();
  LoadShowCertInfListHead();
  initCertPage();
  InitTree();
  InitFilePage();
  InitFingerButtonGroup();
  InitPinPages();
  // primaryScreen can be null when no screen is attached; the window then stays where Qt puts it.
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect g = s->availableGeometry();
    // The offset puts the window's centre on the centre of the available area, which excludes task
    // bars.
    move(g.center() - rect().center());
  }
  connect(ui_.treeWidget, &QTreeWidget::itemClicked, this, &KivraTools::on_treeWidget_itemClicked);
  connect(ui_.pushButton_Refresh, &QPushButton::clicked, this, &KivraTools::on_pushButton_Refresh_clicked);
  connect(ui_.pushButton_out, &QPushButton::clicked, this, &KivraTools::on_pushButton_out_clicked);
  // Initialisation and label pages.
  connect(ui_.pushButton_init, &QPushButton::clicked, this, &KivraTools::on_pushButton_init_clicked);
  connect(ui_.pushButton_KeyName_Set, &QPushButton::clicked, this, &KivraTools::on_pushButton_KeyName_Set_clicked);

  // The first listing runs as event 1 before the watch thread starts, so the tree is filled before
  // any watch event can arrive.
  waitforDevEvent(1);

  watch_ = new WacthThread(this);
  removeBox_ = new dlgZQJ2007324201MessageBox(this);
  watch_->setMessageBox(removeBox_);
  // The queued connection runs waitforDevEvent on this window's thread, whichever thread emits
  // updateUI.
  connect(watch_, &WacthThread::updateUI, this, &KivraTools::waitforDevEvent, Qt::QueuedConnection);
  watch_->start();

  psProcess_ = new QProcess(this);
  connect(psProcess_, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
          &KivraTools::slotReadProcessStandardOutput);
}

KivraTools::~KivraTools() {
  // The watch is stopped first, so it sends no more events to a window that is being destroyed.
  stopWatch();
  if (psProcess_ && psProcess_->state() != QProcess::NotRunning) {
    psProcess_->kill();
    // A running helper process is killed and given up to one second to end before its QProcess is
    // destroyed with the window.
    psProcess_->waitForFinished(1000);
  }
}

void KivraTools::stopWatch() {
  if (watch_) watch_->stop();
}

void KivraTools::SetMaxCountPin() {
  // The customer value sets the upper bound and the start value of both retry spin boxes. For
  // example, a maximum of 10 gives the text (1--10), and both boxes start at 10.
  const int max = decodeMaxRetries(customerValue(QStringLiteral("MaxNumberRetries")));
  const QString range = QStringLiteral("(1--%1)").arg(max);
  ui_.label_15->setText(range);
  ui_.label_18->setText(range);
  for (QSpinBox* s : {ui_.spinBox_page_init_maxcountpin, ui_.spinBox_page_init_maxcount}) {
    s->setMinimum(1);
    s->setMaximum(max);
    s->setValue(max);
  }
}

void KivraTools::SetWindowsFlags_qt() {
  const QString name = isAdminEdition() ? customerValue(QStringLiteral("AdministratorToolName"))
                                        : customerValue(QStringLiteral("UserToolName"));
  setWindowTitle(name);
  const QIcon icon = customerWindowIcon();
  setWindowIcon(icon);
  const QString banner = customerValue(QStringLiteral("PathTopMainImage"));
  if (!banner.isEmpty()) {
    QPixmap pm(g_curRootPath + banner);
    // A missing or unreadable banner leaves the label as the form set it. A found one is scaled to
    // 698 x 80 without keeping its aspect ratio.
    if (!pm.isNull()) ui_.label->setPixmap(pm.scaled(698, 80));
  }

  tray_ = new QSystemTrayIcon(icon, this);
  trayMenu_ = new QMenu(this);
  actShow_ = trayMenu_->addAction(QStringLiteral("主界面"));
  actQuit_ = trayMenu_->addAction(QStringLiteral("退出"));
  connect(actShow_, &QAction::triggered, this, &KivraTools::slotShowMain);
  connect(actQuit_, &QAction::triggered, this, &KivraTools::slotQuit);
  connect(tray_, &QSystemTrayIcon::activated, this, &KivraTools::slotTrayActivated);
  tray_->setContextMenu(trayMenu_);
  tray_->setToolTip(name);
  tray_->show();

  if (!isAdminEdition()) {
    ui_.pushButton_Del->hide();
    ui_.pushButton_ImprotCert->hide();
  }
  if (isCustomer(kCustomer_ZQJ130516802)) ui_.pushButton_out->hide();
  // The application name field is enabled under the same setting that initSelectedToken checks
  // before it uses the typed name.
  ui_.lineEdit_page_init_appname->setEnabled(
      customerValue(QStringLiteral("InitSupportsSettingApplicationName")) == QLatin1String("true"));
}

void KivraTools::closeEvent(QCloseEvent* e) {
  // The close itself is always refused: the window either hides or goes through slotQuit, which
  // ends the application on Ok.
  e->ignore();
  // Hidden, the window comes back through the tray icon; with no tray to
  // bring it back, closing it quits (after the same question as "退出").
  if (tray_available()) {
    hide();
    return;
  }
  slotQuit();
}

void KivraTools::slotShowMain() {
  showNormal();
  activateWindow();
  raise();
}

void KivraTools::slotQuit() {
  // The window is shown so the question has a visible parent. On Cancel it is hidden again if it
  // was hidden before, for example when 退出 was chosen from the tray menu.
  const bool wasHidden = !isVisible();
  show();
  const auto answer = showMessage(this, QMessageBox::Question, QStringLiteral("信息"),
                                  QStringLiteral("确认要退出工具吗？"), QMessageBox::Ok | QMessageBox::Cancel);
  if (answer == QMessageBox::Ok) {
    qApp->quit();
    return;
  }
  if (wasHidden) hide();
}

void KivraTools::slotTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  // Right click opens the menu at the cursor; a double click restores a minimised window, while a
  // single click only shows it.
  switch (reason) {
    case QSystemTrayIcon::Context: trayMenu_->popup(QCursor::pos()); break;
    case QSystemTrayIcon::DoubleClick: showNormal(); break;
    case QSystemTrayIcon::Trigger: show(); break;
    default: break;
  }
}

void KivraTools::on_pushButton_Refresh_clicked() {
  ui_.treeWidget->collapseAll();
  ui_.ShowTokenDevInfo->clearContents();
  // processEvents lets the collapsed tree and cleared table paint before the listing blocks the
  // event loop.
  QCoreApplication::processEvents();
  // Event 0 is a refresh: handleDevEvent rebuilds the tree but keeps knownTokens_ and runs no
  // insertion or login steps.
  waitforDevEvent(0);
  ui_.treeWidget->expandAll();
}

void KivraTools::on_pushButton_out_clicked() {
  ui_.lineEdit_UserPin->clear();
  ui_.stackedWidget->setCurrentIndex(3);
  clearLoginState(1);
  showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("已退出"));
}

void KivraTools::waitforDevEvent(int event) {
  // An event that arrives while an earlier handler waits in a modal box is
  // run after that handler, never underneath it.
  pendingEvents_.append(event);
  if (busy_ > 0) return;
  runPendingEvents();
}

void KivraTools::rebuildAfterRemoval() { waitforDevEvent(0); }

void KivraTools::runPendingEvents() {
  // busy_ stays raised while the queue drains. An event queued from inside a handler's own modal
  // box is appended and taken by this same loop instead of starting a second one.
  ++busy_;
  while (!pendingEvents_.isEmpty()) {
    const int ev = pendingEvents_.takeFirst();
    // Events run one at a time in arrival order. devEventHandled carries the event as
    // handleDevEvent finally took it, so a kDevChanged arrives as -1, -2 or 0.
    emit devEventHandled(handleDevEvent(ev));
  }
  --busy_;
}

QString KivraTools::eventTokenApp() const {
  // The first application of the token chosen by the last event, or an empty string when that
  // token is not cached or has no application.
  for (const st_dev_cache_info& d : g_pKey->cache())
    if (d.devName == eventToken_ && !d.apps.isEmpty()) return d.apps.first().appName;
  return QString();
}

int KivraTools::kindOfDevice(const QString& dev) {
  Struct_DEVINFO_BASE info;
  // A token whose information cannot be read counts as kind 1, the kind that initSelectedToken
  // gives no fingerprint reset.
  if (g_pKey->getDevInfo(dev, QString(), info) != SAR_OK) return 1;
  return info.bioType;
}

int KivraTools::handleDevEvent(int event) {
  DevAppMap map;
  const int rv = UsbKeySystem::enumDev(map);
  // The tokens as the device events last saw them: a 刷新 in between does
  // not count, so an insertion it listed first is still an insertion.
  const QStringList now = rv == -1 ? QStringList() : map.keys();
  const QStringList before = knownTokens_;
  QString inserted;
  // inserted is the first listed token that the previous event did not see; when several are new,
  // only the first is named.
  for (const QString& dev : now)
    if (!before.contains(dev)) {
      inserted = dev;
      break;
    }
  if (event == kDevChanged) {
    // The watch saw the USB devices change but the token API had nothing
    // to report (a listing in between took the change): what changed is
    // read from the listing.
    bool removed = false;
    for (const QString& dev : before) removed = removed || !now.contains(dev);
    // For example: before {A}, now {A, B} gives inserted B and event -1; before {A, B}, now {A}
    // gives -2; the same list gives 0.
    event = !inserted.isEmpty() ? -1 : removed ? -2 : 0;
    qDebug() << "device change without a reported event, taken as" << event;
    // Another USB device came or went: the tree, its selection and its
    // login marks stay as they are.
    if (event == 0) return event;
  }
  // A refresh leaves knownTokens_ alone, so the next device event still compares against what the
  // previous device event saw.
  if (event != 0) knownTokens_ = now;
  // The event's token is the inserted one on insertion; otherwise it is the first listed token, or
  // an empty string when none is listed.
  eventToken_ = event == -1 && !inserted.isEmpty() ? inserted : now.value(0);

  ui_.treeWidget->clear();
  ui_.ShowTokenDevInfo->clearContents();
  ui_.stackedWidget->setCurrentIndex(0);
  devInfo_ = Struct_DEVINFO_BASE();
  if (event != 0) closeCertTip();
  presentTokens_ = map.size();
  // An enumeration error is handled like having no token: the cache is cleared, and the tree shows
  // only 无设备 and its tail.
  if (rv == -1 || map.isEmpty()) {
    presentTokens_ = 0;
    g_pKey->clearUsbKeyCache();
    QTreeWidgetItem* none = new QTreeWidgetItem(ui_.treeWidget, QStringList(QStringLiteral("无设备")));
    none->setData(0, Qt::UserRole, QString());
    addTreeTail();
    ui_.treeWidget->expandAll();
    // Only a removal that leaves no token runs the removal steps and, when OutKeyRemind is set,
    // the modal removal box. Events that arrive while that box is open are queued.
    if (event == -2) {
      dzCustomerHXTKillIE();
      if (customerValue(QStringLiteral("OutKeyRemind")) == QLatin1String("true")) {
        removeBox_->setButtonFalse();
        removeBox_->exec();
      }
    }
    return event;
  }

  g_pKey->initUsbKeyCache(map);
  bool first = true;
  int i = 0;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it, ++i) {
    Struct_DEVINFO_BASE plain;
    const bool known = g_pKey->getDevInfo(it.key(), QString(), plain) == SAR_OK;
    // A token whose information cannot be read is drawn as kind 1.
    const int kind = known ? plain.bioType : 1;
    if (first) {
      Struct_DEVINFO_BASE info;
      const QString app = it.value().isEmpty() ? QString() : it.value().first();
      // Only the first token in iteration order fills the table, using its first application. A
      // failed read or a bioType of -1 leaves the table empty.
      if (g_pKey->getDevInfo(it.key(), app, info) == SAR_OK && info.bioType != -1) {
        devInfo_ = info;
        LoadShowKeyInfoList(info);
      }
      first = false;
    }
    // The last argument is true only for the final token in the map.
    TreeStructure(it.key(), it.value(), kind, i == map.size() - 1);
    // The label as read now: the pages name the token without asking it again.
    if (QTreeWidgetItem* devItem = itemOfToken(it.key())) devItem->setData(0, Qt::UserRole + 1, plain.label);
  }
  ui_.treeWidget->expandAll();
  // The information table shows the first token: so does the selection.
  if (QTreeWidgetItem* firstDev = ui_.treeWidget->topLevelItem(0)) ui_.treeWidget->setCurrentItem(firstDev);

  // Steps run when a token is inserted, shared by both branches below.
  auto insertionSteps = [this]() {
    one_login_to_change_pass(2);
    check_change_pin_time();
    insertKeyOpenUrl();
    if (customerValue(QStringLiteral("algSelfCheck")) == QLatin1String("true")) startSelfCheck();
  };
  // This customer gets the certificate validity check before the insertion steps, and never the
  // delayed certificate reminder.
  if (isCustomer(kCustomer_ZQJ130516802)) {
    if (event == -1) {
      CertIndate_begin();
      insertionSteps();
    } else if (event == 1) {
      one_login_to_change_pass(0);
      check_change_pin_time();
    }
    return event;
  }
  // Every event other than a refresh schedules showcret after the configured delay. The timer's
  // context is this window, so the call is dropped if the window goes first.
  if (event != 0) QTimer::singleShot(timers().cert_reminder_delay_ms, this, &KivraTools::showcret);
  // Event 1, which the constructor sends for the first listing, runs the login and PIN-age checks
  // with argument 0. An insertion runs them with 2 inside insertionSteps.
  if (event == 1) {
    one_login_to_change_pass(0);
    check_change_pin_time();
  } else if (event == -1) {
    insertionSteps();
  }
  return event;
}
