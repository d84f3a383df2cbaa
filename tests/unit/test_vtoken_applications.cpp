// The virtual token's application, container and PIN commands driven with
// hand-built APDUs: the record checks, which commands need what, the list
// continuation rule and the PIN check against blocks computed here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_os.h"
#include "vtok_hid_host.h"

using namespace vtok;
using vtok_test::apdu1;
using vtok_test::apdu2e;
using vtok_test::apdu3e;
using vtok_test::apdu4e;
using vtok_test::sw_of;

namespace {

using bytes = std::vector<uint8_t>;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }
bytes body(const bytes& r) { return bytes(r.begin(), r.end() - 2); }

bytes record(const std::string& name, const std::string& admin, const std::string& user,
             uint32_t admin_retries = 5, uint32_t user_retries = 5) {
  bytes r(80, 0);
  std::memcpy(r.data(), name.data(), name.size());
  std::memcpy(r.data() + 32, admin.data(), admin.size());
  for (int i = 0; i < 4; ++i) r[48 + i] = static_cast<uint8_t>(admin_retries >> (24 - 8 * i));
  std::memcpy(r.data() + 52, user.data(), user.size());
  for (int i = 0; i < 4; ++i) r[68 + i] = static_cast<uint8_t>(user_retries >> (24 - 8 * i));
  r[72] = 0xFF;
  return r;
}

// SM4-ECB(SHA-1(PIN zero-padded to 16)[0..15], 08 00 | random[0..7] | 80 | 0..)
bytes pin_block(const std::string& pin, const bytes& random) {
  bytes padded(16, 0);
  std::memcpy(padded.data(), pin.data(), pin.size());
  unsigned char key[20];
  SHA1(padded.data(), padded.size(), key);
  bytes plain(16, 0);
  plain[0] = 8;
  std::memcpy(plain.data() + 2, random.data(), 8);
  plain[10] = 0x80;
  bytes out(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), 16);
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_free(c);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class vtoken_apps : public ::testing::Test {
 protected:
  void SetUp() override { os.persistent().serial = "VTAPPS"; }

  uint16_t sw(const bytes& apdu) { return sw_of(os.process(apdu)); }

  uint16_t create(const bytes& rec) { return sw(apdu3e(0x80, 0x20, 0, 0, rec)); }

  bytes open(const std::string& name) {
    const bytes r = os.process(apdu4e(0x80, 0x26, 0, 0, text(name), 10));
    EXPECT_EQ(0x9000, sw_of(r)) << name;
    return body(r);
  }

  uint16_t verify(const bytes& id, int type, const std::string& pin) {
    const bytes r = os.process(apdu2e(0x80, 0x50, 0, 0, 8));
    bytes data = id;
    const bytes block = pin_block(pin, body(r));
    data.insert(data.end(), block.begin(), block.end());
    return sw(apdu3e(0x80, 0x18, 0, static_cast<uint8_t>(type), data));
  }

  card_os os;
};

TEST_F(vtoken_apps, RecordsAreCheckedAndCreationNeedsDeviceAuthentication) {
  EXPECT_EQ(0x6982, create(record("A", "admin", "user")));
  os.volatiles().device_authenticated = true;
  struct row {
    const char* what;
    bytes rec;
    uint16_t sw;
  };
  bytes with_inner_zero = record("A", "admin", "user");
  with_inner_zero[3] = 'x';  // "A\0\0x": a zero byte inside the name
  bytes long_record = record("A", "admin", "user");
  long_record.push_back(0);
  const row rows[] = {
      {"retry count 0", record("A", "admin", "user", 0, 5), 0x6A80},
      {"retry count 16", record("A", "admin", "user", 5, 16), 0x6A80},
      {"empty admin PIN", record("A", "", "user"), 0x6A80},
      {"empty name", record("", "admin", "user"), 0x6A80},
      {"zero inside the name", with_inner_zero, 0x6A80},
      {"81 bytes", long_record, 0x6700},
      {"the hidden name", record("\xC8\xB0\xD9\xB7\xA1\xD4\xD5\xD5", "a", "u"), 0x6A89},
  };
  for (const row& r : rows) EXPECT_EQ(r.sw, create(r.rec)) << r.what;
  EXPECT_EQ(1u, os.persistent().fs.applications.size());
  EXPECT_EQ(0x9000, create(record(std::string(32, 'N'), std::string(16, '1'), "u", 15, 1)));
  const bytes answer = open(std::string(32, 'N'));
  EXPECT_EQ((bytes{0, 0, 0, 0xFF, 15, 1, 15, 1, 0, 2}), answer);
}

TEST_F(vtoken_apps, CommandsNeedAnOpenApplicationAndTheUserWhereStated) {
  os.volatiles().device_authenticated = true;
  ASSERT_EQ(0x9000, create(record("APP", "admin", "user")));
  const bytes id = {0, 2};
  bytes create_c = id;
  create_c.push_back('C');
  EXPECT_EQ(0x6A88, sw(apdu4e(0x80, 0x40, 0, 0, create_c, 2))) << "not open";
  open("APP");
  EXPECT_EQ(0x6982, sw(apdu4e(0x80, 0x40, 0, 0, create_c, 2))) << "user not verified";
  EXPECT_EQ(0x6A88, verify({0, 1}, 1, "x")) << "the hidden application is not open";
  open("\xC8\xB0\xD9\xB7\xA1\xD4\xD5\xD5");
  EXPECT_EQ(0x6985, verify({0, 1}, 1, "x")) << "it has no PIN";
  ASSERT_EQ(0x9000, verify(id, 1, "user"));
  EXPECT_EQ(0x9000, sw(apdu4e(0x80, 0x40, 0, 0, create_c, 2)));
  // Opened once, closed once: the verification is gone.
  EXPECT_EQ(0x9000, sw(apdu3e(0x80, 0x28, 0, 0, id)));
  EXPECT_EQ(0x6A88, sw(apdu3e(0x80, 0x28, 0, 0, id)));
  open("APP");
  bytes delete_c = id;
  delete_c.push_back('C');
  EXPECT_EQ(0x6982, sw(apdu3e(0x80, 0x48, 0, 0, delete_c)));
}

TEST_F(vtoken_apps, PinChecksConsumeTheChallengeAndCountTries) {
  os.volatiles().device_authenticated = true;
  ASSERT_EQ(0x9000, create(record("APP", "admin", "user", 5, 3)));
  open("APP");
  const bytes id = {0, 2};
  EXPECT_EQ(0x63C2, verify(id, 1, "wrong"));
  EXPECT_EQ(0x9000, verify(id, 0, "admin"));
  // The block of an old challenge: the challenge was consumed.
  bytes data = id;
  const bytes block = pin_block("user", bytes(8, 0));
  data.insert(data.end(), block.begin(), block.end());
  EXPECT_EQ(0x6985, sw(apdu3e(0x80, 0x18, 0, 1, data)));
  EXPECT_EQ(2, os.persistent().fs.find(std::string("APP"))->user_pin.retries_left);
  EXPECT_EQ(0x63C1, verify(id, 1, "wrong"));
  EXPECT_EQ(0x63C0, verify(id, 1, "wrong"));
  EXPECT_EQ(0x6983, verify(id, 1, "user"));
  EXPECT_EQ(0x9000, verify(id, 0, "admin")) << "the administrator PIN is counted apart";
  EXPECT_EQ(0x6A86, verify(id, 2, "user"));
}

// Only the command right after a "more follows" piece continues a list.
TEST_F(vtoken_apps, ListsContinueOnlyRightAfterAPiece) {
  os.volatiles().device_authenticated = true;
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    const std::string name = std::string(30, static_cast<char>('a' + i)) + "!";
    ASSERT_EQ(0x9000, create(record(name, "a", "u")));
    expected += name + '\0';
  }
  expected += '\0';
  const bytes enum_apdu = apdu2e(0x80, 0x22, 0, 0, 0);
  const bytes first = os.process(enum_apdu);
  ASSERT_EQ(0x6A9E, sw_of(first));
  EXPECT_EQ(256u, body(first).size());
  os.process(apdu2e(0x80, 0x50, 0, 0, 8));  // anything else in between
  const bytes again = os.process(enum_apdu);
  EXPECT_EQ(body(first), body(again)) << "started over";
  const bytes rest = os.process(enum_apdu);
  ASSERT_EQ(0x9000, sw_of(rest));
  EXPECT_EQ(expected, std::string(reinterpret_cast<const char*>(body(first).data()), 256) +
                          std::string(reinterpret_cast<const char*>(body(rest).data()), body(rest).size()));
  // SetmFSCursor places the next certificate export.
  EXPECT_EQ(0x9000, sw(apdu1(0xC0, 0x52, 0x00, 0x10)));
}

}  // namespace
