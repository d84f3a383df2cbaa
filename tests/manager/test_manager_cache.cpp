// The token cache against tokens of the virtual token service.
#include <gtest/gtest.h>

#include <cstring>

#include "common.h"
#include "manager_fixture.h"
#include "usbkeysystem.h"

namespace {

// TearDown clears the cache before unplugging the virtual tokens, so cached handles are dropped
// while their tokens still exist and the next test starts with none plugged.
class TokenCache : public ::testing::Test {
 protected:
  void TearDown() override {
    cache.clearUsbKeyCache();
    mgrtest::unplugAll();
  }
  UsbKeySystem cache;
};

// enumDev is static and returns -1 when no token is present; a cache built from the empty map
// answers every getter with null or empty text.
TEST_F(TokenCache, NoTokenGivesMinusOneAndAnEmptyMap) {
  DevAppMap map;
  EXPECT_EQ(-1, UsbKeySystem::enumDev(map));
  EXPECT_TRUE(map.isEmpty());
  cache.initUsbKeyCache(map);
  EXPECT_EQ(nullptr, cache.getDevHANDLE());
  EXPECT_TRUE(cache.getDev().isEmpty());
  EXPECT_EQ(nullptr, cache.getAppHAPPLICATION());
}

// The second argument to plugToken comes back as bioType in the device info below (1 here, 2 and 5
// in later tests).
TEST_F(TokenCache, NonAsciiApplicationNamesAreListedAndReopened) {
  const QString chinese = QString::fromUtf8("证书应用");
  mgrtest::plugToken("CACHE-1", 1, {chinese, "APP2"});
  DevAppMap map;
  ASSERT_EQ(0, UsbKeySystem::enumDev(map));
  ASSERT_EQ(1, map.size());
  ASSERT_TRUE(map.contains("CACHE-1"));
  EXPECT_TRUE(map["CACHE-1"].contains(chinese));
  EXPECT_TRUE(map["CACHE-1"].contains("APP2"));

  cache.initUsbKeyCache(map);
  ASSERT_EQ(1, cache.cache().size());
  EXPECT_EQ(2, cache.cache().first().apps.size());
  // Application handles are looked up by serial and application name; an unknown name or an
  // unknown serial gives null.
  HAPPLICATION h = cache.getAppHAPPLICATION("CACHE-1", chinese);
  ASSERT_NE(nullptr, h);
  // getDev and getApp map handles back to names; called without arguments they use the first
  // cached device and application.
  EXPECT_EQ(chinese, cache.getApp(cache.getDevHANDLE("CACHE-1"), h));
  EXPECT_EQ("CACHE-1", cache.getDev(cache.getDevHANDLE()).toStdString());
  EXPECT_EQ(nullptr, cache.getAppHAPPLICATION("CACHE-1", "missing"));
  EXPECT_EQ(nullptr, cache.getAppHAPPLICATION("other", "APP2"));

  Struct_DEVINFO_BASE info;
  ASSERT_EQ(SAR_OK, cache.getDevInfo("CACHE-1", chinese, info));
  EXPECT_EQ("CACHE-1", std::string(info.serialText));
  EXPECT_EQ("CACHE-1", info.serial.toStdString());
  EXPECT_EQ(10u, info.userPinMaxRetry);
  EXPECT_EQ(10u, info.userPinRemainRetry);
  EXPECT_EQ(1, info.bioType);
  EXPECT_EQ(0, info.userFingerCount);
  EXPECT_EQ(0u, info.userFingerRetry);
  EXPECT_GT(info.totalSpace, 0u);
}

// With no application the device handle is still cached, but there is no application handle and
// the PIN fields of the info stay 0.
TEST_F(TokenCache, TokenWithoutApplicationsIsCachedWithoutApplicationHandles) {
  mgrtest::plugToken("CACHE-2", 2, {});
  DevAppMap map;
  ASSERT_EQ(0, UsbKeySystem::enumDev(map));
  EXPECT_TRUE(map["CACHE-2"].isEmpty());
  cache.initUsbKeyCache(map);
  EXPECT_NE(nullptr, cache.getDevHANDLE());
  EXPECT_EQ(nullptr, cache.getAppHAPPLICATION());
  EXPECT_TRUE(cache.getApp().isEmpty());

  Struct_DEVINFO_BASE info;
  ASSERT_EQ(SAR_OK, cache.getDevInfo("CACHE-2", QString(), info));
  EXPECT_EQ(2, info.bioType);
  EXPECT_EQ(0u, info.userPinMaxRetry);
  EXPECT_EQ(0u, info.defaultPin);

  // An unknown device leaves the record untouched.
  Struct_DEVINFO_BASE untouched;
  // An unknown serial makes getDevInfo return 0 and leaves the record's defaults, bioType -1 and
  // defaultPin 1, as they were.
  EXPECT_EQ(0u, cache.getDevInfo("NOPE", QString(), untouched));
  EXPECT_EQ(-1, untouched.bioType);
  EXPECT_EQ(1u, untouched.defaultPin);
}

// Building the cache a second time must close the first build's device and application handles:
// closing them again through the token API now fails, while the new application handle still
// answers.
TEST_F(TokenCache, ARebuildClosesEveryHandleOfTheOneBefore) {
  mgrtest::plugToken("CACHE-3", 1, {"A1", "A2"});
  DevAppMap map;
  ASSERT_EQ(0, UsbKeySystem::enumDev(map));
  cache.initUsbKeyCache(map);
  const DEVHANDLE oldDev = cache.getDevHANDLE();
  QList<HAPPLICATION> oldApps;
  for (const st_app_cache_info& a : cache.cache().first().apps) oldApps << a.hApp;
  ASSERT_EQ(2, oldApps.size());

  cache.initUsbKeyCache(map);
  EXPECT_NE(oldDev, cache.getDevHANDLE());
  for (HAPPLICATION h : oldApps) EXPECT_NE(SAR_OK, SKF_CloseApplication(h)) << "an old handle was still open";
  EXPECT_NE(SAR_OK, SKF_DisConnectDev(oldDev));
  ULONG max = 0, remain = 0;
  BOOL def = 0;
  EXPECT_EQ(SAR_OK, SKF_GetPINInfo(cache.getAppHAPPLICATION(), USER_TYPE, &max, &remain, &def));
}

// The map lists serials in sorted order whatever the plug order, so "CACHE-A" is the first device
// and the one getDev returns.
TEST_F(TokenCache, TwoTokensAreBothListedInNameOrder) {
  mgrtest::plugToken("CACHE-B", 1, {"X"});
  mgrtest::plugToken("CACHE-A", 5, {});
  DevAppMap map;
  ASSERT_EQ(0, UsbKeySystem::enumDev(map));
  EXPECT_EQ(QStringList({"CACHE-A", "CACHE-B"}), map.keys());
  cache.initUsbKeyCache(map);
  EXPECT_EQ("CACHE-A", cache.getDev().toStdString());
  Struct_DEVINFO_BASE info;
  ASSERT_EQ(SAR_OK, cache.getDevInfo("CACHE-A", QString(), info));
  EXPECT_EQ(5, info.bioType);
}

// splitNameList reads NUL-terminated names up to size bytes, stops at the first empty name, and
// drops a name whose NUL lies outside the size; a null buffer gives an empty list.
TEST(TokenNameList, SplittingStaysInsideTheBuffer) {
  struct row {
    const char* bytes;
    unsigned long size;
    QList<QByteArray> names;
  } rows[] = {
      {"A\0B\0\0", 5, {"A", "B"}},
      {"A\0B\0\0", 3, {"A"}},           // "B" has no NUL inside the size
      {"ABC", 3, {}},                   // no terminator at all
      {"\0A\0\0", 4, {}},               // an empty first name ends the list
      {"A\0\0B\0\0", 6, {"A"}},
      {"", 0, {}},
  };
  for (const row& r : rows) EXPECT_EQ(r.names, splitNameList(r.bytes, r.size)) << r.size;
  EXPECT_TRUE(splitNameList(nullptr, 10).isEmpty());
}

}  // namespace
