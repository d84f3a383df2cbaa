// The installation root and the two INI files under it (config/config.ini,
// config/customer.ini): the reader/writer, the customer and edition
// switches, and the look-ups every window uses. Qt Core only, so the file
// readers can be exercised without a window.
#pragma once

#include <QString>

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

extern const char* const kConfigIni;    // "/config/config.ini"
extern const char* const kCustomerIni;  // "/config/customer.ini"

// The administrator edition ("COMMON/user_type" is "admin_user").
bool isAdminEdition();
// A config.ini value of section COMMON.
QString configValue(const QString& key);
// A customer.ini value of the current customer section (empty when absent).
QString customerValue(const QString& key);
// A customer.ini value read as a decimal number (0 when absent or not a number).
int customerNumber(const QString& key);
bool isCustomer(const char* code);
