// Certificate page: list, import, export, delete and expiry reminders.
#include "kivratools.h"

void KivraTools::LoadCertInfoDlg() {}
void KivraTools::CertIndate_begin() {}
void KivraTools::showcret() {}
QString KivraTools::getCertUsefullife() { return QString(); }
void KivraTools::closeCertTip() {}
