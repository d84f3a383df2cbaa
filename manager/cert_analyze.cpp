/*
 * Loads a PKCS#12 file with OpenSSL and repacks its key into the fixed-layout blobs declared in
 * skf.h. It also returns the certificate's DER and its validity dates as text. KivraAnalyzePFX
 * drives that path: load_standard_pfx decodes the file, isSm2Key chooses the branch,
 * putRightAligned and d2i_RSACrefPrivateKey fill the blobs, and X509GetNotBeforeAndAfter formats
 * the dates through ASN1_TIME_get. ASN1_TIME_get checks its text with digits and validTail.
 * AnalysisCertInfo and KivraD2PX509 work on a DER certificate already in memory;
 * my_parsing_ecc_publickey is a byte search used when OpenSSL cannot decode the public key.
 */
#include "cert_analyze.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <memory>

namespace {

// BN_clear_free wipes the number before releasing it, so private exponents, primes and SM2 scalars
// do not stay in freed memory.
struct bn_free {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// Deleters let unique_ptr free the key and certificate on every return path of KivraAnalyzePFX and
// AnalysisCertInfo.
struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};

// Writes `bn` big-endian into the last bytes of a field of `size` bytes.
// False (field untouched) when it does not fit.
bool putRightAligned(const BIGNUM* bn, unsigned char* field, int size) {
  // A parameter missing from the key arrives here as null, so one absent value fails the whole
  // blob instead of leaving a zero field.
  if (!bn) return false;
  const int n = BN_num_bytes(bn);
  // Checked before writing so an oversized number leaves the field untouched, e.g. a 257-byte
  // modulus against a 256-byte field.
  if (n > size) return false;
  // BN_bn2binpad zero-fills the leading bytes: the 3-byte exponent 01 00 01 in a 4-byte field
  // becomes 00 01 00 01.
  return BN_bn2binpad(bn, field, size) == size;
}

bn_ptr bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  // On failure the result is an empty pointer; on success bn_ptr owns the number and clears it
  // when freed.
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return bn_ptr();
  return bn_ptr(b);
}

bool isSm2Key(const EVP_PKEY* key) {
  // A key typed SM2 counts, and so does an EC key whose group name reads SM2 in any letter case.
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t len = 0;
  // A group name too long for the 64-byte buffer makes this call fail, and the key is then not
  // treated as SM2.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return QByteArray(group, static_cast<int>(qMin(len, sizeof group))).toUpper() == "SM2";
}

// Digits at `p` of length `n` as a number; -1 when any is not a digit.
int digits(const unsigned char* p, int n) {
  // Builds the value left to right, so "09" gives 9; callers pass only 2 or 4 digits, which keeps
  // it far from int overflow.
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// The rest of a time after the minutes: [ss[(.|,)fraction]][Z|(+|-)hhmm].
bool validTail(const unsigned char* p, int n, bool fraction) {
  int i = 0;
  // Seconds are optional and are read only when two bytes remain and the first is a digit, so "Z"
  // straight after the minutes passes.
  if (n - i >= 2 && p[i] >= '0' && p[i] <= '9') {
    const int sec = digits(p + i, 2);
    if (sec < 0 || sec > 59) return false;
    i += 2;
    // Fractions are allowed only for GeneralizedTime, and at least one digit must follow the
    // separator: ".Z" is rejected.
    if (fraction && i < n && (p[i] == '.' || p[i] == ',')) {
      ++i;
      const int start = i;
      while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
      if (i == start) return false;
    }
  }
  // A time with no zone at all is accepted.
  if (i == n) return true;
  if (p[i] == 'Z') return i + 1 == n;
  if (p[i] == '+' || p[i] == '-') {
    // An offset is exactly a sign and four digits, e.g. "+0800" gives hh 8 and mm 0.
    if (n - i != 5) return false;
    const int hh = digits(p + i + 1, 2), mm = digits(p + i + 3, 2);
    return hh >= 0 && hh <= 23 && mm >= 0 && mm <= 59;
  }
  return false;
}

}  // namespace

int load_standard_pfx(const QString& path, const QByteArray& password, EVP_PKEY** key, X509** cert) {
  *key = nullptr;
  *cert = nullptr;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    qDebug() << "open pfx file failed";
    return 0;
  }
  // Reading one byte past the limit is enough to detect an oversized file without reading the rest
  // of it.
  const QByteArray bytes = f.read(kPfxFileMax + 1);
  // Empty and oversized files are reported like a decoding failure.
  if (bytes.size() > kPfxFileMax || bytes.isEmpty()) return 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, bytes.size());
  if (!p12) {
    qDebug() << "d2i_PKCS12 failed";
    return 1;
  }
  STACK_OF(X509)* ca = nullptr;
  // QByteArray keeps its bytes NUL-terminated; the caller wipes them.
  const int ok = PKCS12_parse(p12, password.constData(), key, cert, &ca);
  // The container is freed at once, because the key and certificate that were parsed out are
  // separate objects.
  PKCS12_free(p12);
  if (ok != 1) {
    qDebug() << "PKCS12_parse failed";
    // On failure PKCS12_parse may already have set outputs; these are freed and nulled so the
    // caller never receives a half result.
    EVP_PKEY_free(*key);
    X509_free(*cert);
    *key = nullptr;
    *cert = nullptr;
    sk_X509_pop_free(ca, X509_free);
    return 1;
  }
  // sk_X509_pop removes the last element from the stack, so the pop_free on the next line does not
  // free it and ownership passes to the caller.
  if (!*cert && ca && sk_X509_num(ca) > 0) *cert = sk_X509_pop(ca);  // the last one
  sk_X509_pop_free(ca, X509_free);
  return 0;
}

int d2i_RSACrefPrivateKey(const EVP_PKEY* key, RSAPRIVATEKEYBLOB* blob) {
  // Zeroing first means a key without a modulus returns 2 with an all-zero blob.
  std::memset(blob, 0, sizeof *blob);
  bn_ptr n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n || BN_is_zero(n.get())) return 2;
  bn_ptr e = bnParam(key, OSSL_PKEY_PARAM_RSA_E), d = bnParam(key, OSSL_PKEY_PARAM_RSA_D),
         p = bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
         dp = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
         qinv = bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  const int bytes = BN_num_bytes(n.get());
  // The && chain stops at the first field that fails; a key that has only n, e and d (no primes or
  // CRT values) returns 3.
  const bool fits = bytes <= static_cast<int>(sizeof blob->Modulus) &&
                    putRightAligned(n.get(), blob->Modulus, sizeof blob->Modulus) &&
                    putRightAligned(e.get(), blob->PublicExponent, sizeof blob->PublicExponent) &&
                    putRightAligned(d.get(), blob->PrivateExponent, sizeof blob->PrivateExponent) &&
                    putRightAligned(p.get(), blob->Prime1, sizeof blob->Prime1) &&
                    putRightAligned(q.get(), blob->Prime2, sizeof blob->Prime2) &&
                    putRightAligned(dp.get(), blob->Prime1Exponent, sizeof blob->Prime1Exponent) &&
                    putRightAligned(dq.get(), blob->Prime2Exponent, sizeof blob->Prime2Exponent) &&
                    putRightAligned(qinv.get(), blob->Coefficient, sizeof blob->Coefficient);
  if (!fits) {
    // Earlier fields may already hold private numbers, so the blob is wiped with OPENSSL_cleanse.
    OPENSSL_cleanse(blob, sizeof *blob);
    return 3;
  }
  blob->AlgID = kPfxAlgRsa;
  // The bit length comes from the byte count, so a 2047-bit modulus is stored as 256 bytes and
  // gives 2048.
  blob->BitLen = static_cast<ULONG>(bytes * 8);
  return 0;
}

int KivraAnalyzePFX(const QString& path, const QByteArray& password, unsigned char (&pub)[kPfxPublicBlobSize],
                    unsigned char (&pri)[kPfxPrivateBlobSize], QByteArray& cert, unsigned& alg, QString& start,
                    QString& end) {
  // Outputs are reset first, so returns that happen before any blob is written leave everything
  // empty.
  std::memset(pub, 0, sizeof pub);
  std::memset(pri, 0, sizeof pri);
  cert.clear();
  alg = 0;
  start.clear();
  end.clear();

  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  // Once the unique_ptrs below take ownership, the key and certificate are freed on every later
  // return.
  if (load_standard_pfx(path, password, &rawKey, &rawCert) != 0) return 1;
  std::unique_ptr<EVP_PKEY, pkey_free> key(rawKey);
  std::unique_ptr<X509, x509_free> x(rawCert);
  // A file that cannot be opened reaches this point with both pointers null and yields -1.
  if (!key || !x) return -1;

  if (isSm2Key(key.get())) {
    bn_ptr d = bnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    if (!d) return 8;
    // A private value with leading zero bytes is a valid key: it is padded
    // to 32 bytes like every other number of the blob.
    auto* priBlob = reinterpret_cast<ECCPRIVATEKEYBLOB*>(pri);
    // The scalar is written at offset 32 of PrivateKey; the bytes before it stay zero from the
    // memset. A zero scalar is rejected with 2.
    if (BN_is_zero(d.get()) || !putRightAligned(d.get(), priBlob->PrivateKey + 32, 32)) return 2;
    priBlob->BitLen = 256;

    unsigned char point[133] = {};
    size_t pointLen = 0;
    // Only a 65-byte point that starts with 0x04 is accepted; a 33-byte compressed point gives 3.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) != 1 ||
        pointLen != 65 || point[0] != 0x04) {
      // pri already holds the private scalar, so it is wiped before returning.
      std::memset(pri, 0, sizeof pri);
      return 3;
    }
    auto* pubBlob = reinterpret_cast<ECCPUBLICKEYBLOB*>(pub);
    pubBlob->BitLen = 256;
    // X is bytes 1 to 32 of the point and Y is bytes 33 to 64; each goes at offset 32 of its
    // field, like the private key.
    std::memcpy(pubBlob->XCoordinate + 32, point + 1, 32);
    std::memcpy(pubBlob->YCoordinate + 32, point + 33, 32);
    alg = kPfxAlgSm2;
  } else if (EVP_PKEY_is_a(key.get(), "RSA")) {
    auto* blob = reinterpret_cast<RSAPRIVATEKEYBLOB*>(pri);
    const int rv = d2i_RSACrefPrivateKey(key.get(), blob);
    // A missing or zero RSA modulus is reported as 8, the same code as a missing SM2 scalar.
    if (rv == 2) return 8;
    if (rv != 0) {
      qDebug() << "RSA key does not fit the key blob";
      return 7;
    }
    alg = kPfxAlgRsa;
  } else {
    return 5;
  }

  // Two passes: with a null output, i2d_X509 only returns the length; the second call writes into
  // cert and advances out.
  const int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) {
    std::memset(pri, 0, sizeof pri);
    return 4;
  }
  cert.resize(len);
  unsigned char* out = reinterpret_cast<unsigned char*>(cert.data());
  if (i2d_X509(x.get(), &out) != len) {
    std::memset(pri, 0, sizeof pri);
    cert.clear();
    return 6;
  }
  // The result is ignored, so a certificate with unreadable dates still returns 0, with start or
  // end left empty.
  X509GetNotBeforeAndAfter(x.get(), start, end);
  return 0;
}

QString X509_NAME_to_name(const X509_NAME* name, const QString& shortName) {
  QString found;
  if (!name) return found;
  const int count = X509_NAME_entry_count(name);
  // Every entry is scanned without stopping, so the last matching attribute wins. Attributes
  // without a short name are compared as numeric dotted text.
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    QString key;
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef && OBJ_nid2sn(nid)) {
      key = QString::fromLatin1(OBJ_nid2sn(nid));
    } else {
      char dotted[128] = {};
      OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
      key = QString::fromLatin1(dotted);
    }
    if (key != shortName) continue;
    unsigned char* utf8 = nullptr;
    // A conversion failure, shown by a negative n, skips this entry and keeps any earlier match.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n >= 0) found = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
  }
  return found;
}

QString ASN1_TIME_get(const ASN1_TIME* time, int* error) {
  int dummy = 0;
  // When no error pointer is given, the status goes to a local variable. It is set to 1 first, so
  // every early return reports failure.
  int& err = error ? *error : dummy;
  err = 1;
  if (!time) return QString();
  const int type = ASN1_STRING_type(time);
  const unsigned char* p = ASN1_STRING_get0_data(time);
  const int n = ASN1_STRING_length(time);
  if (!p || n <= 0) return QString();
  int year = 0, i = 0;
  if (type == V_ASN1_UTCTIME) {
    // These are the minimum lengths for date, hour and minute: 10 bytes for UTCTime and 12 for
    // GeneralizedTime.
    if (n < 10) return QString();
    year = digits(p, 2);
    if (year < 0) return QString();
    // Two-digit years 00 to 49 become 20xx and 50 to 99 become 19xx, so "49" gives 2049 and "50"
    // gives 1950.
    year += year < 50 ? 2000 : 1900;
    i = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (n < 12) return QString();
    year = digits(p, 4);
    if (year < 0) return QString();
    i = 4;
  } else {
    return QString();
  }
  const int month = digits(p + i, 2), day = digits(p + i + 2, 2), hour = digits(p + i + 4, 2),
            minute = digits(p + i + 6, 2);
  // The day is checked only against 31, whatever the month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return QString();
  if (!validTail(p + i + 8, n - i - 8, type == V_ASN1_GENERALIZEDTIME)) return QString();
  err = 0;
  // Numbers are written without padding, so month 03 appears as 3.
  return QStringLiteral("%1/%2/%3").arg(year).arg(month).arg(day);
}

int X509GetNotBeforeAndAfter(const X509* cert, QString& start, QString& end) {
  int err = 0;
  start = ASN1_TIME_get(X509_get0_notBefore(cert), &err);
  if (err) {
    qDebug() << "get tBefore failure";
    return 1;
  }
  // notAfter is read only when notBefore succeeded; on return 1, end is left as it was.
  end = ASN1_TIME_get(X509_get0_notAfter(cert), &err);
  if (err) {
    qDebug() << "get tAfte failure";
    return 2;
  }
  return 0;
}

int my_parsing_ecc_publickey(const unsigned char* der, long len, QByteArray& key, int& keyLen) {
  static const unsigned char kSm2Oid[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
  key.clear();
  keyLen = 0;
  if (!der || len <= 0) return 1;
  const long oidLen = static_cast<long>(sizeof kSm2Oid);
  // Each match of the identifier must be followed by the three bytes 03 42 00; if they differ the
  // scan goes on. A match too close to the end stops the search with 1.
  for (long i = 0; i + oidLen <= len; ++i) {
    if (std::memcmp(der + i, kSm2Oid, sizeof kSm2Oid) != 0) continue;
    const long bs = i + oidLen;  // 03 42 00, then the 65-byte point
    if (bs + 3 + 65 > len) return 1;
    if (der[bs] != 0x03 || der[bs + 1] != 0x42 || der[bs + 2] != 0x00) continue;
    // The 65 bytes copied include the point's leading format byte.
    key = QByteArray(reinterpret_cast<const char*>(der + bs + 3), 65);
    keyLen = 65;
    return 0;
  }
  return 1;
}

int AnalysisCertInfo(const unsigned char* der, long len, QString& version, QString& serial, QString& issuer,
                     QString& subject, QString& start, QString& end, QByteArray& pubKey, int& pubKeyLen) {
  pubKey.clear();
  pubKeyLen = 0;
  if (!der || len <= 0) return 1;
  const unsigned char* p = der;
  std::unique_ptr<X509, x509_free> x(d2i_X509(nullptr, &p, len));
  if (!x) return 1;

  // X509_get_version is zero-based, so 2 means V3.
  switch (X509_get_version(x.get())) {
    case 0: version = QStringLiteral("V1"); break;
    case 1: version = QStringLiteral("V2"); break;
    case 2: version = QStringLiteral("V3"); break;
    default: version = QStringLiteral(" "); break;
  }

  const ASN1_INTEGER* sn = X509_get0_serialNumber(x.get());
  if (!sn) return 10;
  bn_ptr bn(ASN1_INTEGER_to_BN(sn, nullptr));
  if (!bn) return 3;
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return 4;
  serial = QString::fromLatin1(hex).toUpper();
  OPENSSL_free(hex);

  issuer = X509_NAME_to_name(X509_get_issuer_name(x.get()), QStringLiteral("CN"));
  subject = X509_NAME_to_name(X509_get_subject_name(x.get()), QStringLiteral("CN"));

  if (X509GetNotBeforeAndAfter(x.get(), start, end) != 0) return 9;

  // The key is borrowed from the certificate and is not freed here. The fallback's result is
  // ignored, so pubKey may stay empty while the function still returns 0.
  EVP_PKEY* k = X509_get0_pubkey(x.get());
  unsigned char* out = nullptr;
  const int n = k ? i2d_PUBKEY(k, &out) : -1;
  if (n > 0) {
    pubKey = QByteArray(reinterpret_cast<const char*>(out), n);
    pubKeyLen = n;
  } else {
    my_parsing_ecc_publickey(der, len, pubKey, pubKeyLen);
  }
  // out is null unless i2d_PUBKEY allocated it.
  OPENSSL_free(out);
  return 0;
}

int KivraD2PX509(const unsigned char* der, long len, QByteArray& pem, int& pemLen) {
  pem.clear();
  pemLen = 0;
  if (!der || len <= 0) return 1;
  const unsigned char* p = der;
  std::unique_ptr<X509, x509_free> x(d2i_X509(nullptr, &p, len));
  if (!x) return 1;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return 1;
  int rv = 1;
  if (PEM_write_bio_X509(bio, x.get()) == 1) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into pem before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0 && data) {
      pem = QByteArray(data, static_cast<int>(n));
      pemLen = static_cast<int>(n);
      rv = 0;
    }
  }
  BIO_free(bio);
  return rv;
}

bool parseCertDate(const QString& text, int& year, int& month, int& day) {
  // Matches the unpadded text that ASN1_TIME_get produces. There are no range checks, so "0/13/40"
  // parses as well.
  static const QRegularExpression re(QStringLiteral("^(\\d{1,4})/(\\d{1,2})/(\\d{1,2})$"));
  const QRegularExpressionMatch m = re.match(text);
  if (!m.hasMatch()) return false;
  year = m.captured(1).toInt();
  month = m.captured(2).toInt();
  day = m.captured(3).toInt();
  return true;
}
