// PIN command functions on the wire against the virtual token. The expected
// blocks, keys and MACs are literals made once with the openssl command
// line (sha1, sm4-ecb, sm4-cbc), not with this library's code:
//   verify/change key of "123456": SHA-1("123456" || 10 zero bytes)[0..15]
//     = f41b44dbecccaccfbb4ccf6a7fc4921c
//   verify key of "abcdefghijklmnopqrst" (all 20 characters)
//     = 14a23ad70f2a5dd725575de6c43e1cdd
//   change key of the same PIN (its first 16 characters)
//     = 14f3995288acd189e6e50a7af47ee709
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "apdu/apdu_registry.h"
#include "cmd_fixture.h"
#include "rx7100_app.h"
#include "rx7100_objects.h"
#include "rx7100_pin.h"

using cmdtest::apdu_bytes;
using cmdtest::bytes;

namespace {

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

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

const unsigned char kRandom[16] = {1, 2, 3, 4, 5, 6, 7, 8};  // then 8 zero bytes
const bytes kAppId = {0x01, 0x02};

class PinCommands : public cmdtest::cmd_fixture {};

TEST_F(PinCommands, VerifyPinKeysAndBlocks) {
  struct vec {
    std::string pin;
    const char* block;
  };
  const vec vectors[] = {
      // 6 characters: SHA-1 over the PIN and 10 zero bytes; Lc 18.
      {"123456", "0566e5eb3b4a1e76864236fb8bef7594"},
      // 20 characters: all 20 hashed.
      {"abcdefghijklmnopqrst", "dfc22dd1f140224128a65d94797e0ff7"},
      // Beyond 32 characters only the first 32 count.
      {std::string(32, 'k') + "cut", nullptr},
  };
  bytes cut_block;
  for (const vec& v : vectors) {
    SCOPED_TRACE(v.pin);
    answer(0x80, 0x18, {});
    token().clear_record();
    ASSERT_EQ(0, app_verify_pin(h_, kRandom, 1, 0x0102, v.pin.c_str()));
    const bytes apdu = only_apdu();
    ASSERT_EQ(7u + 18u, apdu.size());
    EXPECT_EQ(0x12, apdu[6]) << "Lc 18";
    if (v.block)
      EXPECT_EQ(apdu_bytes({0x80, 0x18, 0x00, 0x01}, cat({kAppId, hex(v.block)})), apdu);
    else
      cut_block = apdu;
  }
  answer(0x80, 0x18, {});
  token().clear_record();
  ASSERT_EQ(0, app_verify_pin(h_, kRandom, 1, 0x0102, std::string(32, 'k').c_str()));
  EXPECT_EQ(cut_block, only_apdu());

  token().clear_record();
  EXPECT_EQ(1, app_verify_pin(h_, kRandom, 1, 0x0102, ""));
  EXPECT_EQ(1, app_verify_pin(h_, kRandom, 2, 0x0102, "123456"));
  EXPECT_EQ(RX_SW_ENCODE_FAILED, get_last_sw());
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

TEST_F(PinCommands, ChangeUnblockAndReloadBlocks) {
  const bytes new14 = hex(
      "3f1cb0f792c4104d8a031c057f3f209f0707b3a0e19a096a7fc9e5671b9cfd29");  // 32 bytes
  // ChangePin to a 14-character PIN: a 32-byte block, the plain form's MAC
  // is zero, Lc 38.
  answer(0x84, 0x16, {});
  ASSERT_EQ(0, app_change_pin(h_, kRandom, 1, 0x0102, "123456", "newpin-1234567"));
  bytes apdu = only_apdu();
  EXPECT_EQ(apdu_bytes({0x84, 0x16, 0x00, 0x01}, cat({kAppId, new14, {0, 0, 0, 0}})), apdu);
  EXPECT_EQ(38, apdu[5] << 8 | apdu[6]);

  // UnblockPin: the same block under the administrator PIN, the MAC over
  // the new PIN from the challenge (8 bytes and 8 zeros), padding 80 00.
  answer(0x84, 0x1A, {});
  token().clear_record();
  ASSERT_EQ(0, app_unblock_pin(h_, kRandom, 0x0102, "123456", "newpin-1234567"));
  EXPECT_EQ(apdu_bytes({0x84, 0x1A, 0x00, 0x00}, cat({kAppId, new14, hex("0ae306ab")})),
            only_apdu());

  // The change key of a 20-character old PIN hashes only its first 16.
  answer(0x84, 0x16, {});
  token().clear_record();
  ASSERT_EQ(0, app_change_pin(h_, kRandom, 0, 0x0102, "abcdefghijklmnopqrst", "123456"));
  EXPECT_EQ(apdu_bytes({0x84, 0x16, 0x00, 0x00},
                       cat({kAppId, hex("fd8227f5a22cbcd0846f3d415c1e4b5d"), {0, 0, 0, 0}})),
            only_apdu());

  // ReloadPin: the 16-byte key is the block key and the MAC's initial value.
  answer(0xC4, 0x34, {});
  token().clear_record();
  ASSERT_EQ(0, app_reload_pin(h_, kRandom, 0x0102, "654321"));
  EXPECT_EQ(apdu_bytes({0xC4, 0x34, 0x00, 0x00},
                       cat({kAppId, hex("cf84852e3ee0084f0387a0f613af10e3"), hex("491150ce")})),
            only_apdu());

  // New PINs are cut to 64 characters: 80-byte block, Lc 86 (within 128).
  answer(0x84, 0x16, {});
  token().clear_record();
  ASSERT_EQ(0, app_change_pin(h_, kRandom, 1, 0x0102, "123456", std::string(200, 'P').c_str()));
  apdu = only_apdu();
  EXPECT_EQ(86, apdu[5] << 8 | apdu[6]);
  answer(0x84, 0x16, {});
  token().clear_record();
  ASSERT_EQ(0, app_change_pin(h_, kRandom, 1, 0x0102, "123456", std::string(64, 'P').c_str()));
  EXPECT_EQ(apdu, only_apdu());
}

// A MAC that cannot be computed stops the command before it is sent.
TEST_F(PinCommands, AFailedMacSendsNothing) {
  apdu_dev_manager::pin_mac failing;
  failing.fn = [](void*, const unsigned char*, const unsigned char*, const unsigned char*, int,
                  unsigned char*) { return false; };
  apdu_dev_manager& m = *get_apdu_dev_mgr();
  EXPECT_EQ(nullptr, m.create_apdu_change_pin(kRandom, 1, 1, "123456", "654321", failing));
  EXPECT_EQ(nullptr, m.create_apdu_unblock_pin(kRandom, 1, "123456", "654321", failing));
  EXPECT_EQ(nullptr, m.create_apdu_reload_pin(kRandom, 1, "654321", failing));
  token().clear_record();
  EXPECT_EQ(1, app_change_pin_ex(nullptr, h_, kRandom, 1, 0x0102, "123456", "654321"));
  EXPECT_EQ(RX_SW_ENCODE_FAILED, get_last_sw());
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

// The _ex forms compute the MAC on the host: one command each, the same
// bytes as the forms with the local MAC, whatever the token API device (it
// is never asked), and the new PIN never on the wire in clear.
TEST_F(PinCommands, ExFormsMacOnTheHostInOneCommand) {
  void* no_device = reinterpret_cast<void*>(0x7fff1234);
  const bytes secret = text("654321");
  struct row {
    const char* what;
    uint8_t cla, ins, p2;
    std::function<int()> ex, plain;
  } rows[] = {
      {"unblock", 0x84, 0x1A, 0x00,
       [&] { return app_unblock_pin_ex(no_device, h_, kRandom, 0x0102, "123456", "654321"); },
       [&] { return app_unblock_pin(h_, kRandom, 0x0102, "123456", "654321"); }},
      {"reload", 0xC4, 0x34, 0x00,
       [&] { return app_reload_pin_ex(no_device, h_, kRandom, 0x0102, "654321"); },
       [&] { return app_reload_pin(h_, kRandom, 0x0102, "654321"); }},
      // ChangePin under the change key of "123456" carries the same block
      // and MAC as UnblockPin with that administrator PIN.
      {"change", 0x84, 0x16, 0x01,
       [&] { return app_change_pin_ex(no_device, h_, kRandom, 1, 0x0102, "123456", "654321"); },
       [&] { return app_unblock_pin(h_, kRandom, 0x0102, "123456", "654321"); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    answer(r.cla, r.ins, {});
    answer(0x84, 0x1A, {});
    token().clear_record();
    ASSERT_EQ(0, r.ex());
    const auto seen = cmdtest::apdus_seen(token());
    ASSERT_EQ(1u, seen.size()) << "no MAC commands before the PIN command";
    const bytes ex_apdu = seen[0];
    EXPECT_EQ(r.cla, ex_apdu[0]);
    EXPECT_EQ(r.ins, ex_apdu[1]);
    EXPECT_EQ(r.p2, ex_apdu[3]);
    EXPECT_EQ(ex_apdu.end(), std::search(ex_apdu.begin(), ex_apdu.end(), secret.begin(), secret.end()));
    token().clear_record();
    ASSERT_EQ(0, r.plain());
    const bytes plain_apdu = only_apdu();
    EXPECT_EQ(bytes(plain_apdu.begin() + 4, plain_apdu.end()), bytes(ex_apdu.begin() + 4, ex_apdu.end()));
  }
}

TEST_F(PinCommands, InformationStateAndRequests) {
  unsigned int max = 0, left = 0, def = 0;
  answer(0x80, 0x14, {6, 4, 1});
  ASSERT_EQ(0, app_get_pin_info(h_, 0, 0x0102, &max, &left, &def));
  EXPECT_EQ(apdu_bytes({0x80, 0x14, 0x00, 0x00}, kAppId, 3), only_apdu());
  EXPECT_EQ(6u, max);
  EXPECT_EQ(4u, left);
  EXPECT_EQ(1u, def);
  answer(0x80, 0x14, {6, 4});
  EXPECT_EQ(3, app_get_pin_info(h_, 1, 0x0102, &max, &left, &def));

  answer(0x80, 0x1C, {});
  token().clear_record();
  ASSERT_EQ(0, app_clear_secure_state(h_, 0x0102));
  EXPECT_EQ(apdu_bytes({0x80, 0x1C, 0x00, 0x00}, kAppId), only_apdu());
  answer(0x80, 0x1C, {});
  token().clear_record();
  ASSERT_EQ(0, app_clear_secure_state_ex(h_, 0x0102, 2));
  EXPECT_EQ(apdu_bytes({0x80, 0x1C, 0x02, 0x00}, kAppId), only_apdu());

  token().clear_record();
  unsigned char req[8];
  ASSERT_EQ(0, app_gen_remote_unlock_request(h_, req, 8));
  EXPECT_EQ(apdu_bytes({0x80, 0x50, 0x01, 0x00}, {}, 8), only_apdu());
}

TEST_F(PinCommands, MsFormsAndRemoteUnblockCarryTheCallersBytes) {
  const bytes b = text("\x05" "abcde");
  answer(0x80, 0x18, {});
  ASSERT_EQ(0, app_verify_pin_ms(h_, 0x0102, 1, b.data(), 6));
  EXPECT_EQ(apdu_bytes({0x80, 0x18, 0x01, 0x01}, cat({kAppId, b})), only_apdu());

  // The second item is cut to 16 bytes.
  const bytes second = text("0123456789abcdefXYZ");
  answer(0x84, 0x16, {});
  token().clear_record();
  ASSERT_EQ(0, app_change_pin_ms(h_, 0x0102, 0, b.data(), 6, second.data(), 19));
  EXPECT_EQ(apdu_bytes({0x84, 0x16, 0x01, 0x00},
                       cat({kAppId, b, bytes(second.begin(), second.begin() + 16)})),
            only_apdu());

  answer(0x84, 0x1A, {});
  token().clear_record();
  ASSERT_EQ(0, app_unblock_pin_ms(h_, 0x0102, b.data(), 6, "0123456789abcdefXYZ"));
  EXPECT_EQ(apdu_bytes({0x84, 0x1A, 0x00, 0x01}, cat({kAppId, b, text("0123456789abcdef")})),
            only_apdu());

  answer(0x84, 0x1A, {});
  token().clear_record();
  const bytes response(20, 0x5A);
  ASSERT_EQ(0, app_remote_unblock_pin(h_, 0x0102, response.data(), 20));
  EXPECT_EQ(apdu_bytes({0x84, 0x1A, 0x01, 0x00}, cat({kAppId, response})), only_apdu());

  // Bounds: 254 bytes to verify, 126 for the others.
  token().clear_record();
  const bytes big(255, 1);
  EXPECT_EQ(1, app_verify_pin_ms(h_, 1, 1, big.data(), 255));
  EXPECT_EQ(1, app_change_pin_ms(h_, 1, 1, big.data(), 127, b.data(), 1));
  EXPECT_EQ(1, app_unblock_pin_ms(h_, 1, big.data(), 127, "x"));
  EXPECT_EQ(1, app_remote_unblock_pin(h_, 1, big.data(), 127));
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

TEST(PinBlock, AppSmEncryptLayout) {
  const unsigned char key[16] = {0xf4, 0x1b, 0x44, 0xdb, 0xec, 0xcc, 0xac, 0xcf,
                                 0xbb, 0x4c, 0xcf, 0x6a, 0x7f, 0xc4, 0x92, 0x1c};
  int len = 0;
  unsigned char* block =
      app_sm_encrypt(key, reinterpret_cast<const unsigned char*>("newpin-1234567"), 14, &len);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(hex("3f1cb0f792c4104d8a031c057f3f209f0707b3a0e19a096a7fc9e5671b9cfd29"),
            bytes(block, block + len));
  std::free(block);
  for (int n : {0, 13, 14, 29, 30}) {
    const std::string t(static_cast<size_t>(n), 'x');
    block = app_sm_encrypt(key, reinterpret_cast<const unsigned char*>(t.data()), n, &len);
    ASSERT_NE(nullptr, block) << n;
    EXPECT_EQ(((n + 2) / 16) * 16 + 16, len) << n;
    std::free(block);
  }
  EXPECT_EQ(nullptr, app_sm_encrypt(key, nullptr, 3, &len));
}

}  // namespace
