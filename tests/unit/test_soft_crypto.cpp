// The middleware's software primitives and the software SM4 MAC module
// against known answers computed with the openssl command line.
#include <gtest/gtest.h>

#include "crypto_vectors.h"
#include "token_api/mac_sm4.h"
#include "token_api/soft_crypto.h"

using kat::hex;

TEST(SoftCrypto, CiphersMatchKnownAnswersBothWays) {
  // 48 bytes is a whole number of blocks for both 8-byte and 16-byte block ciphers, so padding is
  // off.
  const auto plain = kat::seq(48);
  for (const auto& c : kat::cipher_cases()) {
    SCOPED_TRACE(c.name);
    const auto key = hex(c.key), iv = hex(c.iv);
    std::vector<unsigned char> out, back;
    // The arguments are the algorithm, the encrypt flag, key, IV, the padding flag, the input and
    // the output vector.
    ASSERT_TRUE(rx::soft::cipher(c.alg, true, key.data(), key.size(), iv.data(), iv.size(), false,
                                 plain.data(), plain.size(), &out));
    EXPECT_EQ(hex(c.cipher48), out);
    ASSERT_TRUE(rx::soft::cipher(c.alg, false, key.data(), key.size(), iv.data(), iv.size(), false,
                                 out.data(), out.size(), &back));
    EXPECT_EQ(plain, back);
  }
}

TEST(SoftCrypto, PaddingAndRefusals) {
  const auto key = hex(kat::kKey16), iv = hex(kat::kIv16);
  for (const auto& c : kat::sm4_cbc_padded()) {
    const auto p = kat::seq(c.n);
    std::vector<unsigned char> out;
    // 0x402 with padding on, for each recorded length `n`.
    ASSERT_TRUE(rx::soft::cipher(0x402, true, key.data(), 16, iv.data(), 16, true, p.data(), p.size(), &out));
    EXPECT_EQ(hex(c.cipher), out) << c.n;
  }
  std::vector<unsigned char> out;
  const auto p15 = kat::seq(15);
  // Unaligned without padding, a short IV, a wrong key size, an unknown id.
  EXPECT_FALSE(rx::soft::cipher(0x402, true, key.data(), 16, iv.data(), 16, false, p15.data(), 15, &out));
  // Zero-length input in this and the next two calls means only the named parameter can cause the
  // refusal.
  EXPECT_FALSE(rx::soft::cipher(0x402, true, key.data(), 16, iv.data(), 8, false, p15.data(), 0, &out));
  EXPECT_FALSE(rx::soft::cipher(0x401, true, key.data(), 8, nullptr, 0, false, p15.data(), 0, &out));
  EXPECT_FALSE(rx::soft::cipher(0x80000214, true, key.data(), 8, iv.data(), 8, false, p15.data(), 0, &out));
  // A stream mode takes any length.
  ASSERT_TRUE(rx::soft::cipher(0x404, true, key.data(), 16, iv.data(), 16, true, p15.data(), 15, &out));
  EXPECT_EQ(hex(kat::kSm4Cfb15), out);
}

TEST(SoftCrypto, Digests) {
  const std::vector<unsigned char> abc = {'a', 'b', 'c'};
  // A long input that crosses many block boundaries.
  const auto long3000 = kat::seq(3000, 7, 3);
  for (const auto& d : kat::digest_cases()) {
    std::vector<unsigned char> out;
    ASSERT_TRUE(rx::soft::digest(d.alg, abc.data(), abc.size(), &out)) << d.name;
    EXPECT_EQ(hex(d.abc), out) << d.name;
    ASSERT_TRUE(rx::soft::digest(d.alg, long3000.data(), long3000.size(), &out)) << d.name;
    EXPECT_EQ(hex(d.long3000), out) << d.name;
  }
  std::vector<unsigned char> out;
  // 0x80 is not a digest id this module knows, so the call fails.
  EXPECT_FALSE(rx::soft::digest(0x80, abc.data(), 3, &out));
}

TEST(SoftMac, KnownAnswersForBothPaddingModesAndLongData) {
  const auto key = hex(kat::kKey16), iv = hex(kat::kIv16);
  for (const auto& c : kat::pboc_macs()) {
    // Data far beyond any fixed work buffer is fine.
    const auto d = kat::seq(c.n, 5, 1);
    unsigned char mac[4] = {};
    // Returns 0 on success; `c.padding` selects the padding mode for each case.
    ASSERT_EQ(0, rx::skf::mac_sm4mac_gen_mode(key.data(), iv.data(), d.data(), static_cast<int>(d.size()),
                                              c.padding, mac));
    EXPECT_EQ(hex(c.mac), std::vector<uint8_t>(mac, mac + 4)) << c.n << " mode " << c.padding;
  }
}

TEST(SoftMac, GlobalModeAndEdges) {
  const auto key = hex(kat::kKey16), iv = hex(kat::kIv16);
  const auto d16 = kat::seq(16, 5, 1);
  unsigned char mac[4] = {};
  // A global mode that `mac_sm4mac_gen` reads, so the same 16 bytes give different MACs in mode 1
  // and mode 0. It is set back to 0 below, and later calls depend on that order.
  rx::skf::set_mac_state(1);
  ASSERT_EQ(0, rx::skf::mac_sm4mac_gen(key.data(), iv.data(), d16.data(), 16, mac));
  EXPECT_EQ(hex("eed4aa1d"), std::vector<uint8_t>(mac, mac + 4));
  // Mode 1 over nothing: the initial value itself.
  ASSERT_EQ(0, rx::skf::mac_sm4mac_gen_ex(key.data(), iv.data(), nullptr, 0, mac));
  EXPECT_EQ(std::vector<uint8_t>(iv.begin(), iv.begin() + 4), std::vector<uint8_t>(mac, mac + 4));
  rx::skf::set_mac_state(0);
  ASSERT_EQ(0, rx::skf::mac_sm4mac_gen(key.data(), iv.data(), d16.data(), 16, mac));
  EXPECT_EQ(hex("567e5ef7"), std::vector<uint8_t>(mac, mac + 4));
  // A null key, or null data with a nonzero length, returns 1.
  EXPECT_EQ(1, rx::skf::mac_sm4mac_gen(nullptr, iv.data(), d16.data(), 16, mac));
  EXPECT_EQ(1, rx::skf::mac_sm4mac_gen(key.data(), iv.data(), nullptr, 3, mac));

  unsigned char buf[32] = {1, 2, 3};
  // Three bytes are padded to one block: 0x80 at index 3, then zeros up to 16.
  EXPECT_EQ(16, rx::skf::mac_pboc_data_padding(buf, 3, sizeof buf));
  EXPECT_EQ(0x80, buf[3]);
  // The 0x80 marker is found again, giving the original length of 3.
  EXPECT_EQ(3, rx::skf::mac_pboc_data_unpadding(buf, 16));
  // Data that is already aligned still gets a full extra block under this padding: 16 becomes 32.
  EXPECT_EQ(32, rx::skf::mac_pboc_data_padding(buf, 16, sizeof buf));
  // The Ex form leaves aligned data as it is.
  EXPECT_EQ(16, rx::skf::mac_pboc_data_paddingex(buf, 16, sizeof buf));
  // The padding must fit the buffer.
  EXPECT_EQ(-1, rx::skf::mac_pboc_data_padding(buf, 16, 31));
  const unsigned char bad[4] = {1, 0x81, 0, 0};
  // 0x81 is not the 0x80 marker, so unpadding fails.
  EXPECT_EQ(-1, rx::skf::mac_pboc_data_unpadding(bad, 4));
}
