/*
 * Shows a file's bytes in a hex grid, lets the user retype digits and writes the whole grid back
 * to the token as that file. Column 0 holds each row's offset; byte k of a row owns columns 3k+1
 * and 3k+2 for its high and low digit and 3k+3 as a spacer, and its character sits at
 * kFirstCharColumn+k. Row 0 is a hidden copy of the header, so data starts at row 1. Editing moves
 * a blinking cursor over a linear digit position, byte index times two plus digit, and writing
 * rebuilds the bytes from the cell texts.
 */
#include "hex_controls.h"

#include <QDebug>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common.h"
#include "manager_env.h"
#include "skf.h"

// Colour of the cursor digit in the on phase of its blink; the off phase is black.
const QColor hex_controls::kBlinkColor = QColor(85, 0, 255);

namespace {

const int kHeaderHeight = 22;
const int kRowHeight = 22;
const int kOffsetWidth = 100;
const int kDigitWidth = 12;
const int kSeparatorWidth = 10;
const int kCharWidth = 11;

const char* const kRed = "color: rgb(255, 0, 0);";
const char* const kBlack = "color: rgb(0, 0, 0);";

QTableWidgetItem* fixedItem(const QString& text, Qt::Alignment align = Qt::AlignCenter) {
  QTableWidgetItem* it = new QTableWidgetItem(text);
  it->setFlags(Qt::ItemIsEnabled);
  it->setTextAlignment(align | Qt::AlignVCenter);
  it->setForeground(QBrush(Qt::black));
  return it;
}

// The high digit leans right and the low digit left, so a byte's two
// digits read as one number.
Qt::Alignment digitAlignment(int column) {
  // Example: column 4 is part 0 and aligns right, column 5 is part 1 and aligns left, column 6 is
  // the spacer and is centred; column 0 and the character columns are centred.
  if (column < 1 || column >= hex_controls::kFirstCharColumn) return Qt::AlignHCenter;
  const int part = (column - 1) % 3;
  return part == 0 ? Qt::AlignRight : part == 1 ? Qt::AlignLeft : Qt::AlignHCenter;
}

}  // namespace

hex_controls::hex_controls(const QString& name, const unsigned char* buffer, int length, QWidget* parent)
    : QDialog(parent), name_(name) {
  setObjectName(QStringLiteral("hex_controls"));
  setWindowTitle(QStringLiteral("数据读写"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowIcon(customerWindowIcon());

  // length is clamped to 0..kMaxLength, so a negative length gives an empty view; a null buffer
  // leaves length_ zero bytes.
  length_ = qBound(0, length, kMaxLength);
  buffer_ = QByteArray(length_, '\0');
  if (buffer && length_ > 0) buffer_ = QByteArray(reinterpret_cast<const char*>(buffer), length_);

  QVBoxLayout* v = new QVBoxLayout(this);
  title_ = new QLabel(QStringLiteral("文件名：%1    大小：%2字节").arg(name_).arg(length_), this);
  title_->setObjectName(QStringLiteral("label_hex_con_name"));
  v->addWidget(title_);
  table_ = new QTableWidget(this);
  table_->setObjectName(QStringLiteral("tableWidget_hex_con_show"));
  v->addWidget(table_);
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  write_ = new QPushButton(QStringLiteral("写入"), this);
  write_->setObjectName(QStringLiteral("pushButton_hex_con_write"));
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setObjectName(QStringLiteral("pushButton_hex_con_cancel"));
  // Enter in the grid must not write to the token.
  write_->setAutoDefault(false);
  cancel_->setAutoDefault(false);
  h->addWidget(write_);
  h->addWidget(cancel_);
  v->addLayout(h);
  connect(write_, &QPushButton::clicked, this, &hex_controls::on_pushButton_hex_con_write_clicked);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  // Both digit columns of byte k map to the same character column, e.g. columns 1 and 2 to
  // kFirstCharColumn.
  for (int k = 0; k < kBytesPerRow; ++k) {
    charColumnOf_.insert(3 * k + 1, kFirstCharColumn + k);
    charColumnOf_.insert(3 * k + 2, kFirstCharColumn + k);
  }
  init_table_show();

  connect(table_, &QTableWidget::cellClicked, this, &hex_controls::cellClicked);
  table_->installEventFilter(this);
  connect(&blinkTimer_, &QTimer::timeout, this, &hex_controls::blink);
  blinkTimer_.start(timers().hex_blink_ms);
  resize(kOffsetWidth + kBytesPerRow * (2 * kDigitWidth + kSeparatorWidth + kCharWidth) + 60, 420);
  table_->setFocus();
}

// dev and app select the token application at write time; a non-empty tokenName is sent as the
// file name instead of the converted display name.
void hex_controls::setTarget(const QString& dev, const QString& app, const QByteArray& tokenName) {
  dev_ = dev;
  app_ = app;
  tokenName_ = tokenName;
}

void hex_controls::adjustUI(bool hideWrite) {
  // What cannot be written is not typed over either.
  readOnly_ = hideWrite;
  write_->setVisible(!hideWrite);
}

void hex_controls::init_table_show() {
  // Rounded up, so a partial last row counts; a length of 0 gives no data rows and only the hidden
  // header row.
  const int dataRows = length_ / kBytesPerRow + (length_ % kBytesPerRow ? 1 : 0);
  // A 64 KB file is some 266,000 cells: they are filled with the model's
  // signals held back and the view told once at the end, and every row
  // takes the default height, instead of one notification per cell and row.
  table_->setUpdatesEnabled(false);
  QAbstractItemModel* model = table_->model();
  table_->clear();
  table_->setRowCount(dataRows + 1);
  table_->setColumnCount(kColumns);
  table_->verticalHeader()->setVisible(false);
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setFocusPolicy(Qt::StrongFocus);
  table_->setShowGrid(false);
  table_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  table_->horizontalHeader()->setMinimumSectionSize(1);
  table_->verticalHeader()->setMinimumSectionSize(1);

  table_->setColumnWidth(0, kOffsetWidth);
  for (int k = 0; k < kBytesPerRow; ++k) {
    table_->setColumnWidth(3 * k + 1, kDigitWidth);
    table_->setColumnWidth(3 * k + 2, kDigitWidth);
    table_->setColumnWidth(3 * k + 3, kSeparatorWidth);
    table_->setColumnWidth(kFirstCharColumn + k, kCharWidth);
  }

  // Header row: the byte numbers over the digit pairs and the characters.
  // Row 0 holds them for reading; on screen the view's own header, which
  // stays in place while the data scrolls, shows the same texts.
  const QBrush headerBack(QColor(230, 230, 230));
  for (int c = 0; c < kColumns; ++c) {
    QString text;
    if (c >= 1 && c < kFirstCharColumn) {
      const int k = (c - 1) / 3;
      // Byte k's header reads as two hex digits, 0 then k: byte 10 shows 0 and A over its high and
      // low digit.
      if ((c - 1) % 3 == 0) text = QStringLiteral("0");
      if ((c - 1) % 3 == 1) text = QString(dec_con_char(k));
    } else if (c >= kFirstCharColumn) {
      text = QString(dec_con_char(c - kFirstCharColumn));
    }
    QTableWidgetItem* it = fixedItem(text, digitAlignment(c));
    it->setBackground(headerBack);
    table_->setItem(0, c, it);
    QTableWidgetItem* head = fixedItem(text, digitAlignment(c));
    head->setBackground(headerBack);
    table_->setHorizontalHeaderItem(c, head);
  }
  table_->setRowHeight(0, kHeaderHeight);
  table_->setRowHidden(0, true);
  QHeaderView* header = table_->horizontalHeader();
  header->setVisible(true);
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setHighlightSections(false);
  header->setFixedHeight(kHeaderHeight);

  const bool wasBlocked = model->blockSignals(true);
  for (int r = 1; r <= dataRows; ++r) {
    // Offsets in upper case, like the bytes.
    table_->setItem(r, 0, fixedItem(QStringLiteral("0x") +
                                    QString::number((r - 1) * kBytesPerRow, 16).toUpper().rightJustified(4, QLatin1Char('0'))));
    for (int k = 0; k < kBytesPerRow; ++k) {
      const int index = (r - 1) * kBytesPerRow + k;
      QString hi, lo, ch;
      // Cells past the end of the last row get empty texts, and positionOf treats them as outside
      // the file.
      if (index < length_) {
        const unsigned char b = static_cast<unsigned char>(buffer_[index]);
        hi = QString(dec_con_char(b >> 4));
        lo = QString(dec_con_char(b & 0x0F));
        ch = QString(byteChar(b));
      }
      table_->setItem(r, 3 * k + 1, fixedItem(hi, Qt::AlignRight));
      table_->setItem(r, 3 * k + 2, fixedItem(lo, Qt::AlignLeft));
      table_->setItem(r, 3 * k + 3, fixedItem(QString()));
      table_->setItem(r, kFirstCharColumn + k, fixedItem(ch));
    }
  }
  model->blockSignals(wasBlocked);
  if (dataRows > 0) emit model->dataChanged(model->index(1, 0), model->index(dataRows, kColumns - 1));
  table_->setUpdatesEnabled(true);
  // The cursor is reset before setCurrentCell so it does not recolour a cell of the old table;
  // with data it starts on byte 0's high digit.
  curRow_ = curCol_ = -1;
  if (length_ > 0) setCurrentCell(1, 1);
}

bool hex_controls::isDigitCell(int row, int column) const { return positionOf(row, column) >= 0; }

// Returns -1 for row 0, column 0, the character columns, spacers and cells past length_. Example:
// row 1, column 5 gives k 1, part 1 and position 3, the low digit of byte 1.
int hex_controls::positionOf(int row, int column) const {
  if (row < 1 || column < 1 || column >= kFirstCharColumn) return -1;
  const int k = (column - 1) / 3;
  const int part = (column - 1) % 3;
  if (part == 2) return -1;  // separator
  const long index = static_cast<long>(row - 1) * kBytesPerRow + k;
  if (index >= length_) return -1;
  return static_cast<int>(index * 2 + part);
}

// Inverse of positionOf with no range check: pos / 2 is the byte index and pos % 2 picks the high
// or low digit column; move_key calls it only for positions below 2 * length_.
void hex_controls::cellOfPosition(int pos, int& row, int& column) const {
  const int index = pos / 2;
  row = index / kBytesPerRow + 1;
  column = 3 * (index % kBytesPerRow) + 1 + pos % 2;
}

void hex_controls::setCellColor(int row, int column, const QColor& c) {
  if (QTableWidgetItem* it = table_->item(row, column)) it->setForeground(QBrush(c));
}

bool hex_controls::setCurrentCell(int row, int column) {
  if (!isDigitCell(row, column)) return false;
  // The old cursor cell goes back to black before moving, so at most one digit is coloured.
  if (curRow_ >= 0) setCellColor(curRow_, curCol_, Qt::black);
  curRow_ = row;
  curCol_ = column;
  // blinkOn_ starts true so the new cell shows the colour at once and the next tick turns it
  // black.
  blinkOn_ = true;
  setCellColor(row, column, kBlinkColor);
  if (QTableWidgetItem* it = table_->item(row, column)) table_->scrollToItem(it);
  return true;
}

void hex_controls::blink() {
  if (curRow_ < 0) return;
  blinkOn_ = !blinkOn_;
  setCellColor(curRow_, curCol_, blinkOn_ ? kBlinkColor : QColor(Qt::black));
}

void hex_controls::cellClicked(int row, int column) { setCurrentCell(row, column); }

bool hex_controls::move_key(QKeyEvent* e) {
  const int key = e->key();
  const int pos = positionOf(curRow_, curCol_);
  int digit = -1;
  // Shift does not count, and Qt reports a and A with the same key code, so both cases type a hex
  // digit.
  const bool plain = !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (plain && key >= Qt::Key_0 && key <= Qt::Key_9) digit = key - Qt::Key_0;
  if (plain && key >= Qt::Key_A && key <= Qt::Key_F) digit = key - Qt::Key_A + 10;

  int next = -1;
  switch (key) {
    case Qt::Key_Left: next = pos - 1; break;
    case Qt::Key_Right: next = pos + 1; break;
    // Up and Down move by a whole row of digits, 2 * kBytesPerRow positions.
    case Qt::Key_Up: next = pos - 2 * kBytesPerRow; break;
    case Qt::Key_Down: next = pos + 2 * kBytesPerRow; break;
    default:
      // Keys that neither move nor type return false and go on to the caller's default handling.
      if (digit < 0) return false;
      break;
  }
  if (pos < 0) return true;  // nothing to edit (an empty file)
  if (digit >= 0 && readOnly_) return true;  // the read view shows, it does not edit
  if (digit >= 0) {
    if (QTableWidgetItem* it = table_->item(curRow_, curCol_)) it->setText(QString(dec_con_char(digit)));
    Judgment_string(curRow_, curCol_);
    // Typing always moves on, so a byte is entered as two keystrokes, high digit then low digit.
    next = pos + 1;  // typing runs on to the next digit
  }
  // Moves past either end are dropped and the cursor stays: Left at position 0 gives -1, and Right
  // at the last low digit gives 2 * length_.
  if (next >= 0 && next < 2 * length_) {
    int r = 0, c = 0;
    cellOfPosition(next, r, c);
    setCurrentCell(r, c);
  }
  return true;
}

void hex_controls::Judgment_string(int row, int column) {
  if (!isDigitCell(row, column)) return;
  // E.g. column 5 gives 5 - 1 = 4 as the high digit column, while column 4 stays 4.
  const int high = column - (column - 1) % 3;  // the byte's first digit column
  const QTableWidgetItem* hi = table_->item(row, high);
  const QTableWidgetItem* lo = table_->item(row, high + 1);
  const int h = hi ? string_con_dec(hi->text()) : -1;
  const int l = lo ? string_con_dec(lo->text()) : -1;
  const unsigned char b = static_cast<unsigned char>((h < 0 ? 0 : h) * 16 + (l < 0 ? 0 : l));
  if (QTableWidgetItem* ch = table_->item(row, characterColumn(column))) ch->setText(QString(byteChar(b)));
}

int hex_controls::string_con_dec(const QString& text) {
  // Accepts exactly one character, in either case; anything else returns -1.
  if (text.size() != 1) return -1;
  const QChar c = text.at(0).toUpper();
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
  if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) return c.unicode() - 'A' + 10;
  return -1;
}

QChar hex_controls::dec_con_char(int value) {
  if (value < 0 || value > 15) return QChar();
  return QLatin1Char("0123456789ABCDEF"[value]);
}

QChar hex_controls::byteChar(unsigned char b) {
  // Printable ASCII, 0x20 to 0x7E, shows as itself; every other byte, control and high bytes
  // alike, shows as a dot.
  if (b >= 0x20 && b < 0x7F) return QLatin1Char(static_cast<char>(b));
  return QLatin1Char('.');
}

// Rebuilt from the cell texts, so edits count and buffer_ is not read; a digit cell that does not
// parse counts as 0.
QByteArray hex_controls::bytes() const {
  QByteArray out(length_, '\0');
  for (int i = 0; i < length_; ++i) {
    const int r = i / kBytesPerRow + 1;
    const int c = 3 * (i % kBytesPerRow) + 1;
    const QTableWidgetItem* hi = table_->item(r, c);
    const QTableWidgetItem* lo = table_->item(r, c + 1);
    const int h = hi ? string_con_dec(hi->text()) : -1;
    const int l = lo ? string_con_dec(lo->text()) : -1;
    out[i] = static_cast<char>((h < 0 ? 0 : h) * 16 + (l < 0 ? 0 : l));
  }
  return out;
}

void hex_controls::keyPressEvent(QKeyEvent* e) {
  if (move_key(e)) return;
  QDialog::keyPressEvent(e);
}

bool hex_controls::eventFilter(QObject* watched, QEvent* e) {
  if (watched == table_ && e->type() == QEvent::KeyPress) {
    // The table holds focus, so its key presses are taken here first; a handled key never reaches
    // the table's own navigation.
    if (move_key(static_cast<QKeyEvent*>(e))) return true;
  }
  return QDialog::eventFilter(watched, e);
}

void hex_controls::on_pushButton_hex_con_write_clicked() {
  // With no key object or no application handle for dev_ and app_, the write fails before any data
  // is read from the grid.
  HAPPLICATION app = g_pKey ? g_pKey->getAppHAPPLICATION(dev_, app_) : nullptr;
  if (!app) {
    qDebug() << "hex_con_write no application of the selected token";
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("写入文件失败"));
    return;
  }
  QByteArray data = bytes();
  // tokenName_ wins when set; otherwise the display name is converted with toGb18030 before use as
  // the token file name.
  QByteArray name = tokenName_.isEmpty() ? toGb18030(name_) : tokenName_;
  write_->setText(QStringLiteral("写入中"));
  write_->setStyleSheet(QLatin1String(kRed));
  // repaint draws the busy text at once, before the blocking write call holds this thread.
  write_->repaint();
  const ULONG rv = SKF_WriteFile(app, name.data(), 0, reinterpret_cast<BYTE*>(data.data()),
                                 static_cast<ULONG>(data.size()));
  write_->setText(QStringLiteral("写入"));
  write_->setStyleSheet(QLatin1String(kBlack));
  // A removed token sets tokenGone_ and closes the dialog with reject; a login error has its own
  // message and keeps the dialog open, as do other errors and success.
  if (isTokenGone(rv)) {
    qDebug() << "hex_con_write the token was removed, error code: " << rv;
    tokenGone_ = true;
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"), QString::fromUtf8(kTokenRemovedText));
    reject();
  } else if (rv == SAR_USER_NOT_LOGGED_IN) {
    qDebug() << "hex_con_write SKF_WriteFile user or admin no login error code: " << rv;
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"),
                QStringLiteral("请根据相应操作的文件权限，进行相应用户或管理员登录"));
  } else if (rv != SAR_OK) {
    qDebug() << "hex_con_write Failed to write file error code: " << rv;
    showMessage(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("写入文件失败"));
  } else {
    showMessage(this, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("写入成功"));
  }
}
