// The formats the PKCS#11 handlers build and read: the SM2 cipher DER and
// its decoder's length checks, X9.31 and PKCS#1 v1.5 encryption blocks,
// and SM2 signatures of the module checked by OpenSSL.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "p11_test_env.h"
#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_x931.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace rx::p11;

// A cipher blob with `n` cipher bytes of value `v`.
bytes blob_of(size_t n, uint8_t v) {
  // The buffer is the fixed blob plus n extra bytes. Only the low 32 bytes of the 64-byte X and Y
  // fields are filled; the upper halves stay zero.
  bytes b(sizeof(ECCCIPHERBLOB) + n, 0);
  auto* c = reinterpret_cast<ECCCIPHERBLOB*>(b.data());
  for (int i = 0; i < 32; ++i) {
    // X starts with 0x80, so its DER integer needs a leading 00. That is the 02 21 00 X form in
    // the layout comment of the decoder test.
    c->XCoordinate[32 + i] = static_cast<uint8_t>(0x80 + i);  // high bit set
    c->YCoordinate[32 + i] = static_cast<uint8_t>(i);
    c->HASH[i] = 0xAA;
  }
  // CipherLen tells the encoder how many Cipher bytes follow. memset writes exactly that many,
  // which fits in the n extra bytes.
  c->CipherLen = static_cast<ULONG>(n);
  memset(c->Cipher, v, n);
  return b;
}

// Encodes in two calls: the first, with a null output, only reports the needed length; the second
// writes into a buffer of that size.
bytes der_of(size_t n) {
  bytes b = blob_of(n, 0x5C);
  size_t len = 0;
  EXPECT_TRUE(ECCCIPHERBLOB_Der(reinterpret_cast<ECCCIPHERBLOB*>(b.data()), nullptr, &len));
  bytes d(len);
  EXPECT_TRUE(ECCCIPHERBLOB_Der(reinterpret_cast<ECCCIPHERBLOB*>(b.data()), d.data(), &len));
  // The second call may set len below the first estimate, so d is cut to what was written.
  d.resize(len);
  return d;
}

// The lengths sit at the edges of the length forms. X, Y and hash take 104 bytes. n=21 gives an
// outer length of 104+2+21=127, still one byte; n=22 needs 0x81. 127 and 128 switch the cipher's
// own length to 0x81. n=149 gives 104+3+149=256, the first outer 0x82. 255 and 256 do the same for
// the cipher.
TEST(P11Formats, Sm2CipherDerRoundTripsForEveryLengthForm) {
  for (size_t n : {size_t{1}, size_t{16}, size_t{21}, size_t{22}, size_t{127}, size_t{128},
                   size_t{149}, size_t{150}, size_t{255}, size_t{256}, size_t{1024}}) {
    const bytes d = der_of(n);
    // The outer length always agrees with what follows it.
    ASSERT_EQ(0x30, d[0]);
    // Reads the outer length in each form the encoder can produce here: short form, 0x81 with one
    // length byte, 0x82 with two.
    size_t hdr = 2, outer = d[1];
    if (d[1] == 0x81) hdr = 3, outer = d[2];
    if (d[1] == 0x82) hdr = 4, outer = (size_t{d[2]} << 8) | d[3];
    EXPECT_EQ(d.size() - hdr, outer) << n;
    // The last argument of FromDer is the room for cipher bytes. 1024 covers the largest n in the
    // list.
    bytes back(sizeof(ECCCIPHERBLOB) + 1024, 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(back.data());
    ASSERT_TRUE(ECCCIPHERBLOB_FromDer(d.data(), d.size(), c, 1024)) << n;
    const bytes want = blob_of(n, 0x5C);
    EXPECT_EQ(0, memcmp(want.data(), back.data(), sizeof(ECCCIPHERBLOB) - 1 + n)) << n;
  }
  // A short output gets the length and a failure.
  bytes b = blob_of(16, 1);
  size_t len = 10;
  uint8_t small[10];
  EXPECT_FALSE(ECCCIPHERBLOB_Der(reinterpret_cast<ECCCIPHERBLOB*>(b.data()), small, &len));
  // The needed size is 2 + 0x7A = 124: the header plus 122 content bytes for a 16-byte cipher.
  EXPECT_EQ(124u, len);
}

TEST(P11Formats, Sm2CipherDerDecoderRefusesBadLengths) {
  const bytes good = der_of(16);
  bytes room(sizeof(ECCCIPHERBLOB) + 1024);
  auto* c = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
  ASSERT_TRUE(ECCCIPHERBLOB_FromDer(good.data(), good.size(), c, 1024));
  // Each bad case is a copy of `good` with one byte replaced.
  auto with = [&](size_t at, uint8_t v) {
    bytes d = good;
    d[at] = v;
    return d;
  };
  // Layout of `good`: 30 7A | 02 21 00 X | 02 21 00 Y | 04 20 HASH | 04 10 C.
  const std::vector<std::pair<const char*, bytes>> bad = {
      {"no sequence", with(0, 0x31)},
      {"outer too long", with(1, 0x7B)},
      {"outer too short", with(1, 0x79)},
      {"x longer than the input", with(3, 0x7F)},
      {"x of 34 bytes", with(3, 0x22)},
      {"x not an integer", with(2, 0x04)},
      {"hash of 31", with(2 + 70 + 1, 0x1F)},
      {"hash of 33", with(2 + 70 + 1, 0x21)},
      {"cipher longer than the input", with(2 + 70 + 34 + 1, 0x11)},
      {"cipher length of three bytes", with(2 + 70 + 34 + 1, 0x83)},
      {"truncated", bytes(good.begin(), good.end() - 1)},
      {"empty", bytes()},
      {"header only", bytes{0x30, 0x00}},
  };
  // Every case must fail, including those whose inner lengths still fit the outer one.
  for (const auto& b : bad)
    EXPECT_FALSE(ECCCIPHERBLOB_FromDer(b.second.data(), b.second.size(), c, 1024)) << b.first;
  // A cipher above 1024 bytes, and one above the caller's room.
  const bytes big = der_of(1024);
  // The cipher is valid but larger than the 512 bytes of room given.
  EXPECT_FALSE(ECCCIPHERBLOB_FromDer(big.data(), big.size(), c, 512));
  bytes over(sizeof(ECCCIPHERBLOB) + 1100, 0);
  bytes d1100 = big;
  // The cipher's length is the two bytes 04 00 just before its 1024 data bytes. Rewriting them to
  // 04 4C makes it claim 0x44C = 1100 bytes. The room then allows 1100, so only the short input
  // can cause the failure.
  d1100[d1100.size() - 1024 - 2] = 0x04;
  d1100[d1100.size() - 1024 - 1] = 0x4C;  // claims 1100 bytes, has 1024
  EXPECT_FALSE(ECCCIPHERBLOB_FromDer(d1100.data(), d1100.size(), reinterpret_cast<ECCCIPHERBLOB*>(over.data()), 1100));
}

// For 20 bytes in a 128-byte block, the layout is 6B, 105 filler bytes BB, separator BA, the data,
// and trailer CC: 1+105+1+20+1 = 128.
TEST(P11Formats, X931Block) {
  bytes data(20, 0x44), block(128);
  ASSERT_EQ(CKR_OK, x931_pad(data, block.data(), 128));
  EXPECT_EQ(0x6B, block[0]);
  for (int i = 1; i <= 105; ++i) EXPECT_EQ(0xBB, block[i]) << i;
  EXPECT_EQ(0xBA, block[106]);
  EXPECT_EQ(data, bytes(block.begin() + 107, block.begin() + 127));
  EXPECT_EQ(0xCC, block[127]);
  // 126 bytes leave no room for filler or separator, and the first byte becomes 6A instead.
  bytes full(126, 0x01);
  ASSERT_EQ(CKR_OK, x931_pad(full, block.data(), 128));
  EXPECT_EQ(0x6A, block[0]);
  EXPECT_EQ(0xCC, block[127]);
  // Data too long for the block is a data length, not invalid data.
  EXPECT_EQ(CKR_DATA_LEN_RANGE, x931_pad(bytes(127, 1), block.data(), 128));
}

TEST(P11Formats, X931UnpadInvertsThePaddingAndRefusesOtherBlocks) {
  // Zero bytes is the most filler (125), 126 is none. Both ends and points between must come back
  // unchanged.
  for (size_t n : {0u, 1u, 20u, 125u, 126u}) {
    bytes data(n, 0x5A), block(128), back;
    ASSERT_EQ(CKR_OK, x931_pad(data, block.data(), 128)) << n;
    ASSERT_TRUE(x931_unpad(block, &back)) << n;
    EXPECT_EQ(data, back) << n;
  }
  // An empty input into a one-byte block is reported as invalid data, not as a length error.
  EXPECT_EQ(CKR_DATA_INVALID, x931_pad(bytes{}, bytes(1).data(), 1));
  bytes good(128), back;
  ASSERT_EQ(CKR_OK, x931_pad(bytes(20, 1), good.data(), 128));
  struct bad_block {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const bad_block cases[] = {
      {"first byte", 0, 0x6C}, {"trailer", 127, 0xCD}, {"separator", 106, 0xBB}, {"filler", 50, 0x00}};
  for (const bad_block& c : cases) {
    bytes b = good;
    b[c.at] = c.value;
    EXPECT_FALSE(x931_unpad(b, &back)) << c.what;
  }
  // Right header and trailer but no BA separator, so there is nowhere the data could start.
  bytes all_filler(128, 0xBB);
  all_filler[0] = 0x6B;
  all_filler[127] = 0xCC;
  EXPECT_FALSE(x931_unpad(all_filler, &back));
  EXPECT_FALSE(x931_unpad(bytes{0xCC}, &back));
}

// All-zero data shows the padding bytes are non-zero themselves and not copied from the data.
TEST(P11Formats, Pkcs1EncryptionBlockIsRandomAndWithoutZeros) {
  const bytes data(100, 0x00);
  bytes a(256), b(256);
  ASSERT_EQ(CKR_OK, pkcs11_token_rsa_handler::rsa_pkcs1_padding(data.data(), 100, a.data(), 256));
  ASSERT_EQ(CKR_OK, pkcs11_token_rsa_handler::rsa_pkcs1_padding(data.data(), 100, b.data(), 256));
  EXPECT_EQ(0x00, a[0]);
  EXPECT_EQ(0x02, a[1]);
  // With 100 data bytes in 256, the padding is 256-100-3 = 153 bytes at indexes 2 to 154.
  for (size_t i = 2; i < 2 + 153; ++i) EXPECT_NE(0, a[i]) << i;
  EXPECT_EQ(0x00, a[155]);
  EXPECT_EQ(data, bytes(a.begin() + 156, a.end()));
  // Two calls with the same input must differ in padding, so the padding is random.
  EXPECT_NE(bytes(a.begin() + 2, a.begin() + 155), bytes(b.begin() + 2, b.begin() + 155));
  // 246 bytes leave 10 bytes of overhead. PKCS#1 v1.5 needs 11: 00 02, at least eight padding
  // bytes, and 00.
  EXPECT_EQ(CKR_DATA_LEN_RANGE, pkcs11_token_rsa_handler::rsa_pkcs1_padding(data.data(), 246, a.data(), 256));
}

class P11Sm2OpenSsl : public P11Test {};

// The module's SM2 signatures, checked by OpenSSL's SM2 with the default
// identity (SM3 with Z) and on the bare digest.
TEST_F(P11Sm2OpenSsl, SignaturesVerifyInOpenSsl) {
  plug("SMO1");
  make_app("SMO1");
  init();
  ASSERT_EQ(std::vector<CK_SLOT_ID>{0}, slots());
  CK_SESSION_HANDLE s = open(0);
  ASSERT_EQ(CKR_OK, login(s, CKU_USER, "user-pin-1"));
  CK_MECHANISM gen{CKM_SM2, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE vt[] = {{CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(CKR_OK, C_GenerateKeyPair(s, &gen, pt, 1, vt, 1, &pub, &priv));
  // CKA_EC_POINT is DER: a two-byte OCTET STRING header, then the 65-byte uncompressed point 04 X
  // Y. That point is what OpenSSL is given.
  uint8_t point[67];
  CK_ATTRIBUTE a{CKA_EC_POINT, point, sizeof point};
  ASSERT_EQ(CKR_OK, C_GetAttributeValue(s, pub, &a, 1));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point + 2, 65);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(1, EVP_PKEY_fromdata_init(kc));
  ASSERT_EQ(1, EVP_PKEY_fromdata(kc, &key, EVP_PKEY_PUBLIC_KEY, params));
  EVP_PKEY_CTX_free(kc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // r || s to the DER form OpenSSL verifies.
  auto der = [](const bytes& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The module's signature is r then s, 32 bytes each, and OpenSSL wants them as a DER
    // ECDSA_SIG.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* p = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &p);
    bytes out(p, p + n);
    OPENSSL_free(p);
    ECDSA_SIG_free(sig);
    return out;
  };
  const bytes msg = {'m', 'e', 's', 's', 'a', 'g', 'e'};
  CK_MECHANISM m{CKM_SM3_SM2, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_SignInit(s, &m, priv));
  bytes rs(64);
  CK_ULONG len = rs.size();
  ASSERT_EQ(CKR_OK, C_Sign(s, const_cast<uint8_t*>(msg.data()), msg.size(), rs.data(), &len));
  ASSERT_EQ(64u, len);
  const bytes d1 = der(rs);
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
  // The 16-byte ID is the default SM2 identity used to compute Z. It must be set on the key
  // context and attached before DigestVerifyInit, so that the SM3 digest includes it.
  ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(pc, "1234567812345678", 16));
  EVP_MD_CTX_set_pkey_ctx(mc, pc);
  ASSERT_EQ(1, EVP_DigestVerifyInit(mc, nullptr, EVP_sm3(), nullptr, key));
  EXPECT_EQ(1, EVP_DigestVerify(mc, d1.data(), d1.size(), msg.data(), msg.size()));
  // The message context is freed first. The key context it was given is freed separately
  // afterwards.
  EVP_MD_CTX_free(mc);
  EVP_PKEY_CTX_free(pc);
  // CKM_SM2 over a digest: OpenSSL's SM2 verification of that digest.
  const bytes digest(32, 0x21);
  CK_MECHANISM raw{CKM_SM2, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_SignInit(s, &raw, priv));
  len = rs.size();
  ASSERT_EQ(CKR_OK, C_Sign(s, const_cast<uint8_t*>(digest.data()), 32, rs.data(), &len));
  const bytes d2 = der(rs);
  // EVP_PKEY_verify checks the signature over the 32 bytes as given, with no SM3 or Z step. That
  // matches CKM_SM2 signing a digest the caller already computed.
  EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(1, EVP_PKEY_verify_init(vc));
  EXPECT_EQ(1, EVP_PKEY_verify(vc, d2.data(), d2.size(), digest.data(), digest.size()));
  EVP_PKEY_CTX_free(vc);
  EVP_PKEY_free(key);
}

}  // namespace
