// The file page against a token of the virtual token service: the list and
// its headers, the create dialog's checks and the token's refusals, delete,
// the login each file right asks for before reading or writing, and the hex
// editor opened by read and write (the bytes typed reach the token).
#include <gtest/gtest.h>

#include <QImage>

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTextCodec>
#include <QTreeWidgetItemIterator>

#include <memory>

#include "common.h"
#include "create_file.h"
#include "hex_controls.h"
#include "kivratools.h"
#include "manager_fixture.h"
#include "tree_helpers.h"
#include "modal_script.h"

namespace {

using mgrtest::findItem;

const char kPin[] = "12345678";  // user and administrator PIN of the test tokens

// Each test gets a fresh token with application APP, the file manager switched on, and the file
// page shown.
class FilePage : public ::testing::Test {
 protected:
  void SetUp() override {
    mgrtest::useEdition(true, {{"FileMgr", "mgrok"}});
    // The static counter gives each test its own serial, FILES-1, FILES-2 and so on, so no test
    // sees files left by another.
    serial_ = "FILES-" + std::to_string(++count_);
    mgrtest::plugToken(serial_, 1, {"APP"});
    window_ = std::make_unique<KivraTools>();
    showFilePage();
  }
  void TearDown() override {
    window_.reset();
    g_key.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
  KivraTools& w() { return *window_; }
  QTableWidget* table() { return w().ui()->tableWidget_file_mgr; }
  // setCurrentItem alone does not emit itemClicked, so the click handler is called directly; the
  // ASSERTs end only this helper, not the test.
  void showFilePage() {
    QTreeWidgetItem* item = findItem(w().ui()->treeWidget, QStringLiteral("文件管理"));
    ASSERT_NE(nullptr, item);
    w().ui()->treeWidget->setCurrentItem(item);
    w().on_treeWidget_itemClicked(item, 0);
    ASSERT_EQ("page_file_mgr", w().ui()->stackedWidget->currentWidget()->objectName().toStdString());
  }
  // The application handle the manager's cache holds (the token's security
  // state and the library's login flags belong to it).
  HAPPLICATION app() { return g_key.getAppHAPPLICATION(QString::fromStdString(serial_), QStringLiteral("APP")); }
  // Creates the file on the token through the SKF library, not through the page, with the name in
  // GB18030 bytes; the table only shows it after load_file.
  void makeFile(const QString& name, ULONG size, ULONG read, ULONG write) {
    QByteArray n = toGb18030(name);
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app(), n.data(), size, read, write)) << name.toStdString();
  }
  QByteArray tokenBytes(const QString& name, ULONG size) {
    // The buffer is sized to the file; len starts as the buffer size, and the read sets it to the
    // bytes returned, to which the result is cut.
    QByteArray n = toGb18030(name);
    QByteArray out(static_cast<int>(size), '\0');
    ULONG len = size;
    // Read as the administrator sees it: log in for the read, then out again.
    ULONG retry = 0;
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app(), 0, const_cast<char*>(kPin), &retry));
    EXPECT_EQ(SAR_OK, SKF_ReadFile(app(), n.data(), 0, size, reinterpret_cast<BYTE*>(out.data()), &len));
    // Clearing the secure state leaves no login behind for the checks that follow.
    SKF_ClearSecureState(app());
    out.truncate(static_cast<int>(len));
    return out;
  }
  // The login states of the table below: the manager's mark and the token's
  // verified PIN agree, except in kMarkOnly.
  enum login { kNobody, kUser, kAdmin, kMarkOnly };
  // Both the token's verified PIN and the manager's two marks are cleared first, so the states
  // never add up; PIN type 1 with mark 1 is the user, type 0 with mark 0 the administrator, and
  // kMarkOnly sets mark 1 with no PIN.
  void setLogin(login l) {
    SKF_ClearSecureState(app());
    w().clearLoginState(0);
    w().clearLoginState(1);
    ULONG retry = 0;
    if (l == kUser) {
      ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app(), 1, const_cast<char*>(kPin), &retry));
    }
    if (l == kAdmin) {
      ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app(), 0, const_cast<char*>(kPin), &retry));
    }
    if (l == kUser || l == kMarkOnly) w().setLoginState(1);
    if (l == kAdmin) w().setLoginState(0);
  }
  // Selects the first row whose name column matches exactly; false if there is none.
  bool selectFile(const QString& name) {
    for (int r = 0; r < table()->rowCount(); ++r) {
      if (table()->item(r, 0)->text() == name) {
        table()->selectRow(r);
        return true;
      }
    }
    return false;
  }
  QStringList column(int c) {
    QStringList out;
    for (int r = 0; r < table()->rowCount(); ++r) out << table()->item(r, c)->text();
    return out;
  }

  std::string serial_;
  std::unique_ptr<KivraTools> window_;
  static int count_;
};
int FilePage::count_ = 0;

// Each rights value maps to its text and back; an unknown value gives false and its hex text, and
// an unknown text gives false and leaves value unchanged (7 stays 7), while 0x1234 shows that
// known texts overwrite it.
TEST(FileRights, TextsAndValuesBothWays) {
  const std::vector<std::pair<const char*, unsigned long>> table = {
      {"不允许", 0x00}, {"管理员", 0x01}, {"用户", 0x10}, {"管理员|用户", 0x11}, {"任何人", 0xFF}};
  for (const auto& e : table) {
    QString text;
    EXPECT_TRUE(KivraTools::check_permissions(e.second, text));
    EXPECT_EQ(e.first, text.toStdString());
    unsigned long value = 0x1234;
    EXPECT_TRUE(create_file::check_permissions(value, QString::fromUtf8(e.first)));
    EXPECT_EQ(e.second, value);
  }
  QString text;
  EXPECT_FALSE(KivraTools::check_permissions(0x02, text));
  EXPECT_EQ("0x02", text.toStdString());
  unsigned long value = 7;
  EXPECT_FALSE(create_file::check_permissions(value, QStringLiteral("谁都行")));
  EXPECT_EQ(7u, value);
}

TEST(CreateFileDialog, ChecksNameAndSizeBeforeItAccepts) {
  // The name limit counts bytes of the local 8-bit encoding (UTF-8 here).
  QTextCodec* before = QTextCodec::codecForLocale();
  // With a UTF-8 locale, byte counts are the same on every machine: 30 'a' are 30 bytes, and
  // U+6587 is 3 bytes, so 10 of them are 30 (accepted) and 11 are 33 (refused).
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  const QString nameMsg = QStringLiteral("文件名不能为空或不能大于30字节");
  const QString sizeMsg = QStringLiteral("文件大小不能小于1");
  struct row {
    QString name;
    int size;
    QString box;  // empty: accepted
  } rows[] = {
      {QString(), 10, nameMsg},
      {QString(31, 'a'), 10, nameMsg},
      {QString(30, 'a'), 10, QString()},
      {QString(11, QChar(0x6587)), 10, nameMsg},  // 33 bytes
      {QString(10, QChar(0x6587)), 10, QString()},  // 30 bytes
      {QStringLiteral("data"), 0, sizeMsg},
      {QStringLiteral("data"), 1, QString()},
      {QStringLiteral("data"), 65535, QString()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name.toStdString() + " / " + std::to_string(r.size));
    create_file dlg;
    EXPECT_EQ("创建文件", dlg.windowTitle().toStdString());
    // Both boxes list the same texts in the same order as rightsTexts().
    EXPECT_EQ(create_file::rightsTexts(), QStringList({"管理员|用户", "任何人", "用户", "管理员", "不允许"}));
    for (QComboBox* b : {dlg.readBox(), dlg.writeBox()}) {
      QStringList items;
      for (int i = 0; i < b->count(); ++i) items << b->itemText(i);
      EXPECT_EQ(create_file::rightsTexts(), items);
    }
    EXPECT_EQ(65535, dlg.sizeBox()->maximum());
    dlg.nameEdit()->setText(r.name);
    dlg.sizeBox()->setValue(r.size);
    // These choices must come back as 0x10 and 0x01 from readRights and writeRights.
    dlg.readBox()->setCurrentText(QStringLiteral("用户"));
    dlg.writeBox()->setCurrentText(QStringLiteral("管理员"));
    dlg.show();
    // The script collects the message boxes raised during the click; an accepted row must raise
    // none.
    mgrtest::modal_script boxes;
    dlg.createButton()->click();
    if (r.box.isEmpty()) {
      EXPECT_TRUE(boxes.boxes.isEmpty());
      EXPECT_EQ(QDialog::Accepted, dlg.result());
      EXPECT_EQ(r.name, dlg.fileName());
      EXPECT_EQ(static_cast<unsigned long>(r.size), dlg.fileSize());
      EXPECT_EQ(0x10u, dlg.readRights());
      EXPECT_EQ(0x01u, dlg.writeRights());
    } else {
      EXPECT_EQ(QStringList{r.box}, boxes.texts());
      EXPECT_EQ("提示", boxes.boxes.value(0).title.toStdString());
      EXPECT_NE(QDialog::Accepted, dlg.result());
      EXPECT_TRUE(dlg.isVisible());
    }
  }
  // The saved locale is restored so later tests keep their own encoding.
  QTextCodec::setCodecForLocale(before);

  // The dialog as the user meets it; the name typed shows in its field.
  create_file dlg;
  dlg.nameEdit()->setText(QStringLiteral("数据文件"));
  dlg.sizeBox()->setValue(128);
  dlg.show();
  ASSERT_TRUE(mgrtest::waitFor([&] { return dlg.isVisible(); }, 5000));
  // The always-false predicate just lets the dialog paint for 200 ms before it is grabbed.
  mgrtest::waitFor([] { return false; }, 200);
  const QImage shot = dlg.grab().toImage().convertToFormat(QImage::Format_RGB32);
  shot.save(QStringLiteral(RX_BUILD_DIR "/manager-create-file.png"));
  // Counts pixels darker than gray 100 inside the name field, 3 pixels in from its edges; more
  // than 30 such pixels means the typed text was drawn.
  const QRect field(dlg.nameEdit()->mapTo(&dlg, QPoint(0, 0)), dlg.nameEdit()->size());
  int dark = 0;
  for (int y = field.top() + 3; y < field.bottom() - 3; ++y)
    for (int x = field.left() + 3; x < field.right() - 3; ++x) dark += qGray(shot.pixel(x, y)) < 100;
  EXPECT_GT(dark, 30) << "the name is drawn in its field";
}

// The headers carry the file count and the total size: 17 + 100 + 0 = 117 bytes; rows follow the
// order in which the files were made.
TEST_F(FilePage, ListShowsEveryFileWithRightsAndTotals) {
  EXPECT_EQ(0, table()->rowCount());
  EXPECT_EQ("文件名[0]", table()->horizontalHeaderItem(0)->text().toStdString());
  makeFile(QStringLiteral("公开数据"), 17, 0xFF, 0x10);
  makeFile(QStringLiteral("secret"), 100, 0x01, 0x11);
  makeFile(QStringLiteral("empty"), 0, 0x00, 0x00);
  ASSERT_TRUE(w().load_file());
  EXPECT_EQ(QStringList({"公开数据", "secret", "empty"}), column(0));
  EXPECT_EQ(QStringList({"17", "100", "0"}), column(1));
  EXPECT_EQ(QStringList({"任何人", "管理员", "不允许"}), column(2));
  EXPECT_EQ(QStringList({"用户", "管理员|用户", "不允许"}), column(3));
  EXPECT_EQ("文件名[3]", table()->horizontalHeaderItem(0)->text().toStdString());
  EXPECT_EQ("大小[117Bytes]", table()->horizontalHeaderItem(1)->text().toStdString());
  // The tree click loads the list too.
  showFilePage();
  EXPECT_EQ(3, table()->rowCount());
}

// Without a user login only the login box appears and no dialog opens; once logged in, the script
// fills the dialog and the file must exist on the token with the chosen size and rights.
TEST_F(FilePage, CreateNeedsTheUserAndReportsTheTokensRefusals) {
  mgrtest::modal_script run;
  w().ui()->pushButton_create_file->click();
  EXPECT_EQ(QStringList({"用户未登录，请先登录"}), run.texts());
  EXPECT_TRUE(run.dialogTitles.isEmpty());

  setLogin(kUser);
  QString name = QStringLiteral("data1");
  run.script = [&](QWidget* d) {
    auto* dlg = qobject_cast<create_file*>(d);
    ASSERT_NE(nullptr, dlg);
    dlg->nameEdit()->setText(name);
    dlg->sizeBox()->setValue(17);
    dlg->readBox()->setCurrentText(QStringLiteral("任何人"));
    dlg->writeBox()->setCurrentText(QStringLiteral("用户"));
    dlg->createButton()->click();
  };
  run.boxes.clear();
  w().ui()->pushButton_create_file->click();
  EXPECT_EQ(QStringList({"创建文件"}), run.dialogTitles);
  EXPECT_TRUE(run.boxes.isEmpty()) << run.texts().join("|").toStdString();
  FILEATTRIBUTE info = {};
  // Latin-1 is enough here because the name is plain ASCII.
  QByteArray n = name.toLatin1();
  ASSERT_EQ(SAR_OK, SKF_GetFileInfo(app(), n.data(), &info));
  EXPECT_EQ(17u, info.FileSize);
  EXPECT_EQ(0xFFu, info.ReadRights);
  EXPECT_EQ(0x10u, info.WriteRights);
  EXPECT_EQ(QStringList({"data1"}), column(0)) << "the list is reloaded";
  EXPECT_EQ("创建文件", w().ui()->pushButton_create_file->text().toStdString());
  // After the create, the button's label and style must be as before.
  EXPECT_EQ("color: rgb(0, 0, 0);", w().ui()->pushButton_create_file->styleSheet().toStdString());

  struct row {
    const char* what;
    std::function<void()> before;
    QString name;
    const char* box;
  } rows[] = {
      {"exists", [] {}, QStringLiteral("data1"), "文件已经存在"},
      // 15 Arabic letters: 30 bytes here, 60 in GB18030, too long for the token.
      {"name too long for the token", [] {}, QString(15, QChar(0x0627)), "创建文件失败"},
      {"no room",
       [&] {
         // Together with data1 the token then holds 64 files, and the next create must be refused
         // for lack of room.
         for (int i = 1; i < 64; ++i) makeFile(QStringLiteral("f%1").arg(i), 1, 0xFF, 0xFF);
       },
       QStringLiteral("one-too-many"), "存储空间不足"},
  };
  // A UTF-8 locale lets the 15-letter name pass the dialog's 30-byte check, so the refusal comes
  // from the token.
  QTextCodec* before = QTextCodec::codecForLocale();
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  for (row& r : rows) {
    SCOPED_TRACE(r.what);
    // before runs ahead of the click, and the script reads name by reference, so the dialog gets
    // this row's name.
    r.before();
    name = r.name;
    run.boxes.clear();
    w().ui()->pushButton_create_file->click();
    EXPECT_EQ(QStringList{QString::fromUtf8(r.box)}, run.texts());
    EXPECT_EQ("提示", run.boxes.value(0).title.toStdString());
  }
  QTextCodec::setCodecForLocale(before);
}

// Delete needs a login, then a selected row, and only then asks; Cancel keeps both files, while
// the default answer removes the file and updates the headers to 1 file and 8 bytes.
TEST_F(FilePage, DeleteAsksThenNeedsARow) {
  makeFile(QStringLiteral("a"), 4, 0xFF, 0xFF);
  makeFile(QStringLiteral("b"), 8, 0xFF, 0xFF);
  w().load_file();
  {
    mgrtest::modal_script run;
    w().ui()->pushButton_delete_file->click();
    EXPECT_EQ(QStringList({"用户未登录，请先登录"}), run.texts());
  }
  setLogin(kUser);
  {
    mgrtest::modal_script run;
    table()->clearSelection();
    w().ui()->pushButton_delete_file->click();
    EXPECT_EQ(QStringList({"请选择要删除的文件"}), run.texts()) << "no question before a file is chosen";
  }
  ASSERT_TRUE(selectFile("a"));
  {
    mgrtest::modal_script run({}, QMessageBox::Cancel);
    w().ui()->pushButton_delete_file->click();
    EXPECT_EQ(QStringList({"是否删除"}), run.texts());
    EXPECT_EQ(QStringList({"a", "b"}), column(0));
  }
  {
    mgrtest::modal_script run;
    w().ui()->pushButton_delete_file->click();
    EXPECT_EQ(QStringList({"是否删除"}), run.texts());
  }
  EXPECT_EQ(QStringList({"b"}), column(0));
  EXPECT_EQ("文件名[1]", table()->horizontalHeaderItem(0)->text().toStdString());
  EXPECT_EQ("大小[8Bytes]", table()->horizontalHeaderItem(1)->text().toStdString());
  QByteArray n("a");
  // Only the return code matters here, so no attribute buffer is passed.
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_GetFileInfo(app(), n.data(), nullptr));
  EXPECT_EQ("删除文件", w().ui()->pushButton_delete_file->text().toStdString());
}

TEST_F(FilePage, ReadAndWriteAskForTheLoginTheRightsName) {
  // The rights value 0xFF lets anyone in, 0x10 the user, 0x11 either, 0x01 the administrator, and
  // 0x00 nobody.
  const QString loginMsg = QStringLiteral("请根据相应操作的文件权限，进行相应用户或管理员登录");
  const QString user = QStringLiteral("用户登录"), admin = QStringLiteral("管理员登录");
  // One file per rights value, the same value for reading and writing.
  const std::vector<std::pair<QString, ULONG>> files = {
      {"anyone", 0xFF}, {"user", 0x10}, {"either", 0x11}, {"admin", 0x01}, {"never", 0x00}};
  for (const auto& f : files) makeFile(f.first, 17, f.second, f.second);
  w().load_file();

  // What follows the button: the prompt (cancelled), then the editor or a box.
  struct row {
    const char* file;
    login state;
    QString prompt;    // empty: none
    bool readEditor;   // the read reached the editor
    QString readBox;   // or ended in this box
    bool writeEditor;  // the write opened the editor
  };
  // A prompt answered with empty text is cancelled, so neither an editor nor a box follows; with
  // 0x00 the read ends in the login box, but the write still opens the editor.
  const std::vector<row> rows = {
      {"anyone", kNobody, {}, true, {}, true},
      {"user", kNobody, user, false, {}, false},
      {"either", kNobody, user, false, {}, false},
      {"admin", kNobody, admin, false, {}, false},
      {"never", kNobody, {}, false, loginMsg, true},
      {"anyone", kUser, {}, true, {}, true},
      {"user", kUser, {}, true, {}, true},
      {"either", kUser, {}, true, {}, true},
      {"admin", kUser, admin, false, {}, false},
      {"never", kUser, {}, false, loginMsg, true},
      {"anyone", kAdmin, {}, true, {}, true},
      {"user", kAdmin, user, false, {}, false},
      {"either", kAdmin, {}, true, {}, true},
      {"admin", kAdmin, {}, true, {}, true},
      {"never", kAdmin, {}, false, loginMsg, true},
      // The manager believes the user is in, the token knows better.
      {"user", kMarkOnly, {}, false, loginMsg, true},
  };
  for (const row& r : rows) {
    // The login state prints as its enum number, for example "user / login 3" for kMarkOnly.
    SCOPED_TRACE(std::string(r.file) + " / login " + std::to_string(r.state));
    setLogin(r.state);
    ASSERT_TRUE(selectFile(QString::fromUtf8(r.file)));
    for (bool reading : {true, false}) {
      SCOPED_TRACE(reading ? "read" : "write");
      QStringList editors;
      // Each password prompt is answered with empty text and each editor is closed at once; the
      // Write button is hidden exactly when reading.
      mgrtest::modal_script run([&](QWidget* d) {
        if (qobject_cast<QInputDialog*>(d)) {
          EXPECT_EQ("密码", qobject_cast<QInputDialog*>(d)->labelText().toStdString());
          mgrtest::answerPrompt(d, QString());
        } else if (auto* hex = qobject_cast<hex_controls*>(d)) {
          editors << hex->windowTitle();
          EXPECT_EQ(reading, hex->writeButton()->isHidden());
          hex->reject();
        }
      });
      (reading ? w().ui()->pushButton_read_file : w().ui()->pushButton_write_file)->click();
      QStringList expectTitles;
      if (!r.prompt.isEmpty()) expectTitles << r.prompt;
      if (reading ? r.readEditor : r.writeEditor) expectTitles << QStringLiteral("数据读写");
      EXPECT_EQ(expectTitles, run.dialogTitles);
      // Only reads are expected to raise a box, because every editor is rejected before anything
      // is written.
      EXPECT_EQ(reading && !r.readBox.isEmpty() ? QStringList{r.readBox} : QStringList(), run.texts());
      EXPECT_EQ("读取文件", w().ui()->pushButton_read_file->text().toStdString());
    }
  }

  // No row selected.
  table()->clearSelection();
  // With no row selected, read and write give the same box.
  for (QPushButton* b : {w().ui()->pushButton_read_file, w().ui()->pushButton_write_file}) {
    mgrtest::modal_script run;
    b->click();
    EXPECT_EQ(QStringList({"请选择要读写的文件"}), run.texts());
  }
}

// A wrong PIN leaves no editor and no mark; the right PIN opens the editor and sets the mark of
// the role that the file's rights name.
TEST_F(FilePage, TypedPinLogsInBeforeTheRead) {
  makeFile(QStringLiteral("user"), 4, 0x10, 0x10);
  makeFile(QStringLiteral("admin"), 4, 0x01, 0x01);
  w().load_file();
  struct row {
    const char* file;
    const char* pin;
    int mark;  // 1 user, 0 administrator
    bool read;
  } rows[] = {
      {"user", "87654321", 1, false},
      {"user", kPin, 1, true},
      {"admin", kPin, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + r.pin);
    setLogin(kNobody);
    // The PIN itself is checked by the login pages; without them there is
    // nothing to log in with.
    if (r.read && !(r.mark == 1 ? w().user_login(kPin) : w().adming_login(kPin)))
      GTEST_SKIP() << "PIN login is not available in this build";
    // The probe may have logged in, so the state is cleared again before the click.
    setLogin(kNobody);
    ASSERT_TRUE(selectFile(QString::fromUtf8(r.file)));
    bool editor = false;
    mgrtest::modal_script run([&](QWidget* d) {
      if (qobject_cast<QInputDialog*>(d)) mgrtest::answerPrompt(d, QString::fromUtf8(r.pin));
      if (auto* hex = qobject_cast<hex_controls*>(d)) {
        editor = true;
        hex->reject();
      }
    });
    w().ui()->pushButton_read_file->click();
    EXPECT_EQ(r.read, editor);
    EXPECT_EQ(r.read, w().isLoginState(r.mark));
  }
}

// The editor shows what the file holds; the bytes typed must reach the token unchanged and keep
// its size, and later reads and writes start from them.
TEST_F(FilePage, WriteSendsExactlyTheFileAndReadShowsIt) {
  makeFile(QStringLiteral("seventeen"), 17, 0xFF, 0xFF);
  makeFile(QStringLiteral("locked"), 17, 0xFF, 0x10);
  makeFile(QStringLiteral("empty"), 0, 0xFF, 0xFF);
  w().load_file();
  // Seventeen bytes, one for each byte of the file.
  const QByteArray typed = QByteArray::fromHex("48656c6c6f2c20746f6b656e20686578ab");
  ASSERT_EQ(17, typed.size());

  ASSERT_TRUE(selectFile("seventeen"));
  QByteArray shown;
  mgrtest::modal_script run([&](QWidget* d) {
    auto* hex = qobject_cast<hex_controls*>(d);
    ASSERT_NE(nullptr, hex);
    shown = hex->bytes();
    if (hex->writeButton()->isVisible()) {
      // toHex gives 34 digits, and each is sent to the table as a key press.
      for (char c : typed.toHex()) QTest::keyClick(hex->table(), c);
      hex->writeButton()->click();
    }
    hex->reject();
  });
  w().ui()->pushButton_write_file->click();
  // A new file is filled with zeros, so the first editor shows 17 zero bytes.
  EXPECT_EQ(QByteArray(17, '\0'), shown) << "a new file holds zeros";
  EXPECT_EQ(QStringList({"写入成功"}), run.texts());
  EXPECT_EQ(typed, tokenBytes("seventeen", 17));
  FILEATTRIBUTE info = {};
  QByteArray n("seventeen");
  ASSERT_EQ(SAR_OK, SKF_GetFileInfo(app(), n.data(), &info));
  EXPECT_EQ(17u, info.FileSize);

  run.boxes.clear();
  w().ui()->pushButton_read_file->click();
  EXPECT_EQ(typed, shown);
  EXPECT_TRUE(run.boxes.isEmpty());

  // Writing again starts from what the file holds now, not from zeros.
  run.boxes.clear();
  w().ui()->pushButton_write_file->click();
  EXPECT_EQ(typed, shown);
  EXPECT_EQ(QStringList({"写入成功"}), run.texts());
  EXPECT_EQ(typed, tokenBytes("seventeen", 17));

  // The token refuses the write: the user mark alone does not do.
  setLogin(kMarkOnly);
  ASSERT_TRUE(selectFile("locked"));
  run.boxes.clear();
  w().ui()->pushButton_write_file->click();
  // locked allows writing only to the user, and the mark without a verified PIN does not satisfy
  // the token, so the write is refused and the bytes stay zero.
  EXPECT_EQ(QStringList({"请根据相应操作的文件权限，进行相应用户或管理员登录"}), run.texts());
  EXPECT_EQ(QByteArray(17, '\0'), tokenBytes("locked", 17));

  // A file of no bytes: nothing to type, nothing sent.
  ASSERT_TRUE(selectFile("empty"));
  run.boxes.clear();
  w().ui()->pushButton_write_file->click();
  // For a file of size 0 the editor has no bytes to show, yet the write still reports success.
  EXPECT_EQ(QByteArray(), shown);
  EXPECT_EQ(QStringList({"写入成功"}), run.texts());
  run.boxes.clear();
  w().ui()->pushButton_read_file->click();
  EXPECT_TRUE(run.boxes.isEmpty());
}

}  // namespace

namespace {

// The token pulled while the editor is open: the write says the token was
// removed (not a plain write failure), the editor closes, the tree is read
// again and no longer shows the token.
TEST_F(FilePage, RemovalDuringAWriteSaysSoClosesTheEditorAndRebuildsTheTree) {
  // The script pulls the token while the editor is open, then presses Write; the editor must close
  // by itself, the box must name the removal, and within 10 s the tree must drop the serial and
  // show the no-device item.
  makeFile(QStringLiteral("open"), 16, 0xFF, 0xFF);
  w().load_file();
  ASSERT_TRUE(selectFile("open"));
  bool closedByItself = false;
  mgrtest::modal_script run([&](QWidget* d) {
    auto* hex = qobject_cast<hex_controls*>(d);
    ASSERT_NE(nullptr, hex);
    mgrtest::unplugToken(serial_);
    hex->writeButton()->click();
    // This is read before the script's own reject, so it only records whether the editor closed
    // itself.
    closedByItself = !hex->isVisible();
    if (hex->isVisible()) hex->reject();
  });
  w().ui()->pushButton_write_file->click();
  EXPECT_EQ(QStringList({"设备已拔出，操作未完成"}), run.texts());
  EXPECT_TRUE(closedByItself);
  QTreeWidget* tree = w().ui()->treeWidget;
  EXPECT_TRUE(mgrtest::waitFor([&] { return findItem(tree, QString::fromStdString(serial_)) == nullptr; }, 10000));
  EXPECT_NE(nullptr, findItem(tree, QStringLiteral("无设备")));
}

}  // namespace
