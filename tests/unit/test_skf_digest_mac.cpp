// Digests, random numbers and the token MAC helper through the token API
// against the virtual token: known answers, the Z value on both firmware
// paths, piece sizes on the wire, SKF_DigestFile's bounds and SKF_MacGen's
// errors and clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_vectors.h"
#include "skf.h"
#include "skf_objects_test_env.h"
#include "token_api/mac_sm4.h"
#include "token_api/skf_call.h"
#include "token_api/skf_macgen.h"

using kat::hex;
using bytes = std::vector<uint8_t>;

namespace {

// Adds two helpers to SkfObjectsTest: one filters the recorded command bytes by their second byte,
// and one runs the two-call, length-query form of SKF_Digest.
class SkfDigestMac : public SkfObjectsTest {
 protected:
  // Keeps every recorded command whose second byte equals ins, in the order it was sent. Commands
  // of one byte or fewer are skipped so a[1] is never read out of range. The record keeps growing
  // until clear_record, so a caller that counts commands clears it first.
  std::vector<bytes> commands_with(uint8_t ins) {
    std::vector<bytes> v;
    for (const auto& a : cmdtest::apdus_seen(token()))
      if (a.size() > 1 && a[1] == ins) v.push_back(a);
    return v;
  }
  // The first SKF_Digest call passes a null output and only sets n. The second call fills the
  // buffer and sets n to the real length, and the vector, made one byte longer than the queried
  // length, is cut to it. Failures use EXPECT, so the test goes on and compares whatever comes
  // back.
  bytes digest_of(HANDLE h, const bytes& data) {
    ULONG n = 0;
    EXPECT_EQ(SAR_OK, SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), nullptr, &n));
    bytes out(n + 1);
    EXPECT_EQ(SAR_OK, SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out.data(), &n));
    out.resize(n);
    return out;
  }
};

TEST_F(SkfDigestMac, DigestsMatchKnownAnswersWithLengthQueries) {
  const bytes abc = {'a', 'b', 'c'};
  const bytes long3000 = kat::seq(3000, 7, 3);
  for (const auto& d : kat::digest_cases()) {
    SCOPED_TRACE(d.name);
    HANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, d.alg, nullptr, nullptr, 0, &h));
    // Two one-shot digests run on the same handle. The second must match the 3000-byte answer
    // alone, so a one-shot call leaves the handle ready for fresh input.
    EXPECT_EQ(hex(d.abc), digest_of(h, abc));
    // One-shot over several pieces.
    EXPECT_EQ(hex(d.long3000), digest_of(h, long3000));
    // In parts; the handle stays valid after each final step.
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, const_cast<BYTE*>(long3000.data()), 1500));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, const_cast<BYTE*>(long3000.data() + 1500), 1500));
    ULONG n = 0;
    // A null output only reports the length, which must equal the case's digest length.
    ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, nullptr, &n));
    EXPECT_EQ(d.len, n);
    bytes out(n);
    // One byte short is refused with SAR_BUFFER_TOO_SMALL, and the needed length is written back:
    // for a 32-byte digest, 31 goes in and 32 comes out.
    ULONG small = n - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_DigestFinal(h, out.data(), &small));
    EXPECT_EQ(n, small);
    // The expected answer is the digest of 3000 bytes, not 6000: the bytes added before the length
    // query and the refused final no longer count, and the same handle takes a new run.
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, const_cast<BYTE*>(long3000.data()), 3000));
    ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, out.data(), &n));
    EXPECT_EQ(hex(d.long3000), out);
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    // Once closed, the handle value is refused as an invalid handle rather than used.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_DigestUpdate(h, out.data(), 1));
  }
  HANDLE h = nullptr;
  // An unknown algorithm id and a made-up device handle are both refused here as parameter errors,
  // not as handle errors.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestInit(dev_, 5, nullptr, nullptr, 0, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestInit(reinterpret_cast<DEVHANDLE>(0x1), 1, nullptr, nullptr, 0, &h));
}

TEST_F(SkfDigestMac, Sm3WithTheSignersZOnBothFirmwarePaths) {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  const bytes x = hex(kat::kSm2X), y = hex(kat::kSm2Y);
  // The value-initialised blob leaves the first 32 bytes of each coordinate field zero, and the
  // 32-byte coordinate goes into the field's last 32 bytes.
  std::memcpy(key.XCoordinate + 32, x.data(), 32);
  std::memcpy(key.YCoordinate + 32, y.data(), 32);
  std::string id = kat::kSm2Id;
  const bytes abc = {'a', 'b', 'c'};
  // The firmware version is written into the virtual token's persistent state before each init and
  // chooses the path. The first version expects the library to build the Z input, and the other
  // two expect the token to compute Z.
  struct { uint16_t fw; bool token_computes; } cases[] = {{0x0151, false}, {0x0152, true}, {0x0200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fw);
    os().persistent().firmware_version = c.fw;
    token().clear_record();
    HANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SM3, &key, reinterpret_cast<unsigned char*>(&id[0]),
                                     static_cast<ULONG>(id.size()), &h));
    // Only this init's commands are counted, because clear_record runs just before it.
    const auto inits = commands_with(0xB4);
    if (c.token_computes) {
      ASSERT_EQ(1u, inits.size());
      // A single command of exactly 7 + 68 + 4 + 16 = 95 bytes, so any change to its layout shows
      // up here.
      EXPECT_EQ(7u + 68 + 4 + 16, inits[0].size());
    } else {
      // The library builds the Z input; the token hashes it, then starts
      // again with Z.
      ASSERT_EQ(2u, inits.size());
      // The first of the two commands is 4 bytes, a bare header with no data.
      EXPECT_EQ(4u, inits[0].size());
    }
    // Both paths must give the same known answer, so the firmware version changes only the
    // commands, not the digest.
    EXPECT_EQ(hex(kat::kSm3ZAbc), digest_of(h, abc));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
  }
}

TEST_F(SkfDigestMac, RandomNumbersInPiecesOf1024) {
  token().clear_record();
  bytes buf(2500, 0);
  ASSERT_EQ(SAR_OK, SKF_GenRandom(dev_, buf.data(), 2500));
  const auto pieces = commands_with(0x50);
  ASSERT_EQ(3u, pieces.size());
  const int le[] = {1024, 1024, 452};
  // Each piece's requested length is read big-endian from bytes 5 and 6: 2500 = 1024 + 1024 + 452.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(le[i], pieces[i][5] << 8 | pieces[i][6]) << i;
  EXPECT_NE(bytes(2500, 0), buf);
  token().clear_record();
  // A zero length returns SAR_OK and sends no command at all.
  EXPECT_EQ(SAR_OK, SKF_GenRandom(dev_, buf.data(), 0));
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
  // A null buffer with a non-zero length and a made-up device handle are both parameter errors.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRandom(dev_, nullptr, 4));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRandom(reinterpret_cast<DEVHANDLE>(0x1), buf.data(), 4));
}

TEST_F(SkfDigestMac, DigestFileHashesFromTheOffsetInPiecesAndRefusesOffsetsPastTheEnd) {
  authenticate();
  HAPPLICATION app = create_app("FILES");
  // The card keeps no files yet: the size and the digest-file pieces are
  // scripted here.
  os().register_handler(0x80, 0x36, [](vtok::card_os&, const vtok::command&) {
    vtok::response r;
    r.data = {0x00, 0x00, 0x0B, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0};  // 3000 bytes
    return r;
  });
  std::vector<std::pair<int, int>> seen;
  // Records each piece's offset and length, read big-endian from data bytes 2-3 and 4-5, and
  // answers with an empty success.
  os().register_handler(0xC0, 0x90, [&seen](vtok::card_os&, const vtok::command& c) {
    seen.emplace_back(c.data[2] << 8 | c.data[3], c.data[4] << 8 | c.data[5]);
    return vtok::response{};
  });
  HANDLE h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &h));
  char name[] = "data.bin";
  ASSERT_EQ(SAR_OK, SKF_DigestFile(h, app, name, 100));
  // From offset 100, the 2900 bytes left go as 1024, 1024 and 852, and each offset moves on by the
  // previous length: 100, 1124, 2148.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{100, 1024}, {1124, 1024}, {2148, 852}}), seen);
  seen.clear();
  // An offset equal to the size leaves nothing to hash: success with no piece sent. One byte past
  // the size is refused, again without a piece.
  EXPECT_EQ(SAR_OK, SKF_DigestFile(h, app, name, 3000));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestFile(h, app, name, 3001));
  EXPECT_TRUE(seen.empty());
  // An unknown application handle is a handle error.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_DigestFile(h, reinterpret_cast<HAPPLICATION>(0x1), name, 0));
}

TEST_F(SkfDigestMac, MacGenEqualsTheSoftwareMacAndLeavesNothingBehind) {
  const bytes key = hex(kat::kKey16), iv = hex(kat::kIv16);
  for (size_t n : {20u, 3000u}) {
    const bytes d = kat::seq(n, 5, 1);
    unsigned char soft[4], tok[4] = {};
    // The software MAC with mode 0 is the 4-byte reference the token path must match, for a short
    // input and a long one.
    ASSERT_EQ(0, rx::skf::mac_sm4mac_gen_mode(key.data(), iv.data(), d.data(), static_cast<int>(n), 0, soft));
    ULONG rv = rx::skf::skf_call([&] {
      return SKF_MacGen(dev_, key.data(), iv.data(), d.data(), static_cast<ULONG>(n), tok);
    });
    ASSERT_EQ(SAR_OK, rv) << n;
    EXPECT_EQ(bytes(soft, soft + 4), bytes(tok, tok + 4)) << n;
  }
  // Many calls never fill the hidden container.
  const bytes d = kat::seq(20, 5, 1);
  unsigned char mac[4];
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(SAR_OK, rx::skf::skf_call([&] { return SKF_MacGen(dev_, key.data(), iv.data(), d.data(), 20, mac); }));
  // After twenty calls the token's volatile key store is empty, so each call removes the key it
  // loaded.
  EXPECT_TRUE(os().volatiles().crypto.keys.empty());
  // Unlike the digest calls, a made-up device handle is a handle error here.
  EXPECT_EQ(SAR_INVALIDHANDLEERR,
            rx::skf::skf_call([&] { return SKF_MacGen(reinterpret_cast<DEVHANDLE>(0x1), key.data(), iv.data(), d.data(), 20, mac); }));
}

TEST_F(SkfDigestMac, MacGenReturnsAFailedUpdateOrFinalAndCleansUp) {
  const bytes key = hex(kat::kKey16), iv = hex(kat::kIv16);
  const bytes d = kat::seq(20, 5, 1);
  unsigned char mac[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  for (uint8_t ins : {uint8_t{0xC0}, uint8_t{0xC2}}) {
    SCOPED_TRACE(ins);
    // Registers a handler that answers status 0x6A80. Handlers stay registered, so in the second
    // pass both instructions fail.
    os().register_handler(0x80, ins, [](vtok::card_os&, const vtok::command&) {
      return vtok::response::status(0x6A80);
    });
    // The token's error comes back as SAR_INVALIDPARAMERR.
    EXPECT_EQ(SAR_INVALIDPARAMERR, rx::skf::skf_call([&] {
                return SKF_MacGen(dev_, key.data(), iv.data(), d.data(), 20, mac);
              }));
    // The 0xEE marker shows that the output buffer is left untouched when the call fails.
    EXPECT_EQ((bytes{0xEE, 0xEE, 0xEE, 0xEE}), bytes(mac, mac + 4));
    // The failure path also removes the key it loaded.
    EXPECT_TRUE(os().volatiles().crypto.keys.empty());
  }
}

}  // namespace
