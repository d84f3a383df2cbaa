/*
 * Wraps the token API in a cache of open handles. The static enumDev connects to each listed
 * device in turn only long enough to list its applications, then disconnects, and fills a
 * DevAppMap. initUsbKeyCache takes such a map, drops the old cache and keeps one connected device
 * handle per entry together with the application handles it could open. clearUsbKeyCache and the
 * destructor close those handles, each device's applications before the device. The lookups,
 * enumContainer and getDevInfo only read cache_, so they find nothing until initUsbKeyCache has
 * run.
 */
#include "usbkeysystem.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common.h"

namespace {

// A token answering a length beyond this is not believed.
constexpr ULONG kMaxListSize = 64 * 1024;

}  // namespace

// Walks the list one name at a time: memchr finds the NUL that ends the current name within the
// bytes left, the name is copied, and pos moves past that NUL. The loop stops at an empty name
// (the final NUL), at size, or at a name with no NUL before size. Example: "A\0BC\0\0" with size 6
// gives "A" (NUL at 1), then "BC" (pos 2, NUL at 4), then stops at pos 5, where the byte is NUL. A
// null list gives an empty result.
QList<QByteArray> splitNameList(const char* list, unsigned long size) {
  QList<QByteArray> names;
  if (!list) return names;
  unsigned long pos = 0;
  while (pos < size && list[pos] != '\0') {
    const void* nul = std::memchr(list + pos, '\0', size - pos);
    if (!nul) break;
    const unsigned long end = static_cast<unsigned long>(static_cast<const char*>(nul) - list);
    names << QByteArray(list + pos, static_cast<int>(end - pos));
    pos = end + 1;
  }
  return names;
}

// Uses the release call that matches the kind; an empty guard or kind none does nothing, and the
// result codes are not checked.
auto_handle::~auto_handle() {
  if (!handle_) return;
  switch (kind_) {
    case device: SKF_DisConnectDev(handle_); break;
    case application: SKF_CloseApplication(handle_); break;
    case container: SKF_CloseContainer(handle_); break;
    case key: SKF_CloseHandle(handle_); break;
    case locked_device: SKF_UnlockDev(handle_); break;
    case none: break;
  }
}

void auto_handle::set_handle(HANDLE h, kind k) {
  // A second call cannot replace a held handle. set_handle(nullptr, device) still fixes the kind,
  // and every later call is then refused.
  if (handle_ || kind_ != none) return;
  handle_ = h;
  kind_ = k;
}

// Closes every cached handle, so none outlives the object.
UsbKeySystem::~UsbKeySystem() { clearUsbKeyCache(); }

int UsbKeySystem::enumDev(DevAppMap& map) {
  ULONG len = 512;
  // This call passes no buffer and reads the list length back into len. Its result code is only
  // logged; the length alone decides whether to go on.
  ULONG rv = SKF_EnumDev(TRUE, nullptr, &len);
  // A zero length means there are no names. A length above kMaxListSize is refused before anything
  // is allocated.
  if (len == 0 || len > kMaxListSize) {
    qDebug() << QStringLiteral("[SKF_EnumDev][ReturnCode:%1]").arg(rv);
    return -1;
  }
  // The buffer is one byte longer than asked and all zero, so it stays NUL-ended even when the
  // second call fills all len bytes.
  std::vector<char> names(len + 1, '\0');
  ULONG size = len;
  rv = SKF_EnumDev(TRUE, names.data(), &size);
  if (rv != SAR_OK || size == 0 || names[0] == '\0') {
    qDebug() << QStringLiteral("[SKF_EnumDev2][ReturnCode:%1]").arg(rv);
    return -1;
  }
  // A reported size above the buffer is cut back, so splitNameList reads only allocated bytes.
  if (size > len) size = len;
  DEVHANDLE hDev = nullptr;
  for (const QByteArray& raw : splitNameList(names.data(), size)) {
    const QString dev = QString::fromUtf8(raw);
    // Each listed device gets an entry even if connecting or listing its applications fails later,
    // so a device can appear with an empty list.
    map.insert(dev, QStringList());
    // The previous device is disconnected before the next connect, so at most one is connected at
    // a time; the last one is closed after the loop.
    if (hDev) {
      ULONG r = SKF_DisConnectDev(hDev);
      if (r != SAR_OK) qDebug() << QStringLiteral("[SKF_DisConnectDev][ReturnCode:%1]").arg(r);
      hDev = nullptr;
    }
    // The copy gives SKF_ConnectDev a writable char buffer and leaves raw unchanged.
    QByteArray nameBytes = raw;
    rv = SKF_ConnectDev(nameBytes.data(), &hDev);
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("[SKF_ConnectDev][ReturnCode:%1]").arg(rv);
      // Clearing hDev makes the next pass and the final disconnect skip this device.
      hDev = nullptr;
      continue;
    }
    ULONG appLen = 0;
    rv = SKF_EnumApplication(hDev, nullptr, &appLen);
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("[SKF_EnumApplication][ReturnCode:%1]").arg(rv);
      continue;
    }
    // An empty or oversized application list leaves this device with no applications. It stays
    // connected until the next pass disconnects it.
    if (appLen == 0 || appLen > kMaxListSize) continue;
    std::vector<char> apps(appLen + 1, '\0');
    ULONG appSize = appLen;
    rv = SKF_EnumApplication(hDev, apps.data(), &appSize);
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("[SKF_EnumApplication2][ReturnCode:%1]").arg(rv);
      continue;
    }
    // The application size is clamped like the device size, for the same reason.
    if (appSize > appLen) appSize = appLen;
    // Application names travel as GB18030.
    for (const QByteArray& app : splitNameList(apps.data(), appSize))
      map[dev] << fromGb18030(app.constData(), app.size());
  }
  if (hDev) {
    ULONG r = SKF_DisConnectDev(hDev);
    if (r != SAR_OK) qDebug() << QStringLiteral("[SKF_DisConnectDev][ReturnCode:%1]").arg(r);
  }
  // rv holds the result of the last API call made in the loop. For example, if the second of two
  // devices fails to connect, its code is returned even though the first device's applications are
  // in the map.
  return static_cast<int>(rv);
}

// Drops the existing cache, then connects each device by its UTF-8 name and opens each application
// by its GB18030 name, the encoding enumDev decoded. A device that fails to connect is left out;
// an application that fails to open is left out of its device's list, so a cached device can have
// no applications. Returns 0 in every case.
long UsbKeySystem::initUsbKeyCache(const DevAppMap& map) {
  clearUsbKeyCache();
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    QByteArray devName = it.key().toUtf8();
    DEVHANDLE hDev = nullptr;
    ULONG rv = SKF_ConnectDev(devName.data(), &hDev);
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("[SKF_ConnectDev][ReturnCode:%1]").arg(rv);
      continue;
    }
    st_dev_cache_info dev;
    dev.devName = it.key();
    dev.hDev = hDev;
    for (const QString& app : it.value()) {
      QByteArray appName = toGb18030(app);
      HAPPLICATION hApp = nullptr;
      rv = SKF_OpenApplication(hDev, appName.data(), &hApp);
      if (rv != SAR_OK) {
        qDebug() << QStringLiteral("[SKF_OpenApplication][ReturnCode:%1]").arg(rv);
        continue;
      }
      dev.apps << st_app_cache_info{app, hApp};
    }
    cache_ << dev;
  }
  return 0;
}

// Skips null handles, logs failed closes and carries on, and empties cache_ in every case; returns
// 0.
unsigned UsbKeySystem::clearUsbKeyCache() {
  for (const st_dev_cache_info& dev : cache_) {
    for (const st_app_cache_info& app : dev.apps) {
      if (!app.hApp) continue;
      ULONG rv = SKF_CloseApplication(app.hApp);
      if (rv != SAR_OK) qDebug() << QStringLiteral("[SKF_CloseApplication][ReturnCode:%1]").arg(rv);
    }
    if (dev.hDev) {
      ULONG rv = SKF_DisConnectDev(dev.hDev);
      if (rv != SAR_OK) qDebug() << QStringLiteral("[SKF_DisConnectDev][ReturnCode:%1]").arg(rv);
    }
  }
  cache_.clear();
  return 0;
}

// If the application is not cached, returns 0 and leaves containers untouched. Otherwise it makes
// the same two-step length-then-list query as enumDev and appends the names, read as Latin-1,
// without clearing containers first. An empty or oversized list returns the first call's code and
// adds nothing.
unsigned UsbKeySystem::enumContainer(const QString& dev, const QString& app, QStringList& containers) {
  HAPPLICATION hApp = getAppHAPPLICATION(dev, app);
  if (!hApp) {
    qDebug() << "[getAppHAPPLICATION][ReturnCode:NULL]";
    return 0;
  }
  ULONG len = 0;
  ULONG rv = SKF_EnumContainer(hApp, nullptr, &len);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("[SKF_EnumContainer][ReturnCode:%1]").arg(rv);
    return rv;
  }
  if (len == 0 || len > kMaxListSize) return rv;
  std::vector<char> buf(len + 1, '\0');
  ULONG size = len;
  rv = SKF_EnumContainer(hApp, buf.data(), &size);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("[SKF_EnumContainer2][ReturnCode:%1]").arg(rv);
    return rv;
  }
  if (size > len) size = len;
  for (const QByteArray& name : splitNameList(buf.data(), size)) containers << QString::fromLatin1(name);
  return rv;
}

// An uncached device returns 0 and leaves info untouched. The device fields are written before any
// PIN query, so a later failure returns its code with those fields already set. With an
// application named, the user PIN counts are read, and unless the feature value is 1, both PIN
// kinds' enrolment maps too.
unsigned UsbKeySystem::getDevInfo(const QString& dev, const QString& app, Struct_DEVINFO_BASE& info) {
  DEVHANDLE hDev = getDevHANDLE(dev);
  if (!hDev) return 0;
  DEVINFO di;
  std::memset(&di, 0, sizeof di);
  ULONG caps = 0;
  ULONG feature = static_cast<ULONG>(-1);
  ULONG rv = VKF_GetDeviceCaps(hDev, &di, &caps, &feature);
  if (rv != SAR_OK) {
    qDebug() << QStringLiteral("[VKF_GetDeviceCaps][ReturnCode:%1]").arg(rv);
    return rv;
  }
  const int kind = static_cast<int>(feature);
  // strnlen bounds each text field by its array, so a field that fills its array without a NUL is
  // read only up to the array's end.
  info.serial = QString::fromLatin1(di.SerialNumber, static_cast<int>(strnlen(di.SerialNumber, sizeof di.SerialNumber)));
  info.label = labelFromToken(di.Label, static_cast<int>(strnlen(di.Label, sizeof di.Label)));
  // serialText is zeroed and receives at most 31 bytes, so it ends in a NUL; a 40-byte serial
  // keeps its first 31.
  std::memset(info.serialText, 0, sizeof info.serialText);
  std::memcpy(info.serialText, di.SerialNumber,
              std::min(sizeof info.serialText - 1, strnlen(di.SerialNumber, sizeof di.SerialNumber)));
  info.hwMajor = di.HWVersion.major;
  info.hwMinor = di.HWVersion.minor;
  info.fwMajor = di.FirmwareVersion.major;
  info.fwMinor = di.FirmwareVersion.minor;
  info.totalSpace = di.TotalSpace;
  info.freeSpace = di.FreeSpace;

  ULONG maxRetry = 0, remainRetry = 0;
  BOOL defaultPin = 0;
  int userFingers = 0, adminFingers = 0;
  ULONG userFingerRetry = 0, adminFingerRetry = 0;
  unsigned char userList[10] = {}, adminList[10] = {};
  // An empty app skips every PIN and finger query and leaves the zeroes set above.
  if (!app.isEmpty()) {
    HAPPLICATION hApp = getAppHAPPLICATION(dev, app);
    if (!hApp) {
      qDebug() << "[getAppHAPPLICATION][ReturnCode:NULL]";
      return 0;
    }
    rv = SKF_GetPINInfo(hApp, USER_TYPE, &maxRetry, &remainRetry, &defaultPin);
    if (rv != SAR_OK) {
      qDebug() << QStringLiteral("[SKF_GetPINInfo][ReturnCode:%1]").arg(rv);
      return rv;
    }
    if (kind != 1) {
      struct finger_side {
        ULONG type;
        const char* what;
        unsigned char* list;
        int* count;
        ULONG* retry;
      } sides[] = {{USER_TYPE, "USER_TYPE", userList, &userFingers, &userFingerRetry},
                   {ADMIN_TYPE, "ADMIN_TYPE", adminList, &adminFingers, &adminFingerRetry}};
      for (const finger_side& side : sides) {
        // The token answers its enrolment map, one byte per slot: its
        // length is asked first, the map read into a buffer of that size,
        // and the first 10 slots kept.
        ULONG mapLen = 0;
        rv = SKF_GetFingerInfo(hApp, side.type, nullptr, nullptr, nullptr, side.retry, nullptr, &mapLen);
        std::vector<unsigned char> map;
        if (rv == SAR_OK) {
          // The buffer holds at least one byte, so the second call gets a buffer even when the
          // first reports length 0; mapLen is then reset to that buffer size.
          map.assign(std::max<ULONG>(mapLen, 1), 0);
          mapLen = static_cast<ULONG>(map.size());
          rv = SKF_GetFingerInfo(hApp, side.type, nullptr, nullptr, nullptr, side.retry, map.data(), &mapLen);
        }
        if (rv != SAR_OK) {
          qDebug() << QStringLiteral("[SKF_GetFingerInfo %1][ReturnCode:%2]").arg(QLatin1String(side.what)).arg(rv);
          return rv;
        }
        // At most 10 bytes are copied, bounded also by the reported length and the buffer; for
        // example, mapLen 4 copies 4 bytes and leaves slots 4-9 at zero.
        std::memcpy(side.list, map.data(), std::min<size_t>(10, std::min<size_t>(mapLen, map.size())));
        // Each non-zero slot counts as one finger; a map of {1,0,2,0,…} counts 2.
        for (int i = 0; i < 10; ++i) *side.count += side.list[i] != 0;
      }
    }
  }
  info.userPinMaxRetry = maxRetry;
  info.userPinRemainRetry = remainRetry;
  // Without an application, defaultPin is 0 instead of the struct's default of 1.
  info.defaultPin = app.isEmpty() ? 0 : static_cast<quint32>(defaultPin);
  info.userFingerCount = userFingers;
  info.adminFingerCount = adminFingers;
  std::memcpy(info.userFingerList, userList, sizeof userList);
  std::memcpy(info.adminFingerList, adminList, sizeof adminList);
  info.userFingerRetry = userFingerRetry;
  info.adminFingerRetry = adminFingerRetry;
  info.bioType = kind;
  return SAR_OK;
}

// These four accessors read only the first cached device and its first application, returning null
// or empty when either list is empty.
DEVHANDLE UsbKeySystem::getDevHANDLE() const { return cache_.isEmpty() ? nullptr : cache_.first().hDev; }

QString UsbKeySystem::getDev() const { return cache_.isEmpty() ? QString() : cache_.first().devName; }

HAPPLICATION UsbKeySystem::getAppHAPPLICATION() const {
  if (cache_.isEmpty() || cache_.first().apps.isEmpty()) return nullptr;
  return cache_.first().apps.first().hApp;
}

QString UsbKeySystem::getApp() const {
  if (cache_.isEmpty() || cache_.first().apps.isEmpty()) return QString();
  return cache_.first().apps.first().appName;
}

DEVHANDLE UsbKeySystem::getDevHANDLE(const QString& dev) const {
  for (const st_dev_cache_info& d : cache_) {
    // Returns the first entry with this name and a non-null handle.
    if (d.devName == dev && d.hDev) return d.hDev;
  }
  return nullptr;
}

QString UsbKeySystem::getDev(DEVHANDLE h) const {
  for (const st_dev_cache_info& d : cache_) {
    if (d.hDev == h) return d.devName;
  }
  return QString();
}

// Returns an application's name only if its handle belongs to the given device.
QString UsbKeySystem::getApp(DEVHANDLE hDev, HAPPLICATION hApp) const {
  for (const st_dev_cache_info& d : cache_) {
    if (d.hDev != hDev) continue;
    for (const st_app_cache_info& a : d.apps) {
      if (a.hApp == hApp) return a.appName;
    }
  }
  return QString();
}

HAPPLICATION UsbKeySystem::getAppHAPPLICATION(const QString& dev, const QString& app) const {
  for (const st_dev_cache_info& d : cache_) {
    // Only the first device with a matching name is searched. If the application is not there, the
    // result is null and later entries with the same name are not tried.
    if (d.devName != dev) continue;
    for (const st_app_cache_info& a : d.apps) {
      if (a.appName == app) return a.hApp;
    }
    return nullptr;
  }
  return nullptr;
}
