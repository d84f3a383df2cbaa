// Certificate fields through mbed TLS.
#include "pkcs11/pkcs11_cert_parse.h"

#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>

namespace rx {
namespace p11 {

struct pkcs11_cert_parser::impl {
  mbedtls_x509_crt crt;
};

pkcs11_cert_parser::pkcs11_cert_parser() : p_(new impl) { mbedtls_x509_crt_init(&p_->crt); }

pkcs11_cert_parser::~pkcs11_cert_parser() {
  mbedtls_x509_crt_free(&p_->crt);
  delete p_;
}

int pkcs11_cert_parser::parse_cert_attributes(const uint8_t* der, size_t len) {
  parse_cert_attributes_free();
  if (der == nullptr || len == 0) return 1;
  if (mbedtls_x509_crt_parse_der(&p_->crt, der, len) != 0) {
    parse_cert_attributes_free();
    return 1;
  }
  parsed_ = true;
  return 0;
}

void pkcs11_cert_parser::parse_cert_attributes_free() {
  mbedtls_x509_crt_free(&p_->crt);
  mbedtls_x509_crt_init(&p_->crt);
  parsed_ = false;
}

namespace {

std::vector<uint8_t> buf_of(const mbedtls_x509_buf& b) {
  if (b.p == nullptr || b.len == 0) return {};
  return std::vector<uint8_t>(b.p, b.p + b.len);
}

std::string value_of(const mbedtls_x509_name* n) {
  return std::string(reinterpret_cast<const char*>(n->val.p), n->val.len);
}

std::string cn_of(const mbedtls_x509_name* n) {
  for (; n != nullptr; n = n->next) {
    if (n->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0) return value_of(n);
  }
  return {};
}

std::string date_of(const mbedtls_x509_time& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year % 10000, t.mon % 100, t.day % 100);
  return std::string(buf, 8);
}

}  // namespace

std::vector<uint8_t> pkcs11_cert_parser::parse_cert_get_serial_num() const {
  return parsed_ ? buf_of(p_->crt.serial) : std::vector<uint8_t>{};
}
std::vector<uint8_t> pkcs11_cert_parser::parse_cert_get_subject() const {
  return parsed_ ? buf_of(p_->crt.subject_raw) : std::vector<uint8_t>{};
}
std::vector<uint8_t> pkcs11_cert_parser::parse_cert_get_issuer() const {
  return parsed_ ? buf_of(p_->crt.issuer_raw) : std::vector<uint8_t>{};
}
std::string pkcs11_cert_parser::parse_issuer_name() const {
  return parsed_ ? cn_of(&p_->crt.issuer) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_CN() const {
  return parsed_ ? cn_of(&p_->crt.subject) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_label() const {
  if (!parsed_) return {};
  std::string cn = cn_of(&p_->crt.subject);
  if (!cn.empty()) return cn;
  return p_->crt.subject.oid.p != nullptr ? value_of(&p_->crt.subject) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_start_date() const {
  return parsed_ ? date_of(p_->crt.valid_from) : std::string{};
}
std::string pkcs11_cert_parser::parse_cert_get_end_date() const {
  return parsed_ ? date_of(p_->crt.valid_to) : std::string{};
}

bool pkcs11_cert_parser::get_public_key_from_cert(RSAPUBLICKEYBLOB* blob) const {
  if (!parsed_ || mbedtls_pk_get_type(&p_->crt.pk) != MBEDTLS_PK_RSA) return false;
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(p_->crt.pk);
  const size_t n = mbedtls_rsa_get_len(rsa);
  if (n == 0 || n > sizeof blob->Modulus) return false;
  std::memset(blob, 0, sizeof *blob);
  mbedtls_mpi N, E;
  mbedtls_mpi_init(&N);
  mbedtls_mpi_init(&E);
  bool ok = mbedtls_rsa_export(rsa, &N, nullptr, nullptr, nullptr, &E) == 0 &&
            mbedtls_mpi_size(&E) <= sizeof blob->PublicExponent &&
            mbedtls_mpi_write_binary(&N, blob->Modulus + sizeof blob->Modulus - n, n) == 0 &&
            mbedtls_mpi_write_binary(&E, blob->PublicExponent, sizeof blob->PublicExponent) == 0;
  mbedtls_mpi_free(&N);
  mbedtls_mpi_free(&E);
  if (!ok) return false;
  blob->AlgID = SGD_RSA;
  blob->BitLen = static_cast<ULONG>(8 * n);
  return true;
}

}  // namespace p11
}  // namespace rx
