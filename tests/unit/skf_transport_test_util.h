// OpenSSL on the test's side of key transport: RSA and SM2 keys made and
// used outside our code, the structures built from them, symmetric
// encryption of wrapped key pairs, and the fixture with a logged-in
// container on the in-process virtual token.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_asym.h"
#include "skf_objects_test_env.h"
#include "skf_transport.h"
#include "token_api/skf_objects.h"

namespace xport {

using bytes = std::vector<unsigned char>;

// Deleters for unique_ptr, so keys and contexts are freed on every return path, including a failed
// ASSERT.
struct pkey_free { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct ctx_free { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_free>;

// Deterministic test data. Each byte wraps modulo 256, so n=3 with seed=1 gives 01 08 0F.
inline bytes pattern(size_t n, int seed) {
  bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + seed);
  return v;
}

inline bytes random_bytes(size_t n) {
  bytes v(n);
  RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// Takes ownership of bld and frees it together with the params. selection picks which parts the
// key gets. On failure the expectations fail and a null key comes back.
inline pkey_ptr from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx.get()));
  EXPECT_EQ(1, EVP_PKEY_fromdata(ctx.get(), &k, selection, params));
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey_ptr(k);
}

// ---- RSA ----

inline pkey_ptr rsa_generate(unsigned bits) {
  // Gives null if generation fails.
  return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// PKCS#1 RSAPrivateKey DER, or PKCS#8 PrivateKeyInfo.
inline bytes rsa_der(EVP_PKEY* k, bool pkcs8) {
  unsigned char* der = nullptr;
  int n = 0;
  if (pkcs8) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
  } else {
    n = i2d_PrivateKey(k, &der);
  }
  // n is negative on failure, which gives an empty result.
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

inline bytes bn_param(EVP_PKEY* k, const char* name, size_t width) {
  BIGNUM* v = nullptr;
  // The number is left-padded with zeros to width bytes: an exponent of 65537 at width 4 gives 00
  // 01 00 01. A number longer than width fails the expectation. The BIGNUM is cleared before it is
  // freed, since it may be a private number.
  EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &v)) << name;
  bytes out(width);
  EXPECT_EQ(static_cast<int>(width), BN_bn2binpad(v, out.data(), static_cast<int>(width))) << name;
  BN_clear_free(v);
  return out;
}

// The private key structure of an OpenSSL key, built field by field.
inline RSAPRIVATEKEYBLOB rsa_blob_of(EVP_PKEY* k) {
  RSAPRIVATEKEYBLOB b;
  std::memset(&b, 0, sizeof b);
  b.AlgID = SGD_RSA;
  // The fixed widths below hold the numbers of keys up to 2048 bits, each right-aligned in its
  // field. For a 1024-bit key the modulus fills the last 128 of its 256 bytes, and each prime the
  // last 64 of its 128.
  b.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(k));
  auto put = [&](const char* name, unsigned char* field, size_t width) {
    const bytes v = bn_param(k, name, width);
    std::memcpy(field, v.data(), width);
  };
  put(OSSL_PKEY_PARAM_RSA_N, b.Modulus, 256);
  put(OSSL_PKEY_PARAM_RSA_E, b.PublicExponent, 4);
  put(OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent, 256);
  put(OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1, 128);
  put(OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2, 128);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent, 128);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent, 128);
  put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient, 128);
  return b;
}

inline RSAPUBLICKEYBLOB rsa_pub_blob_of(EVP_PKEY* k) {
  RSAPUBLICKEYBLOB b;
  std::memset(&b, 0, sizeof b);
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(k));
  const bytes n = bn_param(k, OSSL_PKEY_PARAM_RSA_N, 256), e = bn_param(k, OSSL_PKEY_PARAM_RSA_E, 4);
  std::memcpy(b.Modulus, n.data(), 256);
  std::memcpy(b.PublicExponent, e.data(), 4);
  return b;
}

// OpenSSL's key for a public key structure.
inline pkey_ptr rsa_key_of(const RSAPUBLICKEYBLOB& b) {
  // The modulus is right-aligned, so its k bytes are the last ones of the field: a 1024-bit key
  // gives k=128, read from offset 128.
  const size_t k = b.BitLen / 8;
  BIGNUM* n = BN_bin2bn(b.Modulus + 256 - k, static_cast<int>(k), nullptr);
  BIGNUM* e = BN_bin2bn(b.PublicExponent, 4, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  pkey_ptr key = from_params("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  BN_free(n);
  BN_free(e);
  return key;
}

inline bytes rsa_encrypt(EVP_PKEY* k, const bytes& plain) {
  // The first call sizes the output and the second encrypts; any failure gives an empty result.
  // With PKCS#1 v1.5 padding the cipher is as long as the modulus.
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  size_t n = 0;
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
    return {};
  bytes out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size()) != 1) return {};
  out.resize(n);
  return out;
}

inline bytes rsa_decrypt(EVP_PKEY* k, const bytes& cipher) {
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  size_t n = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, cipher.data(), cipher.size()) != 1)
    return {};
  bytes out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, cipher.data(), cipher.size()) != 1) return {};
  // The size from the first call is an upper bound and the plain text is shorter by its padding,
  // hence the resize.
  out.resize(n);
  return out;
}

// ---- symmetric ----

// One-shot EVP encryption or decryption; `pad` PKCS#5.
inline bytes sym(const char* cipher, const bytes& key, const bytes& iv, const bytes& in,
                 bool encrypt, bool pad) {
  // The cipher is looked up by name; an unknown name gives null and so an empty result.
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(nullptr, cipher, nullptr),
                                                            EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // An empty iv is passed as null, as for ECB, which takes no IV.
  if (!c || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), c.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                         encrypt ? 1 : 0, nullptr) != 1)
    return {};
  // Set after init. With padding off, the input must be a whole number of blocks, or
  // EVP_CipherFinal_ex fails and the result is empty.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  // The 64 spare bytes cover the extra block that padding can add.
  bytes out(in.size() + 64);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// ---- SM2 ----

inline pkey_ptr sm2_generate() { return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

inline ECCPUBLICKEYBLOB sm2_pub_blob_of(EVP_PKEY* k) {
  ECCPUBLICKEYBLOB b;
  std::memset(&b, 0, sizeof b);
  // Each coordinate field is 64 bytes, with the 32-byte value in its second half; the first half
  // stays zero from the memset.
  b.BitLen = 256;
  const bytes x = bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, 32), y = bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  std::memcpy(b.XCoordinate + 32, x.data(), 32);
  std::memcpy(b.YCoordinate + 32, y.data(), 32);
  return b;
}

inline pkey_ptr sm2_key_of(const ECCPUBLICKEYBLOB& b) {
  // The uncompressed point form: 0x04, then X and then Y, 32 bytes each.
  unsigned char pt[65] = {0x04};
  std::memcpy(pt + 1, b.XCoordinate + 32, 32);
  std::memcpy(pt + 33, b.YCoordinate + 32, 32);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt);
  return from_params("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

// An ECCCIPHERBLOB with room for the cipher.
struct cipher_buf {
  bytes raw;
  // Zero-filled, so the coordinate bytes that right_align leaves untouched read as zero.
  // cipher_len bytes of extra space follow the structure to hold the cipher.
  explicit cipher_buf(size_t cipher_len) : raw(sizeof(ECCCIPHERBLOB) + cipher_len, 0) {}
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(raw.data()); }
};

inline bytes der_item(const bytes& in, size_t* at, unsigned char tag) {
  // Reads one DER element at *at: the tag, then the length in short or long form, then the value,
  // and moves *at past it. For 81 9A, k=1 and n=154. at() throws if the input is shorter than the
  // length says.
  EXPECT_EQ(tag, in.at(*at));
  size_t p = *at + 1, n = in.at(p++);
  if (n & 0x80) {
    const size_t k = n & 0x7F;
    n = 0;
    for (size_t i = 0; i < k; ++i) n = n << 8 | in.at(p++);
  }
  bytes v(in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(p + n));
  *at = p + n;
  return v;
}

inline void right_align(const bytes& num, unsigned char* field64) {
  // Drops leading zeros, such as the 00 that DER adds before a number whose top bit is set, so 33
  // bytes starting 00 9F become 32. The number goes into the last n bytes of field64, and the
  // bytes before them keep whatever they held.
  size_t i = 0;
  while (i < num.size() && num[i] == 0) ++i;
  const size_t n = num.size() - i;
  ASSERT_LE(n, 32u);
  std::memcpy(field64 + 64 - n, num.data() + i, n);
}

// OpenSSL's SM2 encryption, converted to the interface cipher.
inline void sm2_encrypt(EVP_PKEY* k, const bytes& plain, ECCCIPHERBLOB* c) {
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
  size_t n = 0;
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()));
  bytes der(n);
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()));
  der.resize(n);
  size_t at = 0;
  // OpenSSL's SM2 cipher is SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING
  // cipher }. After the outer sequence is read, its content is parsed from its own start.
  const bytes seq = der_item(der, &at, 0x30);
  at = 0;
  right_align(der_item(seq, &at, 0x02), c->XCoordinate);
  right_align(der_item(seq, &at, 0x02), c->YCoordinate);
  const bytes hash = der_item(seq, &at, 0x04), cipher = der_item(seq, &at, 0x04);
  ASSERT_EQ(32u, hash.size());
  std::memcpy(c->HASH, hash.data(), 32);
  // c must have room for plain.size() bytes of cipher, as cipher_buf gives. A failed ASSERT
  // returns early and leaves c partly written.
  c->CipherLen = static_cast<ULONG>(cipher.size());
  std::memcpy(c->Cipher, cipher.data(), cipher.size());
}

// OpenSSL's SM2 decryption of an interface cipher.
inline bytes sm2_decrypt(EVP_PKEY* k, const ECCCIPHERBLOB* c) {
  // Rebuilds a DER INTEGER from a 64-byte field: it takes the last 32 bytes, drops leading zeros
  // down to one byte, and puts back a 00 when the top bit is set so the number stays positive.
  auto der_int = [](const unsigned char* f) {
    bytes v(f + 32, f + 64);
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
  };
  auto item = [](bytes* o, unsigned char tag, const bytes& v) {
    o->push_back(tag);
    // A length under 128 takes one byte, and a longer one takes the two-byte long form: 200 gives
    // 82 00 C8.
    if (v.size() < 128) {
      o->push_back(static_cast<unsigned char>(v.size()));
    } else {
      o->push_back(0x82);
      o->push_back(static_cast<unsigned char>(v.size() >> 8));
      o->push_back(static_cast<unsigned char>(v.size()));
    }
    o->insert(o->end(), v.begin(), v.end());
  };
  bytes seq, der;
  item(&seq, 0x02, der_int(c->XCoordinate));
  item(&seq, 0x02, der_int(c->YCoordinate));
  item(&seq, 0x04, bytes(c->HASH, c->HASH + 32));
  item(&seq, 0x04, bytes(c->Cipher, c->Cipher + c->CipherLen));
  // The sequence's length can only be written once its content is built, hence the two buffers.
  item(&der, 0x30, seq);
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  size_t n = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
    return {};
  bytes out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()) != 1) return {};
  out.resize(n);
  return out;
}

// ---- fixture ----

class SkfTransportTest : public SkfObjectsTest {
 protected:
  void SetUp() override {
    SkfObjectsTest::SetUp();
    // Every test starts with the user logged in to "APP" and an empty container "XPORT" in cont_.
    app_ = logged_in_app();
    cont_ = create_container(app_, "XPORT");
  }

  // Session keys the token holds in all containers.
  size_t token_keys() {
    size_t n = 0;
    // Reads the token's state directly and sums the keys over every container entry.
    for (const auto& c : os().volatiles().crypto.keys) n += c.second.size();
    return n;
  }

  // Encrypts on the token with the key handle (ECB, no padding).
  bytes token_encrypt(HANDLE key, const bytes& plain) {
    BLOCKCIPHERPARAM p;
    // A zeroed parameter means no IV and no padding, so plain must be a whole number of blocks.
    std::memset(&p, 0, sizeof p);
    EXPECT_EQ(SAR_OK, SKF_EncryptInit(key, p));
    // Gives 32 spare bytes; the token returns the actual length in n.
    bytes out(plain.size() + 32);
    ULONG n = static_cast<ULONG>(out.size());
    EXPECT_EQ(SAR_OK, SKF_Encrypt(key, const_cast<BYTE*>(plain.data()),
                                  static_cast<ULONG>(plain.size()), out.data(), &n));
    out.resize(n);
    return out;
  }

  bytes token_decrypt(HANDLE key, const bytes& cipher) {
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    EXPECT_EQ(SAR_OK, SKF_DecryptInit(key, p));
    // Without padding, the plain text is as long as the cipher.
    bytes out(cipher.size());
    ULONG n = static_cast<ULONG>(out.size());
    EXPECT_EQ(SAR_OK, SKF_Decrypt(key, const_cast<BYTE*>(cipher.data()),
                                  static_cast<ULONG>(cipher.size()), out.data(), &n));
    out.resize(n);
    return out;
  }

  RSAPUBLICKEYBLOB export_rsa(HCONTAINER c, BOOL sign) {
    RSAPUBLICKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    // len goes in as the buffer's size. sign chooses the signing key pair instead of the
    // encryption pair.
    ULONG len = sizeof b;
    EXPECT_EQ(SAR_OK, SKF_ExportPublicKey(c, sign, reinterpret_cast<BYTE*>(&b), &len));
    return b;
  }

  ECCPUBLICKEYBLOB export_ecc(HCONTAINER c, BOOL sign) {
    ECCPUBLICKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    // As for RSA: len carries the buffer's size, and sign picks the signing or the encryption
    // pair.
    ULONG len = sizeof b;
    EXPECT_EQ(SAR_OK, SKF_ExportPublicKey(c, sign, reinterpret_cast<BYTE*>(&b), &len));
    return b;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER cont_ = nullptr;
};

}  // namespace xport
