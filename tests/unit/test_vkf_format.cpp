// Formatting through the token API against virtual tokens: VKF_FormatDev,
// SKF_FormatDev and VKF_FormatAllDev, the record the token receives, and
// the state the token is left in.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card_os.h"
#include "cmd_fixture.h"
#include "skf.h"
#include "skf_device_test_env.h"
#include "token_api/gm_sc_mgr.h"
#include "vkf_ext.h"

namespace {

// The key every freshly plugged virtual token accepts; SKF_FormatDev puts it back, and after a
// failed batch format the untouched third token still holds it.
const unsigned char kFactoryKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                                       '4', '6', '0', '5', '9', '3', '8', '1'};
// The 16-byte key the format tests write; afterwards it must sit in dev_auth_key and authenticate,
// while the factory key no longer does.
const unsigned char kNewKey[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
// Name of the application a format brings back: SKF_EnumApplication does not list it (the count is
// 0 after formatting), yet SKF_OpenApplication finds it by this name.
char kHiddenApp[] = "\xC8\xB0\xD9\xB7\xA1\xD4\xD5\xD5";

// Reads a fixed-size text field up to its first zero or its full size, so a field filled to the
// last byte with no terminator still reads safely.
std::string text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Zeroes the whole field, then copies at most size bytes; a string as long as the field is left
// with no terminator, which text() tolerates.
void put(char* field, size_t size, const std::string& s) {
  std::memset(field, 0, size);
  std::memcpy(field, s.data(), s.size() < size ? s.size() : size);
}

// Builds the DEVINFO handed to the format calls; total defaults to 0, which the capacity test
// shows makes the token use its own capacity. MaxBufferSize 0x12345 lets the wire test find its
// low 16 bits, 0x2345, at record offset 224.
DEVINFO format_info(const std::string& label, const std::string& serial, ULONG total = 0) {
  DEVINFO d;
  std::memset(&d, 0, sizeof d);
  d.Version.major = 1;
  put(d.Manufacturer, sizeof d.Manufacturer, "ACME Corp");
  put(d.Issuer, sizeof d.Issuer, "ACME CA");
  put(d.Label, sizeof d.Label, label);
  put(d.SerialNumber, sizeof d.SerialNumber, serial);
  d.DevAuthAlgId = 0x401;
  d.TotalSpace = total;
  d.MaxBufferSize = 0x12345;  // the token keeps its own maximum command length
  return d;
}

class VkfFormatTest : public SkfDeviceTest {
 protected:
  // A 16-byte key in a buffer of exactly that size, so that reading past it
  // is caught by the sanitizer build.
  std::unique_ptr<unsigned char[]> key16(const unsigned char* k) {
    std::unique_ptr<unsigned char[]> p(new unsigned char[16]);
    std::memcpy(p.get(), k, 16);
    return p;
  }

  ULONG auth(DEVHANDLE h, const unsigned char* key) {
    // VKF_DevAuth takes a non-const pointer, hence the cast; the length is always 16 here.
    return VKF_DevAuth(h, const_cast<unsigned char*>(key), 16);
  }

  // Counts the names in the multi-string list: each name ends with a zero, and an empty name or
  // the returned size ends the list.
  size_t applications(DEVHANDLE h) {
    char buf[1024];
    ULONG size = sizeof buf;
    EXPECT_EQ(SAR_OK, SKF_EnumApplication(h, buf, &size));
    size_t n = 0;
    // Trace for "A\0BB\0\0" with size 6: i=0 counts "A" and moves to 2, i=2 counts "BB" and moves
    // to 5, buf[5] is zero so the loop stops at n=2.
    for (ULONG i = 0; i < size && buf[i] != '\0'; i += static_cast<ULONG>(std::strlen(buf + i)) + 1) ++n;
    return n;
  }

  // Authenticates with the factory key first, so call it only while that key is still the token's;
  // an ASSERT failure here returns from this helper only, and the test goes on.
  void create_app(DEVHANDLE h, const char* name) {
    ASSERT_EQ(SAR_OK, auth(h, kFactoryKey));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(h, const_cast<char*>(name), const_cast<char*>("admin-1"),
                                            6, const_cast<char*>("user-1"), 6, 0xFF, &app));
  }
};

TEST_F(VkfFormatTest, FormatWritesTheRecordsTextsAndASixteenByteKeyAndBringsBackTheHiddenApp) {
  vtok::token& t = plug("F1");
  DEVHANDLE h = connect("F1");
  create_app(h, "OLDAPP");
  ASSERT_EQ(1u, applications(h));

  DEVINFO in = format_info("New label", "SN-0042");
  auto key = key16(kNewKey);
  // Key length 16, then 8, 8, 0, which the token keeps as format_param, format_byte1 and
  // format_byte2.
  ASSERT_EQ(SAR_OK, VKF_FormatDev(h, &in, key.get(), 16, 8, 8, 0));

  DEVINFO out;
  ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &out));
  EXPECT_EQ("New label", text(out.Label, 32));
  EXPECT_EQ("SN-0042", text(out.SerialNumber, 32));
  EXPECT_EQ("ACME Corp", text(out.Manufacturer, 64));
  EXPECT_EQ("ACME CA", text(out.Issuer, 64));
  // TotalSpace 0 was passed, so the token's own capacity of 131072 is recorded.
  EXPECT_EQ(131072u, ULONG{out.TotalSpace});
  EXPECT_EQ(1056u - 32, ULONG{out.MaxBufferSize});  // not what offset 224 carried
  // OLDAPP is gone after the format.
  EXPECT_EQ(0u, applications(h));
  HAPPLICATION hidden = nullptr;
  EXPECT_EQ(SAR_OK, SKF_OpenApplication(h, kHiddenApp, &hidden));

  // The key field: the 16 given bytes, then zeros; the new key authenticates.
  const vtok::persistent_state& s = t.os().persistent();
  EXPECT_EQ(0, std::memcmp(s.dev_auth_key.data(), kNewKey, 16));
  EXPECT_EQ(8, s.format_param);
  EXPECT_EQ(8, s.format_byte1);
  EXPECT_EQ(0, s.format_byte2);
  EXPECT_EQ(SAR_OK, auth(h, kNewKey));
  // The format replaced the key, so the factory key must now fail.
  EXPECT_NE(SAR_OK, auth(h, kFactoryKey));
}

// Each row formats the same token again and checks the recorded space. A request of 0, anything
// above the capacity (including 0xFFFFFFFF) or exactly the capacity yields the capacity; 4096 and
// cap - 1 are kept. Free space equals total space right after a format.
TEST_F(VkfFormatTest, TotalSpaceIsTheCallersOnlyWhenNonZeroAndBelowTheCapacity) {
  plug("F2");
  DEVHANDLE h = connect("F2");
  ULONG cap = 0;
  ASSERT_EQ(SAR_OK, VKF_GetFSMaxCap(h, &cap));
  ASSERT_EQ(131072u, cap);
  const struct {
    ULONG requested, expected;
  } rows[] = {{0, cap}, {cap + 1, cap}, {0xFFFFFFFFu, cap}, {cap, cap}, {4096, 4096}, {cap - 1, cap - 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requested);
    DEVINFO in = format_info("L", "F2", r.requested);
    // Formatting with the factory key leaves that key in place, so every round can authenticate
    // the same way.
    ASSERT_EQ(SAR_OK, VKF_FormatDev(h, &in, const_cast<unsigned char*>(kFactoryKey), 16, 8, 8, 0));
    DEVINFO out;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &out));
    EXPECT_EQ(r.expected, ULONG{out.TotalSpace});
    EXPECT_EQ(r.expected, ULONG{out.FreeSpace});
  }
}

// The handler below takes the place of the token's own, so the format record is only captured and
// never applied. Layout checked: an 8-byte prefix, then record fields at fixed offsets, 32 key
// bytes at 288, then two single bytes.
TEST_F(VkfFormatTest, TheRecordOnTheWireIsBuiltFromTheCallersDevinfo) {
  vtok::token& t = plug("F3");
  DEVHANDLE h = connect("F3");
  std::vector<uint8_t> seen;
  // Catches the command registered under 0xC0, 0x00 and answers with status 0x9000, so
  // VKF_FormatDev still returns SAR_OK.
  t.os().register_handler(0xC0, 0x00, [&seen](vtok::card_os&, const vtok::command& c) {
    seen = c.data;
    return vtok::response::status(0x9000);
  });
  DEVINFO in = format_info("Lbl", "SER", 5000);
  in.Version.minor = 7;
  in.HWVersion.major = 3;
  in.FirmwareVersion.minor = 9;
  in.AlgSymCap = 0x01020304;
  in.FreeSpace = 0x0A0B0C0D;
  // 40 key bytes, more than the 32 the record holds, so the cut is visible.
  unsigned char key[40];
  for (int i = 0; i < 40; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
  ASSERT_EQ(SAR_OK, VKF_FormatDev(h, &in, key, 40, 0x21, 0x31, 0x41));
  // 330 = 8 prefix + 288 record fields + 32 key bytes + 2 single bytes.
  ASSERT_EQ(330u, seen.size());
  const uint8_t* rec = seen.data() + 8;
  EXPECT_EQ(0, std::memcmp(seen.data(), "yFRPElce", 8));
  // The caller's Version, major 1 and minor 7, appears twice in the first four bytes.
  const uint8_t version[] = {1, 7, 1, 7};
  EXPECT_EQ(0, std::memcmp(rec, version, 4));
  // The four text fields in a row: 64 Manufacturer + 64 Issuer + 32 Label + 32 SerialNumber = 192
  // bytes.
  EXPECT_EQ(0, std::memcmp(rec + 4, in.Manufacturer, 192));
  // Offset 196 holds the hardware major and 199 the firmware minor, one byte each.
  EXPECT_EQ(3, rec[196]);
  EXPECT_EQ(9, rec[199]);
  // AlgSymCap at 200 and FreeSpace at 220 are read in host byte order, unlike TotalSpace at 216.
  ULONG sym = 0, free_space = 0;
  std::memcpy(&sym, rec + 200, 4);
  std::memcpy(&free_space, rec + 220, 4);
  EXPECT_EQ(0x01020304u, sym);
  EXPECT_EQ(0x0A0B0C0Du, free_space);
  const uint8_t total[] = {0x00, 0x00, 0x13, 0x88};  // 5000, big-endian
  EXPECT_EQ(0, std::memcmp(rec + 216, total, 4));
  // Offset 224 holds the low 16 bits of the caller's MaxBufferSize, 0x12345 cut to 0x2345; the
  // words at 226 and 228 are fixed values.
  uint16_t w224 = 0, w226 = 0, w228 = 0;
  std::memcpy(&w224, rec + 224, 2);
  std::memcpy(&w226, rec + 226, 2);
  std::memcpy(&w228, rec + 228, 2);
  EXPECT_EQ(0x2345, w224);
  EXPECT_EQ(1, w226);
  EXPECT_EQ(2, w228);
  for (size_t i = 230; i < 288; ++i) EXPECT_EQ(0, rec[i]) << i;
  // At most 32 key bytes, then the two single bytes.
  EXPECT_EQ(0, std::memcmp(rec + 288, key, 32));
  // seen[328] is rec + 320, just past the 32 key bytes; 0x21 does not appear among these bytes.
  EXPECT_EQ(0x31, seen[328]);
  EXPECT_EQ(0x41, seen[329]);
}

// Bad arguments are refused with SAR_INVALIDPARAMERR: a handle that connect() never returned, null
// info or key, a key length of 0, and 256 where the parameter must fit in a byte.
TEST_F(VkfFormatTest, RefusedArgumentsAndFailuresSendNoFormat) {
  vtok::token& t = plug("F4");
  DEVHANDLE h = connect("F4");
  DEVINFO in = format_info("L", "F4");
  unsigned char* key = const_cast<unsigned char*>(kFactoryKey);
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatDev(reinterpret_cast<DEVHANDLE>(0x7777), &in, key, 16, 8, 8, 0));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatDev(h, nullptr, key, 16, 8, 8, 0));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatDev(h, &in, nullptr, 16, 8, 8, 0));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatDev(h, &in, key, 0, 8, 8, 0));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatDev(h, &in, key, 16, 256, 8, 0));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_FormatDev(reinterpret_cast<DEVHANDLE>(0x7777), 0));
  // The token refuses the capacity read: its status word, nothing formatted.
  t.os().register_handler(0xC0, 0x02, [](vtok::card_os&, const vtok::command&) {
    return vtok::response::status(0x6D00);
  });
  // The token's status word comes back unchanged as the result, and the label keeps the virtual
  // token's default.
  EXPECT_EQ(0x6D00u, VKF_FormatDev(h, &in, key, 16, 8, 8, 0));
  EXPECT_EQ("RX7100 virtual token", t.os().persistent().label);
}

// SKF_FormatDev keeps the label and serial number, uses 10, 10, 0 as the format parameters, and
// resets the key to the factory key even after ChangeDevAuthKey replaced it.
TEST_F(VkfFormatTest, SkfFormatDevKeepsTheDeviceInformationAndRestoresTheFactoryKey) {
  vtok::token& t = plug("F5");
  DEVHANDLE h = connect("F5");
  ASSERT_EQ(SAR_OK, SKF_SetLabel(h, const_cast<char*>("Kept label")));
  create_app(h, "APP1");
  // Succeeds because create_app left the device authenticated.
  ASSERT_EQ(SAR_OK, SKF_ChangeDevAuthKey(h, const_cast<unsigned char*>(kNewKey), 16));
  ASSERT_EQ(SAR_OK, SKF_FormatDev(h, 0));
  const vtok::persistent_state& s = t.os().persistent();
  EXPECT_EQ("Kept label", s.label);
  EXPECT_EQ("F5", s.device_serial_number());
  EXPECT_EQ(10, s.format_param);
  EXPECT_EQ(10, s.format_byte1);
  EXPECT_EQ(0, s.format_byte2);
  EXPECT_EQ(0, std::memcmp(s.dev_auth_key.data(), kFactoryKey, 16));
  EXPECT_EQ(0u, applications(h));
  EXPECT_EQ(SAR_OK, auth(h, kFactoryKey));
}

// VKF_FormatAllDev formats every plugged token and reports how many it formatted. Each token is
// left authenticated with the new key, and its OEM data holds the text, zero-padded to 128 bytes,
// with 0xFF at byte 128.
TEST_F(VkfFormatTest, FormatAllFormatsEveryTokenAuthenticatesAndWritesTheOemText) {
  vtok::token& a = plug("FA1");
  vtok::token& b = plug("FA2");
  DEVINFO in = format_info("Batch", "");  // an empty serial keeps each token's own
  ULONG count = 0;
  auto key = key16(kNewKey);
  ASSERT_EQ(SAR_OK, VKF_FormatAllDev(&in, key.get(), 16, const_cast<char*>("ACME"), 8, 8, &count));
  EXPECT_EQ(2u, count);
  for (vtok::token* t : {&a, &b}) {
    const vtok::persistent_state& s = t->os().persistent();
    SCOPED_TRACE(t->serial());
    EXPECT_EQ("Batch", s.label);
    EXPECT_EQ(t->serial(), s.device_serial_number());
    EXPECT_EQ(0, std::memcmp(s.dev_auth_key.data(), kNewKey, 16));
    EXPECT_TRUE(t->os().volatiles().device_authenticated);
    // Five bytes cover "ACME" and its terminator.
    EXPECT_EQ(0, std::memcmp(s.oem_data.data(), "ACME", 5));
    for (size_t i = 5; i < 128; ++i) EXPECT_EQ(0, s.oem_data[i]) << i;
    EXPECT_EQ(0xFF, s.oem_data[128]);
  }
}

// b's format handler refuses, so a is formatted, while b and c keep their default label and c
// keeps the factory key.
TEST_F(VkfFormatTest, FormatAllStopsAtTheFirstFailingToken) {
  vtok::token& a = plug("FB1");
  vtok::token& b = plug("FB2");
  vtok::token& c = plug("FB3");
  b.os().register_handler(0xC0, 0x00, [](vtok::card_os&, const vtok::command&) {
    return vtok::response::status(0x6D00);
  });
  DEVINFO in = format_info("Batch", "");
  // Preset to 77 so a count written on failure would show.
  ULONG count = 77;
  EXPECT_EQ(0x6D00u, VKF_FormatAllDev(&in, const_cast<unsigned char*>(kNewKey), 16, nullptr, 8, 8, &count));
  EXPECT_EQ(77u, count);
  EXPECT_EQ("Batch", a.os().persistent().label);
  EXPECT_EQ("RX7100 virtual token", b.os().persistent().label);
  EXPECT_EQ("RX7100 virtual token", c.os().persistent().label);
  EXPECT_EQ(0, std::memcmp(c.os().persistent().dev_auth_key.data(), kFactoryKey, 16));
}

// Key lengths 0, 8 and 24, a null key and a null count are each refused before any token is
// touched, so the label stays the default.
TEST_F(VkfFormatTest, FormatAllRefusesAKeyItCouldNotAuthenticateWithBeforeFormattingAnything) {
  vtok::token& a = plug("FC1");
  DEVINFO in = format_info("Batch", "");
  ULONG count = 0;
  unsigned char key[24] = {1};
  for (ULONG len : {0u, 8u, 24u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatAllDev(&in, key, len, nullptr, 8, 8, &count));
  }
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatAllDev(&in, nullptr, 16, nullptr, 8, 8, &count));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_FormatAllDev(&in, key, 16, nullptr, 8, 8, nullptr));
  EXPECT_EQ("RX7100 virtual token", a.os().persistent().label);
}

// Format status and capacity come straight from the token's state: device_status 1 on a fresh
// token reads as 1, then setting it to 0 reads as 0, and fs_capacity 65536 is what VKF_GetFSMaxCap
// returns.
TEST_F(VkfFormatTest, FormatStatusAndCapacityAreTheTokensAnswers) {
  vtok::token& t = plug("F6");
  DEVHANDLE h = connect("F6");
  ULONG status = 9, cap = 0;
  ASSERT_EQ(SAR_OK, VKF_GetDevFormatStatus(h, &status));
  EXPECT_EQ(1u, status);
  t.os().persistent().device_status = 0;
  t.os().persistent().fs_capacity = 65536;
  ASSERT_EQ(SAR_OK, VKF_GetDevFormatStatus(h, &status));
  EXPECT_EQ(0u, status);
  ASSERT_EQ(SAR_OK, VKF_GetFSMaxCap(h, &cap));
  EXPECT_EQ(65536u, cap);
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetDevFormatStatus(h, nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetFSMaxCap(reinterpret_cast<DEVHANDLE>(0x7777), &cap));
}

}  // namespace
