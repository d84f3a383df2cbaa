// File command functions against the virtual token: the APDUs on the wire,
// the answer lengths they insist on, arguments refused before anything is
// sent, and the token's own rules (rights, the end of the file, pieces of
// the name list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apdu/apdu_registry.h"
#include "cmd_fixture.h"
#include <openssl/evp.h>

#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "rx7100_files.h"
#include "rx7100_objects.h"

using cmdtest::apdu_bytes;
using cmdtest::bytes;

namespace {

// Turns a string into its bytes with no terminating zero.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Lays out an 80-byte application record. The name goes in bytes 0–31. "admin1" goes at 32 with
// its length 6 at byte 51, and "user12" at 52 with its length at 71. The create rights go
// little-endian at 72–75, and 76–79 stay zero. The name must fit in 32 bytes.
bytes app_record(const std::string& name, uint32_t create_rights) {
  bytes r(80, 0);
  std::memcpy(r.data(), name.data(), name.size());
  std::memcpy(r.data() + 32, "admin1", 6);
  r[51] = 6;
  std::memcpy(r.data() + 52, "user12", 6);
  r[71] = 6;
  for (int i = 0; i < 4; ++i) r[72 + i] = static_cast<uint8_t>(create_rights >> (8 * i));
  return r;
}

// The 44-byte create record as the token reads it, built here on its own.
bytes file_record(const std::string& name, uint32_t size, uint32_t read, uint32_t write) {
  // The size is big-endian while both rights words are little-endian. For example, a size of 300
  // becomes 00 00 01 2C, and read rights 0x10 become 10 00 00 00.
  bytes r(44, 0);
  std::memcpy(r.data(), name.data(), name.size());
  for (int i = 0; i < 4; ++i) {
    r[32 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    r[36 + i] = static_cast<uint8_t>(read >> (8 * i));
    r[40 + i] = static_cast<uint8_t>(write >> (8 * i));
  }
  return r;
}

// The stored form of plain bytes at `offset` of file `name` under an SM4
// key, computed here on its own: keystream block i is SM4-ECB of the first
// 16 bytes of SM3(name) XOR i (big-endian).
bytes sm4_file_stream_xor(const uint8_t* key, const std::string& name, size_t offset,
                          const bytes& in) {
  // Only the first 16 of the 32 SM3 digest bytes form the counter block.
  unsigned char n[32];
  unsigned int nl = 0;
  EVP_Digest(name.data(), name.size(), n, &nl, EVP_sm3(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding is turned off and each update encrypts exactly one 16-byte block, so ECB produces a
  // single keystream block per call.
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  bytes out = in;
  // The keystream block is recomputed for every byte from its absolute position p. The block index
  // is p/16 and the byte within it is p%16. For example, offset 57 uses byte 9 of block 3.
  for (size_t p = offset; p < offset + in.size(); ++p) {
    unsigned char block[16], ks[16];
    std::memcpy(block, n, 16);
    const uint64_t i = p / 16;
    // The block index is XORed big-endian into the last 8 bytes of the digest prefix.
    for (int b = 0; b < 8; ++b) block[15 - b] ^= static_cast<unsigned char>(i >> (8 * b));
    int len = 0;
    EVP_EncryptUpdate(ctx, ks, &len, block, 16);
    // The output is indexed relative to offset while the keystream uses the absolute position.
    // This is why pieces computed separately line up.
    out[p - offset] ^= ks[p % 16];
  }
  EVP_CIPHER_free(c);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class FileCommands : public cmdtest::cmd_fixture {
 protected:
  // An application created on the token and opened: its id. `security`
  // is the token's verified-PIN bits for it (1 admin, 2 user).
  int open_new_app(uint32_t create_rights = 0xFF, uint32_t security = 0) {
    // Marks the device as authenticated directly in the token's volatile state, instead of going
    // through the authentication command, before the application is created.
    os().volatiles().device_authenticated = true;
    const bytes rec = app_record("APP", create_rights);
    EXPECT_EQ(0, app_create_application(h_, rec.data(), static_cast<int>(rec.size())));
    unsigned char answer[10];
    EXPECT_EQ(0, app_open_application(h_, "APP", answer, sizeof answer));
    // The application id is read big-endian from answer bytes 8 and 9; 00 02 gives 2, which
    // appears as P2 0x02 on the wire.
    const int id = answer[8] << 8 | answer[9];
    // The verified-PIN bits are written straight into the token's state for this 16-bit id.
    os().volatiles().security[static_cast<uint16_t>(id)] = security;
    // Clearing the record leaves the setup commands out of each test's only_apdu checks.
    token().clear_record();
    return id;
  }

  int create(int app, const std::string& name, uint32_t size, uint32_t read = 0xFF,
             uint32_t write = 0xFF) {
    const bytes rec = file_record(name, size, read, write);
    return app_create_file(h_, app, rec.data(), static_cast<int>(rec.size()));
  }

  void set_security(int app, uint32_t bits) {
    os().volatiles().security[static_cast<uint16_t>(app)] = bits;
  }
};

TEST_F(FileCommands, FileCommandsOnTheWire) {
  const int app = open_new_app();
  const bytes rec = file_record("F1", 300, 0x10, 0x01);
  // The request carries the application id in P2 and the 44-byte record unchanged as the body.
  ASSERT_EQ(0, app_create_file(h_, app, rec.data(), 44));
  EXPECT_EQ(apdu_bytes({0x80, 0x30, 0x00, 0x02}, rec), only_apdu());
  token().clear_record();

  unsigned int size = 0, read = 0, write = 0;
  ASSERT_EQ(0, app_get_file_info(h_, app, "F1", &size, &read, &write));
  // The name is the body and Le is 12, the exact information length that AnswerLengthsAreChecked
  // insists on.
  EXPECT_EQ(apdu_bytes({0x80, 0x36, 0x00, 0x02}, text("F1"), 12), only_apdu());
  EXPECT_EQ(300u, size);
  EXPECT_EQ(0x10u, read);
  EXPECT_EQ(0x01u, write);
  token().clear_record();

  unsigned char list[64];
  int len = sizeof list;
  ASSERT_EQ(0, app_enum_files(h_, app, list, &len));
  // The list uses Le 0, and its answer is each name followed by a NUL plus one final NUL, so one
  // file gives "F1\0\0".
  EXPECT_EQ(apdu_bytes({0x80, 0x34, 0x00, 0x02}, {}, 0), only_apdu());
  EXPECT_EQ(std::string("F1\0\0", 4), std::string(reinterpret_cast<char*>(list), len));
  token().clear_record();

  // Read rights 0xFF and write rights 0x11, each little-endian over 4 bytes.
  const unsigned char rights[8] = {0xFF, 0, 0, 0, 0x11, 0, 0, 0};
  set_security(app, 0);  // create-file rights 0xFF: anyone may change them
  ASSERT_EQ(0, app_set_file_info(h_, app, "F1", rights, 8));
  // The body is 40 bytes: the name zero-padded to 32 bytes, then the 8 rights bytes.
  bytes info(40, 0);
  info[0] = 'F';
  info[1] = '1';
  std::copy(rights, rights + 8, info.begin() + 32);
  EXPECT_EQ(apdu_bytes({0xC0, 0x50, 0x00, 0x02}, info), only_apdu());
  ASSERT_EQ(0, app_get_file_info(h_, app, "F1", &size, &read, &write));
  EXPECT_EQ(0xFFu, read);
  EXPECT_EQ(0x11u, write);
  token().clear_record();

  set_security(app, 2);
  const unsigned char data[3] = {7, 8, 9};
  ASSERT_EQ(0, app_write_file(h_, app, "F1", 0x0102, data, 3));
  // The write body is app id, offset (0x0102), name length, name, data length and data, each
  // number big-endian over 2 bytes.
  EXPECT_EQ(apdu_bytes({0x80, 0x3A, 0x00, 0x00},
                       {0x00, 0x02, 0x01, 0x02, 0x00, 0x02, 'F', '1', 0x00, 0x03, 7, 8, 9}),
            only_apdu());
  token().clear_record();

  unsigned char got[8] = {};
  len = 4;
  ASSERT_EQ(0, app_read_file(h_, app, "F1", 0x0101, &len, got));
  // The read body puts the wanted length (4) before the name length, in the reverse order of
  // write. Le repeats the 4.
  EXPECT_EQ(apdu_bytes({0x80, 0x38, 0x00, 0x00},
                       {0x00, 0x02, 0x01, 0x01, 0x00, 0x04, 0x00, 0x02, 'F', '1'}, 4),
            only_apdu());
  EXPECT_EQ(4, len);
  // Reading from 0x0101 returns one byte that was never written, as 0, followed by the 7 8 9
  // written at 0x0102.
  EXPECT_EQ(bytes({0, 7, 8, 9}), bytes(got, got + 4));
  token().clear_record();

  // Deletion may take the token a while.
  std::unique_ptr<apdu> del(get_apdu_mgr()->create_apdu_delete_file(app, "F1"));
  ASSERT_NE(nullptr, del);
  EXPECT_EQ(10000, del->get_comm_timeout());
  ASSERT_EQ(0, app_delete_file(h_, app, "F1"));
  EXPECT_EQ(apdu_bytes({0x80, 0x32, 0x00, 0x02}, text("F1")), only_apdu());
  // Once deleted, the file is unknown to the token and its information request is rejected with
  // 0x6A93.
  EXPECT_EQ(2, app_get_file_info(h_, app, "F1", &size, &read, &write));
  EXPECT_EQ(0x6A93, get_last_sw());
}

TEST_F(FileCommands, EncryptedFormsOnTheWire) {
  // Scripted answers: only the encoding is looked at here.
  answer(0xC0, 0x56, {});
  const unsigned char data[2] = {0xAB, 0xCD};
  // The arguments are app 2, container 3, key 4, name "F", offset 0x10, two data bytes and last
  // flag 1. The last flag becomes P1. The body holds app, offset, name length and name, data
  // length, then app, container and key again, then the data.
  ASSERT_EQ(0, app_crypt_write_file(h_, 2, 3, 4, "F", 0x10, data, 2, 1));
  EXPECT_EQ(apdu_bytes({0xC0, 0x56, 0x01, 0x00}, {0x00, 0x02, 0x00, 0x10, 0x00, 0x01, 'F', 0x00,
                                                  0x02, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0xAB,
                                                  0xCD}),
            only_apdu());
  token().clear_record();
  // A null pointer with length 0 is accepted. With last flag 0, P1 is 0 and only the header fields
  // are sent.
  ASSERT_EQ(0, app_crypt_write_file(h_, 2, 3, 4, "F", 0, nullptr, 0, 0));
  EXPECT_EQ(apdu_bytes({0xC0, 0x56, 0x00, 0x00}, {0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'F', 0x00,
                                                  0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04}),
            only_apdu());
  token().clear_record();

  answer(0xC0, 0x54, {1, 2, 3});
  unsigned char got[4] = {};
  int len = 4;
  // The read body is app, offset 0x20, wanted length 4, name length and name, then the three ids.
  // The 3 bytes answered come back with len set to 3.
  ASSERT_EQ(0, app_crypt_read_file(h_, 2, 3, 4, "F", 0x20, &len, got, 0));
  EXPECT_EQ(apdu_bytes({0xC0, 0x54, 0x00, 0x00}, {0x00, 0x02, 0x00, 0x20, 0x00, 0x04, 0x00, 0x01,
                                                  'F', 0x00, 0x02, 0x00, 0x03, 0x00, 0x04},
                       4),
            only_apdu());
  EXPECT_EQ(3, len);
  EXPECT_EQ(bytes({1, 2, 3}), bytes(got, got + 3));
}

// Answers of the wrong length: the information must be exactly 12 bytes,
// a read must not bring more than asked for (nothing is copied then).
TEST_F(FileCommands, AnswerLengthsAreChecked) {
  // The 9s act as sentinels showing that the outputs are left alone on failure.
  unsigned int size = 9, read = 9, write = 9;
  answer(0x80, 0x36, bytes(11, 0));
  // An 11-byte answer gives result 3. A 13-byte answer gives 1 with 0x8005. Both stay apart from
  // the exact 12 bytes.
  EXPECT_EQ(3, app_get_file_info(h_, 2, "F", &size, &read, &write));
  answer(0x80, 0x36, bytes(13, 0));
  EXPECT_EQ(1, app_get_file_info(h_, 2, "F", &size, &read, &write));
  EXPECT_EQ(0x8005, get_last_sw());
  EXPECT_EQ(9u, size);

  answer(0x80, 0x38, bytes(5, 0xEE));
  unsigned char buf[8] = {};
  int len = 4;
  // Five bytes answered for four asked fail, keep len at 4, and copy nothing.
  EXPECT_EQ(1, app_read_file(h_, 2, "F", 0, &len, buf));
  EXPECT_EQ(0x8005, get_last_sw());
  EXPECT_EQ(4, len);
  EXPECT_EQ(bytes(8, 0), bytes(buf, buf + 8));
  answer(0xC0, 0x54, bytes(1, 0xEE));
  len = 0;
  // One byte answered exceeds the zero asked, and the buffer stays zero.
  EXPECT_EQ(1, app_crypt_read_file(h_, 2, 3, 4, "F", 0, &len, buf, 1));
  EXPECT_EQ(bytes(8, 0), bytes(buf, buf + 8));
  answer(0x80, 0x38, bytes(2, 0xEE));
  len = 4;
  // A shorter answer is accepted and len shrinks to the count received.
  EXPECT_EQ(0, app_read_file(h_, 2, "F", 0, &len, buf));
  EXPECT_EQ(2, len);
}

TEST_F(FileCommands, ArgumentsOutOfRangeAreRefusedBeforeSending) {
  const bytes rec = file_record("F", 1, 0xFF, 0xFF);
  const unsigned char data[4] = {};
  unsigned char buf[4];
  unsigned int u = 0;
  // A 121-byte name is refused by read, while delete already refuses 33 bytes. The name limits
  // therefore differ per command.
  const std::string long_name(121, 'n');
  struct refusal {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<refusal> cases = {
      {"record of 43 bytes", [&] { return app_create_file(h_, 2, rec.data(), 43); }},
      {"app id 65536", [&] { return app_create_file(h_, 65536, rec.data(), 44); }},
      {"name of 33 bytes", [&] { return app_delete_file(h_, 2, std::string(33, 'n').c_str()); }},
      {"empty name", [&] { return app_get_file_info(h_, 2, "", &u, &u, &u); }},
      {"null output", [&] { return app_get_file_info(h_, 2, "F", &u, nullptr, &u); }},
      {"7 information bytes", [&] { return app_set_file_info(h_, 2, "F", data, 7); }},
      {"offset 65536", [&] { int n = 1; return app_read_file(h_, 2, "F", 65536, &n, buf); }},
      {"read of 0 bytes", [&] { int n = 0; return app_read_file(h_, 2, "F", 0, &n, buf); }},
      {"read of 65536 bytes", [&] { int n = 65536; return app_read_file(h_, 2, "F", 0, &n, buf); }},
      {"null read buffer", [&] { int n = 1; return app_read_file(h_, 2, "F", 0, &n, nullptr); }},
      {"name of 121 bytes", [&] { int n = 1; return app_read_file(h_, 2, long_name.c_str(), 0, &n, buf); }},
      {"write of -1 bytes", [&] { return app_write_file(h_, 2, "F", 0, data, -1); }},
      {"null write data", [&] { return app_write_file(h_, 2, "F", 0, nullptr, 3); }},
      {"write offset -1", [&] { return app_write_file(h_, 2, "F", -1, data, 3); }},
      {"last flag 2", [&] { return app_crypt_write_file(h_, 2, 3, 4, "F", 0, data, 4, 2); }},
      {"key id 65536", [&] { return app_crypt_write_file(h_, 2, 3, 65536, "F", 0, data, 4, 1); }},
      {"crypt read of 65536", [&] { int n = 65536; return app_crypt_read_file(h_, 2, 3, 4, "F", 0, &n, buf, 1); }},
  };
  // Each refusal gives result 1 with 0x8001 and sends nothing.
  for (const auto& c : cases) {
    token().clear_record();
    EXPECT_EQ(1, c.call()) << c.what;
    EXPECT_EQ(0x8001, get_last_sw()) << c.what;
    EXPECT_TRUE(cmdtest::apdus_seen(token()).empty()) << c.what;
  }
}

TEST_F(FileCommands, TokenEnforcesTheRightsOfTheFileAndTheApplication) {
  // Create-file rights 0x10 with no PIN bits set, so creating the file is refused with 0x6982.
  const int app = open_new_app(0x10);  // create-file rights: user
  EXPECT_EQ(2, create(app, "F", 4, 0x01, 0x11));
  EXPECT_EQ(0x6982, get_last_sw());
  set_security(app, 2);
  ASSERT_EQ(0, create(app, "F", 4, 0x01, 0x11));
  // A second file with the same name gets 0x6A92.
  EXPECT_EQ(2, create(app, "F", 4));
  EXPECT_EQ(0x6A92, get_last_sw());

  unsigned char buf[4];
  int len = 4;
  // Read rights 0x01 require the administrator bit, and user bits 2 do not satisfy them.
  EXPECT_EQ(2, app_read_file(h_, app, "F", 0, &len, buf));  // read rights: administrator
  EXPECT_EQ(0x6982, get_last_sw());
  const unsigned char data[2] = {1, 2};
  EXPECT_EQ(0, app_write_file(h_, app, "F", 0, data, 2));  // write rights: either
  // The admin bit alone allows the read but not the delete guarded by user create rights. The
  // rights bits are matched as a set, not as a ranking.
  set_security(app, 1);
  len = 4;
  EXPECT_EQ(0, app_read_file(h_, app, "F", 0, &len, buf));
  EXPECT_EQ(bytes({1, 2, 0, 0}), bytes(buf, buf + 4));
  EXPECT_EQ(2, app_delete_file(h_, app, "F"));  // create-file rights: user
  EXPECT_EQ(0x6982, get_last_sw());
  set_security(app, 0);
  EXPECT_EQ(2, app_write_file(h_, app, "F", 0, data, 2));
  EXPECT_EQ(0x6982, get_last_sw());

  // Malformed records and rights values.
  set_security(app, 2);
  // A size of 65536, read rights 0x02 and an unknown application are each rejected with their own
  // status.
  EXPECT_EQ(2, create(app, "G", 65536));
  EXPECT_EQ(0x6A80, get_last_sw());
  EXPECT_EQ(2, create(app, "G", 1, 0x02));
  EXPECT_EQ(0x6A80, get_last_sw());
  EXPECT_EQ(2, create(app + 1, "G", 1));
  EXPECT_EQ(0x6A88, get_last_sw());
}

TEST_F(FileCommands, ReadsEndShortAndWritesStayInsideTheFile) {
  const int app = open_new_app();
  ASSERT_EQ(0, create(app, "F", 10));
  const bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(0, app_write_file(h_, app, "F", 0, ten.data(), 10));
  unsigned char buf[16];
  int len = 16;
  // Sixteen bytes asked from offset 6 of a 10-byte file return the 4 that remain.
  ASSERT_EQ(0, app_read_file(h_, app, "F", 6, &len, buf));
  EXPECT_EQ(bytes({6, 7, 8, 9}), bytes(buf, buf + len));
  // Offsets at or past the end, up to the largest accepted 65535, succeed with length 0.
  for (int offset : {10, 11, 65535}) {
    len = 16;
    ASSERT_EQ(0, app_read_file(h_, app, "F", offset, &len, buf)) << offset;
    EXPECT_EQ(0, len) << offset;
  }
  const unsigned char two[2] = {0xAA, 0xBB};
  // Offset 9 plus 2 bytes would end at 11, past size 10, so the write is refused. Offset 8 ends
  // exactly at 10 and is allowed.
  EXPECT_EQ(2, app_write_file(h_, app, "F", 9, two, 2));
  EXPECT_EQ(0x6A84, get_last_sw());
  EXPECT_EQ(0, app_write_file(h_, app, "F", 8, two, 2));
  len = 16;
  ASSERT_EQ(0, app_read_file(h_, app, "F", 0, &len, buf));
  EXPECT_EQ(bytes({0, 1, 2, 3, 4, 5, 6, 7, 0xAA, 0xBB}), bytes(buf, buf + len));
  // An empty file: created, listed, read as nothing.
  ASSERT_EQ(0, create(app, "EMPTY", 0));
  len = 16;
  ASSERT_EQ(0, app_read_file(h_, app, "EMPTY", 0, &len, buf));
  EXPECT_EQ(0, len);
}

// A long list comes in pieces that never cut a name; the next command of
// the same application continues it.
TEST_F(FileCommands, LongNameListComesInPieces) {
  const int app = open_new_app();
  std::string whole;
  // Each name is 25 characters plus its NUL. With the final NUL, the whole list is 20×26+1 = 521
  // bytes, so at most 256 per piece needs at least three pieces.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "file-with-a-long-name-" + std::to_string(100 + i);
    ASSERT_EQ(0, create(app, name, 1)) << i;
    whole += name + '\0';
  }
  whole += '\0';
  std::string got;
  int pieces = 0;
  do {
    unsigned char buf[2048];
    int len = sizeof buf;
    ASSERT_EQ(0, app_enum_files(h_, app, buf, &len));
    ASSERT_LE(len, 256);
    // A piece followed by more data must end on a NUL, meaning a name boundary.
    if (get_last_sw() == RX_SW_MORE_DATA) {
      ASSERT_EQ(0, buf[len - 1]);
    }
    got.append(reinterpret_cast<char*>(buf), len);
    ++pieces;
  } while (get_last_sw() == RX_SW_MORE_DATA && pieces < 20);
  EXPECT_EQ(whole, got);
  EXPECT_GT(pieces, 1);
  // 64 files at most.
  for (int i = 20; i < 64; ++i) ASSERT_EQ(0, create(app, "f" + std::to_string(i), 0)) << i;
  EXPECT_EQ(2, create(app, "one-too-many", 0));
  EXPECT_EQ(0x6A84, get_last_sw());
}

// Encrypted writes store the pinned keystream form, whatever the split of
// the data; encrypted reads give the plain bytes back at any split.
TEST_F(FileCommands, EncryptedPiecesStandAlone) {
  // Opened with user bits 2, which the encrypted write needs under write rights 0x10.
  const int app = open_new_app(0xFF, 2);
  int cont = 0, key = 0;
  ASSERT_EQ(0, app_create_container(h_, app, "C", &cont));
  const unsigned char k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(0, app_set_container_session_key(h_, app, cont, 0x401, k, 16, &key));
  ASSERT_EQ(0, create(app, "secret", 100, 0xFF, 0x10));
  bytes plain(100);
  // Plaintext byte i is 3i+1 modulo 256, so no byte in it is zero.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3 + 1);

  ASSERT_EQ(0, app_crypt_write_file(h_, app, cont, key, "secret", 0, plain.data(), 100, 1));
  // The stored bytes are taken straight from the token's persistent file system, bypassing any
  // command.
  const bytes whole = os().persistent().fs.find("APP")->files.find("secret")->data;
  // The stored form must equal the helper's keystream formula byte for byte, and must differ from
  // the plaintext.
  EXPECT_EQ(sm4_file_stream_xor(k, "secret", 0, plain), whole);
  EXPECT_NE(plain, whole);

  // Pieces in another order and of odd sizes store the same bytes.
  ASSERT_EQ(0, create(app, "F2", 100));
  // The pieces cover 57–99, 0–6 and 7–56, out of order and all with last flag 0. The keystream
  // depends only on the absolute offset, so the stored result is unchanged.
  const std::vector<std::pair<int, int>> pieces = {{57, 43}, {0, 7}, {7, 50}};
  for (const auto& pc : pieces)
    ASSERT_EQ(0, app_crypt_write_file(h_, app, cont, key, "F2", pc.first,
                                      plain.data() + pc.first, pc.second, 0));
  EXPECT_EQ(sm4_file_stream_xor(k, "F2", 0, plain),
            os().persistent().fs.find("APP")->files.find("F2")->data);

  // The splits fall on and around the 16-byte block edges. Split 0 skips the first read, and split
  // 100 sends a zero-length second read at the end of the file.
  for (int split : {0, 1, 15, 16, 17, 63, 99, 100}) {
    unsigned char buf[100] = {};
    int first = split, second = 100 - split;
    if (first > 0) {
      ASSERT_EQ(0, app_crypt_read_file(h_, app, cont, key, "secret", 0, &first, buf, 0));
    }
    ASSERT_EQ(0, app_crypt_read_file(h_, app, cont, key, "secret", split, &second, buf + split, 1));
    EXPECT_EQ(split, first);
    EXPECT_EQ(100 - split, second);
    EXPECT_EQ(plain, bytes(buf, buf + 100)) << split;
  }
  // Plain reads see the stored form; a read past the end is short.
  unsigned char buf[16];
  int len = 16;
  // A plain read returns the stored keystream form, not the plaintext.
  ASSERT_EQ(0, app_read_file(h_, app, "secret", 0, &len, buf));
  EXPECT_EQ(bytes(whole.begin(), whole.begin() + 16), bytes(buf, buf + 16));
  len = 16;
  // Offset 95 of a 100-byte file leaves only 5 bytes.
  ASSERT_EQ(0, app_crypt_read_file(h_, app, cont, key, "secret", 95, &len, buf, 1));
  EXPECT_EQ(5, len);

  // The rights and the key are checked; a refused write changes nothing.
  set_security(app, 0);
  EXPECT_EQ(2, app_crypt_write_file(h_, app, cont, key, "secret", 0, plain.data(), 1, 1));
  EXPECT_EQ(0x6982, get_last_sw());
  set_security(app, 2);
  // An unknown key handle gets 0x6A8C for both writing and reading.
  EXPECT_EQ(2, app_crypt_write_file(h_, app, cont, key + 1, "secret", 0, plain.data(), 1, 1));
  EXPECT_EQ(0x6A8C, get_last_sw());
  len = 4;
  EXPECT_EQ(2, app_crypt_read_file(h_, app, cont, key + 1, "secret", 0, &len, buf, 1));
  EXPECT_EQ(0x6A8C, get_last_sw());
  // Offset 99 plus 2 would end past byte 100, so the write is refused with 0x6A84.
  EXPECT_EQ(2, app_crypt_write_file(h_, app, cont, key, "secret", 99, plain.data(), 2, 1));
  EXPECT_EQ(0x6A84, get_last_sw());
  // After all the refusals the stored file still matches its earlier snapshot.
  EXPECT_EQ(whole, os().persistent().fs.find("APP")->files.find("secret")->data);
}

}  // namespace
