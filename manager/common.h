// Process-wide state of the manager: the log sinks, the token cache and the
// single-instance segment; and the small helpers every window uses (window
// icon, text conversion, message boxes). The installation root and the
// settings look-ups are in settings.h.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QMessageBox>
#include <QSharedMemory>
#include <QString>

#include <memory>
#include <mutex>

#include "settings.h"
#include "usbkeysystem.h"


extern bool g_logToConsole;
extern bool g_logToFile;
extern std::mutex g_mutex_qt_log;
extern UsbKeySystem g_key;
extern UsbKeySystem* g_pKey;
extern std::unique_ptr<QSharedMemory> g_pSharedMem;


// The fixed customer codes.
extern const char* const kCustomer_ZQJ130516802;
extern const char* const kCustomer_ZQJ130516803;
extern const char* const kCustomer_ZQJ2108685201;
extern const char* const kCustomer_ZQJ1403149;
extern const char* const kCustomer_ZQJ1309260;

// The window icon named by WindowIconPath (an empty icon when unreadable).
QIcon customerWindowIcon();

// Text to and from the GB18030 code page the token API takes names in.
QByteArray toGb18030(const QString& text);
// Token labels are UTF-8 on the token (as CK_TOKEN_INFO.label wants them).
// A label that is not valid UTF-8 was written in GB18030 by an earlier
// version of this program and is read as such.
QByteArray labelToToken(const QString& label);
QString labelFromToken(const char* data, int len);
// The text shown when the token went away in the middle of an operation.
extern const char* const kTokenRemovedText;  // "设备已拔出，操作未完成"
// A token API result that means the token is no longer there.
inline bool isTokenGone(unsigned long rv) { return rv == SAR_DEVICE_REMOVED; }
QString fromGb18030(const char* data, int len = -1);

// A modal message box; returns the button pressed.
QMessageBox::StandardButton showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Start-up steps.
void loadCurrentToolType();
void initKey();
void installStye();
