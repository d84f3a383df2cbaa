// File page: list, create, delete, read and write the files of the selected
// application. Reading and writing first log in as the file's rights ask
// (user or administrator PIN) and then open the hex editor.
#include <QDebug>
#include <QHeaderView>
#include <QInputDialog>
#include <QScopeGuard>
#include <QTextCodec>

#include <vector>

#include "common.h"
#include "create_file.h"
#include "hex_controls.h"
#include "kivratools.h"

namespace {

const char* const kRed = "color: rgb(255, 0, 0);";
const char* const kBlack = "color: rgb(0, 0, 0);";

// Column indices of the file table; load_file fills them and the access handlers read them.
const int kNameColumn = 0, kSizeColumn = 1, kReadColumn = 2, kWriteColumn = 3;

// Shows `busy` in red on the button while a token call runs and its own
// text in black again afterwards.
class busy_button {
 public:
  // The destructor restores the saved text in black on every way out of the scope, and repaint
  // makes the busy text appear before the blocking token call.
  busy_button(QPushButton* b, const QString& busy) : b_(b), text_(b->text()) {
    b_->setText(busy);
    b_->setStyleSheet(QLatin1String(kRed));
    b_->repaint();
  }
  ~busy_button() {
    b_->setText(text_);
    b_->setStyleSheet(QLatin1String(kBlack));
  }
  busy_button(const busy_button&) = delete;
  busy_button& operator=(const busy_button&) = delete;

 private:
  QPushButton* b_;
  QString text_;
};

void tip(QWidget* parent, const QString& text, QMessageBox::Icon icon = QMessageBox::Warning) {
  showMessage(parent, icon, QStringLiteral("提示"), text);
}

// Overwrites the PIN characters with NULs before clearing the string.
void wipe(QString& s) {
  s.fill(QLatin1Char('\0'));
  s.clear();
}

}  // namespace

bool KivraTools::check_permissions(unsigned long value, QString& text) { return create_file::rightsText(value, text); }

void KivraTools::InitFilePage() {
  connect(ui_.pushButton_create_file, &QPushButton::clicked, this, &KivraTools::on_pushButton_create_file_clicked);
  connect(ui_.pushButton_delete_file, &QPushButton::clicked, this, &KivraTools::on_pushButton_delete_file_clicked);
  connect(ui_.pushButton_read_file, &QPushButton::clicked, this, &KivraTools::on_pushButton_read_file_clicked);
  connect(ui_.pushButton_write_file, &QPushButton::clicked, this, &KivraTools::on_pushButton_write_file_clicked);
}

// Rebuilds the file table from the selected application: sizes the list with a first SKF_EnumFiles
// call, fills it with a second, then adds one row per name from SKF_GetFileInfo. Returns false
// when the application or the enumeration fails, and also when any single file's info fails; that
// row is skipped and the rest are still listed.
bool KivraTools::load_file() {
  QTableWidget* t = ui_.tableWidget_file_mgr;
  t->setRowCount(0);
  t->setHorizontalHeaderItem(kNameColumn, new QTableWidgetItem(QStringLiteral("文件名[0]")));
  t->setHorizontalHeaderItem(kSizeColumn, new QTableWidgetItem(QStringLiteral("大小[0Bytes]")));

  HAPPLICATION app = g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
  if (!app) {
    qDebug() << "load_file no application of the selected token";
    return false;
  }
  ULONG size = 0;
  // With a null buffer the call only reports the size needed in size.
  ULONG rv = SKF_EnumFiles(app, nullptr, &size);
  if (rv != SAR_OK) {
    qDebug() << "load_file Failed to enumerate file size error code: " << rv;
    tip(this, QStringLiteral("枚举文件列表大小失败"));
    return false;
  }
  // Two spare zero bytes end the list even when the token's lacks them.
  std::vector<char> list(static_cast<size_t>(size) + 2, '\0');
  if (size > 0) {
    rv = SKF_EnumFiles(app, list.data(), &size);
    if (rv != SAR_OK) {
      qDebug() << "load_file Failed to enumerate file error code: " << rv;
      tip(this, QStringLiteral("枚举文件列表失败"));
      return false;
    }
    // Clamping keeps the two spare zero bytes past the length handed to splitNameList.
    if (size > list.size() - 2) size = static_cast<ULONG>(list.size() - 2);
  }

  QTextCodec* codec = QTextCodec::codecForName("GB18030");
  quint64 total = 0;
  bool ok = true;
  for (QByteArray name : splitNameList(list.data(), size)) {
    FILEATTRIBUTE info = {};
    rv = SKF_GetFileInfo(app, name.data(), &info);
    if (rv != SAR_OK) {
      qDebug() << "load_file Failed to get file info error code: " << rv;
      tip(this, QStringLiteral("获取文件信息失败"));
      ok = false;
      continue;
    }
    QString shown;
    if (codec) {
      // GB18030 decoding is for display only; the raw bytes go in the item's data, so lookups use
      // the token's own name. Without the codec the shown name stays empty.
      shown = codec->toUnicode(name);
    } else {
      qDebug() << "conver2 error";
    }
    QString readText, writeText;
    check_permissions(info.ReadRights, readText);
    check_permissions(info.WriteRights, writeText);
    const int row = t->rowCount();
    t->insertRow(row);
    QTableWidgetItem* nameItem = new QTableWidgetItem(shown);
    nameItem->setData(Qt::UserRole, name);  // the name as the token knows it
    t->setItem(row, kNameColumn, nameItem);
    t->setItem(row, kSizeColumn, new QTableWidgetItem(QString::number(info.FileSize)));
    t->setItem(row, kReadColumn, new QTableWidgetItem(readText));
    t->setItem(row, kWriteColumn, new QTableWidgetItem(writeText));
    // A quint64 total; files of 100 and 28 bytes give the header "大小[128Bytes]".
    total += info.FileSize;
  }
  t->setHorizontalHeaderItem(kNameColumn, new QTableWidgetItem(QStringLiteral("文件名[%1]").arg(t->rowCount())));
  t->setHorizontalHeaderItem(kSizeColumn, new QTableWidgetItem(QStringLiteral("大小[%1Bytes]").arg(total)));
  return ok;
}

int KivraTools::selectedFileRow() const {
  const QTableWidget* t = ui_.tableWidget_file_mgr;
  const QModelIndexList rows = t->selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  const int row = rows.first().row();
  // Only the first selected row counts; a row without a name item gives -1.
  return row < t->rowCount() && t->item(row, kNameColumn) ? row : -1;
}

QByteArray KivraTools::fileTokenName(int row) const {
  const QTableWidgetItem* it = ui_.tableWidget_file_mgr->item(row, kNameColumn);
  if (!it) return QByteArray();
  const QByteArray raw = it->data(Qt::UserRole).toByteArray();
  // Without stored raw bytes the displayed name is encoded back to GB18030.
  return raw.isEmpty() ? toGb18030(it->text()) : raw;
}

void KivraTools::on_pushButton_create_file_clicked() {
  // Device events that arrive while a dialog of this page is open wait.
  ++busy_;
  // The guard lowers busy_ on every return path; when it reaches zero, queued device events run.
  auto release = qScopeGuard([this] {
    if (--busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
  });
  if (!UserLoginTip()) return;
  create_file dlg(this);
  if (dlg.exec() != QDialog::Accepted) return;

  HAPPLICATION app = g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
  if (!app) {
    qDebug() << "create_file no application of the selected token";
    tip(nullptr, QStringLiteral("创建文件失败"));
    return;
  }
  QByteArray name = toGb18030(dlg.fileName());
  ULONG rv;
  {
    // The inner scope restores the button before any message box appears.
    busy_button busy(ui_.pushButton_create_file, QStringLiteral("创建中"));
    rv = SKF_CreateFile(app, name.data(), dlg.fileSize(), dlg.readRights(), dlg.writeRights());
  }
  if (rv == SAR_FILE_ALREADY_EXIST) {
    tip(nullptr, QStringLiteral("文件已经存在"));
  } else if (rv == SAR_NO_ROOM) {
    tip(nullptr, QStringLiteral("存储空间不足"));
  } else if (rv != SAR_OK) {
    qDebug() << "create_file Failed to create date file error code: " << rv;
    tip(nullptr, QStringLiteral("创建文件失败"));
  } else {
    load_file();
  }
}

void KivraTools::on_pushButton_delete_file_clicked() {
  ++busy_;
  auto release = qScopeGuard([this] {
    if (--busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
  });
  if (!UserLoginTip()) return;
  // Which file, before asking whether to delete it.
  const int row = selectedFileRow();
  if (row < 0) {
    tip(this, QStringLiteral("请选择要删除的文件"));
    return;
  }
  {
    QMessageBox ask(QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("是否删除"),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    ask.setWindowIcon(customerWindowIcon());
    ask.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    ask.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    if (ask.exec() != QMessageBox::Ok) return;
  }
  HAPPLICATION app = g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
  QByteArray name = fileTokenName(row);
  // Without an application handle the call is skipped and this error code leads to the failure
  // message.
  ULONG rv = SAR_INVALIDHANDLEERR;
  if (app) {
    busy_button busy(ui_.pushButton_delete_file, QStringLiteral("删除中"));
    rv = SKF_DeleteFile(app, name.data());
  }
  if (rv != SAR_OK) {
    qDebug() << "delete_file Failed to delete file error code: " << rv;
    tip(this, QStringLiteral("删除失败"));
    return;
  }
  load_file();
}

// The PIN is erased from the dialog and from the local copy on every path. A successful login sets
// the login mark, so later accesses to files with the same rights skip the prompt.
bool KivraTools::filePinPrompt(bool admin) {
  QInputDialog dlg(this);
  dlg.setObjectName(QStringLiteral("file_pin_prompt"));
  dlg.setWindowTitle(admin ? QStringLiteral("管理员登录") : QStringLiteral("用户登录"));
  dlg.setWindowIcon(customerWindowIcon());
  dlg.setLabelText(QStringLiteral("密码"));
  dlg.setTextEchoMode(QLineEdit::Password);
  dlg.setInputMode(QInputDialog::TextInput);
  const bool accepted = dlg.exec() == QDialog::Accepted;
  QString pin = dlg.textValue();
  dlg.setTextValue(QString());
  if (!accepted || pin.isEmpty()) {
    wipe(pin);
    return false;
  }
  const bool ok = admin ? adming_login(pin) : user_login(pin);
  wipe(pin);
  if (ok) setLoginState(admin ? 0 : 1);
  return ok;
}

// The rights text comes from rightsText. For "管理员|用户" either login is enough, and the prompt asks
// for the user PIN; any other text returns true.
bool KivraTools::fileRightsLogin(const QString& rights) {
  if (rights == QStringLiteral("用户")) return isLoginState(1) || filePinPrompt(false);
  if (rights == QStringLiteral("管理员|用户")) return isLoginState(1) || isLoginState(0) || filePinPrompt(false);
  if (rights == QStringLiteral("管理员")) return isLoginState(0) || filePinPrompt(true);
  // "任何人" needs nobody; for "不允许" the token has the last word.
  return true;
}

bool KivraTools::selectedFileForAccess(int rightsColumn, QString& shown, QByteArray& name, int& size) {
  const int row = selectedFileRow();
  if (row < 0) {
    tip(this, QStringLiteral("请选择要读写的文件"));
    return false;
  }
  QTableWidget* t = ui_.tableWidget_file_mgr;
  shown = t->item(row, kNameColumn)->text();
  name = fileTokenName(row);
  const QString rights = t->item(row, rightsColumn) ? t->item(row, rightsColumn)->text() : QString();
  // The size is read back from the table text and is 0 when the item is missing or not a number.
  size = t->item(row, kSizeColumn) ? t->item(row, kSizeColumn)->text().toInt() : 0;
  return fileRightsLogin(rights);
}

void KivraTools::on_pushButton_read_file_clicked() {
  ++busy_;
  auto release = qScopeGuard([this] {
    if (--busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
  });
  QString shown;
  QByteArray name;
  int size = 0;
  if (!selectedFileForAccess(kReadColumn, shown, name, size)) return;

  const QString dev = getSelectSN(), appName = getSelectAPP();
  HAPPLICATION app = g_pKey->getAppHAPPLICATION(dev, appName);
  // The size is bounded to 0 through hex_controls::kMaxLength, so a 100-byte file gets a 100-byte
  // buffer.
  QByteArray buf(qBound(0, size, hex_controls::kMaxLength), '\0');
  ULONG len = static_cast<ULONG>(buf.size());
  ULONG rv = SAR_INVALIDHANDLEERR;
  if (app) {
    busy_button busy(ui_.pushButton_read_file, QStringLiteral("读取中"));
    // The call takes a writable char pointer, so it gets the copy n and name is left as read from
    // the table.
    QByteArray n = name;
    rv = SKF_ReadFile(app, n.data(), 0, static_cast<ULONG>(buf.size()), reinterpret_cast<BYTE*>(buf.data()), &len);
  }
  // Missing login is checked before token removal and before the generic failure, so each gets its
  // own message.
  if (rv == SAR_USER_NOT_LOGGED_IN) {
    qDebug() << "_read_file SKF_ReadFile user or admin no login error code: " << rv;
    tip(this, QStringLiteral("请根据相应操作的文件权限，进行相应用户或管理员登录"));
    return;
  }
  if (isTokenGone(rv)) {
    qDebug() << "_read_file the token was removed, error code: " << rv;
    tip(this, QString::fromUtf8(kTokenRemovedText));
    rebuildAfterRemoval();
    return;
  }
  if (rv != SAR_OK) {
    qDebug() << "_read_file Failed to load file error code: " << rv;
    tip(this, QStringLiteral("读取文件失败"));
    return;
  }
  // Trims the buffer to the length the token reported.
  if (len < static_cast<ULONG>(buf.size())) buf.truncate(static_cast<int>(len));
  hex_controls dlg(shown, reinterpret_cast<const unsigned char*>(buf.constData()), buf.size(), this);
  dlg.setTarget(dev, appName, name);
  dlg.adjustUI(true);
  dlg.exec();
}

void KivraTools::on_pushButton_write_file_clicked() {
  ++busy_;
  auto release = qScopeGuard([this] {
    if (--busy_ == 0 && !pendingEvents_.isEmpty()) runPendingEvents();
  });
  QString shown;
  QByteArray name;
  int size = 0;
  if (!selectedFileForAccess(kWriteColumn, shown, name, size)) return;

  // Editing starts from the file's current bytes; a file the token will
  // not let us read (its read rights differ) starts from zeros.
  const QString dev = getSelectSN(), appName = getSelectAPP();
  HAPPLICATION app = g_pKey->getAppHAPPLICATION(dev, appName);
  QByteArray buf(qBound(0, size, hex_controls::kMaxLength), '\0');
  // An empty file or a missing application skips the read and the editor opens on the empty or
  // zeroed buffer.
  if (app && !buf.isEmpty()) {
    ULONG len = static_cast<ULONG>(buf.size());
    QByteArray n = name;
    const ULONG rv =
        SKF_ReadFile(app, n.data(), 0, static_cast<ULONG>(buf.size()), reinterpret_cast<BYTE*>(buf.data()), &len);
    if (rv != SAR_OK) {
      qDebug() << "_write_file the current content is not readable, error code: " << rv;
      // On failure the buffer is zeroed again, so partly read bytes are not shown.
      buf.fill('\0');
    }
  }
  hex_controls dlg(shown, reinterpret_cast<const unsigned char*>(buf.constData()), buf.size(), this);
  dlg.setTarget(dev, appName, name);
  dlg.adjustUI(false);
  dlg.exec();
  // The editor records whether the token vanished while writing, and the tree is rebuilt only
  // after the dialog has closed.
  if (dlg.tokenGone()) rebuildAfterRemoval();
}
