// The certificate page against tokens of the virtual token service: PFX
// import through the dialog, the list, export and delete, the checks before
// any container is touched, the replace question, the expiry reminders and
// the validity text of the customer about page.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeWidgetItemIterator>

#include <functional>
#include <memory>

#include "cert_analyze.h"
#include "cert_fixtures.h"
#include "common.h"
#include "improtcertdlg.h"
#include "kivratools.h"
#include "manager_env.h"
#include "manager_fixture.h"
#include "tree_helpers.h"
#include "qcerttip.h"

namespace {

using mgrtest::flatTree;
using mgrtest::findItem;
using mgrtest::click;

using mgrtest::settings;

// Handles the modal dialogs other than message boxes while it lives: each
// one is given to `handle` once.
class dialog_driver : public QObject {
 public:
  // Polls every 10 ms, so the handler runs inside the nested event loop of a modal exec. Message
  // boxes are skipped for the box answerer, and a dialog already handled is not handled twice;
  // last_ is a QPointer, so a later dialog at a freed address is still seen as new.
  explicit dialog_driver(std::function<void(QWidget*)> handle) : handle_(std::move(handle)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || qobject_cast<QMessageBox*>(w) || w == last_) return;
      last_ = w;
      seen << w->objectName();
      handle_(w);
    });
    timer_.start(10);
  }
  // objectName of every dialog handled, in order, for tests that check which dialogs opened.
  QStringList seen;

 private:
  std::function<void(QWidget*)> handle_;
  QPointer<QWidget> last_;
  QTimer timer_;
};

// Container names travel to the token API in GB18030, and containers() decodes them the same way.
QByteArray gb(const QString& s) { return toGb18030(s); }

// One container's slots as the token reports them; exists stays false when the container cannot be
// opened or its info cannot be read.
struct container_state {
  bool exists = false;
  BYTE type = 0;
  ULONG signBits = 0, exchBits = 0;
  BYTE signCert = 0, exchCert = 0;
};

class CertPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(files.isValid()); }
  // The window is destroyed first, then the global cache cleared, then the tokens unplugged, so no
  // cached handle outlives its token.
  void TearDown() override {
    window.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }

  // A window on a fresh token with application "APP", the user logged in
  // and the certificate page shown.
  KivraTools& openOnToken(const std::string& serial, bool admin = true, const settings& keys = {},
                          const std::string& customer = "TEST") {
    // The edition settings are applied before the token is plugged and the window made, so the
    // window starts with them.
    mgrtest::useEdition(admin, keys, customer);
    mgrtest::plugToken(serial, 1, {"APP"});
    window = std::make_unique<KivraTools>();
    KivraTools& w = *window;
    serial_ = QString::fromStdString(serial);
    // The window's construction is expected to have filled the global cache, so the application
    // handle is found through it.
    HAPPLICATION app = hApp();
    EXPECT_NE(nullptr, app);
    ULONG retry = 0;
    // Logs the user in on the token itself before the page is opened.
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("12345678"), &retry));
    // For every customer but this one, a first click is followed by setLoginState(1), then the
    // click below must show the certificate page.
    if (customer != "ZQJ130516802") {
      click(w, "证书信息");
      w.setLoginState(1);
    }
    click(w, "证书信息");
    EXPECT_EQ("page_ListCertObject", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
    return w;
  }

  HAPPLICATION hApp() const { return g_key.getAppHAPPLICATION(serial_, "APP"); }

  // Asks for the size first, then fills a buffer of that size; any failure or an empty list gives
  // an empty result.
  QStringList containers() const {
    QStringList out;
    ULONG len = 0;
    if (SKF_EnumContainer(hApp(), nullptr, &len) != SAR_OK || len == 0) return out;
    std::vector<char> buf(len);
    SKF_EnumContainer(hApp(), buf.data(), &len);
    for (const QByteArray& n : splitNameList(buf.data(), len)) out << fromGb18030(n.constData(), n.size());
    return out;
  }

  container_state state(const QString& name) const {
    container_state s;
    HCONTAINER h = nullptr;
    QByteArray n = gb(name);
    if (SKF_OpenContainer(hApp(), n.data(), &h) != SAR_OK) return s;
    s.exists = SKF_GetContainerInfo(h, &s.type, &s.signBits, &s.exchBits, &s.signCert, &s.exchCert) == SAR_OK;
    SKF_CloseContainer(h);
    return s;
  }

  // Reads the signature or exchange certificate of a container into a 16384-byte buffer; len goes
  // in as the capacity and comes back as the byte count, and any failure gives empty bytes.
  QByteArray tokenCert(const QString& container, bool sign) const {
    HCONTAINER h = nullptr;
    QByteArray n = gb(container);
    if (SKF_OpenContainer(hApp(), n.data(), &h) != SAR_OK) return QByteArray();
    QByteArray out(16384, '\0');
    ULONG len = 16384;
    if (SKF_ExportCertificate(h, sign, reinterpret_cast<BYTE*>(out.data()), &len) != SAR_OK) len = 0;
    SKF_CloseContainer(h);
    return out.left(static_cast<int>(len));
  }

  // A certificate alone (no key) in a new container, for the list and the
  // reminders.
  void putCert(const QString& container, bool sign, X509* x) {
    HCONTAINER h = nullptr;
    QByteArray n = gb(container);
    if (SKF_OpenContainer(hApp(), n.data(), &h) != SAR_OK) {
      ASSERT_EQ(SAR_OK, SKF_CreateContainer(hApp(), n.data(), &h));
    }
    QByteArray d = certfx::der(x);
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(h, sign, reinterpret_cast<BYTE*>(d.data()), d.size()));
    SKF_CloseContainer(h);
  }

  QString pfx(const QString& name, EVP_PKEY* key, X509* x, const char* password = "pw") {
    const QString p = files.filePath(name);
    certfx::writePfx(p, key, x, password);
    return p;
  }

  // fresh 1 asks for a new container and 0 for an existing one; usage 1 is the signature slot and
  // 0 the exchange slot.
  Struct_impinfo info(const QString& path, const QString& container, int fresh = 1, unsigned char usage = 1,
                      const QString& password = "pw") {
    Struct_impinfo i;
    i.path = path;
    i.password = password;
    i.container = container;
    i.newContainer = fresh;
    i.usage = usage;
    return i;
  }

  QTemporaryDir files;
  QString serial_;
  std::unique_ptr<KivraTools> window;
};

TEST_F(CertPage, ImportListExportAndDeleteThroughTheButtons) {
  KivraTools& w = openOnToken("CERT-FLOW");
  QTreeWidget* tree = w.ui()->treeView_ShowCertObject;
  EXPECT_TRUE(flatTree(tree).isEmpty());

  certfx::key_ptr key = certfx::sm2Key();
  certfx::cert_spec spec;
  spec.subject = QStringLiteral("李四");
  spec.issuer = QStringLiteral("RX Test CA");
  spec.notBefore = QDateTime(QDate(2024, 3, 7), QTime(9, 0), Qt::UTC);
  spec.notAfter = QDateTime(QDate(2049, 1, 11), QTime(9, 0), Qt::UTC);
  certfx::cert_ptr x = certfx::makeCert(key.get(), spec);
  const QString path = pfx("alice.pfx", key.get(), x.get(), "s3cret");

  // Records every message box shown while it lives, giving each one's title and text.
  mgrtest::box_answerer boxes;
  QString buttonWhileWorking;
  QStringList dialogs;
  {
    dialog_driver import([&](QWidget* d) {
      auto* dlg = qobject_cast<improtcertdlg*>(d);
      ASSERT_NE(nullptr, dlg);
      EXPECT_EQ("证书导入", dlg->windowTitle().toStdString());
      dlg->lineEdit_CertFilePath->setText(path);
      dlg->lineEdit_Pwd->setText("s3cret");
      dlg->radioButton_new->setChecked(true);
      dlg->lineEdit_namecontainer->setText(QStringLiteral("签名容器"));
      dlg->radioButton_sign->setChecked(true);
      // The import runs after the dialog closes; its button shows the work.
      QTimer::singleShot(0, [&] { buttonWhileWorking = w.ui()->pushButton_ImprotCert->text(); });
      dlg->pushButton_ok->click();
    });
    w.ui()->pushButton_ImprotCert->click();
    // Copied out before the driver is destroyed at the end of the scope.
    dialogs = import.seen;
  }
  ASSERT_EQ(QStringList{"improtcertdlg"}, dialogs);
  ASSERT_FALSE(boxes.boxes.isEmpty());
  EXPECT_EQ("提示", boxes.boxes.last().title.toStdString());
  EXPECT_EQ("导入证书成功", boxes.boxes.last().text.toStdString());
  EXPECT_EQ("导入中", buttonWhileWorking.toStdString());
  EXPECT_EQ("导入", w.ui()->pushButton_ImprotCert->text().toStdString());

  // flatTree indents two spaces per level: container, certificate slot, then four detail lines.
  EXPECT_EQ(QStringList({"签名容器(容器)", "  签名证书", "    颁发给:李四", "    颁发者:RX Test CA",
                         "    有效期开始:2024/3/7", "    有效期结束:2049/1/11"}),
            flatTree(tree));
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    EXPECT_FALSE((*it)->icon(0).isNull());
    // Every item with children must be shown expanded.
    EXPECT_TRUE((*it)->childCount() == 0 || (*it)->isExpanded());
  }
  // The key pair and the certificate went into the signature slots.
  const container_state s = state(QStringLiteral("签名容器"));
  ASSERT_TRUE(s.exists);
  // Container type 2 goes with the SM2 key here, as in the PfxKindsAndUsages rows where RSA gives
  // 1.
  EXPECT_EQ(2, s.type);
  EXPECT_EQ(256u, s.signBits);
  EXPECT_EQ(0u, s.exchBits);
  EXPECT_EQ(1, s.signCert);
  EXPECT_EQ(0, s.exchCert);

  // Export of the container item is refused; of the certificate item it
  // writes the DER the file held.
  tree->setCurrentItem(findItem(tree, QStringLiteral("签名容器(容器)")));
  w.ui()->pushButton_ExportCert->click();
  EXPECT_EQ("请选择要导出的签名证书或者加密证书", boxes.boxes.last().text.toStdString());

  const QString out = files.filePath("exported.cer");
  {
    dialog_driver save([&](QWidget* d) {
      auto* fd = qobject_cast<QFileDialog*>(d);
      ASSERT_NE(nullptr, fd);
      EXPECT_EQ("新建证书文件", fd->windowTitle().toStdString());
      EXPECT_EQ(QStringList{"CER(*.cer)"}, fd->nameFilters());
      fd->selectFile(out);
      static_cast<QDialog*>(fd)->accept();  // QFileDialog's own accept()
    });
    tree->setCurrentItem(findItem(tree, QStringLiteral("签名证书")));
    w.ui()->pushButton_ExportCert->click();
    EXPECT_EQ("导出数字证书成功", boxes.boxes.last().text.toStdString());
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(certfx::der(x.get()), f.readAll());
  }
  {  // A name typed without extension gets the filter's.
    dialog_driver plain([&](QWidget* d) {
      auto* fd = qobject_cast<QFileDialog*>(d);
      ASSERT_NE(nullptr, fd);
      fd->selectFile(files.filePath("plain"));
      static_cast<QDialog*>(fd)->accept();
    });
    // The certificate item is still selected, so this export goes through without choosing it
    // again.
    w.ui()->pushButton_ExportCert->click();
    EXPECT_EQ("导出数字证书成功", boxes.boxes.last().text.toStdString());
    QFile g(files.filePath("plain.cer"));
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    EXPECT_EQ(certfx::der(x.get()), g.readAll());
    EXPECT_FALSE(QFile::exists(files.filePath("plain")));
  }

  // Delete: refused without a selection, then the whole container goes.
  tree->setCurrentItem(nullptr);
  w.ui()->pushButton_Del->click();
  EXPECT_EQ("请选择要删除的证书容器", boxes.boxes.last().text.toStdString());
  tree->setCurrentItem(findItem(tree, QStringLiteral("颁发给:李四")));
  const int before = boxes.boxes.size();
  w.ui()->pushButton_Del->click();
  ASSERT_EQ(before + 2, boxes.boxes.size());
  EXPECT_EQ("证书所在容器下的所有证书，将全部删除", boxes.boxes[before].text.toStdString());
  EXPECT_EQ("删除成功", boxes.boxes.last().text.toStdString());
  EXPECT_TRUE(flatTree(tree).isEmpty());
  EXPECT_TRUE(containers().isEmpty());
}

// One row per PFX kind; a row whose cert is null must be refused with the shared message and leave
// no container behind.
TEST_F(CertPage, PfxKindsAndUsages) {
  KivraTools& w = openOnToken("CERT-KINDS");
  certfx::key_ptr sm2Short = certfx::sm2KeyWithLeadingZero();
  certfx::key_ptr rsa2048 = certfx::rsaKey(2048);
  certfx::key_ptr rsa1024 = certfx::rsaKey(1024);
  certfx::key_ptr rsa4096 = certfx::rsaKey(4096);
  certfx::cert_ptr cShort = certfx::makeCert(sm2Short.get());
  certfx::cert_ptr c2048 = certfx::makeCert(rsa2048.get());
  certfx::cert_ptr c1024 = certfx::makeCert(rsa1024.get());
  certfx::cert_ptr c4096 = certfx::makeCert(rsa4096.get());
  const QString pShort = pfx("short.pfx", sm2Short.get(), cShort.get());
  const QString p2048 = pfx("rsa2048.pfx", rsa2048.get(), c2048.get());
  const QString p1024 = pfx("rsa1024.pfx", rsa1024.get(), c1024.get());
  const QString p4096 = pfx("rsa4096.pfx", rsa4096.get(), c4096.get());
  const QString pNoKey = pfx("nokey.pfx", nullptr, c2048.get());

  struct row {
    const char* name;
    QString path;
    const char* password;
    unsigned char usage;
    const char* message;
    X509* cert;  // null: refused, no container made
    BYTE type;
    ULONG signBits, exchBits;
  };
  const std::vector<row> rows = {
      {"SM2 key with a leading zero byte", pShort, "pw", 1, "导入证书成功", cShort.get(), 2, 256, 0},
      {"RSA-2048 for key exchange", p2048, "pw", 0, "导入证书成功", c2048.get(), 1, 0, 2048},
      {"RSA-1024 for signing", p1024, "pw", 1, "导入证书成功", c1024.get(), 1, 1024, 0},
      {"RSA-4096", p4096, "pw", 1, "证书格式错误或密码不正确", nullptr, 0, 0, 0},
      {"wrong password", p2048, "nope", 1, "证书格式错误或密码不正确", nullptr, 0, 0, 0},
      {"no key", pNoKey, "pw", 1, "证书格式错误或密码不正确", nullptr, 0, 0, 0},
  };
  mgrtest::box_answerer boxes;
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new name per row, kind-1 onward, so the rows never share a container and a refusal can be
    // checked by the name's absence.
    const QString name = QStringLiteral("kind-%1").arg(++n);
    const bool ok = w.importCert(info(r.path, name, 1, r.usage, r.password));
    ASSERT_FALSE(boxes.boxes.isEmpty());
    EXPECT_EQ(r.message, boxes.boxes.last().text.toStdString());
    EXPECT_EQ(r.cert != nullptr, ok);
    if (!r.cert) {
      EXPECT_FALSE(containers().contains(name));
      continue;
    }
    const container_state s = state(name);
    EXPECT_EQ(r.type, s.type);
    EXPECT_EQ(r.signBits, s.signBits);
    EXPECT_EQ(r.exchBits, s.exchBits);
    // The usage chooses the slot: 1 fills only the signature certificate, 0 only the exchange
    // certificate.
    EXPECT_EQ(r.usage == 1, s.signCert != 0);
    EXPECT_EQ(r.usage == 0, s.exchCert != 0);
    EXPECT_EQ(certfx::der(r.cert), tokenCert(name, r.usage == 1));
    EXPECT_NE(nullptr, findItem(w.ui()->treeView_ShowCertObject, name + "(容器)"));
  }
  // The RSA-2048 row put an exchange certificate on the list.
  EXPECT_NE(nullptr, findItem(w.ui()->treeView_ShowCertObject, "加密证书"));
}

TEST_F(CertPage, NoRoomIsRefusedBeforeAnyContainerCall) {
  KivraTools& w = openOnToken("CERT-FULL");
  certfx::key_ptr key = certfx::rsaKey(1024);
  certfx::cert_ptr x = certfx::makeCert(key.get());
  const QString path = pfx("room.pfx", key.get(), x.get());
  mgrtest::box_answerer boxes;

  // 32 containers: the token has no room for another one.
  for (int i = 0; i < 32; ++i) {
    HCONTAINER h = nullptr;
    QByteArray n = QByteArray("c") + QByteArray::number(i);
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(hApp(), n.data(), &h)) << i;
    SKF_CloseContainer(h);
  }
  // With 32 containers already on the token, the import is refused and the count stays 32.
  EXPECT_FALSE(w.importCert(info(path, "one-more")));
  EXPECT_EQ("容器空间不足", boxes.boxes.last().text.toStdString());
  EXPECT_EQ(32, containers().size());
  for (int i = 0; i < 32; ++i) {
    QByteArray n = QByteArray("c") + QByteArray::number(i);
    ASSERT_EQ(SAR_OK, SKF_DeleteContainer(hApp(), n.data()));
  }

  // Files leave less than 8 KB free: refused before a container is made or
  // opened, even an existing one.
  HCONTAINER h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(hApp(), const_cast<char*>("existing"), &h));
  SKF_CloseContainer(h);
  // The two files together take the application's space down below the 8 KB the import needs.
  ASSERT_EQ(SAR_OK, SKF_CreateFile(hApp(), const_cast<char*>("fill1"), 65535, 0xFF, 0xFF));
  ASSERT_EQ(SAR_OK, SKF_CreateFile(hApp(), const_cast<char*>("fill2"), 65535 - 4096, 0xFF, 0xFF));
  // Refused for a new container and for the existing one alike; "existing" keeps no key, so its
  // signature key length stays 0.
  for (int fresh : {1, 0}) {
    SCOPED_TRACE(fresh);
    EXPECT_FALSE(w.importCert(info(path, fresh ? "new-one" : "existing", fresh)));
    EXPECT_EQ("容器空间不足,当剩余空间小于8k时，不可导入证书", boxes.boxes.last().text.toStdString());
    EXPECT_EQ(QStringList{"existing"}, containers());
    EXPECT_EQ(0u, state("existing").signBits);
  }
  // Just enough room again.
  ASSERT_EQ(SAR_OK, SKF_DeleteFile(hApp(), const_cast<char*>("fill2")));
  // 65535 − 8192 + 2 = 57345 bytes instead of 65535 − 4096 = 61439, freeing 4094 more bytes, which
  // is enough for the import to pass.
  ASSERT_EQ(SAR_OK, SKF_CreateFile(hApp(), const_cast<char*>("fill2"), 65535 - 8192 + 2, 0xFF, 0xFF));
  EXPECT_TRUE(w.importCert(info(path, "existing", 0)));
  EXPECT_EQ("导入证书成功", boxes.boxes.last().text.toStdString());
}

TEST_F(CertPage, ReplacingACertificateOfTheSameUsageAsksFirst) {
  KivraTools& w = openOnToken("CERT-REPLACE");
  certfx::key_ptr k1 = certfx::sm2Key(), k2 = certfx::sm2Key(), k3 = certfx::sm2Key();
  certfx::cert_spec s1, s2, s3;
  s1.subject = "first";
  s2.subject = "exchange";
  s3.subject = "second";
  certfx::cert_ptr c1 = certfx::makeCert(k1.get(), s1), c2 = certfx::makeCert(k2.get(), s2),
                   c3 = certfx::makeCert(k3.get(), s3);
  const QString p1 = pfx("1.pfx", k1.get(), c1.get()), p2 = pfx("2.pfx", k2.get(), c2.get()),
                p3 = pfx("3.pfx", k3.get(), c3.get());

  // Runs the import button with the dialog filled for an existing container.
  auto importInto = [&](const QString& path, unsigned char usage, QMessageBox::StandardButton answer) {
    mgrtest::box_answerer boxes(answer);
    dialog_driver d([&](QWidget* wdg) {
      auto* dlg = qobject_cast<improtcertdlg*>(wdg);
      if (!dlg) return;
      dlg->lineEdit_CertFilePath->setText(path);
      dlg->lineEdit_Pwd->setText("pw");
      dlg->radioButton_exist->setChecked(true);
      dlg->comboBox_containerlist->setCurrentText("box");
      (usage == 1 ? dlg->radioButton_sign : dlg->radioButton_exchange)->setChecked(true);
      dlg->pushButton_ok->click();
    });
    w.ui()->pushButton_ImprotCert->click();
    QStringList texts;
    for (const auto& b : boxes.boxes) texts << b.text;
    return texts;
  };

  {
    mgrtest::box_answerer boxes;
    // Puts the first signature certificate into a new container named "box".
    ASSERT_TRUE(w.importCert(info(p1, "box", 1, 1)));
  }
  // Key exchange into a container with only a signature certificate: no
  // question.
  EXPECT_EQ(QStringList{"导入证书成功"}, importInto(p2, 0, QMessageBox::Ok));
  // Signature again: asked; Cancel keeps the first certificate.
  EXPECT_EQ(QStringList{"存在相同用途证书，是否替换？"}, importInto(p3, 1, QMessageBox::Cancel));
  // After Cancel the token still holds the first signature certificate.
  EXPECT_EQ(certfx::der(c1.get()), tokenCert("box", true));
  // OK replaces it.
  EXPECT_EQ(QStringList({"存在相同用途证书，是否替换？", "导入证书成功"}), importInto(p3, 1, QMessageBox::Ok));
  EXPECT_EQ(certfx::der(c3.get()), tokenCert("box", true));
  // Replacing the signature certificate leaves the exchange certificate in place.
  EXPECT_EQ(certfx::der(c2.get()), tokenCert("box", false));
  EXPECT_NE(nullptr, findItem(w.ui()->treeView_ShowCertObject, "颁发给:second"));
  EXPECT_NE(nullptr, findItem(w.ui()->treeView_ShowCertObject, "颁发给:exchange"));
}

TEST_F(CertPage, ImportDialogChecksItsFields) {
  mgrtest::useEdition(true);
  mgrtest::box_answerer boxes;
  QTemporaryDir dir;
  const QString chosen = dir.filePath("chosen.p12");
  {
    QFile f(chosen);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // The dialog gets the token's container names, which fill the list.
  improtcertdlg dlg({"c1", "c2"});
  EXPECT_EQ("证书导入", dlg.windowTitle().toStdString());
  dlg.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return dlg.isVisible(); }));
  const QImage shot = dlg.grab().toImage();
  // The screenshot goes to the build directory and must be saved without error.
  EXPECT_TRUE(shot.save(QStringLiteral(RX_BUILD_DIR) + "/manager-import-dialog.png"));
  // Every field lies inside the dialog (nothing cut off by its size).
  for (QWidget* field : std::initializer_list<QWidget*>{dlg.lineEdit_CertFilePath, dlg.pushButton_browse,
                                                        dlg.comboBox_containerlist, dlg.radioButton_sign,
                                                        dlg.pushButton_ok, dlg.pushButton_cancel}) {
    // Each field's rectangle is mapped into the dialog's coordinates before the containment check.
    const QRect r(field->mapTo(&dlg, QPoint(0, 0)), field->size());
    EXPECT_TRUE(dlg.rect().contains(r)) << field->objectName().toStdString();
  }
  dlg.hide();
  EXPECT_EQ(2, dlg.comboBox_containerlist->count());
  // The radio buttons switch between the name field and the list.
  EXPECT_TRUE(dlg.radioButton_new->isChecked());
  EXPECT_TRUE(dlg.lineEdit_namecontainer->isEnabled());
  EXPECT_FALSE(dlg.comboBox_containerlist->isEnabled());
  dlg.radioButton_exist->setChecked(true);
  EXPECT_FALSE(dlg.lineEdit_namecontainer->isEnabled());
  EXPECT_FALSE(dlg.pushButton_random->isEnabled());
  EXPECT_TRUE(dlg.comboBox_containerlist->isEnabled());
  dlg.radioButton_new->setChecked(true);
  // The random button writes a braced lowercase GUID, matching the pattern below.
  dlg.pushButton_random->click();
  EXPECT_TRUE(QRegularExpression("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$")
                  .match(dlg.lineEdit_namecontainer->text())
                  .hasMatch())
      << dlg.lineEdit_namecontainer->text().toStdString();

  // The file chooser starts at the remembered path and remembers the choice.
  g_iniFile.writeFileData("COMMON", "lastPath", chosen, kConfigIni);
  QString startDir;
  dialog_driver chooser([&](QWidget* d) {
    auto* fd = qobject_cast<QFileDialog*>(d);
    ASSERT_NE(nullptr, fd);
    EXPECT_EQ("请选择证书", fd->windowTitle().toStdString());
    EXPECT_EQ(QStringList{"Cert Files(*.pfx *.p12)"}, fd->nameFilters());
    startDir = fd->directory().absolutePath();
    fd->selectFile(chosen);
    static_cast<QDialog*>(fd)->accept();  // QFileDialog's own accept()
  });
  dlg.pushButton_browse->click();
  // The chooser opens in the directory of the remembered file, not at the file itself.
  EXPECT_EQ(dir.path(), startDir);
  EXPECT_EQ(chosen, dlg.lineEdit_CertFilePath->text());
  // After the choice the config file holds the chosen path.
  EXPECT_EQ(chosen, configValue("lastPath"));

  // The name limit is 39 bytes of UTF-8: the fourth row has 13 characters of 3 bytes each plus one
  // letter, 13 × 3 + 1 = 40, and is refused.
  struct row {
    QString path;
    QString name;
    const char* message;  // "" accepted
  } rows[] = {
      {"", "c", "证书导入参数不全"},
      {chosen, "", "证书导入参数不全"},
      {chosen, QString(40, 'n'), "容器名不能超过39字节"},
      {chosen, QString(13, QChar(0x5BB9)) + "x", "容器名不能超过39字节"},  // 40 bytes of UTF-8
      {chosen, QString(39, 'n'), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name.toStdString());
    boxes.boxes.clear();
    // The result is reset before each click, so a refusal is seen as the result staying 0.
    dlg.setResult(0);
    dlg.lineEdit_CertFilePath->setText(r.path);
    dlg.lineEdit_namecontainer->setText(r.name);
    dlg.pushButton_ok->click();
    if (*r.message) {
      ASSERT_EQ(1, boxes.boxes.size());
      EXPECT_EQ(r.message, boxes.boxes[0].text.toStdString());
      EXPECT_EQ(0, dlg.result());
    } else {
      EXPECT_TRUE(boxes.boxes.isEmpty());
      EXPECT_EQ(QDialog::Accepted, dlg.result());
      EXPECT_EQ(r.name, dlg.info().container);
      EXPECT_EQ(1, dlg.info().newContainer);
      EXPECT_EQ(1, dlg.info().usage);
    }
  }
  // An existing container with key exchange; the password may be empty.
  dlg.radioButton_exist->setChecked(true);
  // Index 1 is "c2", the second name given to the dialog.
  dlg.comboBox_containerlist->setCurrentIndex(1);
  dlg.radioButton_exchange->setChecked(true);
  dlg.lineEdit_Pwd->clear();
  dlg.pushButton_ok->click();
  EXPECT_EQ("c2", dlg.info().container.toStdString());
  EXPECT_EQ(0, dlg.info().newContainer);
  EXPECT_EQ(0, dlg.info().usage);
  EXPECT_TRUE(dlg.info().password.isEmpty());
}

// The reminder lines of one certificate, as the window writes them.
QString line(const QString& dev, const QString& container, const QString& use, const QString& subject,
             qint64 days) {
  // Days below zero become "已过期[n]天" with n positive; otherwise the days left are shown. Each
  // entry ends with two newlines.
  const QString head = "设备[序列号:" + dev + "]->容器[" + container + "]内,[" + use + "],使用者[" + subject;
  return days < 0 ? head + QStringLiteral("],已过期[%1]天\n\n").arg(-days)
                  : head + "],还有[" + QString::number(days) + "]天过期\n\n";
}

// The window is 30 days: certificates at -10, 5 and 30 days are listed and the one at 400 is not,
// so a certificate exactly at the limit is included.
TEST_F(CertPage, ExpiryRemindersForExpiredDueAndDistantCertificates) {
  const settings on = {{"CertExpirationReminder", "yes"}, {"CertExpirationReminderDays", "30"}};
  KivraTools& w = openOnToken("CERT-DUE", true, on);
  certfx::key_ptr key = certfx::sm2Key();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  struct cert_row {
    const char* container;
    bool sign;
    const char* subject;
    int days;
  } certs[] = {{"old", true, "expired", -10}, {"soon", false, "due", 5}, {"far", true, "distant", 400},
               {"edge", true, "edge", 30}};
  std::vector<certfx::cert_ptr> made;
  for (const cert_row& c : certs) {
    certfx::cert_spec s;
    s.subject = c.subject;
    s.notBefore = now.addDays(-500);
    s.notAfter = now.addDays(c.days);
    made.push_back(certfx::makeCert(key.get(), s));
    putCert(c.container, c.sign, made.back().get());
  }
  // Counts days through the same date text and parser the window uses, from today's local date, so
  // the expected numbers follow the shown date, not the exact time.
  auto daysTo = [](X509* x) {
    int err = 0;
    int y, m, d;
    parseCertDate(ASN1_TIME_get(X509_get0_notAfter(x), &err), y, m, d);
    return QDate::currentDate().daysTo(QDate(y, m, d));
  };
  const QString expected = line(serial_, "old", "签名证书", "expired", daysTo(made[0].get())) +
                           line(serial_, "soon", "加密证书", "due", daysTo(made[1].get())) +
                           line(serial_, "edge", "签名证书", "edge", daysTo(made[3].get()));

  mgrtest::box_answerer boxes;
  w.showcret();
  ASSERT_NE(nullptr, w.certTip());
  QCertTip* tip = w.certTip();
  EXPECT_TRUE(tip->isVisible());
  EXPECT_EQ("证书即将过期提醒", tip->windowTitle().toStdString());
  EXPECT_EQ(QSize(350, 350), tip->size());
  // Centred (the window is hidden here: on the 1024 x 768 screen), never at
  // the corner, with a button that closes it.
  EXPECT_LT((tip->geometry().center() - QPoint(512, 384)).manhattanLength(), 40) << tip->geometry().x();
  ASSERT_NE(nullptr, tip->okButton());
  EXPECT_EQ("确定", tip->okButton()->text().toStdString());
  EXPECT_EQ(expected.trimmed(), tip->text().trimmed());
  EXPECT_FALSE(tip->text().contains("distant"));
  EXPECT_TRUE(boxes.boxes.isEmpty());

  // Shown again: the window is replaced, not doubled.
  w.CertIndate_begin();
  ASSERT_NE(nullptr, w.certTip());
  EXPECT_NE(tip, w.certTip());
  int tips = 0;
  for (QWidget* top : QApplication::topLevelWidgets()) tips += qobject_cast<QCertTip*>(top) && top->isVisible();
  EXPECT_EQ(1, tips);

  // A device event closes it; the one scheduled after the event opens it
  // again.
  w.waitforDevEvent(1);
  EXPECT_EQ(nullptr, w.certTip());
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.certTip() != nullptr; }, 5000));
  w.closeCertTip();
  EXPECT_EQ(nullptr, w.certTip());

  // Switched off: nothing.
  mgrtest::useEdition(true, {{"CertExpirationReminder", "no"}, {"CertExpirationReminderDays", "30"}});
  w.showcret();
  EXPECT_EQ(nullptr, w.certTip());
}

// In this customer's edition reminders come as message boxes, not a tip window: with a 10-day
// window, "gone" (-3 days) and "near" (4 days) each get a box and "later" (90 days) none.
TEST_F(CertPage, CustomerReminderBoxesAndAboutPageValidity) {
  const settings on = {{"CertExpirationReminder", "yes"}, {"CertExpirationReminderDays", "10"}};
  KivraTools& w = openOnToken("CERT-ZQJ", false, on, "ZQJ130516802");
  // Nothing on the token yet: an empty validity text.
  mgrtest::box_answerer boxes;
  click(w, "关于");
  EXPECT_EQ("page_3", w.ui()->stackedWidget->currentWidget()->objectName().toStdString());
  // With no certificate on the token the validity label is empty.
  EXPECT_TRUE(w.ui()->label_cert_time->text().isEmpty());

  certfx::key_ptr key = certfx::rsaKey(1024);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  certfx::cert_spec a, b, c;
  a.subject = "gone";
  a.notBefore = QDateTime(QDate(2020, 2, 3), QTime(12, 0), Qt::UTC);
  a.notAfter = now.addDays(-3);
  b.subject = "near";
  b.notAfter = now.addDays(4);
  c.subject = "later";
  c.notAfter = now.addDays(90);
  certfx::cert_ptr ca = certfx::makeCert(key.get(), a), cb = certfx::makeCert(key.get(), b),
                   cc = certfx::makeCert(key.get(), c);
  putCert("first", true, ca.get());
  putCert("first", false, cb.get());
  putCert("second", true, cc.get());

  w.CertIndate_begin();
  EXPECT_EQ(nullptr, w.certTip());
  ASSERT_EQ(2, boxes.boxes.size());
  EXPECT_EQ("提示", boxes.boxes[0].title.toStdString());
  EXPECT_EQ(("gone(" + certfx::shownDate(a.notAfter) + " 过期)").toStdString(), boxes.boxes[0].text.toStdString());
  EXPECT_EQ(("near(" + certfx::shownDate(b.notAfter) + " 过期)").toStdString(), boxes.boxes[1].text.toStdString());

  click(w, "关于");
  // The about text shows the start and end dates of the signature certificate in "first", joined
  // by " 到 ".
  EXPECT_EQ(("2020/2/3 到 " + certfx::shownDate(a.notAfter)).toStdString(),
            w.ui()->label_cert_time->text().toStdString());
  EXPECT_EQ(("2020/2/3 到 " + certfx::shownDate(a.notAfter)).toStdString(), w.getCertUsefullife().toStdString());
}

TEST_F(CertPage, RefreshReadsTheTokenAgainAndBrokenCertificatesAreReported) {
  // Shortens the page's refresh pause to 1 ms; it is set back to 200 at the end.
  timers().cert_refresh_pause_ms = 1;
  KivraTools& w = openOnToken("CERT-REFRESH");
  QTreeWidget* tree = w.ui()->treeView_ShowCertObject;
  certfx::key_ptr key = certfx::rsaKey(1024);
  certfx::cert_ptr x = certfx::makeCert(key.get());
  putCert("later", false, x.get());
  HCONTAINER h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(hApp(), const_cast<char*>("empty"), &h));
  SKF_CloseContainer(h);
  EXPECT_TRUE(flatTree(tree).isEmpty());
  w.ui()->pushButton_RefreshObject->click();
  const QStringList tree1 = flatTree(tree);
  EXPECT_TRUE(tree1.contains("later(容器)"));
  EXPECT_TRUE(tree1.contains("  加密证书"));
  EXPECT_TRUE(tree1.contains("empty(容器)"));
  // Two container lines, one certificate slot line and four detail lines.
  EXPECT_EQ(2 + 1 + 4, tree1.size());

  // Bytes that are no certificate: the list says so.
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(hApp(), const_cast<char*>("empty"), &h));
  BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  // Bytes that are no certificate go into the signature slot of "empty", so the next refresh meets
  // them.
  ASSERT_EQ(SAR_OK, SKF_ImportCertificate(h, TRUE, junk, sizeof junk));
  SKF_CloseContainer(h);
  mgrtest::box_answerer boxes;
  w.ui()->pushButton_RefreshObject->click();
  ASSERT_EQ(1, boxes.boxes.size());
  EXPECT_EQ("证书解析失败", boxes.boxes[0].text.toStdString());
  timers().cert_refresh_pause_ms = 200;
}

TEST_F(CertPage, ScreenshotOfTheCertificatePage) {
  KivraTools& w = openOnToken("CERT-SHOT");
  certfx::key_ptr key = certfx::sm2Key();
  certfx::cert_spec spec;
  spec.subject = QStringLiteral("张三");
  spec.issuer = QStringLiteral("RX7100 测试 CA");
  spec.notBefore = QDateTime(QDate(2025, 6, 1), QTime(0, 0), Qt::UTC);
  spec.notAfter = QDateTime(QDate(2028, 5, 31), QTime(0, 0), Qt::UTC);
  certfx::cert_ptr x = certfx::makeCert(key.get(), spec);
  {
    mgrtest::box_answerer boxes;
    ASSERT_TRUE(w.importCert(info(pfx("shot.pfx", key.get(), x.get()), QStringLiteral("张三的证书"))));
  }
  w.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return w.isVisible(); }));
  // A condition that is never true just lets 300 ms of events run so the window finishes painting
  // before the grab.
  mgrtest::waitFor([] { return false; }, 300);
  const QImage shot = w.grab().toImage();
  const QString out = QStringLiteral(RX_BUILD_DIR) + "/manager-certificates.png";
  EXPECT_TRUE(shot.save(out));

  // The container icon sits left of the first item's text.
  QTreeWidget* tree = w.ui()->treeView_ShowCertObject;
  const QRect r = tree->visualItemRect(tree->topLevelItem(0));
  const QImage view = tree->viewport()->grab().toImage();
  int iconPixels = 0;
  // Counts pixels in the first 40 columns of the first row whose colour lies within 24 of the
  // compared value on each channel.
  for (int px = r.left(); px < r.left() + 40 && px < view.width(); ++px)
    for (int py = r.top(); py < r.bottom(); ++py) {
      const QColor c = view.pixelColor(px, py);
      iconPixels += qAbs(c.red() - 0xe0) < 24 && qAbs(c.green() - 0xb1) < 24 && qAbs(c.blue() - 0x5a) < 24;
    }
  EXPECT_GT(iconPixels, 20);
  // The imported certificate gives six lines: container, certificate slot and four details.
  EXPECT_EQ(6, flatTree(tree).size());
}

}  // namespace
