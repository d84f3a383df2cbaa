// The manager's cache of open token handles: one device handle per token and
// one application handle per application, rebuilt as a whole on every device
// event; and the device information shown on the device page.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "skf.h"

// Device name -> application names, in ascending device-name order.
typedef QMap<QString, QStringList> DevAppMap;

struct st_app_cache_info {
  QString appName;
  HAPPLICATION hApp = nullptr;
};

struct st_dev_cache_info {
  QString devName;
  DEVHANDLE hDev = nullptr;
  QList<st_app_cache_info> apps;
};

struct Struct_DEVINFO_BASE {
  QString serial;
  QString label;
  char serialText[32] = {};
  unsigned char hwMajor = 0, hwMinor = 0;
  unsigned char fwMajor = 0, fwMinor = 0;
  quint32 totalSpace = 0;
  quint32 freeSpace = 0;
  quint32 userPinMaxRetry = 0;
  quint32 userPinRemainRetry = 0;
  quint32 defaultPin = 1;
  int userFingerCount = 0;
  int adminFingerCount = 0;
  unsigned char userFingerList[10] = {};
  unsigned char adminFingerList[10] = {};
  quint32 userFingerRetry = 0;
  quint32 adminFingerRetry = 0;
  int bioType = -1;  // 1 no sensor, 2 or 3 fingerprint, 5 finger vein
};

// Releases one token API handle by kind when it goes out of scope.
class auto_handle {
 public:
  enum kind { device = 0, application = 1, container = 2, key = 3, locked_device = 4, none = 5 };
  auto_handle() = default;
  auto_handle(HANDLE h, kind k) { set_handle(h, k); }
  ~auto_handle();
  auto_handle(const auto_handle&) = delete;
  auto_handle& operator=(const auto_handle&) = delete;
  // Stores the handle only while the guard is empty.
  void set_handle(HANDLE h, kind k);
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
  kind kind_ = none;
};

class UsbKeySystem {
 public:
  UsbKeySystem() = default;
  ~UsbKeySystem();
  UsbKeySystem(const UsbKeySystem&) = delete;
  UsbKeySystem& operator=(const UsbKeySystem&) = delete;

  // Lists the tokens present and the applications of each. -1 when no token
  // is present or the listing failed, else the last result (0 on success).
  static int enumDev(DevAppMap& map);
  long initUsbKeyCache(const DevAppMap& map);
  unsigned clearUsbKeyCache();
  unsigned enumContainer(const QString& dev, const QString& app, QStringList& containers);
  unsigned getDevInfo(const QString& dev, const QString& app, Struct_DEVINFO_BASE& info);

  DEVHANDLE getDevHANDLE() const;
  QString getDev() const;
  HAPPLICATION getAppHAPPLICATION() const;
  QString getApp() const;
  DEVHANDLE getDevHANDLE(const QString& dev) const;
  QString getDev(DEVHANDLE h) const;
  QString getApp(DEVHANDLE hDev, HAPPLICATION hApp) const;
  HAPPLICATION getAppHAPPLICATION(const QString& dev, const QString& app) const;

  const QList<st_dev_cache_info>& cache() const { return cache_; }

 private:
  QList<st_dev_cache_info> cache_;
};

// Splits a name list of the token API (names each followed by a NUL, a
// final NUL) of at most `size` bytes; a name missing its NUL ends the list.
QList<QByteArray> splitNameList(const char* list, unsigned long size);
