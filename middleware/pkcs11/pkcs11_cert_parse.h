// X.509 certificate fields for certificate objects (RSA and SM2), read
// with OpenSSL. One object holds one parsed certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "skf_asym.h"

namespace rx {
namespace p11 {

class pkcs11_cert_parser {
 public:
  pkcs11_cert_parser();
  ~pkcs11_cert_parser();
  pkcs11_cert_parser(const pkcs11_cert_parser&) = delete;
  pkcs11_cert_parser& operator=(const pkcs11_cert_parser&) = delete;

  // 0 parsed, 1 not a DER certificate.
  int parse_cert_attributes(const uint8_t* der, size_t len);
  void parse_cert_attributes_free();

  // Raw DER of the serial number's value, the subject and the issuer.
  std::vector<uint8_t> parse_cert_get_serial_num() const;
  std::vector<uint8_t> parse_cert_get_subject() const;
  std::vector<uint8_t> parse_cert_get_issuer() const;
  // Common name (2.5.4.3) of the issuer / the subject; empty when none.
  std::string parse_issuer_name() const;
  std::string parse_cert_get_CN() const;
  // The subject's common name, else its first attribute's value.
  std::string parse_cert_get_label() const;
  // CK_DATE text: eight digits YYYYMMDD.
  std::string parse_cert_get_start_date() const;
  std::string parse_cert_get_end_date() const;
  // The RSA public key as an RSAPUBLICKEYBLOB; false for another key.
  bool get_public_key_from_cert(RSAPUBLICKEYBLOB* blob) const;

 private:
  struct impl;
  impl* p_;
  bool parsed_ = false;
};

}  // namespace p11
}  // namespace rx
