// Session-key, cipher, digest and MAC command functions against the
// virtual token: the APDUs on the wire, known answers of every algorithm
// and mode, the key slot limit and the 0x6C04 MAC answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "crypto_vectors.h"
#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "rx7100_objects.h"

using cmdtest::bytes;
using kat::hex;

namespace {

const char kHidden[] = "\xC8\xB0\xD9\xB7\xA1\xD4\xD5\xD5";

class CmdCrypto : public cmdtest::cmd_fixture {
 protected:
  void SetUp() override {
    cmd_fixture::SetUp();
    // The hidden application and container exist from the factory and open
    // without any PIN.
    unsigned char info[RX_APP_OPEN_ANSWER_LEN];
    ASSERT_EQ(0, app_open_application(h_, kHidden, info, sizeof info));
    app_ = (info[8] << 8) | info[9];
    ASSERT_EQ(0, app_open_container(h_, app_, kHidden, &cont_));
    token().clear_record();
  }

  int set_key(uint32_t alg, const bytes& key) {
    int id = -1;
    EXPECT_EQ(0, app_set_container_session_key(h_, app_, cont_, alg, key.data(),
                                               static_cast<int>(key.size()), &id));
    return id;
  }

  // Init, then update and final with the data cut at `split`.
  bytes run(bool enc, int key, const bytes& iv, unsigned padding, const bytes& in, size_t split) {
    auto init = enc ? app_encrypt_init : app_decrypt_init;
    auto update = enc ? app_encrypt_update : app_decrypt_update;
    auto final = enc ? app_encrypt_final : app_decrypt_final;
    EXPECT_EQ(0, init(h_, app_, cont_, key, iv.data(), static_cast<int>(iv.size()), padding, 0));
    bytes out(in.size() + 32);
    int n1 = static_cast<int>(out.size());
    EXPECT_EQ(0, update(h_, app_, cont_, key, in.data(), static_cast<int>(split), out.data(), &n1));
    int n2 = static_cast<int>(out.size()) - n1;
    EXPECT_EQ(0, final(h_, app_, cont_, key, in.data() + split, static_cast<int>(in.size() - split),
                       out.data() + n1, &n2));
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
  }

  int app_ = 0, cont_ = 0;
};

TEST_F(CmdCrypto, SetSessionKeyCarriesTheKeyZeroPaddedTo32) {
  const bytes key = hex(kat::kKey16);
  EXPECT_EQ(1, set_key(0x401, key));
  const bytes a = only_apdu();
  ASSERT_EQ(7u + 40 + 2, a.size());
  EXPECT_EQ((bytes{0xC0, 0x12, 0x00, 0x00, 0x00, 0x00, 40}), bytes(a.begin(), a.begin() + 7));
  EXPECT_EQ((bytes{0x04, 0x01}), bytes(a.begin() + 13, a.begin() + 15));
  EXPECT_EQ(key, bytes(a.begin() + 15, a.begin() + 31));
  EXPECT_EQ(bytes(16, 0), bytes(a.begin() + 31, a.begin() + 47));
}

TEST_F(CmdCrypto, EveryAlgorithmAndModeMatchesKnownAnswers) {
  const bytes plain = kat::seq(48);
  for (const auto& c : kat::cipher_cases()) {
    SCOPED_TRACE(c.name);
    const int key = set_key(c.alg, hex(c.key));
    // One-part and split at an unaligned point give the same bytes.
    EXPECT_EQ(hex(c.cipher48), run(true, key, hex(c.iv), 0, plain, 0));
    EXPECT_EQ(hex(c.cipher48), run(true, key, hex(c.iv), 0, plain, 21));
    EXPECT_EQ(plain, run(false, key, hex(c.iv), 0, hex(c.cipher48), 48));
    EXPECT_EQ(0, app_destroy_session_key(h_, app_, cont_, key));
  }
}

TEST_F(CmdCrypto, PaddingOnTheTokenAndMalformedPadding) {
  const int key = set_key(0x402, hex(kat::kKey16));
  const bytes iv = hex(kat::kIv16);
  for (const auto& c : kat::sm4_cbc_padded()) {
    EXPECT_EQ(hex(c.cipher), run(true, key, iv, 1, kat::seq(c.n), 0)) << c.n;
    EXPECT_EQ(kat::seq(c.n), run(false, key, iv, 1, hex(c.cipher), 0)) << c.n;
  }
  // The plain block 00..0F ends in 0x0F with other bytes before it: not
  // PKCS#5 padding.
  const bytes bad = hex("06989c613da668ad2a8df782e1a8f96a");  // SM4-ECB of 00..0F
  const int ecb = set_key(0x401, hex(kat::kKey16));
  ASSERT_EQ(0, app_decrypt_init(h_, app_, cont_, ecb, nullptr, 0, 1, 0));
  bytes out(64);
  int n = 64;
  EXPECT_EQ(2, app_decrypt_final(h_, app_, cont_, ecb, bad.data(), 16, out.data(), &n));
  EXPECT_EQ(0x6984, get_last_sw());
  // Unaligned data without padding.
  ASSERT_EQ(0, app_encrypt_init(h_, app_, cont_, ecb, nullptr, 0, 0, 0));
  n = 64;
  EXPECT_EQ(2, app_encrypt_final(h_, app_, cont_, ecb, bad.data(), 15, out.data(), &n));
  EXPECT_EQ(0x6700, get_last_sw());
  // Data without an init.
  n = 64;
  EXPECT_EQ(2, app_encrypt_update(h_, app_, cont_, ecb, bad.data(), 16, out.data(), &n));
  EXPECT_EQ(0x6985, get_last_sw());
}

TEST_F(CmdCrypto, EightKeySlotsPerContainerThenNoRoom) {
  const bytes key = hex(kat::kKey16);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(i, set_key(0x401, key));
  int id = -1;
  EXPECT_EQ(2, app_gen_container_session_key(h_, app_, cont_, 0x402, &id));
  EXPECT_EQ(0x6A84, get_last_sw());
  // Key 8 is a real id: destroying it makes room for exactly one.
  EXPECT_EQ(0, app_destroy_session_key(h_, app_, cont_, 8));
  EXPECT_EQ(0, app_gen_container_session_key(h_, app_, cont_, 0x402, &id));
  EXPECT_EQ(8, id);
  EXPECT_EQ(2, app_destroy_session_key(h_, app_, cont_, 9));
  EXPECT_EQ(0x6A8C, get_last_sw());
  // All keys of the token.
  EXPECT_EQ(0, app_destroy_session_key(h_, 0xFFFF, 0xFFFF, 0));
  EXPECT_EQ(1, set_key(0x401, key));
  // Unknown algorithm, unknown container.
  EXPECT_EQ(2, app_gen_container_session_key(h_, app_, cont_, 0x999, &id));
  EXPECT_EQ(0x6A80, get_last_sw());
  EXPECT_EQ(2, app_gen_container_session_key(h_, app_, cont_ + 1, 0x401, &id));
  EXPECT_EQ(0x6A88, get_last_sw());
}

TEST_F(CmdCrypto, MacFinalAsksFor16ThenFor4OnTheTokens6C04) {
  const int key = set_key(0x401, hex(kat::kKey16));
  const bytes iv = hex(kat::kIv16);
  const bytes data = kat::seq(20, 5, 1);
  ASSERT_EQ(0, app_mac_init(h_, app_, cont_, key, iv.data(), 16, 0, 0));
  ASSERT_EQ(0, app_mac_update(h_, app_, cont_, key, data.data(), 7));
  token().clear_record();
  unsigned char mac[16];
  int n = sizeof mac;
  ASSERT_EQ(0, app_mac_final(h_, app_, cont_, key, data.data() + 7, 13, mac, &n));
  EXPECT_EQ(hex("1522db69"), bytes(mac, mac + n));
  const auto seen = cmdtest::apdus_seen(token());
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ((bytes{0x00, 0x10}), bytes(seen[0].end() - 2, seen[0].end()));
  EXPECT_EQ((bytes{0x00, 0x04}), bytes(seen[1].end() - 2, seen[1].end()));
  // PKCS#5 padding type, one-shot Mac.
  ASSERT_EQ(0, app_mac_init(h_, app_, cont_, key, iv.data(), 16, 1, 0));
  n = sizeof mac;
  ASSERT_EQ(0, app_mac(h_, app_, cont_, key, data.data(), 20, mac, &n));
  EXPECT_EQ(hex(kat::kPkcsMac20), bytes(mac, mac + n));
}

TEST_F(CmdCrypto, MacFinalScriptedAnswers) {
  // 6C04 then a 4-byte answer: result 0 and the 4 bytes.
  int calls = 0;
  os().register_handler(0x80, 0xC2, [&calls](vtok::card_os&, const vtok::command& c) {
    ++calls;
    vtok::response r;
    if (c.le == 16) return vtok::response::status(0x6C04);
    r.data = {1, 2, 3, 4};
    return r;
  });
  unsigned char mac[16];
  int n = sizeof mac;
  EXPECT_EQ(0, app_mac_final(h_, 1, 1, 1, nullptr, 0, mac, &n));
  EXPECT_EQ(2, calls);
  EXPECT_EQ((bytes{1, 2, 3, 4}), bytes(mac, mac + n));
  // Any other status: 2, no second command.
  answer(0x80, 0xC2, {}, 0x6A8C);
  n = sizeof mac;
  EXPECT_EQ(2, app_mac_final(h_, 1, 1, 1, nullptr, 0, mac, &n));
  EXPECT_EQ(1, handled_);
}

TEST_F(CmdCrypto, DigestWireFormsAndTheZValue) {
  ASSERT_EQ(0, app_digest_init(h_, 1, nullptr, 0, nullptr, 0, 0));
  EXPECT_EQ((bytes{0x80, 0xB4, 0x00, 0x01}), only_apdu());
  token().clear_record();
  unsigned char md[64];
  int n = sizeof md;
  ASSERT_EQ(0, app_digest_final(h_, nullptr, 0, md, &n));
  EXPECT_EQ(7u, only_apdu().size());
  // The token computes Z from the 68-byte key block and the ID.
  bytes block = {0, 0, 1, 0};
  const bytes x = hex(kat::kSm2X), y = hex(kat::kSm2Y);
  block.insert(block.end(), x.begin(), x.end());
  block.insert(block.end(), y.begin(), y.end());
  const std::string id = kat::kSm2Id;
  ASSERT_EQ(0, app_digest_init(h_, 1, block.data(), 68, reinterpret_cast<const unsigned char*>(id.data()),
                               static_cast<int>(id.size()), 0));
  const unsigned char abc[] = {'a', 'b', 'c'};
  n = sizeof md;
  ASSERT_EQ(0, app_digest(h_, abc, 3, md, &n));
  EXPECT_EQ(hex(kat::kSm3ZAbc), bytes(md, md + n));
  // The context starts again with Z after a digest.
  n = sizeof md;
  ASSERT_EQ(0, app_digest_final(h_, abc, 3, md, &n));
  EXPECT_EQ(hex(kat::kSm3ZAbc), bytes(md, md + n));
}

TEST_F(CmdCrypto, RefusedBeforeAnythingIsSent) {
  unsigned char iv[33] = {};
  EXPECT_EQ(1, app_encrypt_init(h_, app_, cont_, 1, iv, 33, 0, 0));
  EXPECT_EQ(1, app_decrypt_init(h_, app_, cont_, 1, iv, 33, 0, 0));
  EXPECT_EQ(1, app_mac_init(h_, app_, cont_, 1, iv, 33, 0, 0));
  EXPECT_EQ(1, app_set_container_session_key(h_, app_, cont_, 0x401, iv, 33, nullptr));
  int id = 0;
  EXPECT_EQ(1, app_set_container_session_key(h_, app_, cont_, 0x401, iv, 33, &id));
  EXPECT_EQ(1, app_encrypt_init(h_, 0x10000, cont_, 1, iv, 16, 0, 0));
  EXPECT_EQ(0x8001, get_last_sw());
  // No high-speed operation on this device: refused, not "done" with nothing.
  unsigned char out[64];
  int n = sizeof out;
  EXPECT_EQ(1, app_encrypt_update_hs(h_, 0x401, app_, cont_, 1, 1, iv, 16, iv, 16, out, &n));
  EXPECT_EQ(1, app_decrypt_update_hs(h_, 0x401, app_, cont_, 1, 1, iv, 16, iv, 16, out, &n));
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

}  // namespace
