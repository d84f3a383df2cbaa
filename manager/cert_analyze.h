// Certificate and PKCS#12 routines of the certificate page: reading a PFX
// file into the token API's key blobs, reading the fields of an X.509
// certificate and its validity dates. OpenSSL and Qt strings only, no
// widgets, so they can be driven from tests and fuzzers alone.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "skf.h"

// Algorithm identifiers KivraAnalyzePFX reports.
constexpr unsigned kPfxAlgSm2 = 0x00020100;
constexpr unsigned kPfxAlgRsa = 0x00010000;

// Sizes of the zeroed buffers the key blobs are built in.
constexpr int kPfxPublicBlobSize = 512;    // holds an ECCPUBLICKEYBLOB
constexpr int kPfxPrivateBlobSize = 2048;  // holds an ECCPRIVATEKEYBLOB or RSAPRIVATEKEYBLOB

// A PFX file larger than this is not read.
constexpr qint64 kPfxFileMax = 1 << 20;

// Reads the PKCS#12 file at `path` (the whole path, in the local 8-bit
// encoding) and parses it with `password`. 1 when decoding or parsing
// fails, 0 otherwise; a file that cannot be opened gives 0 and no key.
// Without an end-entity certificate the last extra certificate is taken.
// The caller frees what it gets (EVP_PKEY_free, X509_free).
int load_standard_pfx(const QString& path, const QByteArray& password, EVP_PKEY** key, X509** cert);

// Reads a PFX file into the import blobs. `pub` gets an ECCPUBLICKEYBLOB
// (SM2), `pri` an ECCPRIVATEKEYBLOB (SM2) or an RSAPRIVATEKEYBLOB (RSA), both
// zeroed first; `cert` the certificate's DER, `alg` kPfxAlgSm2 or
// kPfxAlgRsa, `start`/`end` its validity dates (year/month/day).
// 0 success; -1 no key or no certificate; 1 PKCS#12 failure; 2 SM2 private
// key longer than 32 bytes or unreadable; 3 SM2 public key not an
// uncompressed point (65 bytes); 4 or 6 certificate encoding failed; 5 the
// key is neither SM2 nor RSA; 7 an RSA key that does not fit the blob (over
// 2048 bits, primes over 128 bytes); 8 no key material.
int KivraAnalyzePFX(const QString& path, const QByteArray& password, unsigned char (&pub)[kPfxPublicBlobSize],
                    unsigned char (&pri)[kPfxPrivateBlobSize], QByteArray& cert, unsigned& alg, QString& start,
                    QString& end);

// Fills `blob` from an RSA key, every number big-endian and right-aligned in
// its field. 0 success; 2 a key without modulus; 3 a number that does not
// fit its field (modulus or private exponent over 256 bytes, public
// exponent over 4, primes and CRT values over 128).
int d2i_RSACrefPrivateKey(const EVP_PKEY* key, RSAPRIVATEKEYBLOB* blob);

// The fields of a DER certificate. `version` "V1", "V2", "V3" (else " "),
// `serial` upper-case hex, `issuer`/`subject` their common names, `start`/
// `end` year/month/day, `pubKey` the DER public key (or the 65-byte SM2
// point when OpenSSL cannot decode the key).
// 0 success; 1 not a certificate; 10 no serial; 3 or 4 serial conversion
// failed; 9 validity unreadable.
int AnalysisCertInfo(const unsigned char* der, long len, QString& version, QString& serial, QString& issuer,
                     QString& subject, QString& start, QString& end, QByteArray& pubKey, int& pubKeyLen);

// Finds the SM2 curve identifier (06 08 2A 81 1C CF 55 01 82 2D) in a DER
// certificate followed by a 66-byte bit string with no unused bits, and
// copies the 65-byte point it holds. 0 found (keyLen 65); 1 not found or
// cut short (key empty, keyLen 0).
int my_parsing_ecc_publickey(const unsigned char* der, long len, QByteArray& key, int& keyLen);

// The value of the attribute `shortName` ("CN", "O", ...; a dotted
// identifier for attributes without a short name) of `name` as UTF-8 text;
// empty when absent; the last of repeated attributes.
QString X509_NAME_to_name(const X509_NAME* name, const QString& shortName);

// The validity dates of `cert`. 0, or nonzero when either is unreadable.
int X509GetNotBeforeAndAfter(const X509* cert, QString& start, QString& end);

// A UTCTime or GeneralizedTime as "year/month/day" without leading zeros;
// an empty text and error 1 for anything malformed (error 0 otherwise).
QString ASN1_TIME_get(const ASN1_TIME* time, int* error);

// The certificate as PEM text. 0 success, 1 failure.
int KivraD2PX509(const unsigned char* der, long len, QByteArray& pem, int& pemLen);

// Year, month and day of a "year/month/day" text; false when it is not one.
bool parseCertDate(const QString& text, int& year, int& month, int& day);
