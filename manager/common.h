// Process-wide state of the manager: the installation root, the settings
// reader/writer, the customer and edition switches, the log sinks, the token
// cache and the single-instance segment; and the small helpers every window
// uses (settings look-ups, window icon, text conversion, message boxes).
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QMessageBox>
#include <QSharedMemory>
#include <QString>

#include <memory>
#include <mutex>

#include "usbkeysystem.h"

class CIniFile {
 public:
  CIniFile() = default;
  void SetLanguageType(long type) { language_type = type; }

  // Reads "section/entry" `key` of the INI file at g_curRootPath + `path`
  // (UTF-8). 1: empty path or key; 2: empty value (also a missing file);
  // 0: a value was read.
  long readFileData(const QString& key, QString& value, const QString& path);
  // Sets `group`/`key` to `value` in the INI file at g_curRootPath + `path`,
  // written in UTF-8. 1: empty path; 0: written.
  long writeFileData(const QString& group, const QString& key, const QString& value,
                     const QString& path);

 private:
  long language_type = 0;
};

extern QString g_curRootPath;
extern CIniFile g_iniFile;
extern QString g_currentToolType;
extern QString g_userType;
extern bool g_logToConsole;
extern bool g_logToFile;
extern std::mutex g_mutex_qt_log;
extern UsbKeySystem g_key;
extern UsbKeySystem* g_pKey;
extern std::unique_ptr<QSharedMemory> g_pSharedMem;

extern const char* const kConfigIni;    // "/config/config.ini"
extern const char* const kCustomerIni;  // "/config/customer.ini"

// The fixed customer codes.
extern const char* const kCustomer_ZQJ130516802;
extern const char* const kCustomer_ZQJ130516803;
extern const char* const kCustomer_ZQJ2108685201;
extern const char* const kCustomer_ZQJ1403149;
extern const char* const kCustomer_ZQJ1309260;

// The administrator edition ("COMMON/user_type" is "admin_user").
bool isAdminEdition();
// A config.ini value of section COMMON.
QString configValue(const QString& key);
// A customer.ini value of the current customer section (empty when absent).
QString customerValue(const QString& key);
// A customer.ini value read as a decimal number (0 when absent or not a number).
int customerNumber(const QString& key);
bool isCustomer(const char* code);

// The window icon named by WindowIconPath (an empty icon when unreadable).
QIcon customerWindowIcon();

// Text to and from the GB18030 code page the token API takes names in.
QByteArray toGb18030(const QString& text);
QString fromGb18030(const char* data, int len = -1);

// A modal message box; returns the button pressed.
QMessageBox::StandardButton showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Start-up steps.
void loadCurrentToolType();
void initKey();
void installStye();
