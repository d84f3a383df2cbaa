// Device information, label, the transmit length taken from the token,
// raw transmit and the lock functions, against virtual tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card_os.h"
#include "skf_device_test_env.h"
#include "token_api/gm_sc_mgr.h"

namespace {

using namespace std::string_literals;

// Reads a fixed-size text field up to its first NUL or `size` bytes, whichever comes first, so a
// field filled to the end with no terminator still compares as its full text.
std::string text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Answers the device information commands with `len` bytes of data and 9000.
void answer_devinfo_with(vtok::token& t, size_t len) {
  // Replaces the token's handler for CLA 0x80, INS 0x04 whatever the P1, so the full and the short
  // information record both get this same over-long answer; `len` is captured by value.
  t.os().register_handler(0x80, 0x04, [len](vtok::card_os&, const vtok::command&) {
    vtok::response r;
    r.data.assign(len, 0x41);
    return r;
  });
}

TEST_F(SkfDeviceTest, DeviceInformationIsConvertedFromTheTokensRecord) {
  plug("A1");
  DEVHANDLE h = connect("A1");
  DEVINFO info;
  // Filling the record with 0xEE first shows that every field, Reserved included, is written by
  // the conversion rather than left over.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
  EXPECT_EQ(1, info.Version.major);
  EXPECT_EQ(0, info.Version.minor);
  EXPECT_EQ("RX7100", text(info.Manufacturer, 64));
  EXPECT_EQ("RX7100", text(info.Issuer, 64));
  EXPECT_EQ("RX7100 virtual token", text(info.Label, 32));
  EXPECT_EQ("A1", text(info.SerialNumber, 32));
  EXPECT_EQ(2, info.HWVersion.major);
  EXPECT_EQ(1, info.FirmwareVersion.major);
  EXPECT_EQ(0x0000051Fu, ULONG{info.AlgSymCap});
  EXPECT_EQ(0x00030700u, ULONG{info.AlgAsymCap});
  EXPECT_EQ(0x00000007u, ULONG{info.AlgHashCap});  // no fingerprint sensor
  EXPECT_EQ(0x00000401u, ULONG{info.DevAuthAlgId});
  EXPECT_EQ(131072u, ULONG{info.TotalSpace});
  EXPECT_EQ(131072u, ULONG{info.FreeSpace});
  // With the default token these are 1056 - 32 = 1024 and 1056 - 101 = 955, the same pair the 1056
  // row of the transmit-length table gives.
  EXPECT_EQ(1056u - 32, ULONG{info.MaxBufferSize});
  EXPECT_EQ(1056u - 101, ULONG{info.MaxECCBufferSize});
  for (BYTE b : info.Reserved) EXPECT_EQ(0, b);

  ULONG caps = 0, feature = 0;
  DEVINFO info2;
  ASSERT_EQ(SAR_OK, VKF_GetDeviceCaps(h, &info2, &caps, &feature));
  EXPECT_EQ(0, std::memcmp(&info, &info2, sizeof info));
  EXPECT_EQ(2u, caps);
  EXPECT_EQ(1u, feature);
  EXPECT_EQ(SAR_OK, VKF_GetDeviceCaps(h, &info2, nullptr, nullptr));

  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetDevInfo(h, nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetDeviceCaps(h, nullptr, &caps, &feature));
  // An unknown handle is an argument error, not a removed device.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetDevInfo(reinterpret_cast<DEVHANDLE>(0x7777), &info));
}

TEST_F(SkfDeviceTest, FingerprintTokensReportTheExtraHashBitsOnlyInTheStandardRecord) {
  vtok::token_config c;
  c.serial = "FP";
  c.feature = 3;
  bus().plug(c);
  DEVHANDLE h = connect("FP");
  DEVINFO info;
  ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
  // Feature 3 adds the bits 0x80080000 to the standard record only; VKF_GetDeviceCaps below keeps
  // 0x7 and passes the feature value through unchanged.
  EXPECT_EQ(0x80080007u, ULONG{info.AlgHashCap});
  ULONG caps = 0, feature = 0;
  ASSERT_EQ(SAR_OK, VKF_GetDeviceCaps(h, &info, &caps, &feature));
  EXPECT_EQ(0x00000007u, ULONG{info.AlgHashCap});
  EXPECT_EQ(3u, feature);
}

TEST_F(SkfDeviceTest, TransmitLengthComesFromTheTokenOnlyWithinWhatAFrameCarries) {
  struct row {
    uint16_t max_command_data;  // L
    int transmit_len;
    ULONG max_buffer, max_ecc_buffer;  // as reported in DEVINFO
  };
  // Traced from the rows: the transmit length is L - 32 when that lies in 16..1024 and 1024
  // otherwise (L=47 gives 15, too small; L=1057 gives 1025, too large). MaxBufferSize is L - 32
  // and MaxECCBufferSize L - 101, each stopping at 0, so L=544 gives 512 and 443 while L=20 gives
  // 0 and 0.
  const row rows[] = {
      {1056, 1024, 1024, 955},
      {544, 512, 512, 443},
      {48, 16, 16, 0},  // the smallest accepted
      {47, 1024, 15, 0},
      {33, 1024, 1, 0},
      {20, 1024, 0, 0},  // below the overhead: no wrap-around
      {0, 1024, 0, 0},
      {1057, 1024, 1025, 956},
      {5000, 1024, 4968, 4899},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.max_command_data);
    const std::string serial = "L" + std::to_string(n++);
    vtok::token& t = plug(serial);
    // L is set before connecting because the connect reads the record; setting 777 first shows the
    // connect overwrites the global length even when it falls back to 1024.
    t.os().persistent().max_command_data = r.max_command_data;
    set_max_transmit_len(777);
    DEVHANDLE h = connect(serial.c_str());
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(r.transmit_len, get_max_transmit_len());
    EXPECT_EQ(static_cast<uint32_t>(r.transmit_len),
              gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h)->get_max_transmit_len());
    DEVINFO info;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    EXPECT_EQ(r.max_buffer, ULONG{info.MaxBufferSize});
    EXPECT_EQ(r.max_ecc_buffer, ULONG{info.MaxECCBufferSize});
  }
}

TEST_F(SkfDeviceTest, AnswerThatDoesNotFitIsAFailureEvenWithStatus9000) {
  vtok::token& t = plug("A1");
  DEVHANDLE h = connect("A1");
  answer_devinfo_with(t, 300);  // longer than the 288-byte record
  DEVINFO info;
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(SAR_FAIL, SKF_GetDevInfo(h, &info));
  EXPECT_EQ(0xEE, static_cast<unsigned char>(info.Manufacturer[0]));
  EXPECT_EQ(SAR_FAIL, VKF_GetDeviceCaps(h, &info, nullptr, nullptr));
  char label[32], serial[32];
  EXPECT_EQ(SAR_FAIL, VKF_GetDevInfo(h, label, serial));  // the short record, too

  // The same answer while connecting: no device object is made.
  gm_sc_mgr::get_dev_ptr()->clear();
  DEVHANDLE h2 = nullptr;
  // Connect reads the same record, so it fails too and the manager stays empty.
  EXPECT_EQ(SAR_FAIL, SKF_ConnectDev(const_cast<char*>("A1"), &h2));
  EXPECT_EQ(0, gm_sc_mgr::get_dev_ptr()->count());

  // A status word is mapped.
  t.os().register_handler(0x80, 0x04, [](vtok::card_os&, const vtok::command&) {
    return vtok::response::status(0x6A80);
  });
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ConnectDev(const_cast<char*>("A1"), &h2));
}

// Answers GetDevInfo with `full` bytes and GetShortDevInfo with `short_len`
// bytes of a plausible record (serial "A1" where the answer reaches it).
void answer_records_with(vtok::token& t, size_t full, size_t short_len) {
  // P1 0 selects the full record, any other P1 the short one; registering again replaces the
  // previous handler, so each table row below sees only its own lengths.
  t.os().register_handler(0x80, 0x04, [full, short_len](vtok::card_os&, const vtok::command& c) {
    vtok::response r;
    if (c.p1 == 0) {
      r.data.assign(full, 0);
      // Written only when the answer reaches offset 225, so short answers stay all zeros.
      if (full > 226) r.data[225] = 0x20;  // maximum command data length 0x0020..
    } else {
      r.data.assign(short_len, 0);
      if (short_len > 33) {
        // The serial starts at offset 32 of the short record, after a 32-byte label field.
        r.data[32] = 'A';
        r.data[33] = '1';
      }
    }
    return r;
  });
}

TEST_F(SkfDeviceTest, ShortInformationAnswersAreRefusedNotReadAsZeros) {
  vtok::token& t = plug("A1");
  DEVHANDLE h = connect("A1");
  struct row {
    size_t full, short_len;
    ULONG rv;
  };
  // The record is read up to its capability word (230 bytes), the short
  // record up to the serial number (64 bytes).
  const row rows[] = {{0, 68, SAR_FAIL},   {2, 68, SAR_FAIL},  {229, 68, SAR_FAIL},
                      {230, 68, SAR_OK},   {288, 68, SAR_OK},  {288, 0, SAR_FAIL},
                      {288, 63, SAR_FAIL}, {288, 64, SAR_OK}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.full) + "/" + std::to_string(r.short_len));
    answer_records_with(t, r.full, r.short_len);
    const ULONG full_rv = r.full >= 230 ? SAR_OK : SAR_FAIL;
    const ULONG short_rv = r.short_len >= 64 ? SAR_OK : SAR_FAIL;
    // Checks the table against the rule: the full record decides first and the short one counts
    // only once the full one succeeds; for example {288, 63} gives OK then 63 < 64, so SAR_FAIL.
    ASSERT_EQ(r.rv, full_rv == SAR_OK ? short_rv : full_rv);
    DEVINFO info;
    EXPECT_EQ(full_rv, SKF_GetDevInfo(h, &info));
    ULONG caps = 0, feature = 0;
    EXPECT_EQ(full_rv, VKF_GetDeviceCaps(h, &info, &caps, &feature));
    char label[32], serial[32];
    EXPECT_EQ(short_rv, VKF_GetDevInfo(h, label, serial));

    // Connecting reads the record too; listing reads the short record.
    gm_sc_dev_mgr& devs = *gm_sc_mgr::get_dev_ptr();
    const int before = devs.count();
    DEVHANDLE h2 = nullptr;
    EXPECT_EQ(full_rv, SKF_ConnectDev(const_cast<char*>("A1"), &h2));
    EXPECT_EQ(before + (full_rv == SAR_OK ? 1 : 0), devs.count());
    if (h2) SKF_DisConnectDev(h2);
    // Listing depends on the short record alone, so a short answer below 64 bytes yields an empty
    // list.
    EXPECT_EQ(short_rv == SAR_OK ? "A1\0\0"s : ""s, enum_list());
  }
}

TEST_F(SkfDeviceTest, ShortInformationTextsAreBoundedTo32Bytes) {
  vtok::token_config c;
  c.serial = std::string(32, 'S');
  c.label = std::string(32, 'L');
  bus().plug(c);
  DEVHANDLE h = connect(c.serial.c_str());
  char label[40], serial[40];
  std::memset(label, '#', sizeof label);
  std::memset(serial, '#', sizeof serial);
  ASSERT_EQ(SAR_OK, VKF_GetDevInfo(h, label, serial));
  // Exactly 32 bytes are copied with no terminator; the 33rd byte keeps its '#'.
  EXPECT_EQ(std::string(32, 'L') + "#", std::string(label, 33));  // not terminated, no byte more
  EXPECT_EQ(std::string(32, 'S') + "#", std::string(serial, 33));

  ASSERT_EQ(SAR_OK, SKF_SetLabel(h, const_cast<char*>("short")));
  ASSERT_EQ(SAR_OK, VKF_GetDevInfo(h, label, serial));
  // A shorter label comes back NUL-terminated inside the 32 bytes.
  EXPECT_STREQ("short", label);
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetDevInfo(h, nullptr, serial));
}

TEST_F(SkfDeviceTest, LabelsUpTo31CharactersAreWritten) {
  plug("A1");
  DEVHANDLE h = connect("A1");
  const std::string l31(31, 'x'), l32(32, 'y');
  struct row {
    const char* label;
    ULONG rv;
  };
  const row rows[] = {{l31.c_str(), SAR_OK}, {l32.c_str(), SAR_INVALIDPARAMERR}, {"", SAR_INVALIDPARAMERR},
                      {nullptr, SAR_INVALIDPARAMERR}};
  for (const row& r : rows) EXPECT_EQ(r.rv, SKF_SetLabel(h, const_cast<char*>(r.label)));
  DEVINFO info;
  ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
  EXPECT_EQ(l31, text(info.Label, 32));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetLabel(reinterpret_cast<DEVHANDLE>(0x7777), const_cast<char*>("a")));
}

TEST_F(SkfDeviceTest, TransmitAppliesTheSizeProtocol) {
  plug("A1");
  DEVHANDLE h = connect("A1");
  BYTE random8[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};

  // No length query: it would run the command once for the length and
  // again for the data. Refused before anything is sent.
  vtok::token& t = *bus().find("A1");
  t.clear_record();
  ULONG len = 0;
  // A null output buffer is refused before anything is sent: len stays 0 and the token's record of
  // commands stays empty.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Transmit(h, random8, sizeof random8, nullptr, &len));
  EXPECT_EQ(0u, len);
  EXPECT_TRUE(t.record().empty());

  BYTE small[4];
  std::memset(small, 0xCC, sizeof small);
  len = sizeof small;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_Transmit(h, random8, sizeof random8, small, &len));
  // The answer needs 8 data bytes plus the 2-byte status word, 10 in all; the short buffer is not
  // touched.
  EXPECT_EQ(10u, len);
  for (BYTE b : small) EXPECT_EQ(0xCC, b);

  BYTE resp[64];
  len = sizeof resp;
  ASSERT_EQ(SAR_OK, SKF_Transmit(h, random8, sizeof random8, resp, &len));
  ASSERT_EQ(10u, len);
  EXPECT_EQ(0x90, resp[8]);
  EXPECT_EQ(0x00, resp[9]);

  // The token's status word is not interpreted.
  BYTE unknown[] = {0x80, 0xEE, 0x00, 0x00};
  len = sizeof resp;
  // An unknown instruction still gives SAR_OK with the token's 2-byte status word returned as
  // data.
  ASSERT_EQ(SAR_OK, SKF_Transmit(h, unknown, sizeof unknown, resp, &len));
  ASSERT_EQ(2u, len);
  EXPECT_EQ(0x6D, resp[0]);

  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Transmit(h, nullptr, 4, resp, &len));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Transmit(h, random8, 0, resp, &len));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Transmit(h, random8, sizeof random8, resp, nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Transmit(reinterpret_cast<DEVHANDLE>(0x7777), random8, 7, resp, &len));

  bus().unplug("A1");
  len = sizeof resp;
  EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_Transmit(h, random8, sizeof random8, resp, &len));
  // After removal the raw error word stays readable through the stale handle, as it does with a
  // null handle in the listing tests.
  EXPECT_EQ(0x8003u, SKF_GetLastDevError(h));
}

TEST_F(SkfDeviceTest, LockFunctionsIgnoreUnknownHandles) {
  plug("A1");
  DEVHANDLE h = connect("A1");
  const DEVHANDLE unknown = reinterpret_cast<DEVHANDLE>(0x7777);
  // Connected, unknown and null handles all get SAR_OK from the four lock and transaction calls.
  for (DEVHANDLE d : {h, unknown, static_cast<DEVHANDLE>(nullptr)}) {
    EXPECT_EQ(SAR_OK, SKF_LockDev(d, 1000));
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(d));
    EXPECT_EQ(SAR_OK, SKF_BeginTransaction(d));
    EXPECT_EQ(SAR_OK, SKF_EndTransaction(d));
  }
}

}  // namespace
