// The hex editor of the file page ("数据读写"): shows a file's bytes as a grid
// of hex digits with a character column beside them, lets the user type new
// digits, and writes exactly the file's bytes back to the token.
//
// Grid: row 0 is the header; data row r (1, 2, ...) holds bytes 16 (r - 1)
// to 16 (r - 1) + 15. Column 0 is the row offset; byte k of a row has its
// high digit in column 3k + 1, its low digit in column 3k + 2, a blank
// separator in column 3k + 3, and its character in column 49 + k.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QDialog>
#include <QMap>
#include <QString>
#include <QTimer>

class QKeyEvent;
class QLabel;
class QPushButton;
class QTableWidget;

class hex_controls : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kBytesPerRow = 16;
  static constexpr int kColumns = 65;
  static constexpr int kFirstCharColumn = 49;
  static constexpr int kMaxLength = 65535;  // the largest file a token holds

  // `buffer` may be null (zero bytes shown); `length` is bounded to
  // 0..kMaxLength.
  hex_controls(const QString& name, const unsigned char* buffer, int length, QWidget* parent = nullptr);

  // The token, application and file (its name as the token knows it) the
  // write button writes to.
  void setTarget(const QString& dev, const QString& app, const QByteArray& tokenName);
  // Hides the write button and refuses typing (reading only), or shows it
  // and lets digits be typed.
  void adjustUI(bool hideWrite);
  bool isReadOnly() const { return readOnly_; }
  // The last write found the token gone (the dialog then closed itself).
  bool tokenGone() const { return tokenGone_; }
  void init_table_show();
  // Arrow keys move the current digit cell; 0-9 and A-F write a digit.
  // Returns whether the key was one of them.
  bool move_key(QKeyEvent* e);
  // Recomputes the character cell of the byte whose digit is at (row, column).
  void Judgment_string(int row, int column);
  // "0".."9", "A".."F" (either case): 0..15; anything else -1.
  static int string_con_dec(const QString& text);
  // 0..15: '0'..'9', 'A'..'F'; anything else a null character.
  static QChar dec_con_char(int value);
  // The character shown for a byte: itself when printable ASCII, else '.'.
  static QChar byteChar(unsigned char b);

  // The bytes as the digit cells hold them now: exactly length() bytes.
  QByteArray bytes() const;
  int length() const { return length_; }
  QTableWidget* table() const { return table_; }
  QPushButton* writeButton() const { return write_; }
  QPushButton* cancelButton() const { return cancel_; }
  int currentRow() const { return curRow_; }
  int currentColumn() const { return curCol_; }
  // Makes a digit cell of the data current; other cells are refused.
  bool setCurrentCell(int row, int column);
  bool isDigitCell(int row, int column) const;
  int characterColumn(int digitColumn) const { return charColumnOf_.value(digitColumn, -1); }

  static const QColor kBlinkColor;  // rgb(85, 0, 255)

 public slots:
  void on_pushButton_hex_con_write_clicked();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private slots:
  void blink();
  void cellClicked(int row, int column);

 private:
  // Digit positions run 0 .. 2 * length - 1 in reading order (two per byte).
  int positionOf(int row, int column) const;
  void cellOfPosition(int pos, int& row, int& column) const;
  void setCellColor(int row, int column, const QColor& c);

  QString name_;
  QByteArray tokenName_;
  QString dev_, app_;
  QByteArray buffer_;
  int length_ = 0;
  QLabel* title_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* write_ = nullptr;
  QPushButton* cancel_ = nullptr;
  int curRow_ = -1, curCol_ = -1;
  bool readOnly_ = false;
  bool tokenGone_ = false;
  bool blinkOn_ = false;
  QTimer blinkTimer_;
  QMap<int, int> charColumnOf_;  // digit column -> character column
};
