// The virtual token's PIN commands, driven with APDUs built here from
// literals made with the openssl command line (see test_cmd_pin.cpp):
// which failures cost a try and which do not, the challenge and request
// they are checked against, and the saved form of PINs longer than 16.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "card_os.h"
#include "vtok_hid_host.h"

using namespace vtok;
using vtok_test::apdu2e;
using vtok_test::apdu3e;
using vtok_test::apdu4e;
using vtok_test::sw_of;

namespace {

using bytes = std::vector<uint8_t>;

// Takes two hex digits per byte; a trailing odd digit is ignored, and a pair that is not hex makes
// std::stoi throw.
bytes hex(const std::string& h) {
  bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

const bytes kKey123456 = hex("f41b44dbecccaccfbb4ccf6a7fc4921c");  // of "123456"
// "newpin-1234567" under kKey123456, and its MAC from 0102..08 || 0*8.
const bytes kNewBlock = hex("3f1cb0f792c4104d8a031c057f3f209f0707b3a0e19a096a7fc9e5671b9cfd29");
const bytes kNewMac = hex("0ae306ab");
// The challenge issued before each MAC-checked command; the MACs in this file were made from it.
const bytes kChallenge = {1, 2, 3, 4, 5, 6, 7, 8};
const bytes kAppId = {0x00, 0x05};

// Computes the SHA-1 of the PIN zero-padded to pad_to bytes and keeps the first 16 bytes; a longer
// PIN is hashed whole, for example all 20 characters when pad_to is 16.
bytes sha1_16(const std::string& s, size_t pad_to) {
  bytes b(s.begin(), s.end());
  if (b.size() < pad_to) b.resize(pad_to, 0);
  unsigned char d[20];
  SHA1(b.data(), b.size(), d);
  return bytes(d, d + 16);
}

class VtokenPins : public ::testing::Test {
 protected:
  void SetUp() override {
    os.persistent().serial = "VTPINS01";
    application_record a;
    a.name = "APP";
    a.id = 5;
    // Both PINs start with the same key and 6 of 6 tries, so any try taken shows as a count below
    // 6.
    for (pin_record* p : {&a.admin_pin, &a.user_pin}) {
      p->key = secret_bytes(kKey123456);
      p->max_retries = p->retries_left = 6;
    }
    os.persistent().fs.applications.push_back(std::move(a));
    os.volatiles().open_apps[5] = 1;
  }
  // The result of find is not checked because SetUp adds application 5.
  application_record& app() { return *os.persistent().fs.find(uint16_t{5}); }
  uint16_t run(const bytes& apdu) { return sw_of(os.process(apdu)); }
  // Installs the challenge the next MAC is checked against; the tests show that each challenge
  // serves a single command.
  void challenge(const bytes& c = kChallenge) { os.issue_challenge(c); }
  void verified(uint32_t bits) { os.volatiles().security[5] = bits; }

  card_os os;
};

TEST_F(VtokenPins, ChangePinCostsNothingButAVerifiedPinMayChangeIt) {
  const bytes good = cat({kAppId, kNewBlock, kNewMac});
  bytes garbled = good;
  // Flips a bit in the third byte of the encrypted block; the token refuses it as bad data
  // (0x6A80), not as a bad MAC.
  garbled[5] ^= 0x01;
  const bytes zero_mac = cat({kAppId, kNewBlock, {0, 0, 0, 0}});
  struct step {
    const char* what;
    bool verified, with_challenge;
    bytes data;
    uint16_t sw;
  };
  // The rows run in order on one card. The "no challenge" row gets 0x6985 even though the row
  // before it issued a challenge, so the refused attempt used that challenge up.
  const step steps[] = {
      {"not verified", false, true, good, 0x6982},
      {"no challenge", true, false, good, 0x6985},
      {"zero MAC", true, true, zero_mac, 0x6988},
      {"garbled block", true, true, garbled, 0x6A80},
      {"3-byte MAC", true, true, bytes(good.begin(), good.end() - 1), 0x6700},
      {"right", true, true, good, 0x9000},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    verified(s.verified ? 2 : 0);
    if (s.with_challenge) challenge();
    // CLA 0x84, INS 0x16 with P2 1 changes the user PIN; the data is the application id, the
    // encrypted block and a 4-byte MAC.
    EXPECT_EQ(s.sw, run(apdu3e(0x84, 0x16, 0x00, 0x01, s.data)));
    EXPECT_EQ(6, app().user_pin.retries_left);
    EXPECT_EQ(6, app().admin_pin.retries_left);
  }
  EXPECT_EQ(sha1_16("newpin-1234567", 16), app().user_pin.key.v);
  EXPECT_FALSE(app().user_pin.is_default);
  EXPECT_TRUE(app().admin_pin.is_default);
  // The challenge served once.
  EXPECT_EQ(0x6985, run(apdu3e(0x84, 0x16, 0x00, 0x01, good)));
}

TEST_F(VtokenPins, UnblockPinCountsOnlyAWrongAdministratorPin) {
  const bytes good = cat({kAppId, kNewBlock, kNewMac});
  bytes wrong_admin = good;  // a block made under another key
  // Flipping the top bit of the block's first byte is counted as a wrong administrator PIN.
  wrong_admin[2] ^= 0x80;
  bytes bad_mac = good;
  bad_mac.back() ^= 1;
  app().user_pin.retries_left = 0;

  challenge();
  // A bad MAC costs no try but uses up the challenge.
  EXPECT_EQ(0x6988, run(apdu3e(0x84, 0x1A, 0x00, 0x00, bad_mac)));
  EXPECT_EQ(6, app().admin_pin.retries_left);
  EXPECT_EQ(0x6985, run(apdu3e(0x84, 0x1A, 0x00, 0x00, good))) << "the challenge was used";
  EXPECT_EQ(6, app().admin_pin.retries_left);
  challenge();
  EXPECT_EQ(0x6700, run(apdu3e(0x84, 0x1A, 0x00, 0x00, bytes(good.begin(), good.end() - 2))));
  challenge();
  // 0x63C5 matches the 5 of 6 tries the administrator PIN has left, while the blocked user PIN
  // stays at 0.
  EXPECT_EQ(0x63C5, run(apdu3e(0x84, 0x1A, 0x00, 0x00, wrong_admin)));
  EXPECT_EQ(5, app().admin_pin.retries_left);
  EXPECT_EQ(0, app().user_pin.retries_left);

  challenge();
  // Success restores both counters to their maximum of 6 and installs the new user key.
  ASSERT_EQ(0x9000, run(apdu3e(0x84, 0x1A, 0x00, 0x00, good)));
  EXPECT_EQ(6, app().admin_pin.retries_left);
  EXPECT_EQ(6, app().user_pin.retries_left);
  EXPECT_EQ(sha1_16("newpin-1234567", 16), app().user_pin.key.v);

  // Blocked administrator: 6983 without looking at the block.
  app().admin_pin.retries_left = 0;
  challenge();
  EXPECT_EQ(0x6983, run(apdu3e(0x84, 0x1A, 0x00, 0x00, good)));
}

TEST_F(VtokenPins, PinInformationAndClearingTheSecurityState) {
  app().user_pin.retries_left = 4;
  // INS 0x14 with P2 1 asks for the user PIN's 3-byte information, which starts with its maximum
  // of 6 and its 4 remaining tries.
  const bytes r = os.process(apdu4e(0x80, 0x14, 0x00, 0x01, kAppId, 3));
  EXPECT_EQ(cat({{6, 4, 1}, {0x90, 0x00}}), r);
  EXPECT_EQ(0x6700, sw_of(os.process(apdu4e(0x80, 0x14, 0x00, 0x01, kAppId, 2))));
  EXPECT_EQ(0x6A88, sw_of(os.process(apdu4e(0x80, 0x14, 0x00, 0x01, {0, 9}, 3))));
  struct sel {
    uint8_t p1;
    uint32_t left;
  };
  // INS 0x1C clears bits of the security state as P1 says, starting from 3 each time: P1 1 leaves
  // 2, P1 2 leaves 1, and P1 0 and P1 3 leave 0.
  for (const sel s : {sel{0, 0}, sel{1, 2}, sel{2, 1}, sel{3, 0}}) {
    verified(3);
    EXPECT_EQ(0x9000, run(apdu3e(0x80, 0x1C, s.p1, 0x00, kAppId))) << int(s.p1);
    EXPECT_EQ(s.left, os.volatiles().security[5]) << int(s.p1);
  }
  EXPECT_EQ(0x6A86, run(apdu3e(0x80, 0x1C, 4, 0x00, kAppId)));
}

TEST_F(VtokenPins, TheRemoteRequestIsKeptUntilUsedOrPowerIsLost) {
  // INS 0x50 with P1 1 answers 8 bytes and also keeps them as the remote unblock request; P1 0
  // gives an ordinary challenge and leaves the request alone.
  const bytes req = os.process(apdu2e(0x80, 0x50, 0x01, 0x00, 8));
  ASSERT_EQ(0x9000, sw_of(req));
  EXPECT_EQ(bytes(req.begin(), req.end() - 2), os.volatiles().remote_unblock_request);
  os.process(apdu2e(0x80, 0x50, 0x00, 0x00, 8));  // an ordinary challenge
  EXPECT_EQ(8u, os.volatiles().remote_unblock_request.size());
  os.reset_volatile();
  EXPECT_TRUE(os.volatiles().remote_unblock_request.empty());
  // Without a request nothing is counted.
  os.volatiles().open_apps[5] = 1;
  // INS 0x1A with P1 1 is the remote unblock; with no request kept, it is refused before any try
  // is taken.
  EXPECT_EQ(0x6985, run(apdu3e(0x84, 0x1A, 0x01, 0x00, cat({kAppId, kNewBlock, kNewMac}))));
  EXPECT_EQ(6, app().admin_pin.retries_left);
}

// Encrypts with the OpenSSL cipher named by mode, with padding off, so the input must be a whole
// number of 16-byte blocks. The output is sized one block larger, then cut to the bytes written;
// an empty iv passes no IV.
bytes sm4(const char* mode, const bytes& key, const bytes& iv, const bytes& in) {
  bytes out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, mode, nullptr);
  int n = 0, f = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_free(c);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// A PIN longer than 16 characters keeps two keys (VerifyPin hashes up to
// 32 characters, the blocks it protects use the first 16), and both are
// saved.
TEST_F(VtokenPins, LongPinsKeepBothKeysAcrossASave) {
  const std::string pin = "abcdefghijklmnopqrst";
  // The block's plaintext is the length 20, a 0 byte, the 20 characters, 0x80, then zeros up to 32
  // bytes, which is two SM4 blocks.
  bytes plain = {20, 0};
  plain.insert(plain.end(), pin.begin(), pin.end());
  plain.push_back(0x80);
  plain.resize(32, 0);
  // The MAC covers the PIN padded the same way to 32 bytes, and the CBC chain starts from the
  // challenge zero-padded to 16 bytes.
  bytes mac_data(pin.begin(), pin.end());
  mac_data.push_back(0x80);
  mac_data.resize(32, 0);
  bytes iv = kChallenge;
  iv.resize(16, 0);
  const bytes mac = sm4("SM4-CBC", kKey123456, iv, mac_data);
  // The MAC sent is the first 4 bytes of the last CBC block.
  const bytes data = cat({kAppId, sm4("SM4-ECB", kKey123456, {}, plain),
                          bytes(mac.end() - 16, mac.end() - 12)});
  verified(2);
  challenge();
  ASSERT_EQ(0x9000, run(apdu3e(0x84, 0x16, 0x00, 0x01, data)));
  EXPECT_EQ(sha1_16(pin, 16), app().user_pin.key.v);
  // sha1_16 with pad_to 16 hashes all 20 characters for key but only the first 16 for change_key.
  EXPECT_EQ(sha1_16(pin.substr(0, 16), 16), app().user_pin.change_key.v);

  persistent_state back;
  std::string error;
  ASSERT_TRUE(back.from_json(os.persistent().to_json(), &error)) << error;
  const pin_record& p = back.fs.find(uint16_t{5})->user_pin;
  EXPECT_EQ(sha1_16(pin, 16), p.key.v);
  // After loading, block_key() gives the key made from the first 16 characters.
  EXPECT_EQ(sha1_16(pin.substr(0, 16), 16), p.block_key().v);
  EXPECT_TRUE(back.fs.find(uint16_t{5})->admin_pin.change_key.v.empty());

  // The MS form to a PIN of 16 characters: one key again.
  bytes ms = cat({kAppId, {20}});
  ms.insert(ms.end(), pin.begin(), pin.end());
  ms.insert(ms.end(), pin.begin(), pin.begin() + 16);
  // The P1 1 form, sent without a challenge or MAC: the application id, a length byte of 20, the
  // 20-character PIN set above, then a new PIN of 16 characters.
  ASSERT_EQ(0x9000, run(apdu3e(0x84, 0x16, 0x01, 0x01, ms)));
  EXPECT_EQ(sha1_16(pin.substr(0, 16), 16), app().user_pin.key.v);
  EXPECT_TRUE(app().user_pin.change_key.v.empty());
}

}  // namespace
