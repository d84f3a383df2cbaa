/*
 * Installs Qt's Chinese translation of its own texts at most once per process. It also gives file
 * choosers Qt's widget-based dialog at a fixed size, with wider name and date columns in the
 * detail view.
 */
#include "translation.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileDialog>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QTranslator>
#include <QTreeView>

namespace {

constexpr int kChooserWidth = 780;
constexpr int kChooserHeight = 460;
constexpr int kNameColumnWidth = 300;
constexpr int kDateColumnWidth = 170;

}  // namespace

bool installQtTranslation(const QLocale& locale) {
  if (locale.language() != QLocale::Chinese) return false;
  // Kept across calls, so a later Chinese call returns true without loading or installing a second
  // translator.
  static QTranslator* installed = nullptr;
  if (installed) return true;
  auto* t = new QTranslator(QCoreApplication::instance());
  const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
  // "qtbase_zh_CN.qm" (or the nearest: zh_TW for traditional script).
  if (!t->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
    qDebug() << "no Qt translation for" << locale.name() << "in" << dir;
    delete t;
    return false;
  }
  QCoreApplication::installTranslator(t);
  installed = t;
  return true;
}

void prepareFileChooser(QFileDialog& chooser) {
  chooser.setOption(QFileDialog::DontUseNativeDialog, true);
  chooser.resize(kChooserWidth, kChooserHeight);
  // The detail view is looked up by object name; if it isn't found, only the option and the size
  // are applied.
  if (auto* detail = chooser.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* h = detail->header();
    h->setMinimumSectionSize(60);
    h->resizeSection(0, kNameColumnWidth);
    // Column 3 is resized only when the header has more than three sections.
    if (h->count() > 3) h->resizeSection(3, kDateColumnWidth);
  }
}
