// The dialog shown while a fingerprint test runs: its title and the
// finger animation. The test worker closes it when the test ends; the user
// may close it at any time, and its owner then stops the worker.
#pragma once

#include <QDialog>

class QLabel;
class QMovie;

class FingerTest : public QDialog {
  Q_OBJECT
 public:
  FingerTest(const QString& title, QWidget* parent = nullptr);

  QLabel* imageLabel() const { return image_; }

 private:
  QLabel* image_ = nullptr;
  QMovie* movie_ = nullptr;
};
