// The algorithm self-check run on token insertion: a small window that
// reports the start and the outcome, and the thread that runs the checks
// (SM1 and SM4 in four modes, SM2, SM3, random numbers) on the token.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <condition_variable>
#include <mutex>

#include "skf.h"

class QLabel;

class QSelfCheckTips : public QWidget {
  Q_OBJECT
 public:
  explicit QSelfCheckTips(QWidget* parent = nullptr);
  QString message() const;

 public slots:
  // Shows the window for a new run.
  void selfCheck();
  void showMessage(const QString& text);

 private:
  QLabel* label_ = nullptr;
};

class QSelfCheckThread : public QThread {
  Q_OBJECT
 public:
  explicit QSelfCheckThread(QSelfCheckTips* tips, QObject* parent = nullptr);
  // Stops a run (its wait ends at once) and waits for it.
  ~QSelfCheckThread() override;

  QSelfCheckTips* tips() const { return tips_; }
  // Starts a run on handles the caller took from the token cache on its own
  // thread; false while a run is going on.
  bool startCheck(DEVHANDLE dev, HAPPLICATION app);
  void stop();

  // The checks; each logs its failing call. algCheck stops at the first
  // failing group and gives the message to show.
  QString algCheck(DEVHANDLE dev, HAPPLICATION app);
  bool sm1Check(DEVHANDLE dev, ULONG algorithm);
  bool sm2Check(HAPPLICATION app);
  bool sm3Check(DEVHANDLE dev);
  bool randomCheck(DEVHANDLE dev);

 signals:
  // A text for the window (queued to the window's thread).
  void message(const QString& text);

 protected:
  void run() override;

 private:
  bool stopping();

  QPointer<QSelfCheckTips> tips_;
  QByteArray testData_;  // 1024 bytes, byte i = i mod 256
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};
