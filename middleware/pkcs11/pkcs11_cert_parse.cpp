// Certificate fields through OpenSSL's X.509 decoder, which reads RSA and
// SM2 certificates alike.
#include "pkcs11/pkcs11_cert_parse.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace rx {
namespace p11 {

// Keeps OpenSSL types out of the header; crt is owned here and released by
// parse_cert_attributes_free.
struct pkcs11_cert_parser::impl {
  X509* crt = nullptr;
};

pkcs11_cert_parser::pkcs11_cert_parser() : p_(new impl) {}

// The certificate is freed before the impl that holds its pointer is deleted.
pkcs11_cert_parser::~pkcs11_cert_parser() {
  parse_cert_attributes_free();
  delete p_;
}

int pkcs11_cert_parser::parse_cert_attributes(const uint8_t* der, size_t len) {
  // A new parse drops the previous certificate first, so a failed parse leaves parsed_ false and
  // every getter returning empty.
  parse_cert_attributes_free();
  // d2i_X509 takes the length as a long, hence the LONG_MAX bound.
  if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return 1;
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
  // Bytes after the certificate (padding of a stored value) are ignored.
  if (x == nullptr) return 1;
  p_->crt = x;
  parsed_ = true;
  return 0;
}

void pkcs11_cert_parser::parse_cert_attributes_free() {
  // X509_free does nothing with a null pointer, so this may be called repeatedly.
  X509_free(p_->crt);
  p_->crt = nullptr;
  parsed_ = false;
}

namespace {

// With a null output pointer i2d allocates the buffer itself; it is copied and then released with
// OPENSSL_free.
std::vector<uint8_t> der_of(const X509_NAME* n) {
  unsigned char* out = nullptr;
  const int len = i2d_X509_NAME(n, &out);
  if (len <= 0 || out == nullptr) return {};
  std::vector<uint8_t> v(out, out + len);
  OPENSSL_free(out);
  return v;
}

// Returns the raw content bytes of the ASN.1 string, without converting its string type.
std::string entry_value(const X509_NAME_ENTRY* e) {
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string cn_of(const X509_NAME* n) {
  if (n == nullptr) return {};
  // A lastpos of -1 finds the first common name entry.
  const int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  return i < 0 ? std::string{} : entry_value(X509_NAME_get_entry(n, i));
}

std::string date_of(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[32];
  // Each field is reduced modulo its width so the text is exactly eight digits, which string(buf,
  // 8) assumes.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100,
                tm.tm_mday % 100);
  return std::string(buf, 8);
}

}  // namespace

std::vector<uint8_t> pkcs11_cert_parser::parse_cert_get_serial_num() const {
  if (!parsed_) return {};
  // The content bytes of the INTEGER, as the certificate holds them.
  const ASN1_INTEGER* s = X509_get0_serialNumber(p_->crt);
  unsigned char* out = nullptr;
  const int len = i2d_ASN1_INTEGER(s, &out);
  if (len <= 0 || out == nullptr) return {};
  std::vector<uint8_t> tlv(out, out + len);
  OPENSSL_free(out);
  // The DER header is a tag byte and a length byte; in the long length form the low 7 bits of the
  // second byte count further length bytes. Example: 02 01 05 yields {05}, while 02 81 .. skips
  // three bytes.
  size_t hdr = 2;
  if (tlv.size() >= 2 && (tlv[1] & 0x80)) hdr += tlv[1] & 0x7F;
  if (hdr > tlv.size()) return {};
  return std::vector<uint8_t>(tlv.begin() + static_cast<std::ptrdiff_t>(hdr), tlv.end());
}
std::vector<uint8_t> pkcs11_cert_parser::parse_cert_get_subject() const {
  return parsed_ ? der_of(X509_get_subject_name(p_->crt)) : std::vector<uint8_t>{};
}
std::vector<uint8_t> pkcs11_cert_parser::parse_cert_get_issuer() const {
  return parsed_ ? der_of(X509_get_issuer_name(p_->crt)) : std::vector<uint8_t>{};
}
std::string pkcs11_cert_parser::parse_issuer_name() const {
  return parsed_ ? cn_of(X509_get_issuer_name(p_->crt)) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_CN() const {
  return parsed_ ? cn_of(X509_get_subject_name(p_->crt)) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_label() const {
  if (!parsed_) return {};
  const X509_NAME* n = X509_get_subject_name(p_->crt);
  std::string cn = cn_of(n);
  if (!cn.empty()) return cn;
  // Falls back to the first subject entry when there is no common name.
  return X509_NAME_entry_count(n) > 0 ? entry_value(X509_NAME_get_entry(n, 0)) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_start_date() const {
  return parsed_ ? date_of(X509_get0_notBefore(p_->crt)) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_end_date() const {
  return parsed_ ? date_of(X509_get0_notAfter(p_->crt)) : std::string{};
}

bool pkcs11_cert_parser::get_public_key_from_cert(RSAPUBLICKEYBLOB* blob) const {
  if (!parsed_) return false;
  // get0: the key stays owned by the certificate and is not freed here; the BIGNUMs from
  // EVP_PKEY_get_bn_param are freed below.
  EVP_PKEY* k = X509_get0_pubkey(p_->crt);
  if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return false;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool ok = EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  const int nlen = ok ? BN_num_bytes(n) : 0;
  ok = ok && nlen > 0 && static_cast<size_t>(nlen) <= sizeof blob->Modulus &&
       static_cast<size_t>(BN_num_bytes(e)) <= sizeof blob->PublicExponent;
  if (ok) {
    std::memset(blob, 0, sizeof *blob);
    // The modulus is right-aligned at the end of the zeroed Modulus field, and the exponent is
    // padded to the full field width.
    ok = BN_bn2binpad(n, blob->Modulus + sizeof blob->Modulus - nlen, nlen) == nlen &&
         BN_bn2binpad(e, blob->PublicExponent, sizeof blob->PublicExponent) ==
             static_cast<int>(sizeof blob->PublicExponent);
  }
  BN_free(n);
  BN_free(e);
  if (!ok) return false;
  blob->AlgID = SGD_RSA;
  // Bit length from the modulus byte count: a 256-byte modulus gives 2048.
  blob->BitLen = static_cast<ULONG>(8 * nlen);
  return true;
}

}  // namespace p11
}  // namespace rx
