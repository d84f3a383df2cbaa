// The worker behind the fingerprint dialogs: it drives the token's enrol,
// learn, test and verify steps on its own thread and reports to the dialog
// through queued signals only. It works on the application handle it was
// given when it was made (taken from the tree selection on the GUI thread),
// and ends soon after its run flag is cleared: every loop and every pause
// tests the flag.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>

#include "skf.h"

class QTipsThread : public QThread {
  Q_OBJECT
 public:
  enum mode_t { enrol = 1, test = 2, learn = 3, verify = 4 };
  // The errortip code of a token that went away during the operation.
  static constexpr int kTokenRemoved = 7;

  // `kind`: PIN kind of the fingers (1 user, 0 administrator); `fingerNo`:
  // the token's finger number (position + 1) for enrolment; `vein`: a
  // finger-vein token (no learning after enrolment).
  QTipsThread(int mode, int kind, int fingerNo, HAPPLICATION app, bool vein, QObject* parent = nullptr);
  ~QTipsThread() override;

  // Clears the run flag; the thread ends after its current token call.
  void stop() { run_ = false; }
  bool isRunFlagSet() const { return run_; }
  int mode() const { return mode_; }

 signals:
  void closetip();
  void errortip(int code);
  void changetextofother(const QString& word, int number);
  void sendID(int position);
  void closetest();
  void closetestID(int result, int kind);

 protected:
  void run() override;

 private:
  void FingerEnter();
  void FingerLearning();
  void FingerTest();
  void VerifyFingerMeLogin();
  // After a wrong finger: waits until the sensor is empty. `lifted` leaves
  // a verification running; `restart` asks for a new one; `stopped` when the
  // run flag was cleared.
  enum class lift_outcome { lifted, restart, stopped };
  lift_outcome waitForLift();
  // Reports a token that is gone (errortip kTokenRemoved); false for any
  // other result.
  bool reportedGone(unsigned long rv);
  // Sleeps `ms` in short slices; false when the run flag was cleared.
  bool pause(int ms) const;

  const int mode_;
  const int kind_;
  const int fingerNo_;
  HAPPLICATION app_;
  const bool vein_;
  std::atomic<bool> run_{true};
};
