// RX7100Admin / RX7100User: the token manager.
#include <QApplication>
#include <QDir>
#include <QtGlobal>

#include <cstdio>

#include "common.h"
#include "kivratools.h"
#include "log_handler.h"
#include "pass_strength.h"
#include "single_instance.h"

int main(int argc, char* argv[]) {
  std::printf("QT_VERSION_STR:%s\n", QT_VERSION_STR);
  std::fflush(stdout);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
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
