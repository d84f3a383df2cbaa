/*
 * Asks for the administrator PIN in a modal dialog and keeps the confirmed text as UTF-8 bytes in
 * m_pass until the dialog is destroyed. Both buttons clear the field; only "确定" stores text, after
 * wiping any earlier value.
 */
#include "password_dialog.h"

#include <openssl/crypto.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common.h"

password::password(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("password"));
  setWindowTitle(QStringLiteral("登录"));
  setWindowIcon(customerWindowIcon());
  setModal(true);
  QVBoxLayout* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(QStringLiteral("请输入管理员口令："), this));
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("lineEdit_password"));
  edit_->setEchoMode(QLineEdit::Password);
  v->addWidget(edit_);
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  ok_ = new QPushButton(QStringLiteral("确定"), this);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  h->addWidget(ok_);
  h->addWidget(cancel_);
  v->addLayout(h);
  ok_->setEnabled(false);
  ok_->setDefault(true);
  connect(edit_, &QLineEdit::textChanged, this, [this](const QString& t) { ok_->setEnabled(!t.isEmpty()); });
  connect(ok_, &QPushButton::clicked, this, [this] {
    // The previous bytes are zeroed before they are replaced, so a dialog shown twice leaves no
    // copy of the first PIN.
    wipe();
    m_pass = edit_->text().toUtf8();
    edit_->clear();
    accept();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    wipe();
    edit_->clear();
    reject();
  });
}

password::~password() { wipe(); }

void password::wipe() {
  // OPENSSL_cleanse zeroes the buffer in a way the compiler does not drop, before clear() releases
  // it.
  if (!m_pass.isEmpty()) OPENSSL_cleanse(m_pass.data(), static_cast<size_t>(m_pass.size()));
  m_pass.clear();
}
