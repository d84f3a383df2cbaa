// Helpers of the PIN page tests: tokens with applications of chosen retry
// counts (made through the token API with the factory authentication key),
// the service's command counter, tree clicks, and a helper that answers the
// administrator PIN prompt.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <set>
#include <string>

#include "common.h"
#include "kivratools.h"
#include "manager_fixture.h"
#include "tree_helpers.h"
#include "password_dialog.h"
#include "skf.h"

namespace pintest {

using mgrtest::findItem;
using mgrtest::click;

// The user and administrator PIN of every application made here.
constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// Serials plugged by plugWithApp and not yet unplugged.
inline std::set<std::string>& plugged() {
  static std::set<std::string> s;
  return s;
}

inline void unplug(const std::string& serial) {
  if (plugged().erase(serial)) mgrtest::service().cli({"unplug", serial});
}

inline void unplugAll() {
  for (const std::string& s : std::set<std::string>(plugged())) unplug(s);
}

// Plugs a PIN-only (or `feature`) token with one application "APP" whose
// user PIN allows `userTries` and administrator PIN `soTries` tries.
inline void plugWithApp(const std::string& serial, int userTries = 10, int soTries = 10, int feature = 1) {
  ASSERT_EQ(serial, mgrtest::service().plug({"--serial", serial, "--feature", std::to_string(feature)}));
  plugged().insert(serial);
  static unsigned char key[16] = {'5', '0', '9', '3', '8', '1', '7', '2', '4', '6', '0', '5', '9', '3', '8', '1'};
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &h));
  ASSERT_EQ(SAR_OK, VKF_DevAuth(h, key, 16));
  HAPPLICATION a = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateApplication(h, const_cast<char*>("APP"), const_cast<char*>(kSoPin),
                                          static_cast<DWORD>(soTries), const_cast<char*>(kUserPin),
                                          static_cast<DWORD>(userTries), 0xFF, &a));
  SKF_CloseApplication(a);
  SKF_DisConnectDev(h);
}

// Commands the token has answered so far.
inline long long apdus(const std::string& serial) { return mgrtest::service().stats(serial)["apdus"]; }

inline QString page(KivraTools& w) { return w.ui()->stackedWidget->currentWidget()->objectName(); }

// Types `pin` into the administrator PIN prompt when it opens and presses
// "确定" (or "取消" when `pin` is empty); counts the prompts seen.
class prompt_answerer : public QObject {
 public:
  explicit prompt_answerer(QString pin) : pin_(std::move(pin)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      auto* dlg = qobject_cast<password*>(QApplication::activeModalWidget());
      if (!dlg || !dlg->isVisible()) return;
      ++prompts;
      title = dlg->windowTitle();
      okEnabledWhenEmpty = dlg->okButton()->isEnabled();
      if (pin_.isEmpty()) {
        dlg->cancelButton()->click();
        return;
      }
      dlg->edit()->setText(pin_);
      dlg->okButton()->click();
    });
    timer_.start(10);
  }
  int prompts = 0;
  QString title;
  bool okEnabledWhenEmpty = true;

 private:
  QString pin_;
  QTimer timer_;
};

}  // namespace pintest
