// The token's vendor settings through the VKF_* functions against virtual
// HID and SCSI tokens: what the token keeps, what comes back, which
// functions are for one kind of device only, sectors of the CD-ROM
// partition, and the arguments refused before anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "card_os.h"
#include "cmd_fixture.h"
#include "commands/keypair_util.h"
#include "skf.h"
#include "skf_objects_test_env.h"
#include "vkf_ext.h"

namespace {

using bytes = std::vector<uint8_t>;

// Casts away const so text literals can be passed to the BYTE* parameters.
BYTE* b(const char* s) { return reinterpret_cast<BYTE*>(const_cast<char*>(s)); }
// Text as bytes with no terminator, matching how the vendor settings store it.
bytes bytes_of_text(const std::string& s) { return bytes(s.begin(), s.end()); }

class VkfHidSettings : public SkfObjectsTest {
 protected:
  const vtok::vendor_settings& vendor() { return os().persistent().vendor; }
  size_t raw_commands() { return cmdtest::raw_seen(token()).size(); }
};

// Each setter's value lands in the token's vendor settings or volatile state.
TEST_F(VkfHidSettings, SettingsAreKeptByTheToken) {
  ASSERT_EQ(SAR_OK, VKF_SetUSBVIDPID(dev_, 0x1234, 0xABCD));
  EXPECT_TRUE(vendor().usb_ids_set);
  EXPECT_EQ(0x1234, vendor().usb_vid);
  EXPECT_EQ(0xABCD, vendor().usb_pid);
  ASSERT_EQ(SAR_OK, VKF_SetUSBVendor(dev_, b("ACME"), 4));
  EXPECT_EQ(bytes_of_text("ACME"), vendor().usb_vendor);

  const BYTE atr[] = {0x3B, 0x9F, 0x95};
  // Last argument 0 leaves the CD enabled and 1 disables it; the second call also passes an ATR
  // length of 1.
  ASSERT_EQ(SAR_OK, VKF_SetReaderSettings(dev_, b("Reader one"), 10, const_cast<BYTE*>(atr), 3, 0));
  EXPECT_EQ(bytes_of_text("Reader one"), vendor().usb_name);
  EXPECT_EQ(bytes(atr, atr + 3), vendor().atr);
  EXPECT_FALSE(vendor().cd_disabled);
  ASSERT_EQ(SAR_OK, VKF_SetReaderSettings(dev_, b("R2"), 2, const_cast<BYTE*>(atr), 1, 1));
  EXPECT_TRUE(vendor().cd_disabled);
  // VKF_SetCDHIDBubble writes the same usb_name field as the reader name, while VKF_SetHIDBubble
  // writes inquiry.
  ASSERT_EQ(SAR_OK, VKF_SetCDHIDBubble(dev_, b("Bubble name"), 11));
  EXPECT_EQ(bytes_of_text("Bubble name"), vendor().usb_name);
  ASSERT_EQ(SAR_OK, VKF_SetHIDBubble(dev_, b("HID bubble"), 10));
  EXPECT_EQ(bytes_of_text("HID bubble"), vendor().inquiry);

  ASSERT_EQ(SAR_OK, VKF_LCDTest(dev_, b("Hello"), 5));
  EXPECT_EQ(bytes_of_text("Hello"), os().volatiles().lcd_text);
  ASSERT_EQ(SAR_OK, VKF_LedControl(dev_, 2, 0x01020304));
  EXPECT_EQ(0x01020304u, os().volatiles().leds[2]);
  // Only the low byte of 0x1A5 is kept, giving 0xA5.
  ASSERT_EQ(SAR_OK, VKF_Ble_DisableSleep(dev_, 0x1A5));
  EXPECT_EQ(0xA5, vendor().ble_sleep);
  ASSERT_EQ(SAR_OK, VKF_Ble_SetLogo(dev_, b("LOGO"), 4));
  EXPECT_EQ(bytes_of_text("LOGO"), vendor().ble_logo);
  ASSERT_EQ(SAR_OK, VKF_Ble_SetAuthCode(dev_, b("123456"), 6));
  bytes code = bytes_of_text("123456");
  // The stored auth code is padded with zeros to 32 bytes.
  code.resize(32, 0);
  EXPECT_EQ(code, vendor().ble_auth_code);
  ASSERT_EQ(SAR_OK, VKF_DisableCDROM(dev_));
  EXPECT_TRUE(vendor().cd_disabled);
  // On the virtual token an erase only marks bootloader_requested.
  ASSERT_EQ(SAR_OK, VKF_EraseFirmware(dev_));
  EXPECT_TRUE(os().volatiles().bootloader_requested);
}

TEST_F(VkfHidSettings, ValuesComeBackFromTheToken) {
  // Prefilled with 'Z' so a missing terminator would show; a 16-character name plus its terminator
  // fills all 17 bytes.
  char name[17];
  std::memset(name, 'Z', sizeof name);
  ASSERT_EQ(SAR_OK, VKF_Ble_SetBroadcastName(dev_, b("MyToken"), 7));
  ASSERT_EQ(SAR_OK, VKF_Ble_GetBroadcastName(dev_, name));
  EXPECT_STREQ("MyToken", name);
  ASSERT_EQ(SAR_OK, VKF_Ble_SetBroadcastName(dev_, b("0123456789ABCDEF"), 16));
  ASSERT_EQ(SAR_OK, VKF_Ble_GetBroadcastName(dev_, name));
  EXPECT_STREQ("0123456789ABCDEF", name);

  ULONG rw = 9;
  // The getter reports the opposite of what was set: 0 reads back as 1, and 1 as 0.
  ASSERT_EQ(SAR_OK, VKF_Set_RW_CD(dev_, 0));
  ASSERT_EQ(SAR_OK, VKF_Get_RW_CD(dev_, &rw));
  EXPECT_EQ(1u, rw);
  ASSERT_EQ(SAR_OK, VKF_Set_RW_CD(dev_, 1));
  ASSERT_EQ(SAR_OK, VKF_Get_RW_CD(dev_, &rw));
  EXPECT_EQ(0u, rw);

  ULONG key = 9;
  ASSERT_EQ(SAR_OK, VKF_GetLatestBtn(dev_, &key));
  EXPECT_EQ(0u, key);
  os().volatiles().last_key = 3;
  ASSERT_EQ(SAR_OK, VKF_GetLatestBtn(dev_, &key));
  EXPECT_EQ(3u, key);

  ASSERT_EQ(SAR_OK, VKF_SetTemplate(dev_, b("template-bytes"), 14));
  ULONG len = 0;
  // A null buffer returns the length (14). A 13-byte buffer gets SAR_BUFFER_TOO_SMALL with the
  // length set to 14 and nothing written.
  ASSERT_EQ(SAR_OK, VKF_GetTemplate(dev_, nullptr, &len));
  EXPECT_EQ(14u, len);
  BYTE tmpl[64] = {};
  len = 13;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, VKF_GetTemplate(dev_, tmpl, &len));
  EXPECT_EQ(14u, len);
  EXPECT_EQ(0, tmpl[0]);
  len = sizeof tmpl;
  ASSERT_EQ(SAR_OK, VKF_GetTemplate(dev_, tmpl, &len));
  EXPECT_EQ("template-bytes", std::string(reinterpret_cast<char*>(tmpl), len));
}

// A longer serial is cut to 32 bytes; once the card OS is locked, setting a serial returns 0x6985
// and the old serial stays.
TEST_F(VkfHidSettings, SerialNumberAndCardOsLock) {
  const char* longer = "SERIAL-0123456789-0123456789-0123456789";
  ASSERT_EQ(SAR_OK, VKF_SetSerialNumber(dev_, b(longer), static_cast<ULONG>(std::strlen(longer))));
  EXPECT_EQ(std::string(longer, 32), os().persistent().device_serial_number());
  ASSERT_EQ(SAR_OK, VKF_LockDev(dev_, b("lock"), 4));
  EXPECT_TRUE(os().persistent().cos_locked);
  EXPECT_EQ(0x6985u, VKF_SetSerialNumber(dev_, b("NEW"), 3));
  EXPECT_EQ(std::string(longer, 32), os().persistent().device_serial_number());
}

TEST_F(VkfHidSettings, ScsiOnlyFunctionsAreRefusedWithNothingSent) {
  // Clears the record so the emptiness check covers only the calls below.
  token().clear_record();
  BYTE sector[2048] = {};
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_SetInquiryString(dev_, const_cast<char*>("V"), const_cast<char*>("P")));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ReadSectors(dev_, 0, 1, sector));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_WriteSectors(dev_, 0, 1, sector));
  EXPECT_TRUE(token().record().empty());
  EXPECT_TRUE(vendor().inquiry.empty());
}

TEST_F(VkfHidSettings, BadArgumentsAndUnknownDevicesAreRefusedBeforeSending) {
  DEVHANDLE bad = reinterpret_cast<DEVHANDLE>(0x7777);
  ULONG v = 0;
  char name[17];
  BYTE buf[8];
  // Limits shown by the rows: vid and pid up to 0xFFFF, broadcast name up to 16 bytes with no
  // inner zero, auth code up to 32, LED selector up to 255, and no empty or null buffers.
  const struct {
    const char* name;
    std::function<ULONG()> call;
  } rows[] = {
      {"vid too large", [&] { return VKF_SetUSBVIDPID(dev_, 0x10000, 1); }},
      {"pid too large", [&] { return VKF_SetUSBVIDPID(dev_, 1, 0x10000); }},
      {"vendor null", [&] { return VKF_SetUSBVendor(dev_, nullptr, 4); }},
      {"vendor empty", [&] { return VKF_SetUSBVendor(dev_, b("x"), 0); }},
      {"reader atr null", [&] { return VKF_SetReaderSettings(dev_, b("R"), 1, nullptr, 1, 0); }},
      {"broadcast name 17", [&] { return VKF_Ble_SetBroadcastName(dev_, b("0123456789ABCDEFG"), 17); }},
      {"broadcast name inner zero", [&] { return VKF_Ble_SetBroadcastName(dev_, b("AB\0CD"), 5); }},
      {"auth code 33", [&] { return VKF_Ble_SetAuthCode(dev_, b("0123456789012345678901234567890123"), 33); }},
      {"led selector 256", [&] { return VKF_LedControl(dev_, 256, 1); }},
      {"serial null", [&] { return VKF_SetSerialNumber(dev_, nullptr, 3); }},
      {"serial empty", [&] { return VKF_SetSerialNumber(dev_, b(""), 0); }},
      {"template length null", [&] { return VKF_GetTemplate(dev_, buf, nullptr); }},
      {"rw out null", [&] { return VKF_Get_RW_CD(dev_, nullptr); }},
      {"button out null", [&] { return VKF_GetLatestBtn(dev_, nullptr); }},
      {"broadcast name out null", [&] { return VKF_Ble_GetBroadcastName(dev_, nullptr); }},
      {"lcd empty", [&] { return VKF_LCDTest(dev_, b("x"), 0); }},
      {"unknown: vid/pid", [&] { return VKF_SetUSBVIDPID(bad, 1, 1); }},
      {"unknown: lcd", [&] { return VKF_LCDTest(bad, b("x"), 1); }},
      {"unknown: erase", [&] { return VKF_EraseFirmware(bad); }},
      {"unknown: disable cd", [&] { return VKF_DisableCDROM(bad); }},
      {"unknown: rw", [&] { return VKF_Get_RW_CD(bad, &v); }},
      {"unknown: set rw", [&] { return VKF_Set_RW_CD(bad, 0); }},
      {"unknown: button", [&] { return VKF_GetLatestBtn(bad, &v); }},
      {"unknown: ble name", [&] { return VKF_Ble_GetBroadcastName(bad, name); }},
      {"unknown: sleep", [&] { return VKF_Ble_DisableSleep(bad, 1); }},
      {"unknown: hid bubble", [&] { return VKF_SetHIDBubble(bad, b("x"), 1); }},
      {"unknown: lock", [&] { return VKF_LockDev(bad, b("x"), 1); }},
      {"unknown: led", [&] { return VKF_LedControl(bad, 1, 1); }},
  };
  // Building the rows only stores lambdas, so clearing here still catches any command the calls
  // send.
  token().clear_record();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SAR_INVALIDPARAMERR, r.call());
  }
  EXPECT_TRUE(token().record().empty());
}

// Plugs one token with SCSI transport as serial SC1 and connects to it; the ASSERT in SetUp stops
// the test if the connect fails.
class VkfScsiSettings : public SkfDeviceTest {
 protected:
  void SetUp() override {
    SkfDeviceTest::SetUp();
    vtok::token_config c;
    c.serial = "SC1";
    c.transport = vtok::transport_kind::scsi;
    token_ = &bus().plug(c);
    dev_ = connect("SC1");
    ASSERT_NE(nullptr, dev_);
  }
  vtok::token* token_ = nullptr;
  DEVHANDLE dev_ = nullptr;
};

TEST_F(VkfScsiSettings, InquiryStringIsBlankFilledAndCut) {
  ASSERT_EQ(SAR_OK, VKF_SetInquiryString(dev_, const_cast<char*>("ABCDEFGHIJ"), const_cast<char*>("Product")));
  // Vendor is cut to 8 bytes ("ABCDEFGHIJ" gives "ABCDEFGH"), and product is blank-filled to 16 (7
  // letters plus 9 blanks).
  EXPECT_EQ(bytes_of_text("ABCDEFGHProduct         "), token_->os().persistent().vendor.inquiry);
  ASSERT_EQ(SAR_OK, VKF_SetInquiryString(dev_, nullptr, const_cast<char*>("0123456789ABCDEFXYZ")));
  // A null vendor becomes 8 blanks, and a 19-character product is cut to 16.
  EXPECT_EQ(bytes_of_text("        0123456789ABCDEF"), token_->os().persistent().vendor.inquiry);
  token_->clear_record();
  // On a SCSI token the HID-only bubble setter is refused, with nothing sent.
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_SetHIDBubble(dev_, b("bubble"), 6));
  EXPECT_TRUE(token_->record().empty());
}

TEST_F(VkfScsiSettings, SectorsRoundTripOnTheCdImage) {
  std::vector<BYTE> data(2 * VKF_SECTOR_SIZE);
  // i * 13 + 5 wraps in BYTE, so each sector differs and a misplaced sector shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13 + 5);
  ASSERT_EQ(SAR_OK, VKF_WriteSectors(dev_, 3, 2, data.data()));
  std::vector<BYTE> back(2 * VKF_SECTOR_SIZE, 0);
  ASSERT_EQ(SAR_OK, VKF_ReadSectors(dev_, 3, 2, back.data()));
  EXPECT_EQ(data, back);
  // Sector 4 alone reads back as the second half of what was written at 3.
  ASSERT_EQ(SAR_OK, VKF_ReadSectors(dev_, 4, 1, back.data()));
  EXPECT_EQ(0, std::memcmp(back.data(), data.data() + VKF_SECTOR_SIZE, VKF_SECTOR_SIZE));

  // The number of sectors in the image; reading at that index is one past the end, and writing 2
  // from the last sector runs past it.
  const size_t sectors = token_->scsi()->sectors().size() / VKF_SECTOR_SIZE;
  EXPECT_NE(SAR_OK, VKF_ReadSectors(dev_, static_cast<ULONG>(sectors), 1, back.data()));
  EXPECT_NE(SAR_OK, VKF_WriteSectors(dev_, static_cast<ULONG>(sectors) - 1, 2, data.data()));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ReadSectors(dev_, 0, 0, back.data()));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ReadSectors(dev_, 0, 1, nullptr));
  // A count of 0 or 0x10000 is a parameter error, not a device error.
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_WriteSectors(dev_, 0, 0x10000, data.data()));
}

}  // namespace

namespace {

char* criteria(const char* s) { return const_cast<char*>(s); }
// The default enumeration criteria, put back at the end of each test that changes them so later
// tests enumerate as before.
constexpr const char* kDefaultCriteria =
    "rx7100,vid_7e3b&pid_db08|vid_7e3b&pid_e618|vid_7e3b&pid_f603,"
    "vid_7e3b&pid_e618|vid_7e3b&pid_f603";

TEST_F(VkfScsiSettings, TheInquiryTextTakesEffectAtTheNextPlug) {
  ASSERT_EQ(SAR_OK, VKF_SetInquiryString(dev_, const_cast<char*>("ACME"), const_cast<char*>("AcmeKey Pro")));
  // The new text is only stored; the identity shown stays the same until the token is plugged
  // again.
  EXPECT_EQ("RX7100 Token", token_->scsi()->identity().product);  // still plugged
  bus().replug("SC1", true);
  EXPECT_EQ("ACME    ", token_->scsi()->identity().vendor);
  EXPECT_EQ("AcmeKey Pro     ", token_->scsi()->identity().product);
  EXPECT_EQ(std::string(), enum_list());  // no longer an rx7100 product
  VKF_SetEnumDeviceString(criteria("acmekey,x,vid_7e3b&pid_e618"), nullptr);
  // The list is the one serial, its terminator, then the zero that ends the list.
  EXPECT_EQ(std::string("SC1\0\0", 5), enum_list());
  VKF_SetEnumDeviceString(criteria(kDefaultCriteria), nullptr);
}

TEST_F(VkfHidSettings, TheUsbIdsTakeEffectAtTheNextPlug) {
  ASSERT_EQ(SAR_OK, VKF_SetUSBVIDPID(dev_, 0x1d99, 0x0042));
  // The pid is still the old one until the replug.
  EXPECT_EQ(0xe618, token().pid());
  bus().replug(token().serial(), true);
  EXPECT_EQ(0x1d99, token().vid());
  EXPECT_EQ(0x0042, token().pid());
  EXPECT_EQ(std::string(), enum_list());
  VKF_SetEnumDeviceString(criteria("rx7100,x,vid_1d99&pid_0042"), nullptr);
  EXPECT_EQ(token().serial() + std::string("\0\0", 2), enum_list());
  VKF_SetEnumDeviceString(criteria(kDefaultCriteria), nullptr);
}

TEST_F(VkfHidSettings, APressOfTheButtonIsTheLatestButton) {
  ULONG key = 9;
  ASSERT_EQ(SAR_OK, VKF_GetLatestBtn(dev_, &key));
  EXPECT_EQ(0u, key);
  // Each press runs under the bus's lock; a press with false reads back as 2, and one with true as
  // 1.
  bus().with_lock([this] { vtok::kputil::press_button(os(), false); });
  ASSERT_EQ(SAR_OK, VKF_GetLatestBtn(dev_, &key));
  EXPECT_EQ(2u, key);
  bus().with_lock([this] { vtok::kputil::press_button(os(), true); });
  ASSERT_EQ(SAR_OK, VKF_GetLatestBtn(dev_, &key));
  EXPECT_EQ(1u, key);
}

}  // namespace
