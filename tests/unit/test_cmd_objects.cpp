// Application, container, certificate and PIN command functions against the
// virtual token: the APDUs on the wire, the answer lengths they insist on,
// the 0x6A9E pieces and the PIN block.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "rx7100_objects.h"

using cmdtest::apdu_bytes;
using cmdtest::bytes;

namespace {

// The string's bytes without a terminating zero. The tests use it for names sent on the wire.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The 80-byte record as the token reads it, built here on its own.
bytes record(const std::string& name, const std::string& admin, const std::string& user,
             uint8_t retries = 6, uint32_t rights = 0xFF) {
  // The layout is written here independently: name from byte 0, administrator PIN from 32 with its
  // retry count at 51, user PIN from 52 with its count at 71, and rights at 72..75. Everything
  // else is zero.
  bytes r(80, 0);
  std::memcpy(r.data(), name.data(), name.size());
  std::memcpy(r.data() + 32, admin.data(), admin.size());
  r[51] = retries;
  std::memcpy(r.data() + 52, user.data(), user.size());
  r[71] = retries;
  // Rights are written little-endian, so 0x01020304 gives r[72] = 0x04 up to r[75] = 0x01.
  for (int i = 0; i < 4; ++i) r[72 + i] = static_cast<uint8_t>(rights >> (8 * i));
  return r;
}

// Reference SM4-ECB computed with OpenSSL rather than with the library under test, so the expected
// PIN block is built independently. The key is read as 16 bytes.
bytes sm4_ecb(const uint8_t* key, const bytes& in) {
  bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr);
  // With padding off, 16 bytes in give 16 bytes out, and the final call adds nothing.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_free(c);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class ObjectCommands : public cmdtest::cmd_fixture {
 protected:
  // An application created on the token and opened: its id.
  int open_new_app(const std::string& name = "APP") {
    // The flag is set directly in the token's volatile state so that creating an application goes
    // through.
    os().volatiles().device_authenticated = true;
    const bytes rec = record(name, "admin1", "user12");
    EXPECT_EQ(0, app_create_application(h_, rec.data(), static_cast<int>(rec.size())));
    unsigned char answer[10];
    EXPECT_EQ(0, app_open_application(h_, name.c_str(), answer, sizeof answer));
    // The id is in the last two bytes of the 10-byte open answer, big-endian.
    const int id = answer[8] << 8 | answer[9];
    os().volatiles().security[static_cast<uint16_t>(id)] = 2;  // user verified
    // Clearing the record means the calling test sees only its own commands.
    token().clear_record();
    return id;
  }
};

TEST_F(ObjectCommands, ApplicationCommandsOnTheWire) {
  os().volatiles().device_authenticated = true;
  const bytes rec = record("APP", "admin1", "user12");
  ASSERT_EQ(0, app_create_application(h_, rec.data(), 80));
  // The 80-byte record is sent unchanged as the command data.
  EXPECT_EQ(apdu_bytes({0x80, 0x20, 0x00, 0x00}, rec), only_apdu());
  token().clear_record();

  unsigned char answer[10];
  ASSERT_EQ(0, app_open_application(h_, "APP", answer, sizeof answer));
  // The name is sent without a terminator, and ten answer bytes are expected back.
  EXPECT_EQ(apdu_bytes({0x80, 0x26, 0x00, 0x00}, text("APP"), 10), only_apdu());
  const int id = answer[8] << 8 | answer[9];
  EXPECT_EQ(1 + 1, id) << "the hidden application holds id 1";
  token().clear_record();

  unsigned char list[64];
  int len = sizeof list;
  ASSERT_EQ(0, app_enum_applications(h_, list, &len));
  EXPECT_EQ(apdu_bytes({0x80, 0x22, 0x00, 0x00}, {}, 0), only_apdu());
  // Each name is terminated by a zero, and the list ends with one more zero.
  EXPECT_EQ(std::string("APP\0\0", 5), std::string(reinterpret_cast<char*>(list), len));
  token().clear_record();

  ASSERT_EQ(0, app_close_application(h_, id));
  // Closing sends only the two-byte id, 0x0002.
  EXPECT_EQ(apdu_bytes({0x80, 0x28, 0x00, 0x00}, {0x00, 0x02}), only_apdu());
  token().clear_record();
  ASSERT_EQ(0, app_delete_application(h_, "APP"));
  EXPECT_EQ(apdu_bytes({0x80, 0x24, 0x00, 0x00}, text("APP")), only_apdu());

  // Open of a name the token does not know: result 2, its status kept.
  EXPECT_EQ(2, app_open_application(h_, "APP", answer, sizeof answer));
  EXPECT_EQ(0x6A88, get_last_sw());
}

TEST_F(ObjectCommands, ContainerCommandsOnTheWire) {
  const int app = open_new_app();
  int id = -1;
  ASSERT_EQ(0, app_create_container(h_, app, "C1", &id));
  // The data is the application id followed by the name. A two-byte container id is expected, and
  // the first container gets id 1.
  EXPECT_EQ(apdu_bytes({0x80, 0x40, 0x00, 0x00}, {0x00, 0x02, 'C', '1'}, 2), only_apdu());
  EXPECT_EQ(1, id);
  token().clear_record();
  ASSERT_EQ(0, app_open_container(h_, app, "C1", &id));
  EXPECT_EQ(apdu_bytes({0x80, 0x42, 0x00, 0x00}, {0x00, 0x02, 'C', '1'}, 2), only_apdu());
  token().clear_record();
  unsigned char type = 9, a = 9, b = 9;
  unsigned int va = 9, vb = 9;
  ASSERT_EQ(0, app_get_container_info(h_, app, "C1", &type, &va, &vb, &a, &b));
  // Eleven answer bytes are read. A new container has type 0 and all four other fields 0.
  EXPECT_EQ(apdu_bytes({0x80, 0x4A, 0x00, 0x00}, {0x00, 0x02, 'C', '1'}, 11), only_apdu());
  EXPECT_EQ(0, type);
  EXPECT_EQ(0u, va + vb + a + b);
  token().clear_record();
  char name[8];
  int len = sizeof name;
  ASSERT_EQ(0, app_get_container_name(h_, app, 0, name, &len));
  // This command uses CLA 0xC0 and sends the application id and a two-byte index.
  EXPECT_EQ(apdu_bytes({0xC0, 0x74, 0x00, 0x00}, {0x00, 0x02, 0x00, 0x00}, 0), only_apdu());
  EXPECT_EQ("C1", std::string(name, len));
  len = 1;
  // A room of 1 for the 2-byte name gives 3 and the length needed.
  EXPECT_EQ(3, app_get_container_name(h_, app, 0, name, &len));
  EXPECT_EQ(2, len);
  token().clear_record();

  const bytes ext = {1, 2, 3};
  ASSERT_EQ(0, app_set_container_ex_info(h_, app, 1, 0x1234, 3, ext.data()));
  // P1P2 carry the tag 0x1234. The data is application id, container id, then the caller's bytes.
  EXPECT_EQ(apdu_bytes({0xC0, 0x70, 0x12, 0x34}, {0, 2, 0, 1, 1, 2, 3}), only_apdu());
  token().clear_record();
  unsigned char got[8];
  len = 2;
  EXPECT_EQ(3, app_get_container_ex_info(h_, app, 1, 0x1234, &len, got));
  EXPECT_EQ(apdu_bytes({0xC0, 0x72, 0x12, 0x34}, {0, 2, 0, 1}, 2), only_apdu());
  EXPECT_EQ(3, len) << "the length needed";
  // len now holds 3 from the failed call, so the same call succeeds without being reset.
  ASSERT_EQ(0, app_get_container_ex_info(h_, app, 1, 0x1234, &len, got));
  EXPECT_EQ(ext, bytes(got, got + len));
  token().clear_record();

  ASSERT_EQ(0, app_close_container(h_, app, 1));
  EXPECT_EQ(apdu_bytes({0x80, 0x44, 0x00, 0x00}, {0, 2, 0, 1}), only_apdu());
  token().clear_record();
  ASSERT_EQ(0, app_delete_container(h_, app, "C1"));
  EXPECT_EQ(apdu_bytes({0x80, 0x48, 0x00, 0x00}, {0, 2, 'C', '1'}), only_apdu());
  // Opening the deleted container gives 2 with status 0x6A88 kept.
  EXPECT_EQ(2, app_open_container(h_, app, "C1", &id));
  EXPECT_EQ(0x6A88, get_last_sw());
}

// Answers of the wrong length are refused, not read past or half used.
TEST_F(ObjectCommands, AnswersOfTheWrongLengthAreRefused) {
  struct row {
    const char* what;
    uint8_t cla, ins;
    size_t answer_len;
    std::function<int(void*)> call;
  };
  unsigned char buf[16];
  int id = 0;
  unsigned char t, a, b;
  unsigned int va, vb;
  // The lengths each call insists on: a container id of 2 bytes, container info of 11 and an open
  // answer of 10. Each row is one byte off either way.
  const std::vector<row> rows = {
      {"container id of 1 byte", 0x80, 0x40, 1, [&](void* h) { return app_create_container(h, 2, "C", &id); }},
      {"container id of 3 bytes", 0x80, 0x42, 3, [&](void* h) { return app_open_container(h, 2, "C", &id); }},
      {"container info of 10 bytes", 0x80, 0x4A, 10,
       [&](void* h) { return app_get_container_info(h, 2, "C", &t, &va, &vb, &a, &b); }},
      {"container info of 12 bytes", 0x80, 0x4A, 12,
       [&](void* h) { return app_get_container_info(h, 2, "C", &t, &va, &vb, &a, &b); }},
      {"open answer of 9 bytes", 0x80, 0x26, 9,
       [&](void* h) { return app_open_application(h, "A", buf, sizeof buf); }},
  };
  for (const row& r : rows) {
    answer(r.cla, r.ins, bytes(r.answer_len, 0x11));
    // A wrong length gives result 1 and status RX_SW_DECODE_FAILED rather than a partly filled
    // output.
    EXPECT_EQ(1, r.call(h_)) << r.what;
    EXPECT_EQ(RX_SW_DECODE_FAILED, get_last_sw()) << r.what;
  }
  // A buffer below 10 bytes for the open answer: 3, nothing sent.
  token().clear_record();
  // This refusal comes from the caller's buffer, before any traffic, and gives 3 rather than 1.
  EXPECT_EQ(3, app_open_application(h_, "A", buf, 9));
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

TEST_F(ObjectCommands, ArgumentsThatCannotBeSentAreRefusedBeforeAnyTraffic) {
  unsigned char buf[16];
  int len = sizeof buf, id = 0;
  // A 127-character container name is refused. So are id 0x10000, a 33-character or empty
  // application name, application id -1 and a null certificate given length 10.
  const std::string long_name(127, 'c');
  EXPECT_EQ(1, app_open_container(h_, 1, long_name.c_str(), &id));
  EXPECT_EQ(1, app_open_container(h_, 0x10000, "C", &id));
  EXPECT_EQ(1, app_delete_application(h_, std::string(33, 'a').c_str()));
  EXPECT_EQ(1, app_delete_application(h_, ""));
  EXPECT_EQ(1, app_enum_containers(h_, -1, buf, &len));
  EXPECT_EQ(1, app_import_certificate(h_, 1, 1, 1, nullptr, 10));
  // An empty PIN cannot be sent (a PIN beyond 32 bytes is cut, not refused:
  // test_cmd_pin.cpp).
  EXPECT_EQ(1, app_verify_pin(h_, buf, 1, 1, ""));
  // PIN type 2 is refused, as was the empty PIN before it. The last refusal sets
  // RX_SW_ENCODE_FAILED.
  EXPECT_EQ(1, app_verify_pin(h_, buf, 2, 1, "123456"));
  EXPECT_EQ(RX_SW_ENCODE_FAILED, get_last_sw());
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

TEST_F(ObjectCommands, ListPiecesAndEmptyMoreDataAnswers) {
  // 0x6A9E is taken like 0x9000, with whatever data came along.
  answer(0x80, 0x46, text(std::string("A\0B\0", 4)), RX_SW_MORE_DATA);
  unsigned char buf[16];
  int len = sizeof buf;
  // Four list bytes arrive with 0x6A9E: the call returns 0, sets len to 4 and leaves the status
  // readable, so the caller can tell that more follows.
  ASSERT_EQ(0, app_enum_containers(h_, 2, buf, &len));
  EXPECT_EQ(4, len);
  EXPECT_EQ(RX_SW_MORE_DATA, get_last_sw());
  // 0x6A9E with no data still succeeds, with len 0.
  answer(0x80, 0x46, {}, RX_SW_MORE_DATA);
  len = sizeof buf;
  ASSERT_EQ(0, app_enum_containers(h_, 2, buf, &len));
  EXPECT_EQ(0, len);
  // A list longer than the buffer: 3 and the length needed.
  answer(0x80, 0x22, bytes(40, 'x'));
  len = sizeof buf;
  EXPECT_EQ(3, app_enum_applications(h_, buf, &len));
  EXPECT_EQ(40, len);
}

TEST_F(ObjectCommands, CertificateImportChainsAtTheTransmitLength) {
  const int app = open_new_app();
  int id = 0;
  ASSERT_EQ(0, app_create_container(h_, app, "C", &id));
  // 1024 bytes fit one chunk, while 2500 need three: 1024, 1024 and 452.
  for (int size : {1024, 2500}) {
    SCOPED_TRACE(size);
    token().clear_record();
    bytes cert(static_cast<size_t>(size));
    // The i * 13 pattern makes a misplaced or repeated chunk visible in the comparison.
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(0, app_import_certificate(h_, app, id, 1, cert.data(), size));
    const auto seen = cmdtest::apdus_seen(token());
    // Rounds up: (2500 + 1023) / 1024 = 3.
    const size_t chunks = (cert.size() + 1023) / 1024;
    // One header command comes first, then one command per chunk.
    ASSERT_EQ(1 + chunks, seen.size());
    // Header data: application id 2, container id 1, type 1, and the size in four bytes, where
    // 2500 is 00 00 09 C4.
    EXPECT_EQ(apdu_bytes({0x90, 0x4C, 0x00, 0x00},
                         {0, 2, 0, 1, 1, 0, 0, static_cast<uint8_t>(size >> 8),
                          static_cast<uint8_t>(size)}),
              seen[0]);
    for (size_t i = 0; i < chunks; ++i) {
      const bool last = i + 1 == chunks;
      // Every chunk but the last goes out with CLA 0x90, and the last with 0x80.
      EXPECT_EQ(last ? 0x80 : 0x90, seen[1 + i][0]) << i;
      const size_t from = i * 1024, n = std::min<size_t>(1024, cert.size() - from);
      EXPECT_EQ(apdu_bytes({seen[1 + i][0], 0x4C, 0x00, 0x00},
                           bytes(cert.begin() + from, cert.begin() + from + n)),
                seen[1 + i]);
    }
    // Exported in pieces of at most 1024 bytes with 0x6A9E between them.
    bytes back;
    // Export starts from file position 0, so the pieces read back from the beginning.
    ASSERT_EQ(0, app_set_current_file_pos(h_, 0));
    // Four rounds are more than the three pieces of at most 1024 bytes that 2500 bytes need.
    for (int round = 0; round < 4; ++round) {
      unsigned char piece[2048];
      int len = sizeof piece;
      ASSERT_EQ(0, app_export_certificate(h_, 0, app, id, 1, piece, &len));
      back.insert(back.end(), piece, piece + len);
      // Any status other than 0x6A9E ends the reading.
      if (get_last_sw() != RX_SW_MORE_DATA) break;
    }
    EXPECT_EQ(cert, back);
  }
}

TEST_F(ObjectCommands, ExportWithTheStripFlag) {
  // A four-byte big-endian length, 6, in front of six certificate bytes.
  const bytes cert = {0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'};
  answer(0x80, 0x4E, cert);
  unsigned char buf[16];
  int len = 6;  // the certificate without its prefix: the whole answer is compared
  // A room of 6 against the 10-byte answer gives 3 and len 10.
  EXPECT_EQ(3, app_export_certificate(h_, 1, 2, 1, 1, buf, &len));
  EXPECT_EQ(10, len);
  len = sizeof buf;
  // The first argument 1 strips the four-byte prefix, leaving "abcdef".
  ASSERT_EQ(0, app_export_certificate(h_, 1, 2, 1, 1, buf, &len));
  EXPECT_EQ("abcdef", std::string(reinterpret_cast<char*>(buf), len));
  // That flag goes out as P1 0x01.
  EXPECT_EQ(apdu_bytes({0x80, 0x4E, 0x01, 0x00}, {0, 2, 0, 1}, 0), cmdtest::apdus_seen(token()).back());
  // Shorter than the prefix: refused instead of a negative length.
  answer(0x80, 0x4E, {0, 0, 3});
  len = sizeof buf;
  EXPECT_EQ(1, app_export_certificate(h_, 1, 2, 1, 1, buf, &len));
  EXPECT_EQ(RX_SW_DECODE_FAILED, get_last_sw());
  EXPECT_EQ(static_cast<int>(sizeof buf), len);
}

// The PIN block: SM4-ECB under the first 16 bytes of SHA-1 over the PIN
// zero-padded to 16 bytes (all of a longer PIN), of 08 00, the 8 random
// bytes, 80 and zeros.
TEST_F(ObjectCommands, VerifyPinBlock) {
  const unsigned char random[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const std::string pin : {"123456", "abcdefghijklmnopqrst"}) {
    SCOPED_TRACE(pin);
    answer(0x80, 0x18, {});
    token().clear_record();
    ASSERT_EQ(0, app_verify_pin(h_, random, 1, 0x0102, pin.c_str()));
    // "123456" is padded to 16 bytes, while the 20-character PIN is hashed as it stands.
    bytes padded(std::max<size_t>(pin.size(), 16), 0);
    std::memcpy(padded.data(), pin.data(), pin.size());
    unsigned char digest[20];
    SHA1(padded.data(), padded.size(), digest);
    // 08 00, the eight random bytes, 80, then zeros up to 16 bytes.
    bytes plain = {8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0, 0, 0, 0, 0};
    bytes data = {0x01, 0x02};
    // sm4_ecb reads the first 16 of the 20 digest bytes as the key.
    const bytes block = sm4_ecb(digest, plain);
    data.insert(data.end(), block.begin(), block.end());
    // P2 01 carries the PIN type argument 1, and the data is the application id followed by the
    // 16-byte block.
    EXPECT_EQ(apdu_bytes({0x80, 0x18, 0x00, 0x01}, data), only_apdu());
  }
}

}  // namespace
