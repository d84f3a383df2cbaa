// Certificate page: list, import, export, delete and expiry reminders.
#include <QApplication>
#include <QDate>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QThread>
#include <QTreeWidgetItem>

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "cert_analyze.h"
#include "common.h"
#include "translation.h"
#include "improtcertdlg.h"
#include "kivratools.h"
#include "manager_env.h"
#include "qcerttip.h"

namespace {

const QString kSignCert = QStringLiteral("签名证书");
const QString kExchCert = QStringLiteral("加密证书");
const QString kContainerSuffix = QStringLiteral("(容器)");
const QString kIcon = QStringLiteral(":/Token_/Application.bmp");
constexpr ULONG kCertBufferSize = 16384;
constexpr quint32 kImportSpaceMin = 8192;

// The token API's key selectors for key pairs: 2 signature, 1 exchange.
ULONG keyTypeOfUsage(unsigned char usage) { return usage == 1 ? 2 : 1; }

// Failures and refusals warn; successes inform.
void tip(QWidget* parent, const QString& text, QMessageBox::Icon icon = QMessageBox::Warning) {
  showMessage(parent, icon, QStringLiteral("提示"), text);
}

// A container and the certificates it holds (empty: none).
struct container_certs {
  QString name;
  QByteArray sign;
  QByteArray exchange;
};

// Where listing the containers of an application stopped.
enum class list_stage { ok, enum_size, enum_names, open, type };

struct container_listing {
  // The listing result: stage and rv name the first failing step, and items keeps every container
  // read before it, so a partial list can still be drawn.
  list_stage stage = list_stage::ok;
  // Stays SAR_OK only when every call succeeded; the oversized-length refusal sets SAR_FAIL itself
  // because the token reported success.
  ULONG rv = SAR_OK;
  QList<container_certs> items;  // the containers read before any failure
};

// Closes a container handle when it goes out of scope.
struct container_guard {
  // Any code that closes this handle by hand must set h to nullptr afterwards, as importCert and
  // the export handler do, or the destructor closes it a second time.
  HCONTAINER h = nullptr;
  ~container_guard() {
    if (h) SKF_CloseContainer(h);
  }
};

// Reads one certificate into a fresh buffer; sign TRUE selects the signature certificate. A failed
// call, a zero length or a length above kCertBufferSize all give an empty array, so callers cannot
// tell a missing certificate from a failed export.
QByteArray exportCert(HCONTAINER h, BOOL sign) {
  std::vector<BYTE> buf(kCertBufferSize);
  ULONG len = kCertBufferSize;
  if (SKF_ExportCertificate(h, sign, buf.data(), &len) != SAR_OK || len == 0 || len > kCertBufferSize)
    return QByteArray();
  return QByteArray(reinterpret_cast<const char*>(buf.data()), static_cast<int>(len));
}

// Every container of the application with its certificates.
container_listing listContainers(HAPPLICATION hApp) {
  // Two-call pattern: the first SKF_EnumContainer with a null buffer only asks for the byte length
  // of the name list, and the second fills a buffer of that size.
  container_listing out;
  ULONG len = 0;
  out.rv = SKF_EnumContainer(hApp, nullptr, &len);
  if (out.rv != SAR_OK) {
    out.stage = list_stage::enum_size;
    return out;
  }
  // A zero length means the application has no containers: the result stays ok with no items.
  if (len == 0) return out;
  // A list longer than 65536 bytes is refused as a sizing failure before anything is allocated.
  if (len > 65536) {
    out.stage = list_stage::enum_size;
    out.rv = SAR_FAIL;
    return out;
  }
  // One spare zero byte keeps the list terminated even when the token fills all len bytes.
  std::vector<char> names(len + 1, '\0');
  ULONG size = len;
  out.rv = SKF_EnumContainer(hApp, names.data(), &size);
  if (out.rv != SAR_OK) {
    out.stage = list_stage::enum_names;
    return out;
  }
  // qMin keeps the split inside the allocated bytes if the second call reports more than the
  // first. The raw bytes of each name, not a re-encoded name, go back to the token.
  for (const QByteArray& raw : splitNameList(names.data(), qMin(size, len))) {
    // One guard per pass, so each container is closed at the end of its pass and also on an early
    // return.
    container_guard c;
    out.rv = SKF_OpenContainer(hApp, const_cast<char*>(raw.constData()), &c.h);
    if (out.rv != SAR_OK) {
      out.stage = list_stage::open;
      return out;
    }
    ULONG type = 0;
    // A failure to read the type stops the whole listing at stage type, even though earlier
    // containers opened fine.
    out.rv = SKF_GetContainerType(c.h, &type);
    if (out.rv != SAR_OK) {
      out.stage = list_stage::type;
      return out;
    }
    container_certs item;
    item.sign = exportCert(c.h, TRUE);
    item.exchange = exportCert(c.h, FALSE);
    // The name is decoded from GB18030; an empty result from non-empty bytes is only logged, and
    // the container is still listed with an empty name.
    item.name = fromGb18030(raw.constData(), raw.size());
    if (item.name.isEmpty() && !raw.isEmpty()) qDebug() << "conver2 error";
    out.items << item;
  }
  return out;
}

// The text that AnalysisCertInfo fills in for one certificate; start and end are the validity
// bounds, still as text.
struct cert_fields {
  QString version, serial, issuer, subject, start, end;
};

// Parses the DER bytes into f and returns the parser's code, zero on success. The public key
// outputs are needed by the call but are dropped here.
int analyze(const QByteArray& der, cert_fields& f) {
  QByteArray pub;
  int pubLen = 0;
  return AnalysisCertInfo(reinterpret_cast<const unsigned char*>(der.constData()), der.size(), f.version, f.serial,
                          f.issuer, f.subject, f.start, f.end, pub, pubLen);
}

// Days from `today` to the end date text; false when it is no date.
bool daysUntil(const QString& end, const QDate& today, qint64& days) {
  // parseCertDate splits the text into year, month and day, and QDate::isValid rejects a
  // combination such as month 13. The result is negative once the date has passed: an end date ten
  // days before today gives -10.
  int y = 0, m = 0, d = 0;
  if (!parseCertDate(end, y, m, d)) return false;
  const QDate date(y, m, d);
  if (!date.isValid()) return false;
  days = today.daysTo(date);
  return true;
}

}  // namespace

// Wires the four page buttons with explicit connects. Run it once, because every further call adds
// another connection and a click would then run its handler again.
void KivraTools::initCertPage() {
  ui_.treeView_ShowCertObject->setHeaderLabel(QStringLiteral("证书列表"));
  connect(ui_.pushButton_ImprotCert, &QPushButton::clicked, this, &KivraTools::on_pushButton_ImprotCert_clicked);
  connect(ui_.pushButton_ExportCert, &QPushButton::clicked, this, &KivraTools::on_pushButton_ExportCert_clicked);
  connect(ui_.pushButton_Del, &QPushButton::clicked, this, &KivraTools::on_pushButton_Del_clicked);
  connect(ui_.pushButton_RefreshObject, &QPushButton::clicked, this,
          &KivraTools::on_pushButton_RefreshObject_clicked);
}

QCertTip* KivraTools::certTip() const { return certTip_; }

// Appends to the tree without clearing it, so callers clear it first. Each container gets a top
// node, each certificate it holds gets a child, and four detail lines go under that child. A
// certificate that fails to parse ends the build at once, so any listing failure found later is
// never reported.
void KivraTools::LoadCertInfoDlg() {
  QTreeWidget* tree = ui_.treeView_ShowCertObject;
  HAPPLICATION hApp = g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
  if (!hApp) {
    qDebug() << "[getAppHAPPLICATION][ReturnCode:NULL]";
    return;
  }
  // The partial list is drawn first, and a listing failure is reported only after it.
  const container_listing list = listContainers(hApp);
  const QIcon icon(kIcon);
  for (const container_certs& c : list.items) {
    QTreeWidgetItem* top = new QTreeWidgetItem(tree, QStringList(c.name + kContainerSuffix));
    top->setIcon(0, icon);
    // A container without certificates keeps its bare top node.
    if (c.sign.isEmpty() && c.exchange.isEmpty()) {
      qDebug() << "no cert exist";
      continue;
    }
    // The signature certificate comes before the exchange certificate, and each uses the label
    // that WhetherCert and the export handler search for.
    for (const auto& cert : {qMakePair(kSignCert, c.sign), qMakePair(kExchCert, c.exchange)}) {
      if (cert.second.isEmpty()) continue;
      cert_fields f;
      const int rv = analyze(cert.second, f);
      if (rv != 0) {
        qDebug() << "Certificate resolution failed error code: " << rv;
        tree->expandAll();
        tip(this, QStringLiteral("证书解析失败"));
        return;
      }
      QTreeWidgetItem* item = new QTreeWidgetItem(top, QStringList(cert.first));
      item->setIcon(0, icon);
      for (const QString& text : {QStringLiteral("颁发给:") + f.subject, QStringLiteral("颁发者:") + f.issuer,
                                  QStringLiteral("有效期开始:") + f.start, QStringLiteral("有效期结束:") + f.end}) {
        QTreeWidgetItem* child = new QTreeWidgetItem(item, QStringList(text));
        child->setIcon(0, icon);
      }
    }
  }
  tree->expandAll();
  switch (list.stage) {
    case list_stage::ok: break;
    // A failure while sizing the list and one while reading the names share a single message.
    case list_stage::enum_size:
    case list_stage::enum_names:
      qDebug() << "Failed to enumerate container size under application error code: " << list.rv;
      tip(this, QStringLiteral("枚举应用下容器大小失败"));
      break;
    case list_stage::open:
      qDebug() << "Failed to get container handle error code: " << list.rv;
      tip(this, QStringLiteral("获取容器句柄失败"));
      break;
    case list_stage::type:
      qDebug() << "获取容器类型失败 error code:" << list.rv;
      tip(this, QStringLiteral("获取容器类型失败"));
      break;
  }
}

// Collapses the tree, lets pending paint events run, blocks the GUI thread for the configured
// pause, then clears and rebuilds.
void KivraTools::on_pushButton_RefreshObject_clicked() {
  QTreeWidget* tree = ui_.treeView_ShowCertObject;
  tree->collapseAll();
  QCoreApplication::processEvents();
  QThread::msleep(static_cast<unsigned long>(timers().cert_refresh_pause_ms));
  tree->clear();
  LoadCertInfoDlg();
}

// Decides whether an import may go ahead, and a new container always may. For an existing one it
// searches the current tree for that container's node and for a child with the same usage label,
// where usage 1 means signature and any other value exchange. Only then does it ask before
// replacing, so a container missing from a stale tree passes without a question.
bool KivraTools::WhetherCert(const QString& container, int newContainer, unsigned char usage) {
  if (newContainer) return true;
  const QString wanted = usage == 1 ? kSignCert : kExchCert;
  QTreeWidget* tree = ui_.treeView_ShowCertObject;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = tree->topLevelItem(i);
    if (top->text(0) != container + kContainerSuffix) continue;
    for (int j = 0; j < top->childCount(); ++j) {
      if (top->child(j)->text(0) != wanted) continue;
      return showMessage(this, QMessageBox::Question, QStringLiteral("提示"),
                         QStringLiteral("存在相同用途证书，是否替换？"),
                         QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    }
  }
  return true;
}

void KivraTools::on_pushButton_ImprotCert_clicked() {
  QStringList names;
  if (HAPPLICATION hApp = g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP())) {
    // Without an application handle the dialog is offered no existing container names.
    for (const container_certs& c : listContainers(hApp).items) names << c.name;
  }
  improtcertdlg dlg(names, this);
  if (dlg.exec() != QDialog::Accepted) return;
  const Struct_impinfo& info = dlg.info();  // the dialog wipes its password
  if (WhetherCert(info.container, info.newContainer, info.usage)) importCert(info);
}

// Runs in a fixed order: parse the PFX, check the device's information and free space, get the
// application, create or open the container, import the key pair, import the certificate, then
// rebuild the tree. Each failure warns the user and returns false.
bool KivraTools::importCert(const Struct_impinfo& info) {
  QPushButton* button = ui_.pushButton_ImprotCert;
  button->setText(QStringLiteral("导入中"));
  button->setStyleSheet(QStringLiteral("color: red;"));
  // User input is excluded, so the new button text can repaint while clicks are not processed
  // during the import.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // The destructor puts the button back on every return path, failures included.
  struct restore {
    QPushButton* b;
    ~restore() {
      b->setText(QStringLiteral("导入"));
      b->setStyleSheet(QStringLiteral("color: black;"));
    }
  } restoreButton{button};

  // Filled by KivraAnalyzePFX. wipePri cleanses the private blob whenever the function returns.
  unsigned char pub[kPfxPublicBlobSize];
  unsigned char pri[kPfxPrivateBlobSize];
  struct wipe {
    unsigned char* p;
    size_t n;
    ~wipe() { OPENSSL_cleanse(p, n); }
  } wipePri{pri, sizeof pri};
  // toLatin1 turns any character outside Latin-1 into '?'. wipePassword holds a reference to this
  // array and cleanses it on every return.
  QByteArray password = info.password.toLatin1();
  struct wipe_bytes {
    QByteArray& b;
    ~wipe_bytes() { OPENSSL_cleanse(b.data(), static_cast<size_t>(b.size())); }
  } wipePassword{password};
  QByteArray der;
  unsigned alg = 0;
  QString start, end;
  const int rv = KivraAnalyzePFX(info.path, password, pub, pri, der, alg, start, end);
  if (rv != 0) {
    qDebug() << "Incorrect certificate format or incorrect password error code: " << rv;
    tip(this, QStringLiteral("证书格式错误或密码不正确"));
    return false;
  }

  const QString dev = getSelectSN();
  const QString app = getSelectAPP();
  Struct_DEVINFO_BASE devInfo;
  const unsigned infoRv = g_pKey->getDevInfo(dev, app, devInfo);
  // A bioType of -1 counts as a failure even when the call itself returned SAR_OK.
  if (infoRv != SAR_OK || devInfo.bioType == -1) {
    qDebug() << "Failed to get device information error code: " << infoRv;
    tip(this, QStringLiteral("获取设备信息失败"));
    return false;
  }
  // With the 8192 minimum, a device reporting 8191 free bytes is refused and one reporting 8192
  // may go on.
  if (devInfo.freeSpace < kImportSpaceMin) {
    tip(this, QStringLiteral("容器空间不足,当剩余空间小于8k时，不可导入证书"));
    return false;
  }

  HAPPLICATION hApp = g_pKey->getAppHAPPLICATION(dev, app);
  if (!hApp) {
    qDebug() << "[getAppHAPPLICATION][ReturnCode:NULL]";
    tip(this, QStringLiteral("获取容器句柄失败"));
    return false;
  }
  // The token API takes container names as GB18030 bytes.
  QByteArray name = toGb18030(info.container);
  container_guard c;
  if (info.newContainer) {
    const ULONG r = SKF_CreateContainer(hApp, name.data(), &c.h);
    // A full device gets its own message, separate from other creation failures.
    if (r == SAR_NO_ROOM) {
      qDebug() << "Container creation failed error 0 code: " << r;
      tip(this, QStringLiteral("容器空间不足"));
      return false;
    }
    if (r != SAR_OK) {
      qDebug() << "Container creation failed error 1 code: " << r;
      tip(this, QStringLiteral("创建容器失败"));
      return false;
    }
  } else {
    const ULONG r = SKF_OpenContainer(hApp, name.data(), &c.h);
    if (r != SAR_OK) {
      qDebug() << "Failed to get container handle error code: " << r;
      tip(this, QStringLiteral("获取容器句柄失败"));
      return false;
    }
  }

  // Usage 1 selects key type 2 and any other usage selects 1.
  const ULONG keyType = keyTypeOfUsage(info.usage);
  // An SM2 pair is imported from both blobs, while the RSA path passes only the private blob.
  if (alg == kPfxAlgSm2) {
    const ULONG r = SKF_ImportExtECCKeyPair(c.h, keyType, reinterpret_cast<ECCPUBLICKEYBLOB*>(pub),
                                            reinterpret_cast<ECCPRIVATEKEYBLOB*>(pri));
    if (r != SAR_OK) {
      qDebug() << "Import ecc key failed error code: " << r;
      tip(this, QStringLiteral("导入密钥失败"));
      return false;
    }
  } else {
    const ULONG r = SKF_ImportExtRSAKeyPair(c.h, keyType, reinterpret_cast<RSAPRIVATEKEYBLOB*>(pri));
    if (r != SAR_OK) {
      qDebug() << "Import rsa key failed error code: " << r;
      tip(this, QStringLiteral("导入密钥失败"));
      return false;
    }
  }
  // The certificate goes to the same slot as its key: usage 1 means the signature certificate
  // (TRUE).
  const ULONG r = SKF_ImportCertificate(c.h, info.usage == 1 ? TRUE : FALSE,
                                        reinterpret_cast<BYTE*>(der.data()), static_cast<ULONG>(der.size()));
  if (r != SAR_OK) {
    qDebug() << "Import certificate failed error code: " << r;
    tip(this, QStringLiteral("导入证书失败"));
    return false;
  }
  // The container is closed before the rebuild reopens every container, and clearing h stops the
  // guard from closing it again.
  SKF_CloseContainer(c.h);
  c.h = nullptr;
  ui_.treeView_ShowCertObject->clear();
  LoadCertInfoDlg();
  tip(this, QStringLiteral("导入证书成功"), QMessageBox::Information);
  return true;
}

// Only a node labelled as a signature or exchange certificate can be exported, and its container
// is found by climbing to the top-level node. The handler opens that container, exports the
// certificate, closes it, then writes the raw bytes to the chosen file.
void KivraTools::on_pushButton_ExportCert_clicked() {
  QTreeWidgetItem* item = ui_.treeView_ShowCertObject->currentItem();
  // Container nodes and detail lines match neither label, so selecting them gets the prompt.
  if (!item || (item->text(0) != kSignCert && item->text(0) != kExchCert)) {
    tip(this, QStringLiteral("请选择要导出的签名证书或者加密证书"));
    return;
  }
  const bool sign = item->text(0) == kSignCert;
  QTreeWidgetItem* top = item;
  while (top->parent()) top = top->parent();

  QFileDialog chooser(this, QStringLiteral("新建证书文件"), QString(), QStringLiteral("CER(*.cer)"));
  chooser.setObjectName(QStringLiteral("certSaveChooser"));
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setDefaultSuffix(QStringLiteral("cer"));  // the filter's extension when none is typed
  prepareFileChooser(chooser);
  // A cancelled dialog, or one that returns no file, ends the export without a message.
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  const QString path = chooser.selectedFiles().first();
  if (path.isEmpty()) return;

  QString container = top->text(0);
  container.chop(kContainerSuffix.size());
  HAPPLICATION hApp = g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
  QByteArray name = toGb18030(container);
  container_guard c;
  // A missing application handle is treated as an open failure and shown with the same message.
  const ULONG rv = hApp ? SKF_OpenContainer(hApp, name.data(), &c.h) : SAR_INVALIDHANDLEERR;
  if (rv != SAR_OK) {
    qDebug() << "Failed to get container handle error code: " << rv;
    tip(this, QStringLiteral("获取容器句柄失败"));
    return;
  }
  std::vector<BYTE> buf(kCertBufferSize);
  ULONG len = kCertBufferSize;
  const ULONG er = SKF_ExportCertificate(c.h, sign ? TRUE : FALSE, buf.data(), &len);
  if (er != SAR_OK || len > kCertBufferSize) {
    qDebug() << "Export certificate failed error code: " << er;
    tip(this, QStringLiteral("导出数字证书失败"));
    return;
  }
  // The container is released before the file is written, so a slow or failing write never holds
  // it open.
  SKF_CloseContainer(c.h);
  c.h = nullptr;
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qDebug() << "Open file failed error code: " << out.error();
    tip(this, QStringLiteral("打开文件错误"));
    return;
  }
  const qint64 written = out.write(reinterpret_cast<const char*>(buf.data()), static_cast<qint64>(len));
  out.close();
  // A short write is reported with the same text as a failed open.
  if (written != static_cast<qint64>(len)) {
    qDebug() << "Open file failed error code: " << out.error();
    tip(this, QStringLiteral("打开文件错误"));
    return;
  }
  tip(this, QStringLiteral("导出数字证书成功"), QMessageBox::Information);
}

// Deletes the whole container of the selected node after confirmation, whether a container, a
// certificate or a detail line is selected.
void KivraTools::on_pushButton_Del_clicked() {
  QTreeWidgetItem* item = ui_.treeView_ShowCertObject->currentItem();
  if (!item) {
    tip(this, QStringLiteral("请选择要删除的证书容器"));
    return;
  }
  if (showMessage(this, QMessageBox::Question, QStringLiteral("提示"),
                  QStringLiteral("证书所在容器下的所有证书，将全部删除"),
                  QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
    return;
  // The box ran an event loop: the item may be gone with a rebuilt list.
  item = ui_.treeView_ShowCertObject->currentItem();
  // If the selection went away while the box was open, nothing is deleted and nothing is said.
  if (!item) return;
  QTreeWidgetItem* top = item;
  while (top->parent()) top = top->parent();
  QString container = top->text(0);
  container.chop(kContainerSuffix.size());
  HAPPLICATION hApp = g_pKey->getAppHAPPLICATION(getSelectSN(), getSelectAPP());
  QByteArray name = toGb18030(container);
  const ULONG rv = hApp ? SKF_DeleteContainer(hApp, name.data()) : SAR_INVALIDHANDLEERR;
  if (rv != SAR_OK) {
    qDebug() << "Delete application failed error code: " << rv;
    tip(this, QStringLiteral("删除容器失败"));
    return;
  }
  // The tree is rebuilt from the token, so the deleted container disappears from the list.
  ui_.treeView_ShowCertObject->clear();
  LoadCertInfoDlg();
  tip(this, QStringLiteral("删除成功"), QMessageBox::Information);
}

void KivraTools::CertIndate_begin() {
  // Reminders run only when the setting is exactly "yes". The two listed customer codes get one
  // box per certificate, and every other setup gets a single combined tip window.
  if (customerValue(QStringLiteral("CertExpirationReminder")) != QLatin1String("yes")) return;
  if (isCustomer(kCustomer_ZQJ130516802) || isCustomer(kCustomer_ZQJ130516803))
    CertIndate_ZQJ_1305_168();
  else
    CertIndate();
}

void KivraTools::showcret() {
  qDebug() << "call showcret ";
  CertIndate_begin();
}

// Shows one parentless modal box per certificate whose end date is at most window days away.
// Certificates that have already expired have negative days, so they qualify too. Certificates
// that fail to parse or whose end text is no date are skipped, and the boxes appear only after the
// whole listing.
void KivraTools::CertIndate_ZQJ_1305_168() {
  HAPPLICATION hApp = g_pKey->getAppHAPPLICATION();
  if (!hApp) return;
  // With a window of 30, a certificate 30 days from its end is listed and one 31 days away is not.
  const int window = customerNumber(QStringLiteral("CertExpirationReminderDays"));
  const QDate today = QDate::currentDate();
  QStringList messages;
  for (const container_certs& c : listContainers(hApp).items) {
    for (const QByteArray& der : {c.sign, c.exchange}) {
      if (der.isEmpty()) continue;
      cert_fields f;
      qint64 days = 0;
      if (analyze(der, f) != 0 || !daysUntil(f.end, today, days)) continue;
      if (days <= window) messages << f.subject + "(" + f.end + QStringLiteral(" 过期)");
    }
  }
  for (const QString& m : messages) showMessage(nullptr, QMessageBox::Information, QStringLiteral("提示"), m);
}

// Collects one paragraph per certificate into a single text shown in one QCertTip. An expired
// certificate gets its overdue day count made positive, so -3 shows as [3]. One within the window
// gets its remaining days, and one further away adds nothing.
void KivraTools::CertIndate() {
  HAPPLICATION hApp = g_pKey->getAppHAPPLICATION();
  if (!hApp) return;
  const int window = customerNumber(QStringLiteral("CertExpirationReminderDays"));
  const QDate today = QDate::currentDate();
  // The token whose certificates these are (the tree may have no selection
  // right after a rebuild).
  const QString dev = g_pKey->getDev();
  QString text;
  for (const container_certs& c : listContainers(hApp).items) {
    for (const auto& cert : {qMakePair(kSignCert, c.sign), qMakePair(kExchCert, c.exchange)}) {
      if (cert.second.isEmpty()) continue;
      cert_fields f;
      qint64 days = 0;
      if (analyze(cert.second, f) != 0 || !daysUntil(f.end, today, days)) continue;
      const QString head = QStringLiteral("设备[序列号:") + dev + QStringLiteral("]->容器[") + c.name +
                           QStringLiteral("]内,[") + cert.first + QStringLiteral("],使用者[") + f.subject;
      if (days < 0)
        text += head + QStringLiteral("],已过期[%1]天\n\n").arg(-days);
      else if (days <= window)
        text += head + QStringLiteral("],还有[") + QString::number(days) + QStringLiteral("]天过期\n\n");
    }
  }
  // With nothing to report, any tip already open is left as it is.
  if (text.isEmpty()) return;
  // The previous tip is destroyed first, so only one tip window stays open.
  closeCertTip();
  certTip_ = new QCertTip(this);
  certTip_->setAttribute(Qt::WA_DeleteOnClose);
  certTip_->setText(text);
  certTip_->showCentred();
}

// certTip_ is cleared before the widget is closed and deleted, so any call made meanwhile finds no
// tip.
void KivraTools::closeCertTip() {
  if (!certTip_) return;
  QCertTip* t = certTip_;
  certTip_ = nullptr;
  t->close();
  delete t;
}

// Returns the validity of the signature certificate in the first listed container only, as start,
// then " 到 ", then end. Any failure gives an empty string, including an application with no
// containers.
QString KivraTools::getCertUsefullife() {
  HAPPLICATION hApp = g_pKey->getAppHAPPLICATION();
  if (!hApp) {
    qDebug() << "g_pKey->getAppHAPPLICATION failed!";
    return QString();
  }
  ULONG len = 0;
  ULONG rv = SKF_EnumContainer(hApp, nullptr, &len);
  if (rv != SAR_OK || len == 0 || len > 65536) {
    qDebug() << QStringLiteral("SKF_EnumContainer failed! ret=%1, con_list_len=%2").arg(rv).arg(len);
    return QString();
  }
  std::vector<char> names(len + 1, '\0');
  ULONG size = len;
  rv = SKF_EnumContainer(hApp, names.data(), &size);
  // A failed second enumeration is handled like an empty list.
  const QList<QByteArray> list = rv == SAR_OK ? splitNameList(names.data(), qMin(size, len)) : QList<QByteArray>();
  if (list.isEmpty()) {
    qDebug() << QStringLiteral("SKF_EnumContainer failed! ret=%1, con_list_len=%2").arg(rv).arg(size);
    return QString();
  }
  container_guard c;
  rv = SKF_OpenContainer(hApp, const_cast<char*>(list.first().constData()), &c.h);
  if (rv != SAR_OK) {
    qDebug() << "Failed to get container handle error code: " << rv;
    return QString();
  }
  std::vector<BYTE> buf(kCertBufferSize);
  ULONG certLen = kCertBufferSize;
  rv = SKF_ExportCertificate(c.h, TRUE, buf.data(), &certLen);
  if (rv != SAR_OK || certLen > kCertBufferSize) {
    qDebug() << QStringLiteral("SKF_ExportCertificate failed! ret=%1,").arg(rv);
    return QString();
  }
  cert_fields f;
  const int ar = analyze(QByteArray(reinterpret_cast<const char*>(buf.data()), static_cast<int>(certLen)), f);
  if (ar != 0) {
    qDebug() << QStringLiteral("AnalysisCertInfo failed! ret=%1,").arg(ar);
    return QString();
  }
  return f.start + QStringLiteral(" 到 ") + f.end;
}
