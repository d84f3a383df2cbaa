// The full-screen countdown shown when a token is pulled while a configured
// browser runs: quit (close the browsers) or continue after re-inserting.
#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;
class QPushButton;

class dzCustomerHXTKillIe : public QDialog {
  Q_OBJECT
 public:
  explicit dzCustomerHXTKillIe(QWidget* parent = nullptr);
  QLabel* label() const { return label_; }
  QPushButton* quitButton() const { return quit_; }
  QPushButton* continueButton() const { return continue_; }
  int remaining() const { return countdown_; }
 signals:
  void sigDzHXTKillIe();
  void sigDzHXTContinue();
 public slots:
  void timeOutKillIe();
  void timeOutKillIeDelay();
  void on_pushButton_quit_clicked();
  void on_pushButton_continue_clicked();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QLabel* label_ = nullptr;
  QPushButton* quit_ = nullptr;
  QPushButton* continue_ = nullptr;
  QTimer countdownTimer_;
  QTimer delayTimer_;
  int countdown_ = 30;
  int ticks_ = 0;
};
