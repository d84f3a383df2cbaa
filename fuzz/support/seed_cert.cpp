/*
 * Generates a fresh P-256 key and a self-signed X.509 v3 certificate for it. The certificate is
 * valid from now for 365 days, has subject and issuer CN "fuzz seed" and is signed with SHA-256.
 * Returns its DER encoding, or an empty vector when encoding fails.
 */
#include "seed_cert.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace rxfuzz {

std::vector<uint8_t> make_seed_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz seed"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::vector<uint8_t> out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace rxfuzz
