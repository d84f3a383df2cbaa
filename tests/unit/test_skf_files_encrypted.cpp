// Encrypted file reads and writes through the token API against the
// in-process virtual token: write then read back at many split points and
// piece sizes, the last-piece flags, the short piece ending the flag-0
// phase, and the arguments refused before any command.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "skf_objects_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t seed = 3) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 9));
  return b;
}

// A crypt command seen on the wire: P1 (the last flag) and the length the
// piece carries (read: the length asked for; write: the data length).
struct crypt_piece {
  int last;
  int len;
  bool operator==(const crypt_piece& o) const { return last == o.last && len == o.len; }
};

class SkfEncryptedFilesTest : public SkfObjectsTest {
 protected:
  void SetUp() override {
    SkfObjectsTest::SetUp();
    app_ = logged_in_app();
    cont_ = create_container(app_, "C");
    key_ = session_key(cont_);
  }

  // An SM4 session key set in the container.
  HANDLE session_key(HCONTAINER c) {
    BYTE k[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    HANDLE key = nullptr;
    EXPECT_EQ(SAR_OK, SKF_SetSessionKey(c, k, 0x401 /* SM4-ECB */, &key));
    return key;
  }

  bytes stored(const std::string& file) {
    vtok::file_record* f = os().persistent().fs.find("APP")->files.find(file);
    return f ? f->data : bytes{};
  }

  std::vector<crypt_piece> pieces(uint8_t ins) {
    std::vector<crypt_piece> out;
    for (const auto& a : cmdtest::apdus_seen(token())) {
      if (a.size() < 16 || a[1] != ins) continue;
      // 4 header bytes, 00, Lc (2), then the data.
      const uint8_t* d = a.data() + 7;
      const size_t name_len = ins == 0x54 ? (d[6] << 8 | d[7]) : (d[4] << 8 | d[5]);
      const int len = ins == 0x54 ? (d[4] << 8 | d[5]) : (d[6 + name_len] << 8 | d[7 + name_len]);
      out.push_back({a[2], len});
    }
    return out;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER cont_ = nullptr;
  HANDLE key_ = nullptr;
};

TEST_F(SkfEncryptedFilesTest, WriteThenReadBackAtSeveralSplitPoints) {
  const ULONG half = 512;  // L = 1024
  for (ULONG n : std::vector<ULONG>{0, 1, half - 1, half, half + 1, 2 * half, 3000}) {
    const std::string name = "E" + std::to_string(n);
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app_, cs(name), n, 0x10, 0x10)) << n;
    const bytes plain = pattern(n, static_cast<uint8_t>(n));
    ASSERT_EQ(SAR_OK, SKF_EncryptWriteFile(key_, cs(name), 0, const_cast<BYTE*>(plain.data()), n))
        << n;
    const bytes whole = stored(name);
    if (n > 0) {
      EXPECT_NE(plain, whole) << n;
    }

    for (ULONG split : std::vector<ULONG>{0, 1, 15, 16, half - 1, half, half + 1, n / 2, n}) {
      if (split > n) continue;
      // Written in two calls cut at `split`: the same stored bytes.
      ASSERT_EQ(SAR_OK, SKF_WriteFile(app_, cs(name), 0, bytes(n + 1).data(), n));
      ASSERT_EQ(SAR_OK, SKF_EncryptWriteFile(key_, cs(name), split,
                                             const_cast<BYTE*>(plain.data()) + split, n - split));
      ASSERT_EQ(SAR_OK,
                SKF_EncryptWriteFile(key_, cs(name), 0, const_cast<BYTE*>(plain.data()), split));
      EXPECT_EQ(whole, stored(name)) << n << " split at " << split;

      // Read in two calls cut at `split`: the plain bytes.
      bytes back(n + 1, 0xEE);
      ULONG a = split, b = n - split;
      ASSERT_EQ(SAR_OK, SKF_EncryptReadFile(key_, cs(name), 0, split, back.data(), &a));
      ASSERT_EQ(SAR_OK, SKF_EncryptReadFile(key_, cs(name), split, n - split, back.data() + split, &b));
      EXPECT_EQ(split, a);
      EXPECT_EQ(n - split, b);
      EXPECT_EQ(plain, bytes(back.begin(), back.begin() + n)) << n << " split at " << split;
      EXPECT_EQ(0xEE, back[n]);
    }
  }
}

TEST_F(SkfEncryptedFilesTest, PiecesAndLastFlags) {
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app_, cs("F"), 2000, 0xFF, 0xFF));
  const bytes plain = pattern(2000);
  // Exactly 2 x L/2: two flag-0 pieces and an empty flag-1 piece.
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_EncryptWriteFile(key_, cs("F"), 0, const_cast<BYTE*>(plain.data()), 1024));
  EXPECT_EQ(std::vector<crypt_piece>({{0, 512}, {0, 512}, {1, 0}}), pieces(0x56));
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_EncryptWriteFile(key_, cs("F"), 1024, const_cast<BYTE*>(plain.data()) + 1024, 976));
  EXPECT_EQ(std::vector<crypt_piece>({{0, 512}, {1, 464}}), pieces(0x56));

  bytes back(3000);
  ULONG len = 100;
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_EncryptReadFile(key_, cs("F"), 0, 100, back.data(), &len));
  EXPECT_EQ(std::vector<crypt_piece>({{1, 100}}), pieces(0x54));
  len = 1024;
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_EncryptReadFile(key_, cs("F"), 0, 1024, back.data(), &len));
  EXPECT_EQ(std::vector<crypt_piece>({{0, 512}, {0, 512}, {1, 0}}), pieces(0x54));
  EXPECT_EQ(1024u, len);

  // The file ends inside the second flag-0 piece: the final request asks
  // for what is left of the caller's size, at the advanced offset.
  len = 3000;
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_EncryptReadFile(key_, cs("F"), 1200, 1500, back.data(), &len));
  EXPECT_EQ(std::vector<crypt_piece>({{0, 512}, {0, 512}, {1, 1500 - 800}}), pieces(0x54));
  EXPECT_EQ(800u, len);
  EXPECT_EQ(bytes(plain.begin() + 1200, plain.end()), bytes(back.begin(), back.begin() + 800));
}

TEST_F(SkfEncryptedFilesTest, ArgumentsRefusedBeforeAnyCommand) {
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app_, cs("F"), 100, 0xFF, 0xFF));
  bytes buf(2048);
  struct refusal {
    const char* what;
    ULONG expected;
    std::function<ULONG()> call;
  };
  const std::vector<refusal> cases = {
      {"read into NULL", SAR_INVALIDPARAMERR,
       [&] { ULONG l = 10; return SKF_EncryptReadFile(key_, cs("F"), 0, 10, nullptr, &l); }},
      {"write from NULL", SAR_INVALIDPARAMERR,
       [&] { return SKF_EncryptWriteFile(key_, cs("F"), 0, nullptr, 10); }},
      {"read 65000+1000", SAR_INVALIDPARAMERR,
       [&] { ULONG l = 1000; return SKF_EncryptReadFile(key_, cs("F"), 65000, 1000, buf.data(), &l); }},
      {"write 60000+6000", SAR_INVALIDPARAMERR,
       [&] { return SKF_EncryptWriteFile(key_, cs("F"), 60000, buf.data(), 6000); }},
      {"length below the size", SAR_BUFFER_TOO_SMALL,
       [&] { ULONG l = 9; return SKF_EncryptReadFile(key_, cs("F"), 0, 10, buf.data(), &l); }},
      {"no length", SAR_INVALIDPARAMERR,
       [&] { return SKF_EncryptReadFile(key_, cs("F"), 0, 10, buf.data(), nullptr); }},
      {"33-byte name", SAR_INVALIDPARAMERR,
       [&] { return SKF_EncryptWriteFile(key_, cs(std::string(33, 'n')), 0, buf.data(), 1); }},
      {"application handle as key", SAR_INVALIDHANDLEERR,
       [&] { return SKF_EncryptWriteFile(app_, cs("F"), 0, buf.data(), 1); }},
      {"no handle", SAR_INVALIDHANDLEERR,
       [&] { ULONG l = 1; return SKF_EncryptReadFile(nullptr, cs("F"), 0, 1, buf.data(), &l); }},
  };
  for (const auto& c : cases) {
    token().clear_record();
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(0u, commands()) << c.what;
  }
  // A NULL buffer with length 0 closes an empty write on the token.
  token().clear_record();
  EXPECT_EQ(SAR_OK, SKF_EncryptWriteFile(key_, cs("F"), 0, nullptr, 0));
  EXPECT_EQ(std::vector<crypt_piece>({{1, 0}}), pieces(0x56));
  ULONG l = 4;
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_EncryptReadFile(key_, cs("none"), 0, 4, buf.data(), &l));
}

}  // namespace
