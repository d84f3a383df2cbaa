// The vendor functions through the rx7100-vtoken service: a format and OEM
// data in pieces, sectors of a SCSI token, and USB ids that a token takes
// on at its next plug and keeps across a restart of the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "skf.h"
#include "skf_service_fixture.h"
#include "vkf_ext.h"
#include "vtoken_service_harness.h"

namespace {

using namespace std::string_literals;

// Restored in both SetUp and TearDown, so a test that changes the enumeration string cannot affect
// the next test.
constexpr const char* kDefaultCriteria =
    "rx7100,vid_7e3b&pid_db08|vid_7e3b&pid_e618|vid_7e3b&pid_f603,"
    "vid_7e3b&pid_e618|vid_7e3b&pid_f603";

// SKF_EnumDev writes the names as a null-separated list ending in an extra null; size comes back
// as the bytes used, and the returned string keeps those nulls, e.g. "V1\0\0".
std::string enum_list() {
  char buf[1024];
  ULONG size = sizeof buf;
  EXPECT_EQ(SAR_OK, SKF_EnumDev(TRUE, buf, &size));
  return std::string(buf, size);
}

// const_cast because SKF_ConnectDev takes a non-const char*.
DEVHANDLE connect(const char* name) {
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(name), &h)) << name;
  return h;
}

class VkfService : public ::testing::Test {
 protected:
  // Each test gets its own temporary lock directory, removed in TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/rx-vkfsvc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    lock_dir_ = tmpl;
    rx::os::set_lock_dir(lock_dir_.c_str());
    std::strcpy(g_szOEMID, "*");
    VKF_SetEnumDeviceString(const_cast<char*>(kDefaultCriteria), nullptr);
  }
  void TearDown() override {
    VKF_SetEnumDeviceString(const_cast<char*>(kDefaultCriteria), nullptr);
    std::strcpy(g_szOEMID, "*");
    rx::os::set_lock_dir(nullptr);
    (void)!system(("rm -rf '" + lock_dir_ + "'").c_str());
  }
  // Path of the temporary lock directory.
  std::string lock_dir_;
};

TEST_F(VkfService, FormatOemDataAndUsbIdsThroughTheService) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("V1", svc.plug({"--serial", "V1"}));
  std::vector<BYTE> oem(300);
  // The bytes run 1..255, then 0, 1, ..., 44, because i + 1 is cut to a BYTE.
  for (size_t i = 0; i < oem.size(); ++i) oem[i] = static_cast<BYTE>(i + 1);
  {
    skfsvc::library_session lib(svc.dir());
    DEVHANDLE h = connect("V1");
    DEVINFO in;
    std::memset(&in, 0, sizeof in);
    std::memcpy(in.Label, "formatted", 9);
    std::memcpy(in.Manufacturer, "ACME", 4);
    BYTE key[16];
    std::memcpy(key, skfsvc::kAuthKey, 16);
    ASSERT_EQ(SAR_OK, VKF_FormatDev(h, &in, key, 16, 8, 8, 0));
    // The token is authenticated with the same key just given to the format.
    ASSERT_EQ(SAR_OK, VKF_DevAuth(h, key, 16));

    // A 128-byte limit splits the 300 bytes as 128 + 128 + 44.
    set_max_transmit_len(128);  // three pieces each way
    ASSERT_EQ(SAR_OK, VKF_WriteOemInfo(h, 0, 300, oem.data()));
    std::vector<BYTE> back(300);
    ULONG len = 300;
    ASSERT_EQ(SAR_OK, VKF_ReadOemInfo(h, 0, 300, back.data(), &len));
    EXPECT_EQ(300u, len);
    EXPECT_EQ(oem, back);
    // Restores the larger limit for the rest of the process.
    set_max_transmit_len(1024);

    ASSERT_EQ(SAR_OK, VKF_SetUSBVIDPID(h, 0x7e3b, 0xf603));
  }
  // The new ids are stored but not yet shown: the token still lists its old pid until it is
  // replugged.
  EXPECT_NE(std::string::npos, svc.cli({"list"}).out.find("V1 hid 7e3b:e618"));
  ASSERT_EQ(0, svc.cli({"replug", "V1"}).status);
  EXPECT_NE(std::string::npos, svc.cli({"list"}).out.find("V1 hid 7e3b:f603"));

  ASSERT_TRUE(svc.stop()) << svc.log();
  ASSERT_TRUE(svc.start()) << svc.log();  // plugs the stored token again
  EXPECT_NE(std::string::npos, svc.cli({"list"}).out.find("V1 hid 7e3b:f603")) << svc.cli({"list"}).out;
  {
    skfsvc::library_session lib(svc.dir());
    // Exactly one name, V1, followed by the list's closing null.
    EXPECT_EQ("V1\0\0"s, enum_list());
    DEVHANDLE h = connect("V1");
    DEVINFO info;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    // strnlen is bounded by the field size, so a label that fills all 32 bytes without a null is
    // still read safely.
    EXPECT_EQ("formatted", std::string(info.Label, strnlen(info.Label, 32)));
    EXPECT_EQ("ACME", std::string(info.Manufacturer, strnlen(info.Manufacturer, 64)));
    std::vector<BYTE> back(300);
    ULONG len = 300;
    ASSERT_EQ(SAR_OK, VKF_ReadOemInfo(h, 0, 300, back.data(), &len));
    EXPECT_EQ(oem, back);
  }
  EXPECT_TRUE(svc.stop()) << svc.log();
}

TEST_F(VkfService, SectorsOfAScsiTokenThroughTheService) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("S1", svc.plug({"--serial", "S1", "--transport", "scsi"}));
  skfsvc::library_session lib(svc.dir());
  DEVHANDLE h = connect("S1");
  // Preset to 9 so an unwritten value fails the check; the SCSI token reports type 0.
  ULONG type = 9;
  ASSERT_EQ(SAR_OK, VKF_GetDeviceType(h, &type));
  EXPECT_EQ(0u, type);
  std::vector<BYTE> data(3 * VKF_SECTOR_SIZE);
  // The pattern i * 31 + 7, cut to a byte, differs between neighbouring bytes and across the three
  // sectors.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 31 + 7);
  // Three sectors are written from sector 10, then read back from the same place.
  ASSERT_EQ(SAR_OK, VKF_WriteSectors(h, 10, 3, data.data()));
  std::vector<BYTE> back(data.size());
  ASSERT_EQ(SAR_OK, VKF_ReadSectors(h, 10, 3, back.data()));
  EXPECT_EQ(data, back);
}

}  // namespace
