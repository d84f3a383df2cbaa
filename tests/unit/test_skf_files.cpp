// Files through the token API against the in-process virtual token: the
// argument checks, every rights value for reading and writing as nobody,
// user and administrator, the piece loops at the sizes around the transmit
// limit, short reads, listing and deletion, and the limit of the token the
// file is on when two tokens of different limits are connected.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "skf_objects_test_env.h"

namespace {

using namespace std::string_literals;
using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t seed = 1) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

class SkfFilesTest : public SkfObjectsTest {
 protected:
  // The file's contents as the token keeps them.
  bytes stored(const std::string& app, const std::string& file) {
    vtok::application_record* a = os().persistent().fs.find(app);
    if (!a) return {};
    vtok::file_record* f = a->files.find(file);
    return f ? f->data : bytes{};
  }

  std::string list_files(HAPPLICATION app) {
    ULONG size = 0;
    EXPECT_EQ(SAR_OK, SKF_EnumFiles(app, nullptr, &size));
    std::string list(size, '\0');
    EXPECT_EQ(SAR_OK, SKF_EnumFiles(app, list.data(), &size));
    list.resize(size);
    return list;
  }

  // The Le of every ReadFile the token received (INS 38).
  std::vector<int> read_pieces() {
    std::vector<int> out;
    for (const auto& a : cmdtest::apdus_seen(token()))
      if (a.size() > 4 && a[1] == 0x38) out.push_back(a[a.size() - 2] << 8 | a[a.size() - 1]);
    return out;
  }
};

TEST_F(SkfFilesTest, CreationArgumentsAreCheckedBeforeAnyCommand) {
  HAPPLICATION app = logged_in_app();
  struct refusal {
    const char* what;
    ULONG expected;
    std::function<ULONG()> call;
  };
  const std::string n32(32, 'n'), n33(33, 'n');
  const std::vector<refusal> cases = {
      {"33-byte name", SAR_NAMELENERR, [&] { return SKF_CreateFile(app, cs(n33), 1, 0xFF, 0xFF); }},
      {"size 65536", SAR_INDATALENERR, [&] { return SKF_CreateFile(app, cs("F"), 65536, 0xFF, 0xFF); }},
      {"read rights 0x02", SAR_INVALIDPARAMERR, [&] { return SKF_CreateFile(app, cs("F"), 1, 0x02, 0xFF); }},
      {"write rights 0x12", SAR_INVALIDPARAMERR, [&] { return SKF_CreateFile(app, cs("F"), 1, 0xFF, 0x12); }},
      {"null name", SAR_INVALIDPARAMERR, [&] { return SKF_CreateFile(app, nullptr, 1, 0xFF, 0xFF); }},
      {"unknown handle", SAR_INVALIDHANDLEERR, [&] { return SKF_CreateFile(dev_, cs("F"), 1, 0xFF, 0xFF); }},
      {"info of a 33-byte name", SAR_INVALIDPARAMERR, [&] { return SKF_GetFileInfo(app, cs(n33), nullptr); }},
      {"set info of a 33-byte name", SAR_INVALIDPARAMERR,
       [&] { BYTE b[8] = {}; return SKF_SetFileInfo(app, cs(n33), b); }},
      {"set info without bytes", SAR_INVALIDPARAMERR, [&] { return SKF_SetFileInfo(app, cs("F"), nullptr); }},
      {"list without size", SAR_INVALIDPARAMERR, [&] { return SKF_EnumFiles(app, nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    token().clear_record();
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(0u, commands()) << c.what;
  }
  EXPECT_EQ(SAR_OK, SKF_CreateFile(app, cs(n32), 65535, 0x11, 0x00));
  FILEATTRIBUTE info;
  std::memset(&info, 0x55, sizeof info);
  ASSERT_EQ(SAR_OK, SKF_GetFileInfo(app, cs(n32), &info));
  EXPECT_EQ(n32, std::string(info.FileName, 32));
  EXPECT_EQ(65535u, info.FileSize);
  EXPECT_EQ(0x11u, info.ReadRights);
  EXPECT_EQ(0x00u, info.WriteRights);
  EXPECT_EQ(SAR_OK, SKF_GetFileInfo(app, cs(n32), nullptr));
  EXPECT_EQ(SAR_FILE_ALREADY_EXIST, SKF_CreateFile(app, cs(n32), 1, 0xFF, 0xFF));
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_GetFileInfo(app, cs("none"), &info));
}

// Every rights value for reading and writing, as nobody, the user and the
// administrator. A refusal is SAR_USER_NOT_LOGGED_IN whether the library
// or the token refuses, and nothing changes on the token.
TEST_F(SkfFilesTest, EveryRightsValueForReadingAndWritingAsEachActor) {
  authenticate();
  HAPPLICATION setup = create_app("APP");
  const ULONG values[] = {0x00, 0x01, 0x10, 0x11, 0xFF};
  for (ULONG r : values) {
    const std::string name = "F" + std::to_string(r);
    ASSERT_EQ(SAR_OK, SKF_CreateFile(setup, cs(name), 4, r, r)) << r;
  }
  ASSERT_EQ(SAR_OK, SKF_CloseApplication(setup));  // drops the security state

  enum actor { nobody, user, admin };
  for (actor who : {nobody, user, admin}) {
    HAPPLICATION app = open_app("APP");
    ULONG retry = 0;
    if (who != nobody) {
      ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, who == user ? USER_TYPE : ADMIN_TYPE,
                                      cs(who == user ? kUserPin : kAdminPin), &retry));
    }
    for (ULONG r : values) {
      const std::string name = "F" + std::to_string(r);
      const bool allowed = r == 0xFF || (r == 0x11 && who != nobody) ||
                           (r == 0x10 && who == user) || (r == 0x01 && who == admin);
      const std::string what = name + " as " + std::to_string(who);
      const bytes before = stored("APP", name);
      const bytes data = pattern(4, static_cast<uint8_t>(10 * who + 1));
      EXPECT_EQ(allowed ? SAR_OK : SAR_USER_NOT_LOGGED_IN,
                SKF_WriteFile(app, cs(name), 0, const_cast<BYTE*>(data.data()), 4))
          << what;
      EXPECT_EQ(allowed ? data : before, stored("APP", name)) << what;
      BYTE buf[4] = {};
      ULONG len = sizeof buf;
      EXPECT_EQ(allowed ? SAR_OK : SAR_USER_NOT_LOGGED_IN,
                SKF_ReadFile(app, cs(name), 0, 4, buf, &len))
          << what;
      if (allowed) {
        EXPECT_EQ(stored("APP", name), bytes(buf, buf + len)) << what;
      }
    }
    ASSERT_EQ(SAR_OK, SKF_CloseApplication(app));
  }
}

// Creating, deleting and changing rights follow the application's
// create-file rights.
TEST_F(SkfFilesTest, CreateFileRightsOfTheApplication) {
  authenticate();
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev_, cs("ADM"), cs(kAdminPin), 6, cs(kUserPin), 6,
                                          SECURE_ADM_ACCOUNT, &app));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateFile(app, cs("F"), 8, 0xFF, 0xFF));
  login(app);
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateFile(app, cs("F"), 8, 0xFF, 0xFF));
  ULONG retry = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, ADMIN_TYPE, cs(kAdminPin), &retry));
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs("F"), 8, 0xFF, 0xFF));
  BYTE rights[8] = {0x10, 0, 0, 0, 0x01, 0, 0, 0};
  ASSERT_EQ(SAR_OK, SKF_SetFileInfo(app, cs("F"), rights));
  FILEATTRIBUTE info{};
  ASSERT_EQ(SAR_OK, SKF_GetFileInfo(app, cs("F"), &info));
  EXPECT_EQ(0x10u, info.ReadRights);
  EXPECT_EQ(0x01u, info.WriteRights);
  BYTE bad[8] = {0x02, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetFileInfo(app, cs("F"), bad));

  // A second handle without the administrator PIN can neither change nor
  // delete the file.
  HAPPLICATION other = open_app("ADM");
  ASSERT_EQ(SAR_OK, SKF_CloseApplication(app));
  ASSERT_EQ(SAR_OK, SKF_CloseApplication(other));
  other = open_app("ADM");
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_SetFileInfo(other, cs("F"), rights));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_DeleteFile(other, cs("F")));
  EXPECT_EQ("F\0\0"s, list_files(other));
}

// Sizes around the transmit limit L (1024 here) and the largest file go
// through the piece loops whole, in ceil(n / L) commands each way.
TEST_F(SkfFilesTest, PieceLoopsAtTheSizesAroundTheLimit) {
  HAPPLICATION app = logged_in_app();
  const ULONG L = 1024;
  for (ULONG n : std::vector<ULONG>{0, 1, L - 1, L, L + 1, 3000, 65535}) {
    const std::string name = "S" + std::to_string(n);
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs(name), n, 0xFF, 0x10)) << n;
    const bytes data = pattern(n, static_cast<uint8_t>(n));
    token().clear_record();
    ASSERT_EQ(SAR_OK, SKF_WriteFile(app, cs(name), 0, const_cast<BYTE*>(data.data()), n)) << n;
    EXPECT_EQ((n + L - 1) / L, commands_with_ins(0x3A)) << n;
    EXPECT_EQ(data, stored("APP", name)) << n;

    bytes back(n + 1, 0xEE);
    ULONG len = n;
    token().clear_record();
    ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs(name), 0, n, back.data(), &len)) << n;
    EXPECT_EQ(n, len);
    EXPECT_EQ(data, bytes(back.begin(), back.begin() + n)) << n;
    EXPECT_EQ(0xEE, back[n]) << n;
    EXPECT_EQ((n + L - 1) / L, commands_with_ins(0x38)) << n;
    if (n == 3000) {
      EXPECT_EQ(std::vector<int>({1024, 1024, 952}), read_pieces());
    }
  }
}

TEST_F(SkfFilesTest, ShortReadEndsTheLoopAndSizeQueries) {
  HAPPLICATION app = logged_in_app();
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs("F"), 1500, 0xFF, 0xFF));
  const bytes data = pattern(1500);
  ASSERT_EQ(SAR_OK, SKF_WriteFile(app, cs("F"), 0, const_cast<BYTE*>(data.data()), 1500));

  bytes buf(3000);
  ULONG len = 3000;
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs("F"), 0, 3000, buf.data(), &len));
  EXPECT_EQ(1500u, len);
  EXPECT_EQ(data, bytes(buf.begin(), buf.begin() + 1500));
  EXPECT_EQ(std::vector<int>({1024, 1024}), read_pieces()) << "the short second piece ends it";

  len = 100;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs("F"), 1490, 100, buf.data(), &len));
  EXPECT_EQ(10u, len);
  len = 100;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs("F"), 2000, 100, buf.data(), &len));
  EXPECT_EQ(0u, len);

  // A NULL buffer asks for the file's size; a length below the size asks
  // for a bigger buffer without a command.
  len = 10;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs("F"), 0, 10, nullptr, &len));
  EXPECT_EQ(1500u, len);
  len = 9;
  token().clear_record();
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ReadFile(app, cs("F"), 0, 10, buf.data(), &len));
  EXPECT_EQ(10u, len);
  EXPECT_EQ(0u, commands());
  // Past the end of the file nothing is written.
  EXPECT_EQ(SAR_NO_ROOM, SKF_WriteFile(app, cs("F"), 1499, buf.data(), 2));
  EXPECT_EQ(data, stored("APP", "F"));
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_ReadFile(app, cs("none"), 0, 10, buf.data(), &len));
}

// An offset plus length past 65535 would wrap in the 2-byte fields and
// reach the wrong place; NULL buffers with a length would be read or
// written through. Both are refused before any command.
TEST_F(SkfFilesTest, WrappingSpansAndNullBuffersAreRefused) {
  HAPPLICATION app = logged_in_app();
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs("F"), 65535, 0xFF, 0xFF));
  bytes buf(2048);
  struct refusal {
    const char* what;
    std::function<ULONG()> call;
  };
  const std::vector<refusal> cases = {
      {"read 65000+1000", [&] { ULONG l = 1000; return SKF_ReadFile(app, cs("F"), 65000, 1000, buf.data(), &l); }},
      {"read at 65536", [&] { ULONG l = 0; return SKF_ReadFile(app, cs("F"), 65536, 0, buf.data(), &l); }},
      {"read of 4 GiB - 1", [&] { ULONG l = 0xFFFFFFFF; return SKF_ReadFile(app, cs("F"), 1, 0xFFFFFFFF, buf.data(), &l); }},
      {"write 65000+1000", [&] { return SKF_WriteFile(app, cs("F"), 65000, buf.data(), 1000); }},
      {"write 1+65535", [&] { return SKF_WriteFile(app, cs("F"), 1, buf.data(), 65535); }},
      {"write from NULL", [&] { return SKF_WriteFile(app, cs("F"), 0, nullptr, 10); }},
      {"read without length", [&] { return SKF_ReadFile(app, cs("F"), 0, 10, buf.data(), nullptr); }},
  };
  for (const auto& c : cases) {
    token().clear_record();
    EXPECT_EQ(SAR_INVALIDPARAMERR, c.call()) << c.what;
    EXPECT_EQ(0u, commands()) << c.what;
  }
  token().clear_record();
  EXPECT_EQ(SAR_OK, SKF_WriteFile(app, cs("F"), 0, nullptr, 0));
  EXPECT_EQ(0u, commands());
  // The last byte of the largest file is reachable.
  const BYTE last = 0x5A;
  ASSERT_EQ(SAR_OK, SKF_WriteFile(app, cs("F"), 65534, const_cast<BYTE*>(&last), 1));
  ULONG len = 1;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(app, cs("F"), 65534, 1, buf.data(), &len));
  EXPECT_EQ(1u, len);
  EXPECT_EQ(0x5A, buf[0]);
}

TEST_F(SkfFilesTest, DeleteAndList) {
  HAPPLICATION app = logged_in_app();
  EXPECT_EQ(""s, list_files(app));
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs(n), 1, 0xFF, 0xFF));
  EXPECT_EQ("A\0B\0C\0\0"s, list_files(app));
  char small[4];
  ULONG size = sizeof small;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumFiles(app, small, &size));
  EXPECT_EQ(7u, size);

  ASSERT_EQ(SAR_OK, SKF_DeleteFile(app, cs("B")));
  EXPECT_EQ("A\0C\0\0"s, list_files(app));
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_DeleteFile(app, cs("B")));
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_GetFileInfo(app, cs("B"), nullptr));

  // A list longer than one answer of the token is collected whole.
  std::string whole = "A\0C\0"s;
  for (int i = 0; i < 30; ++i) {
    const std::string n = "a-rather-long-file-name-" + std::to_string(1000 + i);
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs(n), 0, 0xFF, 0xFF));
    whole += n + '\0';
  }
  whole += '\0';
  token().clear_record();
  EXPECT_EQ(whole, list_files(app));
  EXPECT_GT(commands_with_ins(0x34), 2u);

  // Files go with their application.
  ASSERT_EQ(SAR_OK, SKF_DeleteApplication(dev_, cs("APP")));
  HAPPLICATION again = create_app("APP");
  EXPECT_EQ(""s, list_files(again));
}

// With two tokens of different limits connected, each file goes in pieces
// of the limit of its own token, not of the token connected last.
TEST_F(SkfFilesTest, PiecesFollowTheTokenTheFileIsOn) {
  HAPPLICATION big = logged_in_app("BIG");  // token OBJ1, L = 1024
  vtok::token& small_token = plug("OBJ2");
  small_token.os().persistent().max_command_data = 256 + 32;  // L = 256
  DEVHANDLE small_dev = connect("OBJ2");
  ASSERT_NE(nullptr, small_dev);
  ASSERT_EQ(SAR_OK, VKF_DevAuth(small_dev, kFactoryAuthKey, 16));
  HAPPLICATION small = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateApplication(small_dev, cs("SMALL"), cs(kAdminPin), 6, cs(kUserPin),
                                          6, 0xFF, &small));
  const bytes data = pattern(1000);
  for (HAPPLICATION app : {big, small})
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app, cs("F"), 1000, 0xFF, 0xFF));

  token().clear_record();
  small_token.clear_record();
  ASSERT_EQ(SAR_OK, SKF_WriteFile(big, cs("F"), 0, const_cast<BYTE*>(data.data()), 1000));
  ASSERT_EQ(SAR_OK, SKF_WriteFile(small, cs("F"), 0, const_cast<BYTE*>(data.data()), 1000));
  EXPECT_EQ(1u, commands_with_ins(0x3A));
  size_t small_writes = 0;
  for (const auto& a : cmdtest::apdus_seen(small_token))
    if (a.size() > 1 && a[1] == 0x3A) ++small_writes;
  EXPECT_EQ(4u, small_writes);

  bytes back(1000);
  ULONG len = 1000;
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_ReadFile(big, cs("F"), 0, 1000, back.data(), &len));
  EXPECT_EQ(data, back);
  EXPECT_EQ(std::vector<int>({1000}), read_pieces());
}

}  // namespace
