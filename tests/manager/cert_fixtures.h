// Certificates and PKCS#12 files made at test time with OpenSSL: SM2 and RSA
// keys, self-made certificates with chosen names and dates, PFX files with or
// without their key.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace certfx {

struct pkey_del {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_del {
  void operator()(X509* x) const { X509_free(x); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, pkey_del>;
using cert_ptr = std::unique_ptr<X509, x509_del>;

inline key_ptr sm2Key() {
  key_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!k) throw std::runtime_error("SM2 key generation failed");
  return k;
}

inline key_ptr rsaKey(size_t bits) {
  key_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
  if (!k) throw std::runtime_error("RSA key generation failed");
  return k;
}

inline int privateBytes(const EVP_PKEY* k) {
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return -1;
  const int n = BN_num_bytes(d);
  BN_clear_free(d);
  return n;
}

// An SM2 key whose private value has fewer than 32 significant bytes.
inline key_ptr sm2KeyWithLeadingZero() {
  for (int i = 0; i < 20000; ++i) {
    key_ptr k = sm2Key();
    if (privateBytes(k.get()) < 32) return k;
  }
  throw std::runtime_error("no short SM2 key found");
}

struct cert_spec {
  QString subject = QStringLiteral("Alice");
  QString issuer = QStringLiteral("Test CA");
  QDateTime notBefore = QDateTime::currentDateTimeUtc().addDays(-1);
  QDateTime notAfter = QDateTime::currentDateTimeUtc().addDays(365);
};

// A certificate of `spec` for `key`, signed by that key (SM3 for SM2 keys).
inline cert_ptr makeCert(EVP_PKEY* key, const cert_spec& spec = cert_spec()) {
  cert_ptr x(X509_new());
  X509_set_version(x.get(), 2);
  static long serial = 0x1000;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(spec.notBefore.toSecsSinceEpoch()));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(spec.notAfter.toSecsSinceEpoch()));
  auto setCn = [](X509_NAME* n, const QString& cn) {
    const QByteArray u = cn.toUtf8();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("RX Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(u.constData()),
                               u.size(), -1, 0);
  };
  setCn(X509_get_subject_name(x.get()), spec.subject);
  setCn(X509_get_issuer_name(x.get()), spec.issuer);
  X509_set_pubkey(x.get(), key);
  const EVP_MD* md = EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256();
  if (X509_sign(x.get(), key, md) <= 0) throw std::runtime_error("certificate signing failed");
  return x;
}

inline QByteArray der(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  QByteArray b(reinterpret_cast<const char*>(out), n);
  OPENSSL_free(out);
  return b;
}

// Writes a PKCS#12 file with `key` (may be null) and `cert` (may be null);
// `ca` (may be null) goes in as an extra certificate.
inline void writePfx(const QString& path, EVP_PKEY* key, X509* cert, const char* password, X509* ca = nullptr) {
  STACK_OF(X509)* extra = nullptr;
  if (ca) {
    extra = sk_X509_new_null();
    X509_up_ref(ca);
    sk_X509_push(extra, ca);
  }
  PKCS12* p12 = PKCS12_create(password, "test", key, cert, extra, 0, 0, 0, 0, 0);
  sk_X509_pop_free(extra, X509_free);
  if (!p12) throw std::runtime_error("PKCS12_create failed");
  unsigned char* out = nullptr;
  const int n = i2d_PKCS12(p12, &out);
  PKCS12_free(p12);
  QFile f(path);
  if (n <= 0 || !f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write PFX");
  f.write(reinterpret_cast<const char*>(out), n);
  OPENSSL_free(out);
}

// The end date as the manager shows it (year/month/day, no leading zeros).
inline QString shownDate(const QDateTime& t) {
  const QDate d = t.toUTC().date();
  return QStringLiteral("%1/%2/%3").arg(d.year()).arg(d.month()).arg(d.day());
}

}  // namespace certfx
