// Password policy of the PIN pages: complexity check, default-PIN check and
// PIN-age reminder.
#include <QDebug>

#include "common.h"
#include "kivratools.h"
#include "pass_strength.h"

// Returns true without any check when PasswordComplexityEnabled is not 1. Otherwise the rule is
// loaded from the rule file, the PIN must match all of it, and the rule is written back (an empty
// one as the default); each failure shows a message and gives false.
bool KivraTools::pass_check(const QString& pin) {
  if (customerNumber(QStringLiteral("PasswordComplexityEnabled")) != 1) return true;
  Pass_strength ps;
  if (!ps.load_rules()) {
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("加载密码规则信息失败"));
    return false;
  }
  if (!ps.pass_strength_validator(pin)) {
    // The length as written in customer.ini, not the clamped one.
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"),
                QStringLiteral("口令长度不得小于%1位,口令应由大，小写字母、数字、特殊字符中的四种组成")
                    .arg(customerValue(QStringLiteral("MinPasswordLength"))));
    return false;
  }
  if (!ps.write_rules()) {
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("写入密码规则信息失败"));
    return false;
  }
  return true;
}

// Returns true when the caller may go on and false when the change page was opened instead. mode 1
// is a login from the tree; any other mode uses the token of the last device event.
bool KivraTools::one_login_to_change_pass(int mode) {
  const int checkDefPin = customerNumber(QStringLiteral("checkDefPin"));
  const QString forcing = customerValue(QStringLiteral("ChangePwdForing"));
  if (checkDefPin != 1) return true;
  // At login the token and application of the tree; at start-up the first
  // token, after insertion the token inserted.
  const QString dev = mode == 1 ? getSelectSN() : eventToken_;
  const QString app = mode == 1 ? getSelectAPP() : eventTokenApp();
  Struct_DEVINFO_BASE info;
  // A failed device query, bioType -1 or defaultPin 0 means there is nothing to ask, and the
  // caller goes on.
  if (g_pKey->getDevInfo(dev, app, info) != SAR_OK || info.bioType == -1 || info.defaultPin == 0) return true;
  QMessageBox::StandardButton answer;
  // With ChangePwdForing "true" only "Ok" is offered, so the user is always taken to the change
  // page.
  if (forcing == QLatin1String("true")) {
    answer = showMessage(this, QMessageBox::Information, QStringLiteral("提示"),
                         QStringLiteral("USBKey口令为默认，请修改"), QMessageBox::Ok);
  } else {
    answer = showMessage(this, QMessageBox::Question, QStringLiteral("提示"),
                         QStringLiteral("USBKey口令为默认，是否进行修改"), QMessageBox::Ok | QMessageBox::Cancel);
  }
  // Only "Ok" leads to the change page; "Cancel" or closing the box lets the caller go on.
  if (answer != QMessageBox::Ok) return true;
  if (mode == 1) {
    // From "证书信息" the sibling above is "修改口令".
    QTreeWidgetItem* cur = ui_.treeWidget->currentItem();
    QTreeWidgetItem* parent = cur ? cur->parent() : nullptr;
    // The row index is taken within the parent, or among the top-level items when the current item
    // has none; with no current item it is -1 and nothing is selected above it.
    const int idx = parent ? parent->indexOfChild(cur) : (cur ? ui_.treeWidget->indexOfTopLevelItem(cur) : -1);
    QTreeWidgetItem* above = nullptr;
    // Index 0 has no sibling above, so the selection is cleared instead.
    if (idx > 0) above = parent ? parent->child(idx - 1) : ui_.treeWidget->topLevelItem(idx - 1);
    if (above) {
      ui_.treeWidget->setCurrentItem(above);
    } else {
      ui_.treeWidget->setCurrentItem(nullptr);
      ui_.treeWidget->clearSelection();
    }
    // Page 2 is the change page.
    ui_.stackedWidget->setCurrentIndex(2);
  } else {
    // The change page acts on the selection: select the token asked about.
    if (QTreeWidgetItem* change = itemOfToken(dev, QStringLiteral("修改口令"))) ui_.treeWidget->setCurrentItem(change);
    // The window is shown and raised because after start-up or insertion it may be hidden in the
    // tray.
    ui_.stackedWidget->setCurrentIndex(2);
    show();
    activateWindow();
  }
  return false;
}

// Only results 0 (limit reached) and 2 (no date file) are shown here; 1 is silent, and 3 is silent
// unless compare_date_for_changepin already reported a read failure.
void KivraTools::check_change_pin_time() {
  const QString days = customerValue(QStringLiteral("checkPinNoChangeDays"));
  // An empty checkPinNoChangeDays turns the reminder off; the value is also used as text in the
  // message.
  if (days.isEmpty()) return;
  Pass_strength ps;
  const int r = ps.compare_date_for_changepin(customerNumber(QStringLiteral("checkPinNoChangeDays")),
                                              eventToken_, eventTokenApp());
  if (r == 0) {
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"),
                QStringLiteral("已经%1天未修改密码，请及时修改密码").arg(days));
  } else if (r == 2) {
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"),
                QStringLiteral("未检测到日期配置文件，请及时修改密码"));
  }
}
