#include "qtipsthread.h"

#include <QDebug>

#include <algorithm>

#include "common.h"
#include "manager_env.h"

namespace {

// Matches of the enrolled finger that make one learning round (the dialog
// shows 20 % per match).
constexpr int kLearnSteps = 5;

}  // namespace

QTipsThread::QTipsThread(int mode, int kind, int fingerNo, HAPPLICATION app, bool vein, QObject* parent)
    : QThread(parent), mode_(mode), kind_(kind), fingerNo_(fingerNo), app_(app), vein_(vein) {}

QTipsThread::~QTipsThread() {
  // The owner stops and joins the worker first; this only guards against
  // destroying a running thread.
  stop();
  wait();
}

bool QTipsThread::pause(int ms) const {
  int left = std::max(ms, 0);
  while (run_ && left > 0) {
    const int slice = std::min(left, 10);
    QThread::msleep(static_cast<unsigned long>(slice));
    left -= slice;
  }
  return run_;
}

bool QTipsThread::reportedGone(unsigned long rv) {
  if (!isTokenGone(rv)) return false;
  qDebug() << "the token was removed during the sensor operation, error code: " << rv;
  emit errortip(kTokenRemoved);
  return true;
}

void QTipsThread::run() {
  if (!run_) return;
  switch (mode_) {
    case enrol: FingerEnter(); break;
    case test: FingerTest(); break;
    case learn: FingerLearning(); break;
    case verify: VerifyFingerMeLogin(); break;
    default: break;
  }
}

void QTipsThread::FingerEnter() {
  ULONG rv = SKF_EnrollFingerInit(app_, static_cast<ULONG>(kind_), static_cast<ULONG>(fingerNo_));
  if (reportedGone(rv)) return;
  if (rv != SAR_OK) {
    qDebug() << "Fingerprint entry initialization failed  error code: " << rv;
    emit errortip(2);
    return;
  }
  ULONG shown = 0;
  rv = SAR_FINGER_CONTINUE;
  while (run_) {
    if (!pause(timers().finger_enrol_poll_ms)) break;
    ULONG progress = shown;
    rv = SKF_EnrollFinger(app_, static_cast<ULONG>(kind_), static_cast<ULONG>(fingerNo_), &progress);
    if (rv != SAR_FINGER_CONTINUE) break;
    if (progress != shown) {
      shown = progress;
      emit changetextofother(QStringLiteral("录入中"), static_cast<int>(progress));
    }
  }
  if (rv == SAR_FINGER_CONTINUE) {
    // Stopped by the dialog: end the token's enrolment too.
    SKF_CancelEnrollFinger(app_);
    return;
  }
  if (rv == SAR_OK) {
    emit changetextofother(QStringLiteral("录入中"), static_cast<int>(shown));
    pause(timers().finger_result_pause_ms);
    emit changetextofother(QStringLiteral("录入成功"), 0);
    if (!vein_ && pause(timers().finger_learn_delay_ms)) FingerLearning();
    return;
  }
  qDebug() << "Fingerprint entry failed error code: " << rv;
  if (reportedGone(rv)) return;
  if (rv == SAR_TIMEOUTERR)
    emit changetextofother(QStringLiteral("录入超时"), 0);
  else if (rv == SAR_FINGER_EXISTS)
    emit changetextofother(QStringLiteral("指纹已存在"), 0);
  else
    emit changetextofother(QStringLiteral("录入失败"), 0);
  pause(timers().finger_pause_ms);
  emit sendID(fingerNo_ - 1);
}

void QTipsThread::FingerLearning() {
  auto start = [this]() -> bool {
    const ULONG rv = SKF_VerifyFingerInit(app_, static_cast<ULONG>(kind_));
    if (rv == SAR_OK) return true;
    if (reportedGone(rv)) return false;
    if (rv == SAR_PIN_LOCKED) {
      qDebug() << "Fingerprint test initialization failed 00 error code: " << rv;
      emit errortip(6);
    } else {
      qDebug() << "Fingerprint test initialization failed 11 error code: " << rv;
      emit errortip(4);
    }
    return false;
  };
  if (!start()) return;
  int step = 0;
  while (run_) {
    if (!pause(timers().finger_learn_poll_ms)) break;
    ULONG finger = 0;
    const ULONG rv = SKF_TestFinger(app_, static_cast<ULONG>(kind_), &finger);
    if (rv == SAR_FINGER_CONTINUE) continue;
    if (rv == SAR_FINGER_WAITING) {
      qDebug() << "Learning the timeout error code: " << rv;
      emit changetextofother(QStringLiteral("学习超时"), 0);
      return;
    }
    if (rv == SAR_OK) {
      ++step;
      emit changetextofother(QStringLiteral("学习中"), step);
      if (step >= kLearnSteps) {
        emit changetextofother(QStringLiteral("学习成功"), step);
        return;
      }
      // Each match ends the token's verification: the next step starts one.
      if (!start()) return;
      continue;
    }
    qDebug() << "Fingerprint learning failure error code: " << rv;
    if (reportedGone(rv)) return;
    emit changetextofother(QStringLiteral("指纹学习失败"), 0);
    if (!pause(timers().finger_result_pause_ms)) break;
    emit changetextofother(QStringLiteral("指纹学习失败1"), 0);
    step = 0;
    if (!start()) return;
  }
  // Stopped by the dialog.
  SKF_CancelVerifyFinger(app_);
}

void QTipsThread::FingerTest() {
  bool haveResult = false;
  int result = 0;
  ULONG rv = SKF_VerifyFingerInit(app_, static_cast<ULONG>(kind_));
  if (rv == SAR_PIN_LOCKED) {
    qDebug() << "Fingerprint test initialization failed 1 error code: " << rv;
    haveResult = true;
    result = -3;
  } else if (rv == SAR_FINGER_NONE) {
    haveResult = true;
    result = -4;
  } else if (rv != SAR_OK) {
    qDebug() << "Fingerprint test initialization failed 2 error code: " << rv;
  } else {
    bool ended = false;
    while (run_ && !ended) {
      if (!pause(timers().finger_enrol_poll_ms)) break;
      ULONG finger = 0;
      rv = SKF_TestFinger(app_, static_cast<ULONG>(kind_), &finger);
      if (rv == SAR_FINGER_WAITING) {
        qDebug() << "No fingerprints found error code: " << rv;
        haveResult = true;
        result = -2;
        ended = true;
      } else if (rv == SAR_OK && finger > 10) {
        // Only ten positions exist: a number beyond them is no finger of ours.
        qDebug() << "No fingerprints found error code: " << rv << " finger " << finger;
        haveResult = true;
        result = -2;
        ended = true;
      } else if (rv == SAR_OK && finger > 0) {
        haveResult = true;
        result = static_cast<int>(finger) - 1;
        ended = true;
      } else if (rv == SAR_OK) {
        qDebug() << "Fingerprint test timeout could not be found error code: " << rv;
        haveResult = true;
        result = -1;
        ended = true;
      } else if (rv == SAR_INVALIDHANDLEERR) {
        ended = true;
      }
    }
    if (!ended) SKF_CancelVerifyFinger(app_);
  }
  if (haveResult && run_) {
    emit closetestID(result, kind_);
    pause(timers().finger_pause_ms);
  }
  // The test dialog always learns that the test is over.
  emit closetest();
}

QTipsThread::lift_outcome QTipsThread::waitForLift() {
  // Test-mode polls decide without costing a try: a finger that matches none
  // answers "waiting" (and ends the token's verification), an empty sensor
  // "continue" (the verification goes on).
  while (run_) {
    if (SKF_VerifyFingerInit(app_, static_cast<ULONG>(kind_)) != SAR_OK) return lift_outcome::restart;
    for (;;) {
      if (!pause(timers().finger_learn_poll_ms)) return lift_outcome::stopped;
      ULONG finger = 0;
      const ULONG rv = SKF_TestFinger(app_, static_cast<ULONG>(kind_), &finger);
      if (rv == SAR_FINGER_CONTINUE) return lift_outcome::lifted;
      if (rv == SAR_FINGER_WAITING) break;  // still there: probe again
      // An enrolled finger took its place, or the token failed: a new
      // verification decides.
      return lift_outcome::restart;
    }
  }
  return lift_outcome::stopped;
}

void QTipsThread::VerifyFingerMeLogin() {
  bool needStart = true;
  while (run_) {
    if (needStart) {
      const ULONG rv = SKF_VerifyFingerInit(app_, static_cast<ULONG>(kind_));
      if (reportedGone(rv)) break;
      if (rv == SAR_FINGER_NONE) {
        qDebug() << "no finger login  error code :" << rv;
        emit changetextofother(QStringLiteral("无可用指纹"), 0);
        break;
      }
      if (rv == SAR_PIN_LOCKED) {
        qDebug() << "init finger login failed error code :" << rv;
        emit changetextofother(QStringLiteral("登录失败"), 0);
        break;
      }
      if (rv != SAR_OK) {
        qDebug() << "Fingerprint verification initialization failed error code: " << rv;
        emit errortip(5);
        break;
      }
      needStart = false;
    }
    ULONG finger = 0, retry = 0;
    const ULONG rv = SKF_VerifyFinger(app_, static_cast<ULONG>(kind_), &finger, &retry);
    if (rv == SAR_OK) {
      emit changetextofother(QStringLiteral("登录成功"), 0);
      break;
    }
    if (rv == SAR_FINGER_CONTINUE) {
      pause(timers().finger_learn_poll_ms);
      continue;
    }
    if (rv == SAR_FINGER_NONE) {
      emit changetextofother(QStringLiteral("无可用指纹"), 0);
      break;
    }
    if (reportedGone(rv)) break;
    // A finger that matches none counts one try: the token answers it like
    // a wrong PIN, with the tries left.
    if (rv == SAR_PIN_LOCKED || (rv == SAR_PIN_INCORRECT && retry == 0)) {
      qDebug() << "finger login failed error code :" << rv;
      emit changetextofother(QStringLiteral("登录失败"), 0);
      break;
    }
    if (rv == SAR_PIN_INCORRECT) {
      qDebug() << "finger login failed error code :" << rv;
      emit changetextofother(QStringLiteral("指纹错误1"), static_cast<int>(retry));
      // The wrong finger still lies on the sensor: verifying again at once
      // would match the same touch and spend every try on it.
      const lift_outcome lifted = waitForLift();
      if (lifted == lift_outcome::stopped) break;
      emit changetextofother(QStringLiteral("手指已抬起"), 0);
      needStart = lifted != lift_outcome::lifted;
      continue;
    }
    // No finger came before the sensor gave up, or another failure: wait
    // and start a new verification.
    if (!pause(timers().finger_learn_poll_ms)) break;
    emit changetextofother(QStringLiteral("指纹错误2"), static_cast<int>(retry));
    qDebug() << "finger login failed error code :" << rv;
    needStart = true;
  }
  SKF_CancelVerifyFinger(app_);
}
