// The device watch: a thread that blocks in the token API until a token is
// inserted or removed and asks the GUI thread to rebuild; and the box shown
// while a pulled token is missing.
#pragma once

#include <QDialog>

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QPushButton;

class dlgZQJ2007324201MessageBox : public QDialog {
  Q_OBJECT
 public:
  explicit dlgZQJ2007324201MessageBox(QWidget* parent = nullptr);
  void setButtonTrue();
  void setButtonFalse();
  QPushButton* button() const { return button_; }
 public slots:
  // A token came back: the box closes itself.
  void acceptByInsertion();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override {}  // Escape does not close it either

 private:
  QPushButton* button_ = nullptr;
};

class WacthThread : public QThread {
  Q_OBJECT
 public:
  explicit WacthThread(QObject* parent = nullptr);
  ~WacthThread() override;
  void setMessageBox(dlgZQJ2007324201MessageBox* box) { box_ = box; }
  // Clears the run flag, cancels the wait until the thread has ended and
  // joins it. Safe to call more than once.
  void stop();
 signals:
  void updateUI(int event);

 protected:
  void run() override;

 private:
  std::atomic<bool> run_{true};
  dlgZQJ2007324201MessageBox* box_ = nullptr;  // set before start, outlives the thread
  std::mutex m_;
  std::condition_variable cv_;
};
