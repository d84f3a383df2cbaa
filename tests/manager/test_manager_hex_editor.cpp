// The hex editor on its own: the grid of a 17-byte file, the arrow keys and
// their bounds, digit keys and the character column, clicks, the blinking
// current cell, and a screenshot of the dialog.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "hex_controls.h"
#include "manager_env.h"
#include "manager_fixture.h"

namespace {

const QByteArray kSeventeen = QByteArray::fromHex("48656c6c6f2c20746f6b656e20686578ab");  // "Hello, token hex" 0xAB

QString cell(const hex_controls& h, int r, int c) {
  const QTableWidgetItem* it = h.table()->item(r, c);
  return it ? it->text() : QStringLiteral("<none>");
}

QColor color(const hex_controls& h, int r, int c) { return h.table()->item(r, c)->foreground().color(); }

hex_controls* editor(const QByteArray& bytes) {
  return new hex_controls(QStringLiteral("seventeen"), reinterpret_cast<const unsigned char*>(bytes.constData()),
                          bytes.size());
}

TEST(HexEditor, GridOfASeventeenByteFile) {
  std::unique_ptr<hex_controls> h(editor(kSeventeen));
  EXPECT_EQ("数据读写", h->windowTitle().toStdString());
  EXPECT_FALSE(h->windowFlags() & Qt::WindowContextHelpButtonHint);
  QTableWidget* t = h->table();
  EXPECT_EQ("tableWidget_hex_con_show", t->objectName().toStdString());
  ASSERT_EQ(3, t->rowCount()) << "header and two data rows";
  ASSERT_EQ(65, t->columnCount());
  // The header stays in place: the view's own header shows row 0's texts,
  // row 0 itself is hidden.
  EXPECT_TRUE(t->isRowHidden(0));
  EXPECT_FALSE(t->horizontalHeader()->isHidden());
  EXPECT_EQ(22, t->horizontalHeader()->height());
  for (int c = 0; c < t->columnCount(); ++c)
    EXPECT_EQ(cell(*h, 0, c), t->horizontalHeaderItem(c)->text()) << c;
  EXPECT_EQ("0", cell(*h, 0, 1).toStdString());
  EXPECT_EQ("F", cell(*h, 0, 47).toStdString());
  EXPECT_EQ(22, t->rowHeight(1));
  EXPECT_EQ(100, t->columnWidth(0));
  EXPECT_EQ("0x0000", cell(*h, 1, 0).toStdString());
  EXPECT_EQ("0x0010", cell(*h, 2, 0).toStdString());
  // Byte k of a row: digits in 3k+1 and 3k+2, blank 3k+3, character 49+k.
  for (int i = 0; i < 17; ++i) {
    const int r = i / 16 + 1, k = i % 16;
    const QString hex = QString::fromLatin1(kSeventeen.mid(i, 1).toHex().toUpper());
    EXPECT_EQ(QString(hex[0]), cell(*h, r, 3 * k + 1)) << i;
    EXPECT_EQ(QString(hex[1]), cell(*h, r, 3 * k + 2)) << i;
    EXPECT_EQ(QString(), cell(*h, r, 3 * k + 3)) << i;
    EXPECT_EQ(49 + k, h->characterColumn(3 * k + 1));
    EXPECT_EQ(49 + k, h->characterColumn(3 * k + 2));
  }
  EXPECT_EQ("H", cell(*h, 1, 49).toStdString());
  EXPECT_EQ(" ", cell(*h, 1, 55).toStdString());
  EXPECT_EQ("x", cell(*h, 1, 64).toStdString());
  EXPECT_EQ(".", cell(*h, 2, 49).toStdString()) << "0xAB has no printable form";
  // Past the end of the file the second row stays blank and is no digit cell.
  EXPECT_EQ(QString(), cell(*h, 2, 4));
  EXPECT_EQ(QString(), cell(*h, 2, 50));
  EXPECT_TRUE(h->isDigitCell(2, 2));
  EXPECT_FALSE(h->isDigitCell(2, 4));
  EXPECT_FALSE(h->isDigitCell(1, 3));
  EXPECT_FALSE(h->isDigitCell(0, 1));
  EXPECT_FALSE(h->isDigitCell(1, 49));
  EXPECT_EQ(-1, h->characterColumn(3));
  EXPECT_EQ(kSeventeen, h->bytes());
  EXPECT_EQ(1, h->currentRow());
  EXPECT_EQ(1, h->currentColumn());

  // Offsets are upper case, like the bytes.
  hex_controls wide(QStringLiteral("w"), nullptr, 256);
  EXPECT_EQ("0x00A0", cell(wide, 11, 0).toStdString());
  EXPECT_EQ("0x00F0", cell(wide, 16, 0).toStdString());

  // Rows by size; the buffer is bounded to the largest file.
  const std::pair<int, int> sizes[] = {{0, 1}, {1, 2}, {16, 2}, {32, 3}, {33, 4}, {70000, 4097}};
  for (const auto& s : sizes) {
    hex_controls z(QStringLiteral("z"), nullptr, s.first);
    EXPECT_EQ(s.second, z.table()->rowCount()) << s.first;
    EXPECT_EQ(std::min(s.first, 65535), z.bytes().size());
  }
  hex_controls none(QStringLiteral("z"), nullptr, -5);
  EXPECT_EQ(0, none.length());
}

TEST(HexEditor, DigitConversions) {
  const std::pair<const char*, int> table[] = {{"0", 0}, {"9", 9}, {"A", 10}, {"f", 15},
                                               {"G", -1}, {"", -1}, {"10", -1}, {"-", -1}};
  for (const auto& e : table) EXPECT_EQ(e.second, hex_controls::string_con_dec(QString::fromLatin1(e.first))) << e.first;
  EXPECT_EQ(QChar('0'), hex_controls::dec_con_char(0));
  EXPECT_EQ(QChar('F'), hex_controls::dec_con_char(15));
  EXPECT_TRUE(hex_controls::dec_con_char(16).isNull());
  EXPECT_TRUE(hex_controls::dec_con_char(-1).isNull());
  EXPECT_EQ(QChar('A'), hex_controls::byteChar(0x41));
  EXPECT_EQ(QChar('.'), hex_controls::byteChar(0x1F));
  EXPECT_EQ(QChar('.'), hex_controls::byteChar(0x7F));
}

TEST(HexEditor, ArrowKeysSkipSeparatorsAndStayInTheData) {
  std::unique_ptr<hex_controls> h(editor(kSeventeen));
  h->show();
  struct step {
    Qt::Key key;
    int row, col;
  } steps[] = {
      {Qt::Key_Left, 1, 1},   // first digit: nowhere to go
      {Qt::Key_Up, 1, 1},     // the header row is no data
      {Qt::Key_Right, 1, 2},  {Qt::Key_Right, 1, 4},  // over the separator
      {Qt::Key_Left, 1, 2},   {Qt::Key_Down, 2, 2},   // byte 16
      {Qt::Key_Right, 2, 2},  // last digit of the file
      {Qt::Key_Down, 2, 2},   {Qt::Key_Up, 1, 2},     {Qt::Key_Right, 1, 4},
      {Qt::Key_Down, 1, 4},   // byte 17 does not exist
  };
  for (const step& s : steps) {
    QTest::keyClick(h->table(), s.key);
    EXPECT_EQ(s.row, h->currentRow()) << s.key;
    EXPECT_EQ(s.col, h->currentColumn()) << s.key;
  }
  // The end of a row runs on to the next.
  ASSERT_TRUE(h->setCurrentCell(1, 47));
  QTest::keyClick(h->table(), Qt::Key_Right);
  EXPECT_EQ(2, h->currentRow());
  EXPECT_EQ(1, h->currentColumn());
  QTest::keyClick(h->table(), Qt::Key_Left);
  EXPECT_EQ(1, h->currentRow());
  EXPECT_EQ(47, h->currentColumn());
  // Cells that are no digit of the file cannot be made current.
  for (auto rc : {std::make_pair(1, 3), std::make_pair(2, 4), std::make_pair(0, 1), std::make_pair(1, 50),
                  std::make_pair(1, 0), std::make_pair(3, 1)})
    EXPECT_FALSE(h->setCurrentCell(rc.first, rc.second)) << rc.first << "," << rc.second;
  EXPECT_EQ(47, h->currentColumn());

  // An empty file: keys do nothing.
  hex_controls empty(QStringLiteral("e"), nullptr, 0);
  empty.show();
  for (Qt::Key k : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_A})
    QTest::keyClick(empty.table(), k);
  EXPECT_EQ(-1, empty.currentRow());
  EXPECT_EQ(QByteArray(), empty.bytes());
}

TEST(HexEditor, DigitKeysWriteUpperCaseAndTheCharacterFollows) {
  std::unique_ptr<hex_controls> h(editor(kSeventeen));
  h->show();
  QTest::keyClick(h->table(), 'a');
  EXPECT_EQ("A", cell(*h, 1, 1).toStdString());
  EXPECT_EQ(2, h->currentColumn()) << "typing runs on";
  EXPECT_EQ(".", cell(*h, 1, 49).toStdString()) << "0xA8";
  QTest::keyClick(h->table(), '1');
  EXPECT_EQ("1", cell(*h, 1, 2).toStdString());
  EXPECT_EQ(4, h->currentColumn());
  // Not hex digits: nothing changes.
  QTest::keyClick(h->table(), 'g');
  QTest::keyClick(h->table(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ("6", cell(*h, 1, 4).toStdString());
  EXPECT_EQ(4, h->currentColumn());
  QTest::keyClicks(h->table(), "7A");
  EXPECT_EQ("z", cell(*h, 1, 50).toStdString());
  QByteArray expect = kSeventeen;
  expect[0] = char(0xA1);
  expect[1] = 'z';
  EXPECT_EQ(expect, h->bytes());
  // The last digit of the file stays current after it is typed.
  ASSERT_TRUE(h->setCurrentCell(2, 1));
  QTest::keyClicks(h->table(), "41");
  EXPECT_EQ("A", cell(*h, 2, 49).toStdString());
  EXPECT_EQ(2, h->currentColumn());
  EXPECT_EQ(17, h->bytes().size());
  EXPECT_EQ('A', h->bytes().at(16));
}

// The read view (no write button) moves through the bytes but takes no
// digit: what it cannot save is not typed.
TEST(HexEditor, TheReadViewTakesNoTyping) {
  std::unique_ptr<hex_controls> h(editor(kSeventeen));
  h->adjustUI(true);
  h->show();
  EXPECT_TRUE(h->isReadOnly());
  EXPECT_FALSE(h->writeButton()->isVisible());
  QTest::keyClicks(h->table(), "00ff");
  EXPECT_EQ(kSeventeen, h->bytes());
  EXPECT_EQ("4", cell(*h, 1, 1).toStdString());
  EXPECT_EQ(1, h->currentColumn()) << "digits do not move the cell either";
  QTest::keyClick(h->table(), Qt::Key_Right);
  EXPECT_EQ(2, h->currentColumn()) << "the arrows still move";

  h->adjustUI(false);
  EXPECT_FALSE(h->isReadOnly());
  QTest::keyClick(h->table(), '0');
  EXPECT_EQ("0", cell(*h, 1, 2).toStdString());
}

TEST(HexEditor, ClicksAndTheBlinkingCell) {
  const int saved = timers().hex_blink_ms;
  timers().hex_blink_ms = 15;
  std::unique_ptr<hex_controls> h(editor(kSeventeen));
  timers().hex_blink_ms = saved;
  h->show();
  const QColor purple(85, 0, 255), black(Qt::black);
  EXPECT_EQ(purple, color(*h, 1, 1));
  ASSERT_TRUE(mgrtest::waitFor([&] { return color(*h, 1, 1) == black; }, 5000));
  ASSERT_TRUE(mgrtest::waitFor([&] { return color(*h, 1, 1) == purple; }, 5000));

  auto clickCell = [&](int r, int c) {
    QTableWidget* t = h->table();
    t->scrollToItem(t->item(r, c));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(t->item(r, c)).center());
  };
  clickCell(1, 8);
  EXPECT_EQ(8, h->currentColumn());
  EXPECT_EQ(black, color(*h, 1, 1)) << "the previous cell returns to black";
  EXPECT_EQ(purple, color(*h, 1, 8));
  for (auto rc : {std::make_pair(1, 9), std::make_pair(1, 52), std::make_pair(0, 4), std::make_pair(2, 7)}) {
    clickCell(rc.first, rc.second);
    EXPECT_EQ(1, h->currentRow());
    EXPECT_EQ(8, h->currentColumn()) << rc.first << "," << rc.second;
  }
  ASSERT_TRUE(mgrtest::waitFor([&] { return color(*h, 1, 8) == black; }, 5000));
  ASSERT_TRUE(mgrtest::waitFor([&] { return color(*h, 1, 8) == purple; }, 5000));
  for (int c = 1; c < 49; ++c) {
    if (c != 8) {
      EXPECT_EQ(black, color(*h, 1, c)) << c;
    }
  }
}

TEST(HexEditor, Screenshot) {
  const int saved = timers().hex_blink_ms;
  timers().hex_blink_ms = 3600 * 1000;  // keep the current cell coloured
  std::unique_ptr<hex_controls> h(editor(kSeventeen));
  timers().hex_blink_ms = saved;
  ASSERT_TRUE(h->setCurrentCell(1, 5));
  h->show();
  mgrtest::waitFor([&] { return h->isVisible(); });
  mgrtest::waitFor([] { return false; }, 200);
  const QImage img = h->grab().toImage();
  const std::string shot = std::string(RX_BUILD_DIR) + "/manager-hex-editor.png";
  ASSERT_TRUE(img.save(QString::fromStdString(shot)));
  // The current cell's digit is drawn in the blink colour.
  QTableWidget* t = h->table();
  const QRect r = t->visualItemRect(t->item(1, 5)).translated(t->viewport()->mapTo(h.get(), QPoint(0, 0)));
  int blinkPixels = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.blue() > 150 && c.red() < 150 && c.green() < 100) ++blinkPixels;
    }
  EXPECT_GT(blinkPixels, 3) << shot;
  // A plain digit cell shows no blink colour.
  const QRect o = t->visualItemRect(t->item(1, 1)).translated(t->viewport()->mapTo(h.get(), QPoint(0, 0)));
  int dark = 0, blue = 0;
  for (int y = o.top(); y <= o.bottom(); ++y)
    for (int x = o.left(); x <= o.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.blue() > 150 && c.red() < 150 && c.green() < 100) ++blue;
      if (c.lightness() < 100) ++dark;
    }
  EXPECT_EQ(0, blue);
  EXPECT_GT(dark, 3) << "the digit is drawn";
}

}  // namespace
