// RX7100Admin / RX7100User: the token manager.
#include <QApplication>
#include <QDir>
#include <QtGlobal>

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common.h"
#include "kivratools.h"
#include "log_handler.h"
#include "pass_strength.h"
#include "single_instance.h"
#include "translation.h"

namespace {

int g_termPipe[2] = {-1, -1};

void onTerm(int) {
  const char c = 1;
  (void)!::write(g_termPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the event loop, so the program leaves as if quit
// from the tray: the watch stopped, the handles closed, the segment removed.
void quitOnTermSignals(QObject* parent) {
  if (::pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* n = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(n, &QSocketNotifier::activated, [] {
    char buf[16];
    while (::read(g_termPipe[0], buf, sizeof buf) > 0) {
    }
    qApp->quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::printf("QT_VERSION_STR:%s\n", QT_VERSION_STR);
  std::fflush(stdout);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  installQtTranslation();  // Qt's own buttons and choosers in Chinese
  // Plug-ins beside the program, wherever it was started from.
  QApplication::addLibraryPath(QDir(QApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins/")));

  g_curRootPath = QApplication::applicationDirPath();
  g_curRootPath = g_curRootPath.left(g_curRootPath.lastIndexOf('/'));

  installLOG();
  loadCurrentToolType();
  if (!CheckInstance()) return 0;
  load_pass_model();
  initKey();

  monitorsharemem* monitor = new monitorsharemem;
  KivraTools* window = new KivraTools;
  QObject::connect(monitor, &monitorsharemem::sudoshow, window, &KivraTools::slotShowMain, Qt::QueuedConnection);
  monitor->start(QThread::InheritPriority);
  if (argc > 1)
    window->hide();
  else
    window->show();

  quitOnTermSignals(&app);
  const int rc = app.exec();
  (void)rc;
  monitor->setrun(false);
  monitor->wait();
  window->stopWatch();
  delete window;
  delete monitor;
  g_key.clearUsbKeyCache();
  g_pSharedMem.reset();
  return 0;
}
