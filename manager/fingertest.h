// The dialog shown while a fingerprint test runs: its title, what to do,
// the finger animation and a cancel button. The test worker closes it when the test ends; the user
// may close it at any time, and its owner then stops the worker.
#pragma once

#include <QDialog>

class QLabel;
class QMovie;
class QPushButton;

class FingerTest : public QDialog {
  Q_OBJECT
 public:
  FingerTest(const QString& title, QWidget* parent = nullptr);

  QLabel* imageLabel() const { return image_; }
  QLabel* instructionLabel() const { return instruction_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QLabel* instruction_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* image_ = nullptr;
  QMovie* movie_ = nullptr;
};
