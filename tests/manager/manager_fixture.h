// Shared pieces of the token manager's tests: one process-wide environment
// (a private Xvfb server, a private virtual token service, private lock, log
// and installation directories, the QApplication), settings writers, token
// helpers that go through the real library, and a helper that answers the
// modal boxes the window opens.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vtoken_service_harness.h"

namespace mgrtest {

using settings = std::vector<std::pair<std::string, std::string>>;

// The service of this test process.
vtsvc::service& service();
// The installation root the manager reads (g_curRootPath).
const std::string& root();
// The log directory of this process.
const std::string& logDir();
// The X display of this process (":N").
const std::string& display();

// Writes config.ini (section COMMON) and customer.ini (section `customer`)
// under the root and reloads the edition and customer globals.
void writeSettings(const settings& common, const std::string& customer, const settings& customerKeys);
// The usual settings of one edition ("admin_user" or anything else), with
// extra customer keys.
void useEdition(bool admin, const settings& customerKeys = {}, const std::string& customer = "TEST");

// Plugs a token (serial, feature word) and gives it the applications, made
// through the token API; "" in `apps` means none.
void plugToken(const std::string& serial, int feature, const QStringList& apps, const std::string& label = "");
void unplugToken(const std::string& serial);
// Unplugs every token plugged by this process.
void unplugAll();

// Runs the event loop until `done` holds or `ms` have passed.
bool waitFor(const std::function<bool()>& done, int ms = 20000);

// Answers the modal message boxes that open while it lives: records their
// title and text and presses `answer` (or the first button). Other modal
// dialogs are recorded and left alone.
class box_answerer : public QObject {
 public:
  struct seen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
  };
  explicit box_answerer(QMessageBox::StandardButton answer = QMessageBox::Ok);
  QList<seen> boxes;
  QList<QWidget*> dialogs;
  QMessageBox::StandardButton answer;

 private:
  void poll();
  QTimer timer_;
};

}  // namespace mgrtest
