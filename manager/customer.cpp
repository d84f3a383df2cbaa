// Customer behaviours of the main window: a configured address opened when a
// token is inserted, configured browsers closed (at once or after a
// countdown) when it is pulled.
#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

#include "common.h"
#include "dzkillie_dialog.h"
#include "kivratools.h"
#include "process_list.h"

void KivraTools::insertKeyOpenUrl() {
  const QString address = customerValue(QStringLiteral("InsertKeyOpenUrlAddress"));
  if (address.isEmpty() || getCurrentUsbKeyCount() != 1) return;
  openUrl(address);
}

bool KivraTools::openUrl(const QString& address) {
  const QString text = address.trimmed();
  // An address without a scheme is a web address; any scheme other than
  // http and https (file:, javascript:, a program handler) is refused.
  QUrl url(text, QUrl::StrictMode);
  if (url.scheme().isEmpty() || !text.contains(QLatin1String("://")))
    url = QUrl(QStringLiteral("http://") + text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    qDebug() << "openUrl refused:" << address;
    return false;
  }
  return QDesktopServices::openUrl(url);
}

void KivraTools::dzCustomerHXTKillIE() {
  if (customerValue(QStringLiteral("ChecksIeAndPopUIKillIe")) != QLatin1String("true")) {
    slotDzHXTKillIe();
    return;
  }
  if (splitBrowserNames(customerValue(QStringLiteral("OutKeyCloseExplorerName"))).isEmpty()) return;
  if (psProcess_->state() != QProcess::NotRunning) return;
  psProcess_->start(QStringLiteral("ps"), psArguments());
}

void KivraTools::slotReadProcessStandardOutput() {
  const QStringList lines = splitPsOutput(psProcess_->readAllStandardOutput());
  const QStringList names = splitBrowserNames(customerValue(QStringLiteral("OutKeyCloseExplorerName")));
  if (!anyNamedProcessRuns(lines, names) || killDlg_) return;
  killDlg_ = new dzCustomerHXTKillIe();
  killDlg_->setAttribute(Qt::WA_DeleteOnClose);
  connect(killDlg_, &dzCustomerHXTKillIe::sigDzHXTKillIe, this, &KivraTools::slotDzHXTKillIe);
  connect(killDlg_, &dzCustomerHXTKillIe::sigDzHXTContinue, this, &KivraTools::slotDzHXTContinue);
  killDlg_->showMaximized();
}

void KivraTools::slotDzHXTKillIe() {
  killProcessesNamed(splitBrowserNames(customerValue(QStringLiteral("OutKeyCloseExplorerName"))));
  if (killDlg_) killDlg_->close();
}

void KivraTools::slotDzHXTContinue() {
  if (getCurrentUsbKeyCount() < 1) {
    slotDzHXTKillIe();
    return;
  }
  if (killDlg_) killDlg_->close();
}
