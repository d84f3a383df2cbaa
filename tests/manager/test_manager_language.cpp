// The program speaks Chinese in Qt's own widgets too: message-box buttons,
// the import dialog's buttons and the file chooser (labels, column titles,
// a date column wide enough for its dates), with a picture of the chooser.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeView>

#include "common.h"
#include "improtcertdlg.h"
#include "manager_fixture.h"
#include "translation.h"

namespace {

// True when the string holds at least one character of the Unicode Han script, which tells a
// translated Chinese text from an untranslated English one.
bool hasHan(const QString& s) { return s.contains(QRegularExpression(QStringLiteral("\\p{Han}"))); }

TEST(QtTexts, TheTranslationIsLoadedForChineseLocalesOnly) {
  // The later checks need Qt's own Chinese translation file on disk; the streamed text names the
  // package that installs it.
  ASSERT_TRUE(QFile::exists(QLibraryInfo::location(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm"))
      << "package qttranslations5-l10n";
  // The Chinese (China) locale must load the translation, while English and German must not.
  EXPECT_TRUE(installQtTranslation(QLocale(QLocale::Chinese, QLocale::China)));
  EXPECT_FALSE(installQtTranslation(QLocale(QLocale::English, QLocale::UnitedStates)));
  EXPECT_FALSE(installQtTranslation(QLocale(QLocale::German, QLocale::Germany)));
}

TEST(QtTexts, MessageBoxButtonsSayQueDingAndQuXiao) {
  QString ok, cancel;
  // A zero-delay timer fires inside showMessage's modal loop, so the lambda can poll up to 5000 ms
  // for the box, record both button texts and press Cancel to let showMessage return.
  QTimer::singleShot(0, [&] {
    mgrtest::waitFor([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }, 5000);
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(nullptr, box);
    ok = box->button(QMessageBox::Ok)->text();
    cancel = box->button(QMessageBox::Cancel)->text();
    box->button(QMessageBox::Cancel)->click();
  });
  showMessage(nullptr, QMessageBox::Question, QStringLiteral("信息"), QStringLiteral("确认要退出工具吗？"),
              QMessageBox::Ok | QMessageBox::Cancel);
  // Mnemonic markers are stripped before comparing, so a translation with an ampersand still
  // matches.
  EXPECT_EQ("确定", ok.remove('&').toStdString());
  EXPECT_EQ("取消", cancel.remove('&').toStdString());

  improtcertdlg dlg({});
  EXPECT_EQ("确定", dlg.pushButton_ok->text().toStdString());
  EXPECT_EQ("取消", dlg.pushButton_cancel->text().toStdString());
}

TEST(QtTexts, TheFileChooserIsChineseAndShowsWholeDates) {
  // A folder with a certificate file, so the detail view has a date to show.
  const QString dir = QString::fromStdString(mgrtest::root()) + "/chooser";
  QDir().mkpath(dir);
  {
    QFile f(dir + "/用户证书.pfx");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a real PFX");
  }
  mgrtest::writeSettings({{"user_type", "admin_user"}, {"lastPath", (dir + "/用户证书.pfx").toStdString()}}, "TEST",
                         {});
  improtcertdlg dlg({});
  QString title;
  QStringList labels, columns;
  int dateWidth = 0, dateNeeded = 0;
  bool found = false;
  QTimer::singleShot(0, [&] {
    mgrtest::waitFor([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; }, 5000);
    auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(nullptr, chooser);
    title = chooser->windowTitle();
    for (QLabel* l : chooser->findChildren<QLabel*>())
      if (l->isVisible() && !l->text().isEmpty()) labels << l->text();
    // Only the detail view has the column headers and the date column measured below.
    chooser->setViewMode(QFileDialog::Detail);
    auto* detail = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(nullptr, detail);
    mgrtest::waitFor([&] { return detail->model() && detail->model()->rowCount(detail->rootIndex()) > 0; }, 5000);
    // A condition that is never true just waits 200 ms, giving the view time to size its columns
    // after the rows appear.
    mgrtest::waitFor([] { return false; }, 200);
    QAbstractItemModel* m = detail->model();
    for (int c = 0; c < m->columnCount(); ++c) columns << m->headerData(c, Qt::Horizontal).toString();
    // Column 3 of the file dialog's model is the date-modified column.
    dateWidth = detail->header()->sectionSize(3);
    for (int r = 0; r < m->rowCount(detail->rootIndex()); ++r) {
      const QModelIndex date = m->index(r, 3, detail->rootIndex());
      found = true;
      // The width needed is the drawn date text plus a 12-pixel margin, so a date 120 px wide
      // needs a column of at least 132.
      dateNeeded = std::max(dateNeeded, detail->fontMetrics().horizontalAdvance(date.data().toString()) + 12);
    }
    chooser->grab().save(QStringLiteral(RX_BUILD_DIR "/manager-file-chooser.png"));
    chooser->reject();
  });
  // The click blocks in the chooser's modal loop until the lambda rejects it, so the checks below
  // read values that were already captured.
  dlg.pushButton_browse->click();
  EXPECT_EQ("请选择证书", title.toStdString());
  ASSERT_FALSE(labels.isEmpty());
  for (const QString& l : labels) EXPECT_TRUE(hasHan(l)) << l.toStdString();
  ASSERT_EQ(4, columns.size());
  for (const QString& c : columns) EXPECT_TRUE(hasHan(c)) << c.toStdString();
  // Without at least one measured row, dateNeeded would stay 0 and the width check would pass on
  // nothing.
  ASSERT_TRUE(found);
  EXPECT_GE(dateWidth, dateNeeded) << "the date column cuts its dates";
}

}  // namespace
