// The certificate routines of the certificate page on their own: validity
// dates, certificate fields, the SM2 point finder, and PFX files of every
// kind read into the token API's key blobs (checked against OpenSSL's own
// view of the key).
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstring>

#include "cert_analyze.h"
#include "cert_fixtures.h"

namespace {

// Deleter that lets a unique_ptr release an ASN1_STRING through ASN1_STRING_free, so the string
// made in timeText is freed on the way out of that function.
struct asn1_del {
  void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};

// Builds a string of the requested tag type and copies the row's bytes into it unchecked, so
// ASN1_TIME_get sees malformed text exactly as written. The length comes from strlen, so the empty
// row gives a zero-length string and no terminator is counted.
QString timeText(int type, const char* text, int* err) {
  std::unique_ptr<ASN1_STRING, asn1_del> t(ASN1_STRING_type_new(type));
  ASN1_STRING_set(t.get(), text, static_cast<int>(std::strlen(text)));
  return ASN1_TIME_get(t.get(), err);
}

// Each row pairs a tag type and raw text with the expected date, "" meaning refused. The first two
// rows pin the two-digit year split: "49" reads as 2049 and "50" as 1950. Time of day and zone
// never reach the shown text, so "210111000000+0800" still shows 2021/1/11.
TEST(CertDates, UtcAndGeneralizedTimes) {
  struct row {
    int type;
    const char* text;
    // Shown form is year/month/day with no leading zeros, e.g. "2021/3/7" for a March 7 time.
    const char* shown;  // "" for refused
  } rows[] = {
      {V_ASN1_UTCTIME, "490101000000Z", "2049/1/1"},
      {V_ASN1_UTCTIME, "500101000000Z", "1950/1/1"},
      {V_ASN1_UTCTIME, "000229120000Z", "2000/2/29"},
      {V_ASN1_UTCTIME, "991231235959Z", "1999/12/31"},
      {V_ASN1_UTCTIME, "2103070830Z", "2021/3/7"},              // no seconds
      {V_ASN1_UTCTIME, "210111000000+0800", "2021/1/11"},       // offset
      {V_ASN1_UTCTIME, "210111000000", "2021/1/11"},            // no zone
      {V_ASN1_GENERALIZEDTIME, "20210307083000Z", "2021/3/7"},
      {V_ASN1_GENERALIZEDTIME, "20501231000000Z", "2050/12/31"},
      {V_ASN1_GENERALIZEDTIME, "20210307083000.123Z", "2021/3/7"},  // fraction
      {V_ASN1_GENERALIZEDTIME, "20210307083000,5Z", "2021/3/7"},
      {V_ASN1_GENERALIZEDTIME, "20210307083000.Z", ""},         // empty fraction
      {V_ASN1_UTCTIME, "210307083000.5Z", ""},                  // no fraction in UTCTime
      {V_ASN1_UTCTIME, "211307083000Z", ""},                    // month 13
      {V_ASN1_UTCTIME, "210007083000Z", ""},                    // month 0
      {V_ASN1_UTCTIME, "210132083000Z", ""},                    // day 32
      {V_ASN1_UTCTIME, "210100083000Z", ""},                    // day 0
      {V_ASN1_UTCTIME, "210307243000Z", ""},                    // hour 24
      {V_ASN1_UTCTIME, "210307236000Z", ""},                    // minute 60
      {V_ASN1_UTCTIME, "210307235960Z", ""},                    // second 60
      {V_ASN1_GENERALIZEDTIME, "20211307083000Z", ""},
      {V_ASN1_GENERALIZEDTIME, "20210307253000Z", ""},
      {V_ASN1_UTCTIME, "21030708", ""},                         // cut short
      {V_ASN1_UTCTIME, "2103070830Z1", ""},                     // trailing bytes
      {V_ASN1_UTCTIME, "21O3070830Z", ""},                      // a letter
      {V_ASN1_UTCTIME, "210307083000+2500", ""},                // bad offset
      {V_ASN1_UTCTIME, "", ""},
      {V_ASN1_OCTET_STRING, "210307083000Z", ""},               // not a time
  };
  for (const row& r : rows) {
    // Tags any failure with the row's text, because the loop alone would not say which row broke.
    SCOPED_TRACE(r.text);
    // Starts at -1, which matches neither expected status, so a call that never writes err fails
    // the check below.
    int err = -1;
    const QString shown = timeText(r.type, r.text, &err);
    EXPECT_EQ(r.shown, shown.toStdString());
    // Status rule kept by ASN1_TIME_get: 0 exactly when a date is shown, 1 whenever the text is
    // refused.
    EXPECT_EQ(*r.shown ? 0 : 1, err);
  }
  int err = 0;
  // A null time takes the same refusal path: empty text and status 1.
  EXPECT_TRUE(ASN1_TIME_get(nullptr, &err).isEmpty());
  EXPECT_EQ(1, err);
}

// parseCertDate reads back the "y/m/d" text that ASN1_TIME_get produces; the certificate page
// tests use it to count days to expiry.
TEST(CertDates, ParsedBackForTheReminder) {
  int y = 0, m = 0, d = 0;
  ASSERT_TRUE(parseCertDate("2021/1/11", y, m, d));
  EXPECT_EQ(2021, y);
  EXPECT_EQ(1, m);
  EXPECT_EQ(11, d);
  // The last three calls show that the whole text must be three numbers: empty, two parts and a
  // trailing space are each refused.
  EXPECT_FALSE(parseCertDate("", y, m, d));
  EXPECT_FALSE(parseCertDate("2021/1", y, m, d));
  EXPECT_FALSE(parseCertDate("2021/1/11 ", y, m, d));
}

// Builds a certificate with known names and dates, runs its DER through AnalysisCertInfo and
// checks each output against what OpenSSL reports for the same certificate.
TEST(CertFields, NamesSerialDatesAndKey) {
  certfx::key_ptr key = certfx::sm2Key();
  certfx::cert_spec spec;
  spec.subject = QStringLiteral("张三 Alice");
  spec.issuer = QStringLiteral("测试 CA");
  spec.notBefore = QDateTime(QDate(2021, 3, 7), QTime(8, 30), Qt::UTC);
  spec.notAfter = QDateTime(QDate(2051, 1, 11), QTime(0, 0), Qt::UTC);  // GeneralizedTime
  certfx::cert_ptr x = certfx::makeCert(key.get(), spec);
  const QByteArray der = certfx::der(x.get());
  QString version, serial, issuer, subject, start, end;
  QByteArray pub;
  int pubLen = 0;
  // AnalysisCertInfo returns 0 on success and fills every out parameter; 1 is its refusal code,
  // checked further down.
  ASSERT_EQ(0, AnalysisCertInfo(reinterpret_cast<const unsigned char*>(der.constData()), der.size(), version, serial,
                                issuer, subject, start, end, pub, pubLen));
  EXPECT_EQ("V3", version.toStdString());
  // The expected serial text is BN_bn2hex of the certificate's own serial number, so the routine
  // must give the same hex form.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  char* hex = BN_bn2hex(bn);
  EXPECT_EQ(std::string(hex), serial.toStdString());
  OPENSSL_free(hex);
  BN_free(bn);
  EXPECT_EQ(spec.subject, subject);
  EXPECT_EQ(spec.issuer, issuer);
  EXPECT_EQ("2021/3/7", start.toStdString());
  EXPECT_EQ("2051/1/11", end.toStdString());
  // The public key output is the whole DER SubjectPublicKeyInfo, the form i2d_PUBKEY writes, and
  // pubLen is its byte count.
  unsigned char* spki = nullptr;
  const int n = i2d_PUBKEY(key.get(), &spki);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(spki), n), pub);
  EXPECT_EQ(n, pubLen);
  OPENSSL_free(spki);

  // Not certificates.
  const QByteArray junk("\x30\x03\x02\x01\x01", 5);
  // Three inputs that are no certificate: a short DER sequence, the first half of a real
  // certificate and an empty buffer; each must return 1.
  for (const QByteArray& bad : {junk, der.left(der.size() / 2), QByteArray()}) {
    EXPECT_EQ(1, AnalysisCertInfo(reinterpret_cast<const unsigned char*>(bad.constData()), bad.size(), version,
                                  serial, issuer, subject, start, end, pub, pubLen));
  }
}

// X509_NAME_to_name picks one value per field: with two CN entries the later one is returned, a
// dotted-number field name is accepted, and a missing field or a null name gives empty text.
TEST(CertFields, RepeatedAndMissingAttributes) {
  X509_NAME* n = X509_NAME_new();
  // Length -1 lets OpenSSL take strlen of the value, location -1 appends, and set 0 puts each
  // entry in its own RDN, so entries keep the order of the add calls.
  auto add = [n](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("CN", "first");
  add("O", "Org");
  add("CN", "last");
  add("1.2.3.4.5", "private");
  EXPECT_EQ("last", X509_NAME_to_name(n, "CN").toStdString());
  EXPECT_EQ("Org", X509_NAME_to_name(n, "O").toStdString());
  EXPECT_EQ("private", X509_NAME_to_name(n, "1.2.3.4.5").toStdString());
  EXPECT_EQ("", X509_NAME_to_name(n, "OU").toStdString());
  EXPECT_EQ("", X509_NAME_to_name(nullptr, "CN").toStdString());
  X509_NAME_free(n);
}

// my_parsing_ecc_publickey scans the DER for the identifier and returns the point stored after it;
// the result must equal OpenSSL's encoded public point.
TEST(CertFields, Sm2PointFinderStaysInBounds) {
  certfx::key_ptr key = certfx::sm2Key();
  certfx::cert_ptr x = certfx::makeCert(key.get());
  const QByteArray der = certfx::der(x.get());
  unsigned char point[65];
  size_t len = 0;
  // For a 256-bit curve the encoded point is 65 bytes: one prefix byte, then X and Y of 32 bytes
  // each.
  ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len));
  QByteArray found;
  int foundLen = 0;
  ASSERT_EQ(0, my_parsing_ecc_publickey(reinterpret_cast<const unsigned char*>(der.constData()), der.size(), found,
                                        foundLen));
  EXPECT_EQ(65, foundLen);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(point), 65), found);

  // The identifier near the end of the data: every cut is refused, none is
  // read past (the sanitizer build checks the reads).
  const QByteArray oid("\x06\x08\x2A\x81\x1C\xCF\x55\x01\x82\x2D", 10);
  // at is the identifier's offset inside the DER; it must be found, and after position 0.
  const int at = der.indexOf(oid);
  ASSERT_GT(at, 0);
  // Cuts run from the identifier's start up to identifier (10) + bit string header (3) + point
  // (65) = 78 bytes past it, so every buffer that ends before the last point byte is refused; e.g.
  // cut = at + 77 leaves the point one byte short.
  for (int cut = at; cut < at + 10 + 3 + 65; ++cut) {
    // A vector of exactly cut bytes makes any read past the end leave the allocation, which the
    // sanitizer reports; a shorter length over the full QByteArray would still have readable bytes
    // behind it.
    std::vector<unsigned char> exact(der.constData(), der.constData() + cut);  // a buffer of exactly `cut` bytes
    EXPECT_EQ(1, my_parsing_ecc_publickey(exact.data(), static_cast<long>(exact.size()), found, foundLen)) << cut;
    // On refusal the length output is reset to 0, not left at the 65 from the successful call
    // above.
    EXPECT_EQ(0, foundLen);
  }
  // A bit string of another length after the identifier is not taken.
  QByteArray odd = oid + QByteArray("\x03\x21\x00", 3) + QByteArray(80, '\x04');
  EXPECT_EQ(1, my_parsing_ecc_publickey(reinterpret_cast<const unsigned char*>(odd.constData()), odd.size(), found,
                                        foundLen));
}

// KivraD2PX509 turns DER into PEM text; pemLen must equal the text's size, and reading the text
// back with OpenSSL must give the same DER.
TEST(CertFields, PemText) {
  certfx::key_ptr key = certfx::rsaKey(1024);
  certfx::cert_ptr x = certfx::makeCert(key.get());
  const QByteArray der = certfx::der(x.get());
  QByteArray pem;
  int pemLen = 0;
  ASSERT_EQ(0, KivraD2PX509(reinterpret_cast<const unsigned char*>(der.constData()), der.size(), pem, pemLen));
  EXPECT_EQ(pem.size(), pemLen);
  EXPECT_TRUE(pem.startsWith("-----BEGIN CERTIFICATE-----\n"));
  BIO* b = BIO_new_mem_buf(pem.constData(), pem.size());
  X509* back = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(der, certfx::der(back));
  X509_free(back);
  // A two-byte input that holds no certificate is refused with 1.
  EXPECT_EQ(1, KivraD2PX509(reinterpret_cast<const unsigned char*>("\x30\x00"), 2, pem, pemLen));
}

// The big-endian bytes of one key number, `size` long.
QByteArray number(const EVP_PKEY* k, const char* name, int size) {
  // b starts null so EVP_PKEY_get_bn_param allocates the number, freed below.
  BIGNUM* b = nullptr;
  EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &b)) << name;
  QByteArray out(size, '\0');
  // BN_bn2binpad pads with leading zeros to size, so the number sits at the end of the buffer;
  // e.g. a 1024-bit modulus in 256 bytes leaves 128 zero bytes first. A number longer than size
  // makes it fail and out stays all zero.
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), size);
  // BN_clear_free wipes the bytes before freeing, since the number may be a private exponent or
  // prime.
  BN_clear_free(b);
  return out;
}

// Wraps n raw bytes in a QByteArray so blob fields can be compared with EXPECT_EQ.
QByteArray bytes(const unsigned char* p, int n) { return QByteArray(reinterpret_cast<const char*>(p), n); }

// Each test gets its own temporary directory; analyze fills the public and private blobs, the
// certificate DER, the algorithm code and the two date texts. These members outlive each call, so
// tests fill the blobs with a marker byte before calling.
class Pfx : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString path(const QString& name) { return dir.filePath(name); }
  int analyze(const QString& file, const QByteArray& password) {
    // KivraAnalyzePFX returns 0 on success; the refusal codes are listed in RefusedFiles below.
    return KivraAnalyzePFX(file, password, pub, pri, der, alg, start, end);
  }
  unsigned char pub[kPfxPublicBlobSize];
  unsigned char pri[kPfxPrivateBlobSize];
  QByteArray der;
  unsigned alg = 0;
  QString start, end;
};

// Checks both a normal SM2 key and one whose private scalar starts with a zero byte, so padding of
// a short number is exercised.
TEST_F(Pfx, Sm2KeyGoesIntoRightAlignedBlobs) {
  certfx::key_ptr normal = certfx::sm2Key();
  certfx::key_ptr shortKey = certfx::sm2KeyWithLeadingZero();
  for (EVP_PKEY* key : {normal.get(), shortKey.get()}) {
    SCOPED_TRACE(certfx::privateBytes(key));
    certfx::cert_spec spec;
    spec.notBefore = QDateTime(QDate(2024, 5, 6), QTime(1, 2, 3), Qt::UTC);
    spec.notAfter = QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC);
    certfx::cert_ptr x = certfx::makeCert(key, spec);
    certfx::writePfx(path("sm2.pfx"), key, x.get(), "secret");
    // Both blobs are filled with 0xEE first, so any byte the routine fails to write shows up as a
    // mismatch against the zeros and key bytes expected below.
    std::memset(pub, 0xEE, sizeof pub);
    std::memset(pri, 0xEE, sizeof pri);
    ASSERT_EQ(0, analyze(path("sm2.pfx"), "secret"));
    EXPECT_EQ(kPfxAlgSm2, alg);
    EXPECT_EQ(certfx::der(x.get()), der);
    EXPECT_EQ("2024/5/6", start.toStdString());
    EXPECT_EQ("2049/12/31", end.toStdString());

    // Copies into a struct before reading fields, so no field is read through a possibly
    // misaligned pointer into the byte array.
    ECCPUBLICKEYBLOB p;
    std::memcpy(&p, pub, sizeof p);
    EXPECT_EQ(256u, p.BitLen);
    unsigned char point[65];
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len));
    // Each coordinate field is 64 bytes: the first 32 stay zero and the 32-byte coordinate sits at
    // the end; point + 1 skips the prefix byte to reach X, point + 33 reaches Y.
    EXPECT_EQ(QByteArray(32, '\0'), bytes(p.XCoordinate, 32));
    EXPECT_EQ(bytes(point + 1, 32), bytes(p.XCoordinate + 32, 32));
    EXPECT_EQ(QByteArray(32, '\0'), bytes(p.YCoordinate, 32));
    EXPECT_EQ(bytes(point + 33, 32), bytes(p.YCoordinate + 32, 32));
    // The blob is larger than the struct, and every byte after the struct must be zero.
    EXPECT_EQ(QByteArray(kPfxPublicBlobSize - static_cast<int>(sizeof p), '\0'),
              bytes(pub + sizeof p, kPfxPublicBlobSize - static_cast<int>(sizeof p)));

    ECCPRIVATEKEYBLOB k;
    std::memcpy(&k, pri, sizeof k);
    EXPECT_EQ(256u, k.BitLen);
    EXPECT_EQ(QByteArray(32, '\0'), bytes(k.PrivateKey, 32));
    // number pads to 32 bytes, so the key with a leading zero byte is compared with that zero in
    // place.
    EXPECT_EQ(number(key, OSSL_PKEY_PARAM_PRIV_KEY, 32), bytes(k.PrivateKey + 32, 32));
    EXPECT_EQ(QByteArray(kPfxPrivateBlobSize - static_cast<int>(sizeof k), '\0'),
              bytes(pri + sizeof k, kPfxPrivateBlobSize - static_cast<int>(sizeof k)));
  }
}

// RSA blob fields have fixed widths (256 bytes for modulus and private exponent, 128 for the five
// CRT values), so keys of 1024 and 2048 bits must both land right-aligned.
TEST_F(Pfx, RsaKeyNumbersAreRightAlignedInTheirFields) {
  for (size_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    certfx::key_ptr key = certfx::rsaKey(bits);
    certfx::cert_ptr x = certfx::makeCert(key.get());
    certfx::writePfx(path("rsa.pfx"), key.get(), x.get(), "pw");
    ASSERT_EQ(0, analyze(path("rsa.pfx"), "pw"));
    EXPECT_EQ(kPfxAlgRsa, alg);
    RSAPRIVATEKEYBLOB b;
    std::memcpy(&b, pri, sizeof b);
    EXPECT_EQ(0x00010000u, b.AlgID);
    EXPECT_EQ(bits, b.BitLen);
    // The compared field widths add up to 256 + 4 + 256 + 5 × 128 = 1156 bytes, so this size check
    // leaves 8 bytes for AlgID and BitLen and pins the layout the memcpy relies on.
    EXPECT_EQ(1164u, sizeof b);
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_N, 256), bytes(b.Modulus, 256));
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_E, 4), bytes(b.PublicExponent, 4));
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_D, 256), bytes(b.PrivateExponent, 256));
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 128), bytes(b.Prime1, 128));
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 128), bytes(b.Prime2, 128));
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 128), bytes(b.Prime1Exponent, 128));
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 128), bytes(b.Prime2Exponent, 128));
    EXPECT_EQ(number(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128), bytes(b.Coefficient, 128));
    // A 1024-bit modulus fills only the last 128 of its 256 bytes.
    if (bits == 1024) {
      EXPECT_EQ(QByteArray(128, '\0'), bytes(b.Modulus, 128)) << "a short modulus sits at the end of its field";
    }
  }
}

// Return codes by cause: 7 for an RSA key too large for the blob, 1 for a wrong password or
// unreadable file, -1 for no key or no file, 5 for a key of another kind.
TEST_F(Pfx, RefusedFiles) {
  certfx::key_ptr sm2 = certfx::sm2Key();
  certfx::cert_ptr sm2Cert = certfx::makeCert(sm2.get());
  certfx::key_ptr big = certfx::rsaKey(4096);
  certfx::cert_ptr bigCert = certfx::makeCert(big.get());
  certfx::key_ptr rsa3072 = certfx::rsaKey(3072);
  certfx::cert_ptr cert3072 = certfx::makeCert(rsa3072.get());
  // A P-256 EC key, which is neither SM2 nor RSA.
  certfx::key_ptr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  certfx::cert_ptr p256Cert = certfx::makeCert(p256.get());
  certfx::writePfx(path("rsa4096.pfx"), big.get(), bigCert.get(), "pw");
  certfx::writePfx(path("rsa3072.pfx"), rsa3072.get(), cert3072.get(), "pw");
  certfx::writePfx(path("sm2.pfx"), sm2.get(), sm2Cert.get(), "pw");
  // A null key makes a PFX holding only the certificate.
  certfx::writePfx(path("nokey.pfx"), nullptr, sm2Cert.get(), "pw");
  certfx::writePfx(path("p256.pfx"), p256.get(), p256Cert.get(), "pw");
  {
    // The scope closes both files on exit, so the junk bytes are flushed and the empty file exists
    // before the rows run.
    QFile junk(path("junk.pfx"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray("\x30\x82\x7f\xff not a PKCS#12 file", 24));
    QFile empty(path("empty.pfx"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  }
  struct row {
    const char* name;
    const char* file;
    const char* password;
    int rv;
  } rows[] = {
      {"RSA-4096 does not fit the blob", "rsa4096.pfx", "pw", 7},
      {"RSA-3072 does not fit the blob", "rsa3072.pfx", "pw", 7},
      {"wrong password", "sm2.pfx", "wrong", 1},
      {"empty password for a protected file", "sm2.pfx", "", 1},
      {"certificate without key", "nokey.pfx", "pw", -1},
      {"not SM2 nor RSA", "p256.pfx", "pw", 5},
      {"not PKCS#12", "junk.pfx", "pw", 1},
      {"empty file", "empty.pfx", "pw", 1},
      {"missing file", "missing.pfx", "pw", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Refilled with 0xEE before each row; after every refusal, the missing file included, the
    // private blob must be all zero and der empty.
    std::memset(pri, 0xEE, sizeof pri);
    EXPECT_EQ(r.rv, analyze(path(r.file), r.password));
    EXPECT_EQ(QByteArray(kPfxPrivateBlobSize, '\0'), bytes(pri, kPfxPrivateBlobSize)) << "no key bytes left behind";
    EXPECT_TRUE(der.isEmpty());
  }
  // The blob writer alone refuses the big key without touching the fields.
  RSAPRIVATEKEYBLOB b;
  // d2i_RSACrefPrivateKey used directly returns 3 for the 4096-bit key and 2 for an SM2 key.
  EXPECT_EQ(3, d2i_RSACrefPrivateKey(big.get(), &b));
  EXPECT_EQ(0u, b.BitLen);
  EXPECT_EQ(2, d2i_RSACrefPrivateKey(sm2.get(), &b));
}

// Also covers an empty password, which the PFX writer and the analyzer both accept here.
TEST_F(Pfx, LongPathsAndExtraCertificates) {
  // A path far beyond 99 bytes is used whole.
  QString deep = dir.path();
  // Six directory levels of 30 identical letters each, a through f, add 186 bytes on top of the
  // temporary directory path.
  for (int i = 0; i < 6; ++i) deep += "/" + QString(30, QChar('a' + i));
  ASSERT_TRUE(QDir().mkpath(deep));
  const QString longPath = deep + "/证书 with spaces.p12";
  // The check is on the local 8-bit encoding, the form the path takes when handed to a C file API.
  ASSERT_GT(longPath.toLocal8Bit().size(), 200);
  certfx::key_ptr key = certfx::rsaKey(2048);
  certfx::cert_ptr x = certfx::makeCert(key.get());
  certfx::writePfx(longPath, key.get(), x.get(), "");
  EXPECT_EQ(0, analyze(longPath, ""));
  EXPECT_EQ(certfx::der(x.get()), der);

  // Only extra certificates: the last one is taken as the certificate.
  certfx::cert_spec caSpec;
  caSpec.subject = QStringLiteral("Extra");
  certfx::cert_ptr ca = certfx::makeCert(key.get(), caSpec);
  // A PFX with no key and no main certificate, only the extra certificate.
  certfx::writePfx(path("ca-only.pfx"), nullptr, nullptr, "pw", ca.get());
  EVP_PKEY* k = nullptr;
  X509* c = nullptr;
  // load_standard_pfx returns 0 here with a null key and the extra certificate as the certificate;
  // the caller owns and frees c.
  ASSERT_EQ(0, load_standard_pfx(path("ca-only.pfx"), "pw", &k, &c));
  EXPECT_EQ(nullptr, k);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(certfx::der(ca.get()), certfx::der(c));
  X509_free(c);
  // The full analysis still refuses the file with -1 because it holds no key.
  EXPECT_EQ(-1, analyze(path("ca-only.pfx"), "pw"));
}

// Reads a PFX made by the openssl command-line tool rather than by the test fixtures; skipped when
// the tool is not on the PATH.
TEST_F(Pfx, MadeByTheOpensslTool) {
  const QString tool = QStandardPaths::findExecutable("openssl");
  if (tool.isEmpty()) GTEST_SKIP() << "no openssl tool";
  // Each step may run up to 60 seconds and must exit with 0; on failure the tool's error output is
  // printed.
  auto run = [&](const QStringList& args) {
    QProcess p;
    p.start(tool, args);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(0, p.exitCode()) << p.readAllStandardError().toStdString();
  };
  run({"genpkey", "-algorithm", "SM2", "-out", path("k.pem")});
  run({"req", "-x509", "-new", "-key", path("k.pem"), "-sm3", "-subj", "/CN=SM2 Tool", "-days", "30", "-out",
       path("c.pem")});
  run({"pkcs12", "-export", "-inkey", path("k.pem"), "-in", path("c.pem"), "-passout", "pass:tool", "-out",
       path("tool.pfx")});
  ASSERT_EQ(0, analyze(path("tool.pfx"), "tool"));
  EXPECT_EQ(kPfxAlgSm2, alg);
  QString version, serial, issuer, subject, s, e;
  QByteArray pubKey;
  int pubLen = 0;
  ASSERT_EQ(0, AnalysisCertInfo(reinterpret_cast<const unsigned char*>(der.constData()), der.size(), version, serial,
                                issuer, subject, s, e, pubKey, pubLen));
  EXPECT_EQ("SM2 Tool", subject.toStdString());
  // The dates KivraAnalyzePFX gives must equal those AnalysisCertInfo reads from the DER it
  // returned.
  EXPECT_EQ(start, s);
  EXPECT_EQ(end, e);
}

}  // namespace
