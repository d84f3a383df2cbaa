// The token manager's own files, read as the manager reads them at start-up
// (Qt Core only, no window), picked by the first input byte:
//   0 the password-rule file config/pv (a Qt data stream holding a string)
//   1 config/config.ini (edition and customer switches)
//   2 config/customer.ini (the customer's settings, the password model
//     built from them and written to config/pv)
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

#include "pass_strength.h"
#include "settings.h"

namespace {

struct setting {
  setting() : app(argc, argv) {
    // The manager logs every file it reads; not wanted here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (!root.isValid()) std::abort();
    g_curRootPath = root.path();
    QDir().mkpath(root.path() + "/config");
  }
  int argc = 1;
  char name[16] = "manager_files";
  char* argv[2] = {name, nullptr};
  QCoreApplication app;
  QTemporaryDir root;
};

void put(const char* rel, const uint8_t* d, size_t n) {
  QFile f(g_curRootPath + rel);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
  f.write(reinterpret_cast<const char*>(d), static_cast<qint64>(n));
}

void read_settings() {
  g_currentToolType = configValue(QStringLiteral("dz_customer"));
  g_userType = configValue(QStringLiteral("user_type"));
  isAdminEdition();
  customerValue(QStringLiteral("WindowIconPath"));
  customerNumber(QStringLiteral("MinPasswordLength"));
  decodeMaxRetries(customerValue(QStringLiteral("MaxNumberRetries")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static setting* s = new setting;
  (void)s;
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  QFile::remove(g_curRootPath + "/config/pv");
  switch (data[0] % 3) {
    case 0: {
      put("/config/pv", d, n);
      Pass_strength ps;
      ps.load_rules();
      if (ps.rules().isEmpty()) std::abort();  // an unreadable file gives the default rule
      break;
    }
    case 1:
      put(kConfigIni, d, n);
      read_settings();
      break;
    default:
      put(kCustomerIni, d, n);
      g_currentToolType = QStringLiteral("ZQJ1403149");
      read_settings();
      load_pass_model();
      break;
  }
  return 0;
}
