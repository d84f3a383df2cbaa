/*
 * Builds the create-file dialog and keeps the table that pairs each rights text with its numeric
 * value. That table supplies both combo lists, the text-to-value lookup used on acceptance and the
 * reverse value-to-text lookup. The create button validates the name and size, resolves both
 * rights and stores the results before accepting, so the getters hold meaningful values only after
 * exec returns Accepted.
 */
#include "create_file.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "common.h"

namespace {

struct rights_entry {
  const char* text;  // UTF-8
  unsigned long value;
};

// In the order the dialog offers them.
const rights_entry kRights[] = {
    {"管理员|用户", 0x11}, {"任何人", 0xFF}, {"用户", 0x10}, {"管理员", 0x01}, {"不允许", 0x00},
};

}  // namespace

// The list follows table order, so entry i of either combo box corresponds to kRights[i].
QStringList create_file::rightsTexts() {
  QStringList out;
  for (const rights_entry& r : kRights) out << QString::fromUtf8(r.text);
  return out;
}

// A linear search that compares decoded texts; the first match sets value, and a miss leaves it as
// it was.
bool create_file::check_permissions(unsigned long& value, const QString& text) {
  for (const rights_entry& r : kRights) {
    if (text == QString::fromUtf8(r.text)) {
      value = r.value;
      return true;
    }
  }
  return false;
}

bool create_file::rightsText(unsigned long value, QString& text) {
  for (const rights_entry& r : kRights) {
    if (value == r.value) {
      text = QString::fromUtf8(r.text);
      return true;
    }
  }
  // An unknown value is shown in hex with at least two digits: 0x5 gives "0x05" and 0x123 gives
  // "0x123".
  text = QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
  return false;
}

create_file::create_file(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("create_file"));
  setWindowTitle(QStringLiteral("创建文件"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowIcon(customerWindowIcon());

  QVBoxLayout* v = new QVBoxLayout(this);
  QFormLayout* f = new QFormLayout;
  f->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  nameEdit_ = new QLineEdit(this);
  nameEdit_->setObjectName(QStringLiteral("lineEdit_create_file_name"));
  sizeBox_ = new QSpinBox(this);
  sizeBox_->setObjectName(QStringLiteral("spinBox_create_file_size"));
  // The spin box allows 0, but the create slot turns it away.
  sizeBox_->setRange(0, kMaxSize);
  writeBox_ = new QComboBox(this);
  writeBox_->setObjectName(QStringLiteral("comboBox_create_file_write"));
  readBox_ = new QComboBox(this);
  readBox_->setObjectName(QStringLiteral("comboBox_create_file_read"));
  writeBox_->addItems(rightsTexts());
  readBox_->addItems(rightsTexts());
  f->addRow(QStringLiteral("文件名称:"), nameEdit_);
  f->addRow(QStringLiteral("文件大小:"), sizeBox_);
  f->addRow(QStringLiteral("写权限:"), writeBox_);
  f->addRow(QStringLiteral("读权限:"), readBox_);
  v->addLayout(f);

  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  createButton_ = new QPushButton(QStringLiteral("创建"), this);
  createButton_->setObjectName(QStringLiteral("pushButton_create_file_ok"));
  cancelButton_ = new QPushButton(QStringLiteral("取消"), this);
  cancelButton_->setObjectName(QStringLiteral("pushButton_create_file_cancel"));
  h->addWidget(createButton_);
  h->addWidget(cancelButton_);
  v->addLayout(h);
  connect(createButton_, &QPushButton::clicked, this, &create_file::on_pushButton_create_file_ok_clicked);
  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
}

void create_file::on_pushButton_create_file_ok_clicked() {
  const QString name = nameEdit_->text();
  const QByteArray local = name.toLocal8Bit();
  // The limit counts bytes in the local 8-bit encoding, not characters. In a two-byte encoding, 15
  // characters (30 bytes) pass and 16 fail.
  if (name.isEmpty() || local.size() > kMaxNameBytes) {
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"),
                QStringLiteral("文件名不能为空或不能大于30字节"));
    return;
  }
  const QString sizeText = sizeBox_->cleanText();
  // Both the displayed text and the value are checked, so an empty field or a zero is refused
  // before anything is stored.
  if (sizeText.isEmpty() || sizeText == QLatin1String("0") || sizeBox_->value() <= 0) {
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("文件大小不能小于1"));
    return;
  }
  unsigned long read = 0, write = 0;
  // Combo texts come from the same table, so this lookup fails only for text outside it, and then
  // the dialog stays open without a message.
  if (!check_permissions(read, readBox_->currentText()) || !check_permissions(write, writeBox_->currentText()))
    return;
  // The outputs are written only here, right before accept, so a rejected dialog keeps the initial
  // zero values.
  name_ = name;
  size_ = static_cast<unsigned long>(sizeBox_->value());
  read_ = read;
  write_ = write;
  accept();
}
