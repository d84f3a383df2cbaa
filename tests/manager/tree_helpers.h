// Device-tree helpers of the manager's window tests: the tree as indented
// text, an item by its text, and a click on an item as the user makes it.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "kivratools.h"

namespace mgrtest {

// Every item's text, indented by two blanks per level.
inline QStringList flatTree(QTreeWidget* tree) {
  QStringList out;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    int depth = 0;
    for (QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent()) ++depth;
    out << QString(depth * 2, ' ') + (*it)->text(0);
  }
  return out;
}

// The first item with this text, or null.
inline QTreeWidgetItem* findItem(QTreeWidget* tree, const QString& text) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if ((*it)->text(0) == text) return *it;
  return nullptr;
}

// Selects the item with this text and clicks it.
inline void click(KivraTools& w, const QString& text) {
  QTreeWidgetItem* item = findItem(w.ui()->treeWidget, text);
  ASSERT_NE(nullptr, item) << text.toStdString();
  w.ui()->treeWidget->setCurrentItem(item);
  w.on_treeWidget_itemClicked(item, 0);
}

// The first item with this text in the subtree of token `dev`, or null.
inline QTreeWidgetItem* findItemOf(QTreeWidget* tree, const QString& dev, const QString& text) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if (KivraTools::keyFields(*it).value(0) == dev && (*it)->text(0) == text) return *it;
  return nullptr;
}

// Selects the item with this text under token `dev` and clicks it.
inline void clickOf(KivraTools& w, const QString& dev, const QString& text) {
  QTreeWidgetItem* item = findItemOf(w.ui()->treeWidget, dev, text);
  ASSERT_NE(nullptr, item) << dev.toStdString() << " " << text.toStdString();
  w.ui()->treeWidget->setCurrentItem(item);
  w.on_treeWidget_itemClicked(item, 0);
}

// The texts of the top-level items.
inline QStringList topLevelTexts(QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(0);
  return out;
}

}  // namespace mgrtest
