/*
 * Wraps OpenSSL's EVP and parameter-builder APIs for the token's RSA (1024 or 2048 bit, PKCS#1
 * v1.5 or unpadded) and SM2 operations, working in the token's own byte formats. RSA public keys
 * travel as the modulus followed by a 4-byte big-endian exponent, and private keys as DER. SM2
 * keys travel as a 32-byte scalar and a 64-byte x||y, signatures as a 64-byte r||s, and
 * ciphertexts as separate x, y, hash and cipher parts. The private helpers convert between these
 * forms and OpenSSL's parameters and DER encodings, and run drives most single-shot sign, verify,
 * encrypt and decrypt calls. A ready_key holds a parsed private key for reuse, and each byte-based
 * private-key overload builds one and forwards to the ready_key overload.
 */
#include "commands/asym_ops.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace vtok {
namespace asym {

namespace {

// Deleters that free each OpenSSL object with its own free function; bn_del zeroes the number
// first because these BIGNUMs can hold private key parts.
struct pkey_del { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct ctx_del { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct md_del { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct bn_del { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct bld_del { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct par_del { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct sig_del { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_del>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_del>;
using bn_ptr = std::unique_ptr<BIGNUM, bn_del>;

// Byte length of an SM2 scalar, a coordinate, a digest and each half of a signature.
constexpr size_t sm2_len = 32;

// Reads big-endian unsigned bytes; the result is null if OpenSSL fails.
bn_ptr bn(const bytes& b) { return bn_ptr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Turns the builder's parameters into a key of the named algorithm. selection says whether only
// the public part or a full key pair is expected. The result is null on any failure, and the
// parameter array is freed in every case.
pkey_ptr from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  std::unique_ptr<OSSL_PARAM, par_del> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) <= 0)
    return nullptr;
  return pkey_ptr(out);
}

// The exponent is pushed from a 32-bit word, so any value that rsa_public_parts accepts fits.
pkey_ptr rsa_public_key(const bytes& pub) {
  bytes n;
  uint32_t e = 0;
  if (!rsa_public_parts(pub, &n, &e)) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, bld_del> bld(OSSL_PARAM_BLD_new());
  bn_ptr bn_n = bn(n), bn_e(BN_new());
  if (!bld || !bn_n || !bn_e || !BN_set_word(bn_e.get(), e) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return nullptr;
  return from_params("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// priv holds DER; d2i advances p, which is a local copy, so priv itself is untouched.
pkey_ptr rsa_private_key(const bytes& priv) {
  const unsigned char* p = priv.data();
  return pkey_ptr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(priv.size())));
}

// Modulus length in bytes for RSA, for example 256 for a 2048-bit key.
size_t rsa_size(EVP_PKEY* k) { return static_cast<size_t>(EVP_PKEY_get_size(k)); }

// Produces the token formats: pub is the modulus left-padded to the key size followed by the
// exponent in 4 bytes (260 bytes for 2048 bits), and priv is the DER private key. An exponent
// longer than 4 bytes fails. The DER buffer is wiped before it is freed.
bool rsa_export(EVP_PKEY* k, bytes* pub, bytes* priv) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e)) {
    // Only n can be set at this point, because e is fetched only after n succeeds; BN_free accepts
    // null.
    BN_free(n);
    return false;
  }
  bn_ptr hn(n), he(e);
  const size_t k_len = rsa_size(k);
  if (BN_num_bytes(e) > 4) return false;
  pub->assign(k_len + 4, 0);
  BN_bn2binpad(n, pub->data(), static_cast<int>(k_len));
  BN_bn2binpad(e, pub->data() + k_len, 4);
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(k, &der);
  if (len <= 0) return false;
  priv->assign(der, der + len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return true;
}

enum class op { sign, verify, encrypt, decrypt };

// A padding of 0 leaves the context's default padding, which the SM2 callers rely on. Verify needs
// sig and ignores out. The other operations call OpenSSL twice, first with a null buffer to learn
// the maximum output size and then to fill it, and finally shrink out to the length actually
// written.
bool run(EVP_PKEY* k, op what, int padding, const bytes& in, bytes* out, const bytes* sig = nullptr) {
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx) return false;
  int ok = 0;
  switch (what) {
    case op::sign: ok = EVP_PKEY_sign_init(ctx.get()); break;
    case op::verify: ok = EVP_PKEY_verify_init(ctx.get()); break;
    case op::encrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
    case op::decrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
  }
  if (ok <= 0) return false;
  if (padding && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return false;
  if (what == op::verify)
    return EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(), in.data(), in.size()) == 1;
  size_t n = 0;
  auto call = [&](unsigned char* o, size_t* len) {
    switch (what) {
      case op::sign: return EVP_PKEY_sign(ctx.get(), o, len, in.data(), in.size());
      case op::encrypt: return EVP_PKEY_encrypt(ctx.get(), o, len, in.data(), in.size());
      default: return EVP_PKEY_decrypt(ctx.get(), o, len, in.data(), in.size());
    }
  };
  if (call(nullptr, &n) <= 0) return false;
  out->assign(n, 0);
  if (call(out->data(), &n) <= 0) return false;
  out->resize(n);
  return true;
}

// SM2 keys.
bytes point_bytes(const bytes& pub) {
  // Prefixes x||y with 0x04, the uncompressed point form.
  bytes pt{0x04};
  pt.insert(pt.end(), pub.begin(), pub.end());
  return pt;
}

// With priv null this builds a public key for verify and encrypt; otherwise it builds a key pair.
// The sizes must be exactly 64 bytes for pub and 32 for priv. The group name SM2 makes the key an
// SM2 key rather than a generic EC key.
pkey_ptr sm2_key(const bytes* priv, const bytes& pub) {
  if (pub.size() != 2 * sm2_len || (priv && priv->size() != sm2_len)) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, bld_del> bld(OSSL_PARAM_BLD_new());
  const bytes pt = point_bytes(pub);
  bn_ptr d = priv ? bn(*priv) : nullptr;
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()))
    return nullptr;
  // A null d here means the scalar could not be read.
  if (priv && (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())))
    return nullptr;
  return from_params("SM2", bld.get(), priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

// Converts OpenSSL's DER signature into 64 bytes of r||s, each half left-padded to 32 bytes.
// BN_bn2binpad returns -1 when a value needs more than 32 bytes, which fails the comparison.
bool sig_from_der(const bytes& der, bytes* sig) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, sig_del> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!s) return false;
  sig->assign(2 * sm2_len, 0);
  return BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), sig->data(), sm2_len) == sm2_len &&
         BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), sig->data() + sm2_len, sm2_len) == sm2_len;
}

// Reverses sig_from_der. ECDSA_SIG_set0 takes ownership of r and sv only when it succeeds, so they
// are freed by hand on the failure path.
bool sig_to_der(const bytes& sig, bytes* der) {
  if (sig.size() != 2 * sm2_len) return false;
  std::unique_ptr<ECDSA_SIG, sig_del> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), sm2_len, nullptr);
  BIGNUM* sv = BN_bin2bn(sig.data() + sm2_len, sm2_len, nullptr);
  if (!s || !r || !sv || !ECDSA_SIG_set0(s.get(), r, sv)) {
    BN_free(r);
    BN_free(sv);
    return false;
  }
  unsigned char* out = nullptr;
  const int len = i2d_ECDSA_SIG(s.get(), &out);
  if (len <= 0) return false;
  der->assign(out, out + len);
  OPENSSL_free(out);
  return true;
}

// The SM2 cipher in its DER form: SEQUENCE { INTEGER x, INTEGER y,
// OCTET STRING hash, OCTET STRING cipher }.
void der_len(bytes* o, size_t n) {
  // A length below 0x80 uses the short form; otherwise the first byte is 0x80 ORed with the count
  // of big-endian length bytes, so 300 becomes 82 01 2C.
  if (n < 0x80) {
    o->push_back(static_cast<uint8_t>(n));
    return;
  }
  bytes l;
  for (size_t v = n; v; v >>= 8) l.insert(l.begin(), static_cast<uint8_t>(v & 0xFF));
  o->push_back(static_cast<uint8_t>(0x80 | l.size()));
  o->insert(o->end(), l.begin(), l.end());
}

void der_item(bytes* o, uint8_t tag, const bytes& v) {
  o->push_back(tag);
  der_len(o, v.size());
  o->insert(o->end(), v.begin(), v.end());
}

// Makes a minimal positive DER INTEGER body: leading zero bytes are dropped, keeping at least one
// byte, and a zero is prepended when the top bit is set. For example 00 00 85 becomes 00 85, and
// 00 7F becomes 7F.
bytes der_int(const bytes& unsigned_be) {
  size_t i = 0;
  while (i + 1 < unsigned_be.size() && unsigned_be[i] == 0) ++i;
  bytes v(unsigned_be.begin() + static_cast<long>(i), unsigned_be.end());
  if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
  return v;
}

// Reads one tag-length-value at *at and advances *at past it. It fails on a wrong tag, on a
// long-form length of zero or of more than 3 bytes, or on a value that runs past the end. The
// check is written as n > size - p so that a large n cannot overflow.
bool der_read(const bytes& in, size_t* at, uint8_t tag, bytes* v) {
  if (*at + 2 > in.size() || in[*at] != tag) return false;
  size_t p = *at + 1;
  size_t n = in[p++];
  if (n & 0x80) {
    const size_t k = n & 0x7F;
    if (k == 0 || k > 3 || p + k > in.size()) return false;
    n = 0;
    for (size_t i = 0; i < k; ++i) n = n << 8 | in[p++];
  }
  if (n > in.size() - p) return false;
  v->assign(in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(p + n));
  *at = p + n;
  return true;
}

// Turns a DER INTEGER body into a fixed 32-byte coordinate: leading zeros are stripped and the
// rest is right-aligned, failing if more than 32 significant bytes remain.
bool int_field(const bytes& v, bytes* out) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  if (v.size() - i > sm2_len) return false;
  out->assign(sm2_len, 0);
  std::copy(v.begin() + static_cast<long>(i), v.end(), out->end() - static_cast<long>(v.size() - i));
  return true;
}

}  // namespace

// A parsed private key kept for reuse; its tag lets each operation refuse a key of the other
// algorithm.
struct ready_key {
  uint8_t alg = 0;  // 1 RSA, 2 SM2
  pkey_ptr key;
};

namespace {

// Returns null when the key belongs to another algorithm or is empty, and every ready_key
// operation treats that as failure.
const ready_key* of_alg(const ready_key& k, uint8_t alg) { return k.alg == alg && k.key ? &k : nullptr; }

ready_key_ptr make_ready(uint8_t alg, pkey_ptr key) {
  if (!key) return nullptr;
  auto r = std::make_shared<ready_key>();
  r->alg = alg;
  r->key = std::move(key);
  return r;
}

}  // namespace

// d2i_PrivateKey is asked for RSA, and the base id is checked again so that a key tagged 1 is
// always RSA.
ready_key_ptr rsa_ready(const bytes& priv) {
  pkey_ptr k = rsa_private_key(priv);
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return nullptr;
  return make_ready(1, std::move(k));
}

ready_key_ptr sm2_ready(const bytes& priv, const bytes& pub) { return make_ready(2, sm2_key(&priv, pub)); }

uint8_t ready_alg(const ready_key& k) { return k.alg; }

bool rsa_public_parts(const bytes& pub, bytes* modulus, uint32_t* e) {
  // Accepts only 132 or 260 bytes, that is a 1024- or 2048-bit modulus plus the exponent, which is
  // read big-endian from the last 4 bytes.
  if (pub.size() != 128 + 4 && pub.size() != 256 + 4) return false;
  modulus->assign(pub.begin(), pub.end() - 4);
  const uint8_t* p = pub.data() + pub.size() - 4;
  *e = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
       static_cast<uint32_t>(p[2]) << 8 | p[3];
  return true;
}

bool rsa_generate(unsigned bits, bytes* pub, bytes* priv) {
  // Only 1024- and 2048-bit keys are generated, and the result is exported in the token formats.
  if (bits != 1024 && bits != 2048) return false;
  pkey_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  return k && rsa_export(k.get(), pub, priv);
}

// Builds a key pair from big-endian CRT numbers. It is accepted only if it is 1024 or 2048 bits
// and passes OpenSSL's pairwise check that the public and private halves belong together, and it
// is then exported in the token formats.
bool rsa_from_numbers(const bytes& n, uint32_t e, const bytes& d, const bytes& p, const bytes& q,
                      const bytes& dp, const bytes& dq, const bytes& qinv, bytes* pub,
                      bytes* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, bld_del> bld(OSSL_PARAM_BLD_new());
  // b[1] is the exponent, which is set from e below rather than read from bytes; names lists the
  // parameters in the same order as b.
  bn_ptr b[8] = {bn(n), bn_ptr(BN_new()), bn(d), bn(p), bn(q), bn(dp), bn(dq), bn(qinv)};
  const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,        OSSL_PKEY_PARAM_RSA_E,
                          OSSL_PKEY_PARAM_RSA_D,        OSSL_PKEY_PARAM_RSA_FACTOR1,
                          OSSL_PKEY_PARAM_RSA_FACTOR2,  OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  if (!bld || !b[1] || !BN_set_word(b[1].get(), e)) return false;
  for (int i = 0; i < 8; ++i)
    if (!b[i] || !OSSL_PARAM_BLD_push_BN(bld.get(), names[i], b[i].get())) return false;
  pkey_ptr k = from_params("RSA", bld.get(), EVP_PKEY_KEYPAIR);
  if (!k) return false;
  const int bits = EVP_PKEY_get_bits(k.get());
  if (bits != 1024 && bits != 2048) return false;
  ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return false;
  return rsa_export(k.get(), pub, priv);
}

// Writes d in bits/8 bytes, followed by p, q, dp, dq and qinv in bits/16 bytes each, all
// left-padded; for 1024 bits that is 128 + 5 × 64 = 448 bytes. The key must be exactly the stated
// size.
bool rsa_private_numbers(const bytes& priv, unsigned bits, bytes* out) {
  pkey_ptr k = rsa_private_key(priv);
  if (!k || EVP_PKEY_get_bits(k.get()) != static_cast<int>(bits)) return false;
  const char* names[6] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                          OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  out->clear();
  for (int i = 0; i < 6; ++i) {
    BIGNUM* v = nullptr;
    if (!EVP_PKEY_get_bn_param(k.get(), names[i], &v)) return false;
    bn_ptr hv(v);
    const size_t size = i == 0 ? bits / 8 : bits / 16;
    const size_t at = out->size();
    out->resize(at + size);
    // BN_bn2binpad returns -1 when a value is too long for its slot.
    if (BN_bn2binpad(v, out->data() + at, static_cast<int>(size)) < 0) return false;
  }
  return true;
}

bool rsa_sign_pkcs1(const ready_key& rk, const bytes& data, bytes* sig) {
  const ready_key* k = of_alg(rk, 1);
  // PKCS#1 v1.5 padding needs at least 11 bytes, so a 128-byte key signs at most 117 bytes of
  // data. No digest is set on the context, so the data is padded exactly as given.
  return k && data.size() + 11 <= rsa_size(k->key.get()) &&
         run(k->key.get(), op::sign, RSA_PKCS1_PADDING, data, sig);
}

bool rsa_sign_pkcs1(const bytes& priv, const bytes& data, bytes* sig) {
  ready_key_ptr k = rsa_ready(priv);
  return k && rsa_sign_pkcs1(*k, data, sig);
}

bool rsa_verify_pkcs1(const bytes& pub, const bytes& data, const bytes& sig) {
  pkey_ptr k = rsa_public_key(pub);
  // The signature must be exactly the modulus length.
  return k && sig.size() == rsa_size(k.get()) &&
         run(k.get(), op::verify, RSA_PKCS1_PADDING, data, nullptr, &sig);
}

bool rsa_encrypt_pkcs1(const bytes& pub, const bytes& data, bytes* out) {
  pkey_ptr k = rsa_public_key(pub);
  return k && data.size() + 11 <= rsa_size(k.get()) &&
         run(k.get(), op::encrypt, RSA_PKCS1_PADDING, data, out);
}

bool rsa_decrypt_pkcs1(const ready_key& rk, const bytes& data, bytes* out) {
  const ready_key* k = of_alg(rk, 1);
  // The ciphertext must be exactly the modulus length, and bad padding makes run fail.
  return k && data.size() == rsa_size(k->key.get()) &&
         run(k->key.get(), op::decrypt, RSA_PKCS1_PADDING, data, out);
}

bool rsa_decrypt_pkcs1(const bytes& priv, const bytes& data, bytes* out) {
  ready_key_ptr k = rsa_ready(priv);
  return k && rsa_decrypt_pkcs1(*k, data, out);
}

bool rsa_raw_public(const bytes& pub, const bytes& data, bytes* out) {
  pkey_ptr k = rsa_public_key(pub);
  // Without padding the input must be a full block of modulus length.
  return k && data.size() == rsa_size(k.get()) &&
         run(k.get(), op::encrypt, RSA_NO_PADDING, data, out);
}

bool rsa_raw_private(const ready_key& rk, const bytes& data, bytes* out) {
  const ready_key* k = of_alg(rk, 1);
  // The unpadded private operation runs the decrypt path: a full block goes in and a full block
  // comes out.
  return k && data.size() == rsa_size(k->key.get()) &&
         run(k->key.get(), op::decrypt, RSA_NO_PADDING, data, out);
}

bool rsa_raw_private(const bytes& priv, const bytes& data, bytes* out) {
  ready_key_ptr k = rsa_ready(priv);
  return k && rsa_raw_private(*k, data, out);
}

bool sm2_generate(bytes* pub, bytes* priv) {
  // The public key comes out as the 65-byte uncompressed point; its 0x04 prefix is checked and
  // dropped, leaving x||y.
  pkey_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!k) return false;
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d)) return false;
  bn_ptr hd(d);
  priv->assign(sm2_len, 0);
  if (BN_bn2binpad(d, priv->data(), sm2_len) != sm2_len) return false;
  unsigned char pt[2 * sm2_len + 1];
  size_t n = 0;
  if (!EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n) ||
      n != sizeof pt || pt[0] != 0x04)
    return false;
  pub->assign(pt + 1, pt + n);
  return true;
}

// Derives x||y as d·G. The scalar must lie in 1..order-1, so a zero or out-of-range private key
// fails.
bool sm2_public_of(const bytes& priv, bytes* pub) {
  if (priv.size() != sm2_len) return false;
  std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> g(EC_GROUP_new_by_curve_name(NID_sm2),
                                                   EC_GROUP_free);
  bn_ptr d = bn(priv);
  if (!g || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g.get())) >= 0)
    return false;
  std::unique_ptr<EC_POINT, void (*)(EC_POINT*)> q(EC_POINT_new(g.get()), EC_POINT_free);
  unsigned char pt[2 * sm2_len + 1];
  if (!q || !EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr) ||
      EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pt, sizeof pt,
                         nullptr) != sizeof pt)
    return false;
  pub->assign(pt + 1, pt + sizeof pt);
  return true;
}

// The 32-byte digest is signed directly, with no identity hash applied, unlike sm2_sign_message.
bool sm2_sign_digest(const ready_key& rk, const bytes& digest, bytes* sig) {
  const ready_key* k = of_alg(rk, 2);
  bytes der;
  return k && digest.size() == sm2_len && run(k->key.get(), op::sign, 0, digest, &der) &&
         sig_from_der(der, sig);
}

bool sm2_sign_digest(const bytes& priv, const bytes& pub, const bytes& digest, bytes* sig) {
  ready_key_ptr k = sm2_ready(priv, pub);
  return k && sm2_sign_digest(*k, digest, sig);
}

bool sm2_sign_message(const bytes& priv, const bytes& pub, const bytes& id, const bytes& msg,
                      bytes* sig) {
  ready_key_ptr k = sm2_ready(priv, pub);
  return k && sm2_sign_message(*k, id, msg, sig);
}

// Signs the message with SM3, with id set on the key context so that it enters the hash. Attaching
// pctx to the digest context before EVP_DigestSignInit makes that context and its id the ones
// used. The size is queried first, then the DER signature is written and converted to r||s.
bool sm2_sign_message(const ready_key& rk, const bytes& id, const bytes& msg, bytes* sig) {
  const ready_key* rkp = of_alg(rk, 2);
  if (!rkp) return false;
  EVP_PKEY* k = rkp->key.get();
  std::unique_ptr<EVP_MD_CTX, md_del> md(EVP_MD_CTX_new());
  ctx_ptr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size())) <= 0)
    return false;
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  size_t n = 0;
  bytes der;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, k) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &n, msg.data(), msg.size()) <= 0)
    return false;
  der.assign(n, 0);
  if (EVP_DigestSign(md.get(), der.data(), &n, msg.data(), msg.size()) <= 0) return false;
  der.resize(n);
  return sig_from_der(der, sig);
}

// The 64-byte r||s is re-encoded as DER for OpenSSL, and the digest must be 32 bytes.
bool sm2_verify_digest(const bytes& pub, const bytes& digest, const bytes& sig) {
  pkey_ptr k = sm2_key(nullptr, pub);
  bytes der;
  return k && digest.size() == sm2_len && sig_to_der(sig, &der) &&
         run(k.get(), op::verify, 0, digest, nullptr, &der);
}

// OpenSSL returns the ciphertext as DER, which is split into x and y (each padded to 32 bytes), a
// 32-byte hash and a cipher part as long as the plaintext. Any extra element inside the sequence
// fails, and an empty plaintext is refused.
bool sm2_encrypt(const bytes& pub, const bytes& plain, bytes* x, bytes* y, bytes* hash,
                 bytes* cipher) {
  pkey_ptr k = sm2_key(nullptr, pub);
  bytes der;
  if (!k || plain.empty() || !run(k.get(), op::encrypt, 0, plain, &der)) return false;
  size_t at = 0;
  bytes seq, xi, yi;
  // The outer sequence is read first, and then its contents are read from position 0.
  if (!der_read(der, &at, 0x30, &seq)) return false;
  at = 0;
  return der_read(seq, &at, 0x02, &xi) && der_read(seq, &at, 0x02, &yi) &&
         der_read(seq, &at, 0x04, hash) && der_read(seq, &at, 0x04, cipher) &&
         at == seq.size() && hash->size() == sm2_len && cipher->size() == plain.size() &&
         int_field(xi, x) && int_field(yi, y);
}

bool sm2_decrypt(const bytes& priv, const bytes& pub, const bytes& x, const bytes& y,
                 const bytes& hash, const bytes& cipher, bytes* plain) {
  ready_key_ptr k = sm2_ready(priv, pub);
  return k && sm2_decrypt(*k, x, y, hash, cipher, plain);
}

// Rebuilds the DER form from the 32-byte x, y and hash and a non-empty cipher part, with der_int
// making x and y minimal positive INTEGERs.
bool sm2_decrypt(const ready_key& rk, const bytes& x, const bytes& y, const bytes& hash,
                 const bytes& cipher, bytes* plain) {
  const ready_key* rkp = of_alg(rk, 2);
  EVP_PKEY* k = rkp ? rkp->key.get() : nullptr;
  if (!k || x.size() != sm2_len || y.size() != sm2_len || hash.size() != sm2_len ||
      cipher.empty())
    return false;
  bytes seq, der;
  der_item(&seq, 0x02, der_int(x));
  der_item(&seq, 0x02, der_int(y));
  der_item(&seq, 0x04, hash);
  der_item(&seq, 0x04, cipher);
  der_item(&der, 0x30, seq);
  return run(k, op::decrypt, 0, der, plain);
}

}  // namespace asym
}  // namespace vtok
