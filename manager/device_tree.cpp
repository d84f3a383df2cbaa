// The device tree and the device information table of the main window:
// building them, reading the key strings of the items, the login marks and
// the routing of clicks to the pages.
#include <QDebug>
#include <QHeaderView>
#include <QTreeWidgetItem>

#include "common.h"
#include "kivratools.h"

namespace {

// Item keys join three fields with this separator, token name, application name and kind number,
// so "K1&&&A&&&3" splits into "K1", "A" and "3"; login marks are appended after the kind.
const QString kSep = QStringLiteral("&&&");
// Fills the application field of the device item and of the items of a token that has no
// application, so field 1 is filled even without an application.
const QString kNoApp = QStringLiteral("##appname##");
// Starts with the separator, so keyFields returns it as an extra field after the kind and fields 0
// to 2 are unchanged; "&&&login" is not a substring of the administrator mark, so the two are
// tested independently.
const QString kUserMark = QStringLiteral("&&&login");
const QString kAdminMark = QStringLiteral("&&&Adminlogin");

// A null item gives an empty string, which splits into one empty field, so field 0 is empty and
// matches no token.
QString itemKey(const QTreeWidgetItem* item) { return item ? item->data(0, Qt::UserRole).toString() : QString(); }

// Passing the parent to the constructor appends the child to it; the key sits in Qt::UserRole of
// column 0, where itemKey reads it.
QTreeWidgetItem* addItem(QTreeWidgetItem* parent, const QString& text, const char* icon, const QString& key) {
  QTreeWidgetItem* it = new QTreeWidgetItem(parent, QStringList(text));
  it->setIcon(0, QIcon(QLatin1String(icon)));
  it->setData(0, Qt::UserRole, key);
  return it;
}

// Kinds 2, 3 and 5 get the finger rows and finger tree items; of these only kind 5 uses the vein
// wording.
bool isBioKind(int kind) { return kind == 2 || kind == 3 || kind == 5; }

}  // namespace

// Field 0 is the token, field 1 the application or kNoApp, field 2 the kind, and any later fields
// are login marks.
QStringList KivraTools::keyFields(const QTreeWidgetItem* item) { return itemKey(item).split(kSep); }

void KivraTools::InitTree() {
  ui_.treeWidget->setHeaderLabel(QStringLiteral("设备列表"));
  ui_.treeWidget->setColumnWidth(0, 200);
  ui_.treeView_ShowCertObject->setHeaderLabel(QStringLiteral("证书列表"));
  // The export button is hidden only when the setting is exactly "false"; a missing value leaves
  // it shown.
  ui_.pushButton_respondpin->setVisible(isAdminEdition());
  ui_.pushButton_ExportCert->setVisible(customerValue(QStringLiteral("ExportCert")) != QLatin1String("false"));
  if (isCustomer(kCustomer_ZQJ130516802)) {
    ui_.label_challenge->setText(QStringLiteral("解锁申请码："));
    ui_.label_respond->setText(QStringLiteral("解锁应答码："));
  }
}

// Pre-creates 13 rows of empty items; LoadShowKeyInfoList later resizes the table to its own row
// count and creates items only where they are missing.
void KivraTools::LoadShowCertInfListHead() {
  QTableWidget* t = ui_.ShowTokenDevInfo;
  t->setColumnCount(2);
  t->setRowCount(13);
  t->setHorizontalHeaderLabels({QStringLiteral("项目"), QStringLiteral("值")});
  t->verticalHeader()->setVisible(false);
  t->verticalHeader()->setDefaultSectionSize(23);
  t->setColumnWidth(0, 220);
  t->setColumnWidth(1, 100);
  t->horizontalHeader()->setStretchLastSection(true);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  for (int r = 0; r < 13; ++r) {
    t->setItem(r, 0, new QTableWidgetItem);
    t->setItem(r, 1, new QTableWidgetItem);
  }
}

void KivraTools::LoadShowKeyInfoList(const Struct_DEVINFO_BASE& info) {
  QTableWidget* t = ui_.ShowTokenDevInfo;
  const bool vein = info.bioType == 5;
  const QString finger = vein ? QStringLiteral("指静脉") : QStringLiteral("指纹");
  auto version = [](unsigned char major, unsigned char minor) {
    return QString::number(major) + "." + QString::number(minor);  // "2.0", never "2. 0"
  };
  // Nine fixed rows. Sizes use integer division, so 1536 bytes shows as "1 KB".
  QList<QPair<QString, QString>> rows = {
      {QStringLiteral("名称"), info.label},
      {QStringLiteral("序列号"), QString::fromLatin1(info.serialText)},
      {QStringLiteral("硬件版本"), version(info.hwMajor, info.hwMinor)},
      {QStringLiteral("固件版本"), version(info.fwMajor, info.fwMinor)},
      {QStringLiteral("总空间"), QString::number(info.totalSpace / 1024) + " KB"},
      {QStringLiteral("剩余空间"), QString::number(info.freeSpace / 1024) + " KB"},
      {QStringLiteral("最大重试次数"), QString::number(info.userPinMaxRetry)},
      {QStringLiteral("剩余重试次数"), QString::number(info.userPinRemainRetry)},
      {QStringLiteral("是否为出厂默认PIN码"), info.defaultPin ? QStringLiteral("是") : QStringLiteral("否")},
  };
  // Finger kinds add two user rows, plus two administrator rows in the admin edition, giving 11 or
  // 13 rows in total.
  if (isBioKind(info.bioType)) {
    rows << qMakePair(QStringLiteral("用户") + finger + QStringLiteral("已录入个数"), QString::number(info.userFingerCount));
    rows << qMakePair(QStringLiteral("用户") + finger + QStringLiteral("剩余重试次数"), QString::number(info.userFingerRetry));
    if (isAdminEdition()) {
      rows << qMakePair(QStringLiteral("管理员") + finger + QStringLiteral("已录入个数"),
                        QString::number(info.adminFingerCount));
      rows << qMakePair(QStringLiteral("管理员") + finger + QStringLiteral("剩余重试次数"),
                        QString::number(info.adminFingerRetry));
    }
  }
  // Resizing drops surplus rows from an earlier token; rows beyond those already made get new
  // items before their text is set.
  t->setRowCount(rows.size());
  for (int r = 0; r < rows.size(); ++r) {
    if (!t->item(r, 0)) t->setItem(r, 0, new QTableWidgetItem);
    if (!t->item(r, 1)) t->setItem(r, 1, new QTableWidgetItem);
    t->item(r, 0)->setText(rows[r].first);
    t->item(r, 1)->setText(rows[r].second);
  }
}

// Appends one top-level subtree per call. Passing last as true adds the tail items after it, so
// callers pass it only for the final token.
void KivraTools::TreeStructure(const QString& dev, const QStringList& apps, int kind, bool last) {
  // One subtree per token, appended in the order of the listing.
  const QString k = QString::number(kind);
  const bool vein = kind == 5;
  // For this customer the application level is skipped: operation items hang directly under the
  // device item.
  const bool noAppLevel = isCustomer(kCustomer_ZQJ130516802);

  QTreeWidgetItem* devItem = new QTreeWidgetItem(ui_.treeWidget, QStringList(dev));
  devItem->setIcon(0, QIcon(QStringLiteral(":/Token_/cart16.png")));
  // itemOfToken and isLoginState find this item by its token field and by its having no parent.
  devItem->setData(0, Qt::UserRole, dev + kSep + kNoApp + kSep + k);

  // Added only when the setting is exactly "false". It shares the device item's key.
  if (customerValue(QStringLiteral("RemoveNameSettings")) == QLatin1String("false"))
    addItem(devItem, QStringLiteral("名称设置"), ":/Token_/Flash drive.png", itemKey(devItem));

  QStringList appList = apps;
  const bool noApp = appList.isEmpty();
  // An empty list gets one placeholder entry, so the token still gets one branch of operations,
  // keyed with kNoApp.
  if (noApp) appList << QString();
  for (const QString& app : appList) {
    // For dev "K1", application "A" and kind 3 the key is "K1&&&A&&&3"; without applications it is
    // "K1&&&##appname##&&&3".
    const QString key = noApp ? dev + kSep + kNoApp + kSep + k : dev + kSep + app + kSep + k;
    QTreeWidgetItem* appItem;
    // With several applications and no application level, each application's set of items is added
    // again under the same device item.
    if (noAppLevel) {
      appItem = devItem;
      if (noApp) devItem->setText(0, QStringLiteral("无应用"));
    } else {
      appItem = addItem(devItem, noApp ? QStringLiteral("无应用") : app + QStringLiteral(" (应用)"),
                        ":/Token_/Yellow tag.png", key);
    }
    addItem(appItem, QStringLiteral("修改口令"), ":/Token_/key.png", key);
    addItem(appItem, QStringLiteral("证书信息"), ":/Token_/cert.png", key);
    addItem(appItem, QStringLiteral("远程解锁"), ":/Token_/lock16.png", key);
    // The user edition gets the three operation items and an optional user finger item, but no
    // administrator subtree.
    if (!isAdminEdition()) {
      if (customerValue(QStringLiteral("UserFingerEnabled")) == QLatin1String("true") && isBioKind(kind))
        addItem(appItem, vein ? QStringLiteral("用户指静脉") : QStringLiteral("用户指纹"),
                ":/Token_/Finger/FingerOK.png", key);
      continue;
    }
    // The administrator subtree reuses the application key, so clicks and login marks on it
    // resolve to the same token and application.
    QTreeWidgetItem* admin = addItem(appItem, QStringLiteral("管理员"), ":/Token_/Boss.bmp", key);
    addItem(admin, QStringLiteral("初始化"), ":/Token_/Sync.bmp", key);
    addItem(admin, QStringLiteral("修改管理密码"), ":/Token_/key.png", key);
    addItem(admin, QStringLiteral("解锁用户密码"), ":/Token_/Undo.bmp", key);
    if (isBioKind(kind)) {
      QTreeWidgetItem* fm = addItem(admin, vein ? QStringLiteral("指静脉管理") : QStringLiteral("指纹管理"),
                                    ":/Token_/Finger/FingerOK.png", key);
      addItem(fm, QStringLiteral("管理员登录"), ":/Token_/Finger/FingerOK.png", key);
      addItem(fm, vein ? QStringLiteral("用户指静脉") : QStringLiteral("用户指纹"), ":/Token_/Finger/FingerOK.png", key);
      addItem(fm, vein ? QStringLiteral("管理员指静脉") : QStringLiteral("管理员指纹"),
              ":/Token_/Finger/FingerOK.png", key);
    }
    if (customerValue(QStringLiteral("FileMgr")) == QLatin1String("mgrok"))
      addItem(admin, QStringLiteral("文件管理"), ":/Token_/file.png", key);
  }
  if (last) addTreeTail();
}

// Tail items carry no key, so their field 0 is empty and they match no token in the lookups below.
void KivraTools::addTreeTail() {
  if (customerValue(QStringLiteral("EnableTechnicalSupport")) == QLatin1String("true")) {
    QTreeWidgetItem* it = new QTreeWidgetItem(ui_.treeWidget, QStringList(QStringLiteral("技术支持")));
    it->setIcon(0, QIcon(QStringLiteral(":/Token_/Boss.bmp")));
  }
  if (isCustomer(kCustomer_ZQJ2108685201) || isCustomer(kCustomer_ZQJ130516802) || isCustomer(kCustomer_ZQJ1403149)) {
    QTreeWidgetItem* it = new QTreeWidgetItem(ui_.treeWidget, QStringList(QStringLiteral("关于")));
    it->setIcon(0, QIcon(QStringLiteral(":/Token_/Info.png")));
  }
}

int KivraTools::getCurrentUsbKeyCount() const {
  // Counted from the last enumeration.
  return presentTokens_;
}

// The label is stored in Qt::UserRole + 1 of the device item; the result is empty if there is no
// item or nothing is stored.
QString KivraTools::labelOfToken(const QString& dev) const {
  // Read when the tree was built (or set by the label page).
  QTreeWidgetItem* devItem = itemOfToken(dev);
  return devItem ? devItem->data(0, Qt::UserRole + 1).toString() : QString();
}

// The iterator walks the whole tree depth first. With empty text it returns the token's top-level
// item; otherwise it returns the first item in tree order with that token and that text.
QTreeWidgetItem* KivraTools::itemOfToken(const QString& dev, const QString& text) const {
  for (QTreeWidgetItemIterator it(ui_.treeWidget); *it; ++it)
    if (keyFields(*it).value(0) == dev && (text.isEmpty() ? (*it)->parent() == nullptr : (*it)->text(0) == text))
      return *it;
  return nullptr;
}

// Empty when nothing is selected, because an empty key yields an empty field 0.
QString KivraTools::getSelectSN() const {
  const QStringList f = keyFields(ui_.treeWidget->currentItem());
  return f.value(0);
}

QString KivraTools::getSelectAPP() const {
  const QStringList f = keyFields(ui_.treeWidget->currentItem());
  return f.value(1);
}

int KivraTools::getUsbKeyHardwareType() const {
  const QStringList f = keyFields(ui_.treeWidget->currentItem());
  bool ok = false;
  // Gives -1 when field 2 is missing or not a number, as for the tail items.
  const int kind = f.value(2).toInt(&ok);
  return ok ? kind : -1;
}

// The trailing separator keeps "K1" from prefix-matching keys of "K10".
QString KivraTools::currentDevKeyPrefix() const { return getSelectSN() + kSep; }

QTreeWidgetItem* KivraTools::findItemOfCurrentToken(const QString& text) const {
  const QString dev = getSelectSN();
  const QString app = getSelectAPP();
  for (QTreeWidgetItemIterator it(ui_.treeWidget); *it; ++it) {
    const QStringList f = keyFields(*it);
    // Each application has its own certificate item, so only that text must also match the
    // application; other texts match the first item of the token.
    if ((*it)->text(0) == text && f.value(0) == dev && (text != QStringLiteral("证书信息") || f.value(1) == app))
      return *it;
  }
  return nullptr;
}

// Type 0 (administrator) marks every item of the token. Any other type puts the user mark on the
// current application's certificate item only. The contains checks keep a mark from being appended
// twice, and an empty selection changes nothing.
void KivraTools::setLoginState(int type) {
  const QString dev = getSelectSN();
  if (dev.isEmpty()) return;
  if (type == 0) {
    for (QTreeWidgetItemIterator it(ui_.treeWidget); *it; ++it) {
      const QString key = itemKey(*it);
      if (keyFields(*it).value(0) == dev && !key.contains(kAdminMark))
        (*it)->setData(0, Qt::UserRole, key + kAdminMark);
    }
  } else if (QTreeWidgetItem* cert = findItemOfCurrentToken(QStringLiteral("证书信息"))) {
    const QString key = itemKey(cert);
    if (!key.contains(kUserMark)) cert->setData(0, Qt::UserRole, key + kUserMark);
  }
}

void KivraTools::clearLoginState(int type) {
  const QString dev = getSelectSN();
  const QString mark = type == 0 ? kAdminMark : kUserMark;
  for (QTreeWidgetItemIterator it(ui_.treeWidget); *it; ++it) {
    if (keyFields(*it).value(0) != dev) continue;
    QString key = itemKey(*it);
    // QString::remove strips every occurrence of the mark, in place, before the key is stored
    // back.
    if (key.contains(mark)) (*it)->setData(0, Qt::UserRole, key.remove(mark));
  }
}

bool KivraTools::isLoginState(int type) const {
  if (type == 0) {
    // The administrator mark is tested on the token's device item, which
    // every edition and token kind has.
    const QString dev = getSelectSN();
    if (dev.isEmpty()) return false;
    // Only top-level items are searched; the first one whose token field matches decides the
    // answer.
    for (int i = 0; i < ui_.treeWidget->topLevelItemCount(); ++i) {
      QTreeWidgetItem* it = ui_.treeWidget->topLevelItem(i);
      if (keyFields(it).value(0) == dev) return itemKey(it).contains(kAdminMark);
    }
    return false;
  }
  // User login is tracked per application, on its certificate item.
  QTreeWidgetItem* it = findItemOfCurrentToken(QStringLiteral("证书信息"));
  return it && itemKey(it).contains(kUserMark);
}

bool KivraTools::AdminLoginTip(bool tip) {
  if (isLoginState(0)) return true;
  if (tip) showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("管理员未登录，请先登录"));
  return false;
}

bool KivraTools::UserLoginTip() {
  if (isLoginState(1)) return true;
  showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("用户未登录，请先登录"));
  return false;
}

// Administrator and user pages differ only in their widgets and page index. Kind 5 switches every
// text to the vein wording, and loadFinger runs after the page is shown.
void KivraTools::showFingerPage(bool admin, int kind) {
  const bool vein = kind == 5;
  const QString tip = vein ? QStringLiteral("点击手指上的按钮，进行指静脉录入或删除")
                           : QStringLiteral("点击手指上的指纹，进行指纹录入或删除");
  const QString test = vein ? QStringLiteral("指静脉测试") : QStringLiteral("指纹测试");
  const QString delall = vein ? QStringLiteral("删除所有指静脉") : QStringLiteral("删除所有指纹");
  if (admin) {
    ui_.label_finger_admin_tip->setText(tip);
    ui_.pushButton_page_finger_admin_test->setText(test);
    ui_.pushButton_page_finger_admin_unlock->setText(vein ? QStringLiteral("解锁管理员指静脉") : QStringLiteral("解锁管理员指纹"));
    ui_.pushButton_page_finger_admin_delall->setText(delall);
    ui_.stackedWidget->setCurrentIndex(10);
    loadFinger();
    return;
  }
  ui_.label_finger_user_tip->setText(tip);
  ui_.pushButton_page_finger_user_test->setText(test);
  ui_.pushButton_page_finger_user_unlock->setText(vein ? QStringLiteral("解锁用户指静脉") : QStringLiteral("解锁用户指纹"));
  ui_.pushButton_page_finger_user_delall->setText(delall);
  // In the user edition each button is hidden only when its setting is exactly "false".
  if (!isAdminEdition()) {
    auto off = [](const char* key) { return customerValue(QLatin1String(key)) == QLatin1String("false"); };
    ui_.pushButton_page_finger_user_test->setVisible(!off("UserToolFingerTest"));
    ui_.pushButton_page_finger_user_unlock->setVisible(!off("UserToolFingerUnlock"));
    ui_.pushButton_page_finger_user_delall->setVisible(!off("UserToolFingerDelete"));
    // Positions without events (UserToolsDisableFingerEvents) have no tip either.
    ui_.label_finger_user_tip->setVisible(!off("UserToolFingerAdd") &&
                                          customerValue(QStringLiteral("UserToolsDisableFingerEvents")) != QLatin1String("true"));
  }
  ui_.stackedWidget->setCurrentIndex(9);
  loadFinger();
}

// Routes a click by the item's text to a page, a message or a login prompt. busy_ is raised before
// any branch and lowered once at the end, and no branch returns in between.
void KivraTools::on_treeWidget_itemClicked(QTreeWidgetItem* item, int) {
  if (!item) return;
  // Device events arriving while a box of this click is open wait for it.
  ++busy_;
  const QString text = item->text(0);
  const QStringList f = keyFields(item);
  const bool topLevel = item->parent() == nullptr;
  const int kind = f.value(2).toInt();
  const QString fingerWord = kind == 5 ? QStringLiteral("指静脉登录") : QStringLiteral("指纹登录");

  // A token without application shows the "无应用" placeholder.
  bool noApplication = false;
  // Scans the whole tree for a "无应用" placeholder of the clicked token and stops at the first one
  // found.
  for (QTreeWidgetItemIterator it(ui_.treeWidget); *it && !noApplication; ++it)
    noApplication = (*it)->text(0) == QStringLiteral("无应用") && keyFields(*it).value(0) == f.value(0);
  // For such a token only the top-level item, "初始化" and "管理员" go further; every other item just
  // shows the warning.
  if (!topLevel && noApplication && text != QStringLiteral("初始化") && text != QStringLiteral("管理员")) {
    qDebug() << "There is a problem with the device. Please initialize the device";
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("应用不存在，请初始化设备"));
  } else if (text == QStringLiteral("技术支持")) {
    ui_.stackedWidget->setCurrentIndex(15);
  } else if (text == QStringLiteral("关于")) {
    if (isCustomer(kCustomer_ZQJ2108685201)) {
      ui_.stackedWidget->setCurrentIndex(16);
    } else if (isCustomer(kCustomer_ZQJ130516802)) {
      ui_.label_cert_time->setText(getCertUsefullife());
      ui_.stackedWidget->setCurrentIndex(17);
    } else if (isCustomer(kCustomer_ZQJ1403149)) {
      ui_.stackedWidget->setCurrentIndex(18);
    }
  } else if (text == QStringLiteral("无设备")) {
    ui_.stackedWidget->setCurrentIndex(0);
  } else if (text == QStringLiteral("初始化") || text == QStringLiteral("管理员")) {
    if (isCustomer(kCustomer_ZQJ1309260)) {
      ui_.lineEdit_page_init_pin->clear();
      ui_.lineEdit_page_init_userpin->clear();
    }
    ui_.spinBox_page_init_maxcountpin->setValue(15);
    ui_.spinBox_page_init_maxcount->setValue(15);
    ui_.stackedWidget->setCurrentIndex(5);
  } else if (topLevel) {
    const QString dev = f.value(0);
    QString app = f.value(1);
    // The top-level key holds kNoApp, so the application name is taken from the cache instead; it
    // stays empty if the cache has none.
    if (app == kNoApp) app.clear();
    if (app.isEmpty()) {
      // Each matching entry with applications overwrites app, so the last such entry in the cache
      // wins.
      for (const st_dev_cache_info& d : g_pKey->cache()) {
        if (d.devName == dev && !d.apps.isEmpty()) app = d.apps.first().appName;
      }
    }
    Struct_DEVINFO_BASE info;
    // On failure, or when bioType is -1, devInfo_ and the current page are left unchanged.
    if (g_pKey->getDevInfo(dev, app, info) != SAR_OK || info.bioType == -1) {
      showMessage(this, QMessageBox::Warning, QStringLiteral("警告"), QStringLiteral("获取设备信息失败"));
    } else {
      devInfo_ = info;
      LoadShowKeyInfoList(info);
      ui_.stackedWidget->setCurrentIndex(0);
    }
  } else if (text == QStringLiteral("名称设置")) {
    if (customerValue(QStringLiteral("RemoveNameSettings")) != QLatin1String("true")) {
      ui_.stackedWidget->setCurrentIndex(1);
      ui_.lineedit_KeyName_KeyName->clear();
      ui_.lineedit_KeyName_KeyName->setFocus();
    }
  } else if (text == QStringLiteral("修改口令")) {
    ui_.stackedWidget->setCurrentIndex(2);
  } else if (text == QStringLiteral("远程解锁")) {
    ui_.stackedWidget->setCurrentIndex(4);
  } else if (text == QStringLiteral("修改管理密码")) {
    ui_.stackedWidget->setCurrentIndex(6);
  } else if (text == QStringLiteral("解锁用户密码")) {
    ui_.stackedWidget->setCurrentIndex(7);
  } else if (text == QStringLiteral("证书信息")) {
    // The certificate page opens directly when this application carries the user mark, or for this
    // customer; otherwise the PIN login page opens, with its finger button shown only for finger
    // kinds.
    if (isCustomer(kCustomer_ZQJ130516802) || itemKey(item).contains(kUserMark)) {
      ui_.stackedWidget->setCurrentIndex(11);
      ui_.treeView_ShowCertObject->clear();
      LoadCertInfoDlg();
    } else {
      ui_.lineEdit_UserPin->clear();
      ui_.label_TokenName->setText(labelOfToken(f.value(0)));
      ui_.pushButton_Logon_finger->setText(fingerWord);
      ui_.pushButton_Logon_finger->setVisible(isBioKind(kind));
      ui_.stackedWidget->setCurrentIndex(3);
      ui_.lineEdit_UserPin->setFocus();
    }
  } else if (text == QStringLiteral("管理员登录")) {
    ui_.label_page_finger_login_name->setText(labelOfToken(f.value(0)));
    ui_.pushButton__page_finger_login_admlogin_finger->setText(fingerWord);
    ui_.stackedWidget->setCurrentIndex(8);
  } else if (text == QStringLiteral("用户指纹") || text == QStringLiteral("用户指静脉")) {
    bool allowed = true;
    // In the user edition, with this setting on, the user finger page opens only if
    // adming_login_ui returns true.
    if (!isAdminEdition() && customerValue(QStringLiteral("userFingerDependAdmin")) == QLatin1String("true"))
      allowed = adming_login_ui();
    if (allowed) showFingerPage(false, kind);
  } else if (text == QStringLiteral("管理员指纹") || text == QStringLiteral("管理员指静脉")) {
    showFingerPage(true, kind);
  } else if (text == QStringLiteral("文件管理")) {
    ui_.stackedWidget->setCurrentIndex(14);
    if (customerValue(QStringLiteral("FileMgr")) == QLatin1String("mgrok")) load_file();
  }
  // Events queued while a message box of this click was open run only when the outermost busy
  // level ends.
  --busy_;
  if (busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
}
