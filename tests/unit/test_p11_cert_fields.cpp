// Certificate objects read back from the token carry the fields of the
// certificate itself (subject, issuer, serial, dates) for RSA and SM2
// certificates alike. Certificates are made with OpenSSL at test time.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ostream>

#include "p11_objects_env.h"

namespace {

struct cert_case {
  const char* what;
  const char* key_type;  // for EVP_PKEY_Q_keygen
  bool rsa;
};

void PrintTo(const cert_case& c, std::ostream* os) { *os << c.what; }

class P11CertFields : public P11ObjectsTest, public ::testing::WithParamInterface<cert_case> {
 protected:
  // A self-signed certificate with a two-part subject and issuer distinct
  // from it, serial 0x5678, valid 2025-01-02 to 2030-03-04.
  bytes make(EVP_PKEY* key, bytes* subject, bytes* issuer) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x5678);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20250102000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20300304000000Z");
    X509_NAME* s = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(s, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RX"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(s, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(GetParam().what), -1, -1, 0);
    X509_NAME* i = X509_NAME_new();
    X509_NAME_add_entry_by_txt(i, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RX CA"),
                               -1, -1, 0);
    X509_set_issuer_name(x, i);
    X509_set_pubkey(x, key);
    EXPECT_GT(X509_sign(x, key, GetParam().rsa ? EVP_sha256() : EVP_sm3()), 0);
    unsigned char* p = nullptr;
    int n = i2d_X509_NAME(s, &p);
    subject->assign(p, p + n);
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_X509_NAME(i, &p);
    issuer->assign(p, p + n);
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_X509(x, &p);
    bytes der(p, p + n);
    OPENSSL_free(p);
    X509_NAME_free(i);
    X509_free(x);
    return der;
  }
};

TEST_P(P11CertFields, FieldsComeFromTheCertificate) {
  EVP_PKEY* key = GetParam().rsa ? EVP_RSA_gen(1024) : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_NE(nullptr, key);
  bytes subject, issuer;
  const bytes der = make(key, &subject, &issuer);
  EVP_PKEY_free(key);
  // Stored without any of the fields: they are read from the value.
  CK_SESSION_HANDLE s = user_session();
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_CERTIFICATE).flag(CKA_TOKEN, true).data(CKA_VALUE, der).text(CKA_ID, "c1");
  ASSERT_NE(0u, create(s, t));
  restart_module();
  s = user_session();
  tmpl_builder f;
  f.ul(CKA_CLASS, CKO_CERTIFICATE);
  const std::vector<CK_OBJECT_HANDLE> certs = find(s, f);
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ(der, attr(s, certs[0], CKA_VALUE));
  EXPECT_EQ(subject, attr(s, certs[0], CKA_SUBJECT));
  EXPECT_EQ(issuer, attr(s, certs[0], CKA_ISSUER));
  EXPECT_EQ(bytes({0x56, 0x78}), attr(s, certs[0], CKA_SERIAL_NUMBER));
  EXPECT_EQ(bytes_of_text("20250102"), attr(s, certs[0], CKA_START_DATE));
  EXPECT_EQ(bytes_of_text("20300304"), attr(s, certs[0], CKA_END_DATE));
  // Found by its subject, as clients look certificates up.
  tmpl_builder bys;
  bys.ul(CKA_CLASS, CKO_CERTIFICATE).data(CKA_SUBJECT, subject);
  EXPECT_EQ(certs, find(s, bys));
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, P11CertFields,
                         ::testing::Values(cert_case{"rsa cert", "RSA", true},
                                           cert_case{"sm2 cert", "SM2", false}),
                         [](const ::testing::TestParamInfo<cert_case>& i) {
                           return std::string(i.param.key_type);
                         });

}  // namespace
