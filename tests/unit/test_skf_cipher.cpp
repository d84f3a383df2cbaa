// Session keys and symmetric ciphers through the token API against the
// virtual token: known answers for every algorithm and mode, single part
// equal to many parts, padding lengths, the 6A84 eviction and closing
// keys and MACs.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "crypto_vectors.h"
#include "skf.h"
#include "skf_objects_test_env.h"

using kat::hex;
using bytes = std::vector<uint8_t>;

namespace {

// Copies the IV into the zero-initialised parameter and sets IVLen to its byte count. An empty IV
// leaves the field zeroed with a length of 0, which is how the IV-less calls below build their
// parameters.
BLOCKCIPHERPARAM param(const bytes& iv, ULONG padding) {
  BLOCKCIPHERPARAM p{};
  if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// Fixture for these tests. Each test starts with a logged-in application and a container named C1
// held in cont_, so session keys can be set without further setup.
class SkfCipher : public SkfObjectsTest {
 protected:
  // The base SetUp runs first so the token environment exists before the application is opened. A
  // fatal failure of the ASSERT here skips the test body.
  void SetUp() override {
    SkfObjectsTest::SetUp();
    app_ = logged_in_app();
    cont_ = create_container(app_, "C1");
    ASSERT_NE(nullptr, cont_);
  }

  // Imports the plaintext key into c, or into the fixture's container when c is null. A refusal is
  // recorded but does not stop the test, and the returned handle then stays null.
  HANDLE key(ULONG alg, const bytes& k, HCONTAINER c = nullptr) {
    HANDLE h = nullptr;
    EXPECT_EQ(SAR_OK, SKF_SetSessionKey(c ? c : cont_, const_cast<BYTE*>(k.data()), alg, &h));
    return h;
  }

  // Single-part operation with the two-call size pattern. A null output buffer asks for the length
  // in n, then a buffer of n+1 bytes receives the data and n becomes the count written, to which
  // the result is trimmed. Init runs on every call, so one key handle can be reused with new
  // parameters.
  bytes one_shot(bool enc, HANDLE k, const BLOCKCIPHERPARAM& p, const bytes& in) {
    EXPECT_EQ(SAR_OK, enc ? SKF_EncryptInit(k, p) : SKF_DecryptInit(k, p));
    // Both directions share one signature, so a single pointer serves encryption and decryption.
    auto fn = enc ? SKF_Encrypt : SKF_Decrypt;
    ULONG n = 0;
    EXPECT_EQ(SAR_OK, fn(k, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), nullptr, &n));
    bytes out(n + 1);
    EXPECT_EQ(SAR_OK, fn(k, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &n));
    out.resize(n);
    return out;
  }

  // Update with the pieces cut at `splits`, then final.
  bytes parts(bool enc, HANDLE k, const BLOCKCIPHERPARAM& p, const bytes& in,
              const std::vector<size_t>& splits) {
    // Init restarts the context, so a handle left mid-operation by an earlier call starts clean.
    EXPECT_EQ(SAR_OK, enc ? SKF_EncryptInit(k, p) : SKF_DecryptInit(k, p));
    auto update = enc ? SKF_EncryptUpdate : SKF_DecryptUpdate;
    auto final = enc ? SKF_EncryptFinal : SKF_DecryptFinal;
    bytes out;
    size_t at = 0;
    // The input length is appended as the last cut so the loop also feeds the tail. Splits must be
    // ascending and within the input. For example, 48 bytes with {5, 21} feed pieces of 5, 16 and
    // 27 bytes.
    std::vector<size_t> cuts = splits;
    cuts.push_back(in.size());
    for (size_t cut : cuts) {
      ULONG n = 0;
      // Length query for this piece, sent with the same input as the real call that follows.
      EXPECT_EQ(SAR_OK, update(k, const_cast<BYTE*>(in.data() + at), static_cast<ULONG>(cut - at), nullptr, &n));
      // Never a null buffer: that would ask for the length again.
      bytes piece(n + 1);
      EXPECT_EQ(SAR_OK, update(k, const_cast<BYTE*>(in.data() + at), static_cast<ULONG>(cut - at), piece.data(), &n));
      // Only the first n bytes are output; the extra byte is slack that keeps the buffer
      // non-empty.
      out.insert(out.end(), piece.begin(), piece.begin() + n);
      at = cut;
    }
    ULONG n = 0;
    // Final uses the same two-call pattern; what it returns is the data the updates held back.
    EXPECT_EQ(SAR_OK, final(k, nullptr, &n));
    bytes piece(n + 1);
    EXPECT_EQ(SAR_OK, final(k, piece.data(), &n));
    out.insert(out.end(), piece.begin(), piece.begin() + n);
    return out;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER cont_ = nullptr;
};

TEST_F(SkfCipher, EveryAlgorithmAndModeMatchesKnownAnswers) {
  // 48 bytes is a whole number of 8- and 16-byte blocks, so every unpadded case encrypts to
  // exactly 48 bytes.
  const bytes plain = kat::seq(48);
  // Each case is checked three ways: one-shot encryption, one-shot decryption of the expected
  // ciphertext, and encryption in pieces of 5, 16 and 27 bytes that carry partial blocks across
  // updates.
  for (const auto& c : kat::cipher_cases()) {
    SCOPED_TRACE(c.name);
    HANDLE k = key(c.alg, hex(c.key));
    const BLOCKCIPHERPARAM p = param(hex(c.iv), 0);
    EXPECT_EQ(hex(c.cipher48), one_shot(true, k, p, plain));
    EXPECT_EQ(plain, one_shot(false, k, p, hex(c.cipher48)));
    EXPECT_EQ(hex(c.cipher48), parts(true, k, p, plain, {5, 21}));
    // Closing each key keeps earlier cases from filling the container, which evicts a key once
    // eight are held (see the eviction test).
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(k));
  }
  // Caller ids of the DES and AES families are converted.
  HANDLE k = key(0x4002, hex(kat::kKey16));
  // The expected answer is borrowed from case 11, so the converted id must behave exactly like
  // that case's algorithm with the same key and IV.
  EXPECT_EQ(hex(kat::cipher_cases()[11].cipher48), one_shot(true, k, param(hex(kat::kIv16), 0), plain));
  k = key(0x802, hex(kat::kKey8));
  // Padded inputs of 7 and 8 bytes sit on both sides of a block edge.
  EXPECT_EQ(hex(kat::kDesCbcPad7), one_shot(true, k, param(hex(kat::kIv8), 1), kat::seq(7)));
  EXPECT_EQ(hex(kat::kDesCbcPad8), one_shot(true, k, param(hex(kat::kIv8), 1), kat::seq(8)));
}

TEST_F(SkfCipher, PaddingAtBlockEdgesAndTheLengthsReported) {
  HANDLE k = key(0x402, hex(kat::kKey16));
  const BLOCKCIPHERPARAM p = param(hex(kat::kIv16), 1);
  for (const auto& c : kat::sm4_cbc_padded()) {
    SCOPED_TRACE(c.n);
    const bytes in = kat::seq(c.n);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(k, p));
    ULONG n = 0;
    ASSERT_EQ(SAR_OK, SKF_Encrypt(k, const_cast<BYTE*>(in.data()), static_cast<ULONG>(c.n), nullptr, &n));
    // With padding, the output is the input rounded down to whole blocks plus one full block: 15
    // gives 16, 16 gives 32, 17 gives 32.
    EXPECT_EQ(c.n / 16 * 16 + 16, n);
    // Too short: the length needed, nothing lost (the data was not sent).
    ULONG small = n - 1;
    bytes out(n);
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_Encrypt(k, const_cast<BYTE*>(in.data()), static_cast<ULONG>(c.n), out.data(), &small));
    EXPECT_EQ(n, small);
    EXPECT_EQ(hex(c.cipher), one_shot(true, k, p, in));
    EXPECT_EQ(in, one_shot(false, k, p, hex(c.cipher)));
    // Splitting at half the length makes the first piece shorter than a block for short inputs.
    EXPECT_EQ(hex(c.cipher), parts(true, k, p, in, {c.n / 2}));
    EXPECT_EQ(in, parts(false, k, p, hex(c.cipher), {7}));
  }
  // 20 then 20 bytes: 16 and 16 out, 8 kept; the final reports one block.
  const bytes in = kat::seq(40);
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(k, p));
  bytes out(64);
  ULONG n = 64;
  // n carries the buffer capacity in and the count written out, so it is reset before each update.
  // The first 20 bytes give 16 out and hold 4.
  ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(k, const_cast<BYTE*>(in.data()), 20, out.data(), &n));
  EXPECT_EQ(16u, n);
  n = 64;
  // The held 4 bytes plus 20 new ones make 24: 16 go out and 8 are held.
  ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(k, const_cast<BYTE*>(in.data() + 20), 20, out.data(), &n));
  EXPECT_EQ(16u, n);
  n = 0;
  // The 8 held bytes plus 8 bytes of padding make the single 16-byte block the final reports.
  ASSERT_EQ(SAR_OK, SKF_EncryptFinal(k, nullptr, &n));
  EXPECT_EQ(16u, n);
}

TEST_F(SkfCipher, SinglePartEqualsManyPartsAcrossPieces) {
  // 3000 bytes: several command pieces of at most 1024 bytes.
  HANDLE k = key(0x402, hex(kat::kKey16));
  const bytes in = kat::seq(3000, 7, 3);
  for (ULONG padding : {0u, 1u}) {
    // Without padding the input is cut to 2992 bytes (187 blocks of 16), because unpadded block
    // modes refuse partial blocks.
    const bytes data = padding ? in : bytes(in.begin(), in.begin() + 2992);
    const BLOCKCIPHERPARAM p = param(hex(kat::kIv16), padding);
    const bytes whole = one_shot(true, k, p, data);
    for (const std::vector<size_t>& splits :
         std::vector<std::vector<size_t>>{{1}, {15}, {16}, {17}, {1000, 1024, 2049}, {2991}}) {
      // On failure, the padding type and the first split identify the case.
      EXPECT_EQ(whole, parts(true, k, p, data, splits)) << padding << " " << splits[0];
      EXPECT_EQ(data, parts(false, k, p, whole, splits)) << padding << " " << splits[0];
    }
    EXPECT_EQ(data, one_shot(false, k, p, whole));
  }
  // Stream modes take any length in any pieces.
  HANDLE ofb = key(0x408, hex(kat::kKey16));
  const BLOCKCIPHERPARAM p = param(hex(kat::kIv16), 0);
  // 1999 bytes is no multiple of any block size, yet the output keeps the input's length.
  const bytes odd(in.begin(), in.begin() + 1999);
  const bytes whole = one_shot(true, ofb, p, odd);
  EXPECT_EQ(odd.size(), whole.size());
  EXPECT_EQ(whole, parts(true, ofb, p, odd, {3, 1500}));
  EXPECT_EQ(odd, one_shot(false, ofb, p, whole));
}

TEST_F(SkfCipher, Refusals) {
  HANDLE k = key(0x401, hex(kat::kKey16));
  BLOCKCIPHERPARAM p = param(hex(kat::kIv16), 0);
  // An IV length past the 32-byte field is never read.
  p.IVLen = 33;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EncryptInit(k, p));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DecryptInit(k, p));
  // A length of 8 fits the 32-byte field but is still refused for the cbc key, so lengths inside
  // the field can also be rejected at init.
  HANDLE cbc = key(0x402, hex(kat::kKey16));
  p.IVLen = 8;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EncryptInit(cbc, p));
  p.IVLen = 16;
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(k, p));
  bytes buf(64);
  ULONG n = 64;
  // Fifteen unpadded bytes are refused with SAR_INVALIDPARAMERR when encrypting, while seventeen
  // are refused with SAR_INDATALENERR when decrypting; the two directions answer with different
  // codes.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Encrypt(k, buf.data(), 15, buf.data(), &n));
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(k, p));
  n = 64;
  EXPECT_EQ(SAR_INDATALENERR, SKF_Decrypt(k, buf.data(), 17, buf.data(), &n));
  // Malformed padding: 00..0F is no PKCS#5 block.
  p.PaddingType = 1;
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(k, p));
  bytes bad = hex("06989c613da668ad2a8df782e1a8f96a");
  n = 64;
  // The block decrypts, but the padding check then fails with SAR_INDATAERR.
  EXPECT_EQ(SAR_INDATAERR, SKF_Decrypt(k, bad.data(), 16, buf.data(), &n));
  // Key creation refuses an algorithm id it does not know and a container handle that was never
  // issued.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetSessionKey(cont_, buf.data(), 0x999, &k));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_SetSessionKey(reinterpret_cast<HCONTAINER>(0x1), buf.data(), 0x401, &k));
  // High-speed forms on a device without them.
  ASSERT_EQ(SAR_OK, SKF_EncryptInitHS(k, p));
  n = 64;
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_EncryptHS(k, buf.data(), 16, buf.data(), &n));
  // DecryptUpdateHS was never initialised here and still answers SAR_NOTSUPPORTYETERR.
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_DecryptUpdateHS(k, buf.data(), 16, buf.data(), &n));
}

// No transport has the high-speed mode: the six data functions of the HS
// family refuse with SAR_NOTSUPPORTYETERR, touch no output and send nothing;
// an unknown key is still an invalid handle.
TEST_F(SkfCipher, HighSpeedDataFunctionsAreNotAvailable) {
  HANDLE k = key(0x401, hex(kat::kKey16));
  BLOCKCIPHERPARAM p{};
  p.IVLen = 16;
  p.PaddingType = 1;
  // Both directions are initialised so the refusals cannot come from a missing init.
  ASSERT_EQ(SAR_OK, SKF_EncryptInitHS(k, p));
  ASSERT_EQ(SAR_OK, SKF_DecryptInitHS(k, p));
  using data_fn = ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
  using final_fn = ULONG (*)(HANDLE, BYTE*, ULONG*);
  // Names travel with the function pointers so a failure says which function broke.
  const std::pair<const char*, data_fn> data_fns[] = {
      {"EncryptHS", SKF_EncryptHS}, {"EncryptUpdateHS", SKF_EncryptUpdateHS},
      {"DecryptHS", SKF_DecryptHS}, {"DecryptUpdateHS", SKF_DecryptUpdateHS}};
  const std::pair<const char*, final_fn> final_fns[] = {{"EncryptFinalHS", SKF_EncryptFinalHS},
                                                        {"DecryptFinalHS", SKF_DecryptFinalHS}};
  // out is prefilled with 0xEE so the check after the loops proves nothing was written.
  bytes in(32, 0x11), out(64, 0xEE);
  // Clearing the record makes the command count at the end cover only these calls.
  token().clear_record();
  for (const auto& f : data_fns) {
    ULONG n = 64;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, f.second(k, in.data(), 32, out.data(), &n)) << f.first;
    // A null handle gets SAR_INVALIDHANDLEERR, not SAR_NOTSUPPORTYETERR, so the handle is checked
    // before the mode.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, f.second(nullptr, in.data(), 32, out.data(), &n)) << f.first;
  }
  for (const auto& f : final_fns) {
    ULONG n = 64;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, f.second(k, out.data(), &n)) << f.first;
    EXPECT_EQ(SAR_INVALIDHANDLEERR, f.second(nullptr, out.data(), &n)) << f.first;
  }
  EXPECT_EQ(bytes(64, 0xEE), out);
  EXPECT_EQ(0u, commands());
}

TEST_F(SkfCipher, FullContainerEvictsKey8AndEveryHandleOnIt) {
  const bytes k16 = hex(kat::kKey16);
  std::vector<HANDLE> keys;
  // Eight keys fill the container; keys[7] holds id 8.
  for (int i = 0; i < 8; ++i) keys.push_back(key(0x401, k16));
  // A MAC context on key 8.
  BLOCKCIPHERPARAM p = param(hex(kat::kIv16), 0);
  HANDLE mac = nullptr;
  ASSERT_EQ(SAR_OK, SKF_MacInit(keys[7], &p, &mac));
  HANDLE ninth = nullptr;
  // Generating a ninth key in the full container succeeds by evicting id 8 instead of failing.
  ASSERT_EQ(SAR_OK, SKF_GenerateSessionKey(cont_, 0x402, &ninth));
  // The old handles on id 8 are gone: they would drive the new key.
  ULONG n = 16;
  bytes buf(16);
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(keys[7], p));
  // The MAC context built on the evicted key dies with it, not just the key handle.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_MacFinal(mac, buf.data(), &n));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(keys[7]));
  // The others still work, the new key too.
  EXPECT_EQ(hex(kat::cipher_cases()[0].cipher48), one_shot(true, keys[0], param({}, 0), kat::seq(48)));
  // The generated key's bytes are unknown, so only a round trip can be checked.
  EXPECT_EQ(kat::seq(48), one_shot(false, ninth, p, one_shot(true, ninth, p, kat::seq(48))));
}

TEST_F(SkfCipher, ClosingKeysAndMacs) {
  HANDLE k = key(0x401, hex(kat::kKey16));
  BLOCKCIPHERPARAM p = param(hex(kat::kIv16), 0);
  HANDLE mac = nullptr;
  ASSERT_EQ(SAR_OK, SKF_MacInit(k, &p, &mac));
  // Closing the MAC leaves the key usable.
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(mac));
  // Once closed, a handle is unknown, so a second close is refused.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(mac));
  EXPECT_EQ(hex(kat::cipher_cases()[0].cipher48), one_shot(true, k, param({}, 0), kat::seq(48)));
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(k));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(k));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(k, p));
  // Closing the container ends its keys.
  HANDLE k2 = key(0x401, hex(kat::kKey16));
  // k2 was set after the first key was closed; closing the container still ends it.
  ASSERT_EQ(SAR_OK, SKF_CloseContainer(cont_));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(k2, p));
}

TEST_F(SkfCipher, ClearSymmKeyAndDeviceKeys) {
  HANDLE k = key(0x401, hex(kat::kKey16));
  HANDLE dk = nullptr;
  bytes k16 = hex(kat::kKey16);
  // dk is a device key, set through the device handle rather than a container.
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev_, k16.data(), 0x401, &dk));
  EXPECT_EQ(hex(kat::cipher_cases()[0].cipher48), one_shot(true, dk, param({}, 0), kat::seq(48)));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_SetSymmKey(reinterpret_cast<DEVHANDLE>(0x1), k16.data(), 0x401, &dk));
  // One ClearSymmKey ends both the container key k and the device key dk, and the token's volatile
  // key store is left empty.
  ASSERT_EQ(SAR_OK, SKF_ClearSymmKey(dev_));
  BLOCKCIPHERPARAM p = param({}, 0);
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(k, p));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(dk, p));
  EXPECT_TRUE(os().volatiles().crypto.keys.empty());
}

TEST_F(SkfCipher, MacFunctionsMatchKnownAnswers) {
  HANDLE k = key(0x401, hex(kat::kKey16));
  BLOCKCIPHERPARAM p = param(hex(kat::kIv16), 0);
  for (const auto& c : kat::pboc_macs()) {
    // Only the unpadded vectors are used here; the padded form is checked once after the loop.
    if (c.padding != 0) continue;
    const bytes d = kat::seq(c.n, 5, 1);
    HANDLE mac = nullptr;
    ASSERT_EQ(SAR_OK, SKF_MacInit(k, &p, &mac));
    bytes out(16);
    ULONG n = 16;
    ASSERT_EQ(SAR_OK, SKF_Mac(mac, const_cast<BYTE*>(d.data()), static_cast<ULONG>(d.size()), out.data(), &n));
    EXPECT_EQ(hex(c.mac), bytes(out.begin(), out.begin() + n)) << c.n;
    ASSERT_EQ(SAR_OK, SKF_CloseHandle(mac));
    // In parts.
    ASSERT_EQ(SAR_OK, SKF_MacInit(k, &p, &mac));
    // Despite its name, half is a third of the data, so the two updates split the input unevenly.
    const ULONG half = static_cast<ULONG>(d.size() / 3);
    ASSERT_EQ(SAR_OK, SKF_MacUpdate(mac, const_cast<BYTE*>(d.data()), half));
    ASSERT_EQ(SAR_OK, SKF_MacUpdate(mac, const_cast<BYTE*>(d.data() + half), static_cast<ULONG>(d.size() - half)));
    n = 0;
    // The length query promises at least 4 bytes; the exact MAC length comes from the second call.
    ASSERT_EQ(SAR_OK, SKF_MacFinal(mac, nullptr, &n));
    EXPECT_GE(n, 4u);
    n = 16;
    ASSERT_EQ(SAR_OK, SKF_MacFinal(mac, out.data(), &n));
    EXPECT_EQ(hex(c.mac), bytes(out.begin(), out.begin() + n)) << c.n;
    ASSERT_EQ(SAR_OK, SKF_CloseHandle(mac));
  }
  p.PaddingType = 1;
  HANDLE mac = nullptr;
  ASSERT_EQ(SAR_OK, SKF_MacInit(k, &p, &mac));
  // 3000 padded bytes need several command pieces.
  const bytes d = kat::seq(3000, 5, 1);
  bytes out(16);
  ULONG n = 16;
  ASSERT_EQ(SAR_OK, SKF_Mac(mac, const_cast<BYTE*>(d.data()), 3000, out.data(), &n));
  EXPECT_EQ(hex(kat::kPkcsMac3000), bytes(out.begin(), out.begin() + n));
  // An IV length of 40 is past the 32-byte field and is refused at MacInit too.
  p.IVLen = 40;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_MacInit(k, &p, &mac));
}

TEST_F(SkfCipher, DeviceKeysMakeRoomFromTheirOwnContainerOnly) {
  const bytes k16 = hex(kat::kKey16);
  std::vector<HANDLE> keys(8);
  // Eight device keys fill the hidden container.
  for (auto& h : keys) ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev_, const_cast<BYTE*>(k16.data()), 0x401, &h));
  // A user key elsewhere is not touched when the hidden container is full.
  HANDLE user = key(0x401, k16);
  HANDLE ninth = nullptr;
  // The ninth device key makes room by ending keys[0], while the user key in C1 keeps working.
  ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev_, const_cast<BYTE*>(k16.data()), 0x401, &ninth));
  BLOCKCIPHERPARAM p = param({}, 0);
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(keys[0], p));
  EXPECT_EQ(hex(kat::cipher_cases()[0].cipher48), one_shot(true, ninth, p, kat::seq(48)));
  EXPECT_EQ(hex(kat::cipher_cases()[0].cipher48), one_shot(true, user, p, kat::seq(48)));

  // A full hidden container without a key object of ours: no room, no crash.
  ASSERT_EQ(SAR_OK, SKF_ClearSymmKey(dev_));
  vtok::application_record* hidden = os().persistent().fs.find(vtok::card_fs::hidden_name);
  ASSERT_NE(nullptr, hidden);
  ASSERT_FALSE(hidden->containers.empty());
  // These entries go straight into the token's volatile store with no library key object behind
  // them, so there is nothing the library can evict.
  for (int i = 0; i < 8; ++i)
    os().volatiles().crypto.add(hidden->id, hidden->containers[0].id, 0x401, k16);
  EXPECT_EQ(SAR_NO_ROOM, SKF_SetSymmKey(dev_, const_cast<BYTE*>(k16.data()), 0x401, &ninth));
}

TEST_F(SkfCipher, KeyFromAFileTheCardDoesNotHave) {
  HANDLE k = nullptr;
  char name[] = "keyfile";
  // The key container of that name exists in the hidden application only:
  // elsewhere opening it fails with the token's answer.
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_SetSessionKeyFromFile(app_, name, 0, 0, 0x401, &k));
  HAPPLICATION hidden = open_app(vtok::card_fs::hidden_name);
  // In the hidden application, the same name gives SAR_FILE_NOT_EXIST.
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_SetSessionKeyFromFile(hidden, name, 0, 0, 0x401, &k));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetSessionKeyFromFile(hidden, name, 0, 0, 0x999, &k));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_SetSessionKeyFromFile(reinterpret_cast<HAPPLICATION>(0x1), name, 0, 0, 0x401, &k));
}

}  // namespace
