// The progress dialog of a running sensor operation (enrolment with its
// learning step, or fingerprint login): instruction, status, an image or
// the demo animation, a progress bar and the retry, learn and quit buttons.
// It owns one QTipsThread at a time and stops it by its run flag, joins it
// and deletes it before it starts another one or closes.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

class KivraTools;
class QLabel;
class QMovie;
class QProgressBar;
class QPushButton;
class QTipsThread;

class WaitForTips : public QDialog {
  Q_OBJECT
 public:
  // `position`: finger position 0-9 (-2 for login); `mode`: 1 enrol,
  // 4 login; `kind`: PIN kind of the fingers (1 user, 0 administrator).
  // The worker starts at once.
  WaitForTips(int position, const QString& title, int mode, int kind, KivraTools* parent);
  ~WaitForTips() override;

  void startThread(int mode, int kind);
  // Enrolment (or login) succeeded.
  bool getFingerSucc() const { return succ_; }

  QLabel* instructionLabel() const { return instruction_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* imageLabel() const { return image_; }
  QProgressBar* progressBar() const { return progress_; }
  QPushButton* retryButton() const { return retry_; }
  QPushButton* learnButton() const { return learn_; }
  QPushButton* quitButton() const { return quit_; }
  QTipsThread* worker() const { return worker_; }

 public slots:
  void changeTextofimage(const QString& word, int number);
  void errorclose(int code);
  void time_out_slot();
  void GetID(int position);
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void onRetry();
  void onLearn();
  // The user asks to close: stop the worker and close (a finger-vein login
  // counts down first).
  void requestClose();
  // Stops and joins the worker, then closes.
  void finish();
  void stopWorker();
  void showPicture(const QString& path);
  void showDemo();
  void setButtonsEnabled(bool on);
  QString fingerWord() const;

  KivraTools* main_;
  int position_;
  int mode_;
  int kind_;
  bool vein_;
  bool succ_ = false;
  bool loginOk_ = false;
  bool closing_ = false;
  int counter_ = 0;
  QTimer timer_;
  QTipsThread* worker_ = nullptr;
  QMovie* movie_ = nullptr;
  QLabel* instruction_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* image_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* learn_ = nullptr;
  QPushButton* quit_ = nullptr;
};
