/*
 * Builds the certificate import dialog in code, checks its input when 确定 is pressed, and stores it
 * in info_ for the caller to read once exec() has returned Accepted. The constructor lays out a
 * file and password row, then two separate pairs of exclusive radio buttons: one chooses a new or
 * an existing container, the other the key usage. It then wires each button to its slot.
 * updateContainerChoice keeps only the controls of the chosen container option enabled, and it
 * runs once at the end of construction so the first state matches the default choice. The browse
 * slot remembers the last chosen file in the configuration, and the destructor wipes the stored
 * password.
 */
#include "improtcertdlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QUuid>
#include <QVBoxLayout>

#include "common.h"
#include "translation.h"

namespace {

// Sets the object name and returns the same widget, so each widget can be created, named and
// stored in one expression.
template <typename W>
W* named(W* w, const char* name) {
  w->setObjectName(QLatin1String(name));
  return w;
}

}  // namespace

improtcertdlg::improtcertdlg(const QStringList& containers, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("improtcertdlg"));
  setWindowTitle(QStringLiteral("证书导入"));
  setWindowIcon(customerWindowIcon());
  // Drops the title-bar help button that Qt dialogs show by default on some platforms.
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setModal(true);
  setMinimumWidth(460);

  QVBoxLayout* v = new QVBoxLayout(this);
  QFormLayout* f = new QFormLayout;
  lineEdit_CertFilePath = named(new QLineEdit(this), "lineEdit_CertFilePath");
  pushButton_browse = named(new QPushButton(QStringLiteral("浏览"), this), "pushButton_browse");
  QHBoxLayout* fileRow = new QHBoxLayout;
  fileRow->addWidget(lineEdit_CertFilePath);
  fileRow->addWidget(pushButton_browse);
  f->addRow(QStringLiteral("证书文件:"), fileRow);
  lineEdit_Pwd = named(new QLineEdit(this), "lineEdit_Pwd");
  lineEdit_Pwd->setEchoMode(QLineEdit::Password);
  f->addRow(QStringLiteral("密码:"), lineEdit_Pwd);
  v->addLayout(f);

  QGroupBox* contGroup = named(new QGroupBox(QStringLiteral("选择容器"), this), "groupBox_container");
  QVBoxLayout* cv = new QVBoxLayout(contGroup);
  radioButton_new = named(new QRadioButton(QStringLiteral("新建容器"), contGroup), "radioButton_new");
  lineEdit_namecontainer = named(new QLineEdit(contGroup), "lineEdit_namecontainer");
  pushButton_random = named(new QPushButton(QStringLiteral("随机生成容器名字"), contGroup), "pushButton_random");
  QHBoxLayout* newRow = new QHBoxLayout;
  newRow->addWidget(radioButton_new);
  newRow->addWidget(lineEdit_namecontainer, 1);
  newRow->addWidget(pushButton_random);
  cv->addLayout(newRow);
  radioButton_exist = named(new QRadioButton(QStringLiteral("使用已有容器"), contGroup), "radioButton_exist");
  comboBox_containerlist = named(new QComboBox(contGroup), "comboBox_containerlist");
  // The combo box lists exactly the names the caller passed, in their order. With an empty list,
  // the existing-container choice yields an empty name, which the OK check refuses.
  comboBox_containerlist->addItems(containers);
  QHBoxLayout* oldRow = new QHBoxLayout;
  oldRow->addWidget(radioButton_exist);
  oldRow->addWidget(comboBox_containerlist, 1);
  cv->addLayout(oldRow);
  // Each pair gets its own QButtonGroup, so choosing a container never clears the usage choice and
  // the other way round.
  QButtonGroup* contChoice = new QButtonGroup(this);
  contChoice->addButton(radioButton_new);
  contChoice->addButton(radioButton_exist);
  // A new container is the default, matching the default newContainer = 1 of Struct_impinfo;
  // likewise signature is checked below to match usage = 1.
  radioButton_new->setChecked(true);
  v->addWidget(contGroup);

  QGroupBox* useGroup = named(new QGroupBox(QStringLiteral("用途"), this), "groupBox_usage");
  QVBoxLayout* uv = new QVBoxLayout(useGroup);
  radioButton_exchange =
      named(new QRadioButton(QStringLiteral("密钥交换(用于加密/解密及其它)"), useGroup), "radioButton_exchange");
  radioButton_sign = named(new QRadioButton(QStringLiteral("签名(用于签名/验证)"), useGroup), "radioButton_sign");
  uv->addWidget(radioButton_exchange);
  uv->addWidget(radioButton_sign);
  QButtonGroup* useChoice = new QButtonGroup(this);
  useChoice->addButton(radioButton_exchange);
  useChoice->addButton(radioButton_sign);
  radioButton_sign->setChecked(true);
  v->addWidget(useGroup);

  pushButton_ok = named(new QPushButton(QStringLiteral("确定"), this), "pushButton_ok");
  pushButton_cancel = named(new QPushButton(QStringLiteral("取消"), this), "pushButton_cancel");
  pushButton_ok->setDefault(true);
  QHBoxLayout* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(pushButton_ok);
  buttons->addWidget(pushButton_cancel);
  v->addLayout(buttons);

  connect(pushButton_browse, &QPushButton::clicked, this, &improtcertdlg::on_pushButton_browse_clicked);
  connect(pushButton_random, &QPushButton::clicked, this, &improtcertdlg::on_pushButton_random_clicked);
  connect(pushButton_ok, &QPushButton::clicked, this, &improtcertdlg::on_pushButton_ok_clicked);
  connect(pushButton_cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Connecting radioButton_new alone is enough: in the exclusive group every switch toggles it,
  // either on or off.
  connect(radioButton_new, &QRadioButton::toggled, this, &improtcertdlg::updateContainerChoice);
  updateContainerChoice();
}

improtcertdlg::~improtcertdlg() {
  // The password leaves no copy in the dialog (the field's copy goes first,
  // so the one left is not shared and is overwritten in place).
  lineEdit_Pwd->clear();
  info_.password.fill(QChar(0));
}

void improtcertdlg::updateContainerChoice() {
  const bool fresh = radioButton_new->isChecked();
  lineEdit_namecontainer->setEnabled(fresh);
  pushButton_random->setEnabled(fresh);
  comboBox_containerlist->setEnabled(!fresh);
}

void improtcertdlg::on_pushButton_browse_clicked() {
  // Starts the chooser at the path stored as lastPath. A stored path that no longer exists is
  // dropped, so the chooser opens at its own default.
  QString start = configValue(QStringLiteral("lastPath"));
  if (!start.isEmpty() && !QFileInfo::exists(start)) start.clear();
  QFileDialog chooser(this, QStringLiteral("请选择证书"), start, QStringLiteral("Cert Files(*.pfx *.p12)"));
  chooser.setObjectName(QStringLiteral("certFileChooser"));
  chooser.setFileMode(QFileDialog::ExistingFile);
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  prepareFileChooser(chooser);
  // Cancel or an empty selection leaves the path field as it was.
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  const QString path = chooser.selectedFiles().first();
  if (path.isEmpty()) return;
  lineEdit_CertFilePath->setText(path);
  lineEdit_Pwd->setFocus();
  // The chosen file itself, not its directory, is stored as lastPath and read back by the next
  // browse.
  g_iniFile.writeFileData(QStringLiteral("COMMON"), QStringLiteral("lastPath"), path, kConfigIni);
}

void improtcertdlg::on_pushButton_random_clicked() {
  // QUuid::toString gives the braced 38-character form, which stays under the 40-byte limit that
  // the OK check enforces.
  lineEdit_namecontainer->setText(QUuid::createUuid().toString());
}

void improtcertdlg::on_pushButton_ok_clicked() {
  const QString path = lineEdit_CertFilePath->text();
  // The name comes only from the control of the checked option, so text left in the other control
  // is ignored.
  const QString container =
      radioButton_new->isChecked() ? lineEdit_namecontainer->text() : comboBox_containerlist->currentText();
  if (path.isEmpty() || container.isEmpty()) {
    qDebug() << "Certificate of parameters  lack";
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("证书导入参数不全"));
    return;
  }
  // The limit counts bytes in the local 8-bit encoding, not characters. For example, 39 ASCII
  // characters pass, while 20 Chinese characters take 40 bytes under a two-byte encoding such as
  // GBK and are refused.
  if (container.toLocal8Bit().size() >= 40) {
    qDebug() << "The container name is super long ";
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("容器名不能超过39字节"));
    return;
  }
  // info_ is filled only after every check has passed, so a refused press leaves it unchanged.
  info_.path = path;
  info_.password = lineEdit_Pwd->text();
  info_.container = container;
  info_.newContainer = radioButton_new->isChecked() ? 1 : 0;
  info_.usage = radioButton_sign->isChecked() ? 1 : 0;
  accept();
}
