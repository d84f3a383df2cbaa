// parse_key_to_RSAPRIVATEKEYBLOB and its export VKF_X509Der2RSAPRIVATEKEYBLOB.
#include "pkcs11/p11_der_private_key.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <initializer_list>

#include "vkf_ext.h"

namespace {

// mbed TLS's parser needs no more than this for an RSA key of 4096 bits.
constexpr unsigned long k_der_max = 16384;

// Holds the eight RSA numbers exported from the parsed key; they are initialised in the
// constructor and freed in the destructor, so every early return from parse releases them, and
// copying is deleted to prevent a double free.
struct mpis {
  mbedtls_mpi n, p, q, d, e, dp, dq, qp;
  mpis() {
    for (mbedtls_mpi* m : {&n, &p, &q, &d, &e, &dp, &dq, &qp}) mbedtls_mpi_init(m);
  }
  ~mpis() {
    for (mbedtls_mpi* m : {&n, &p, &q, &d, &e, &dp, &dq, &qp}) mbedtls_mpi_free(m);  // zeroizes
  }
  mpis(const mpis&) = delete;
  mpis& operator=(const mpis&) = delete;
};

// The same scope-bound cleanup for the parsed key context.
struct pk_guard {
  mbedtls_pk_context ctx;
  pk_guard() { mbedtls_pk_init(&ctx); }
  ~pk_guard() { mbedtls_pk_free(&ctx); }  // zeroizes the key
};

// Big-endian, right-aligned in its field; false when it does not fit.
template <size_t N>
bool put(const mbedtls_mpi& v, unsigned char (&field)[N]) {
  // The value is left-padded with zeros, so e.g. 65537 in a 4-byte field becomes 00 01 00 01; a
  // value too large for the field fails.
  return mbedtls_mpi_write_binary(&v, field, N) == 0;
}

int parse(const unsigned char* der, unsigned long length, RSAPRIVATEKEYBLOB* blob) {
  // Null, empty or oversized input is refused before parsing.
  if (!der || !blob || length == 0 || length > k_der_max) return 1;
  pk_guard pk;
  // No password is passed, so encrypted keys fail to parse.
  if (mbedtls_pk_parse_key(&pk.ctx, der, static_cast<size_t>(length), nullptr, 0) != 0) return 1;
  if (mbedtls_pk_get_type(&pk.ctx) != MBEDTLS_PK_RSA) return 1;
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk.ctx);
  mpis m;
  if (mbedtls_rsa_export(rsa, &m.n, &m.p, &m.q, &m.d, &m.e) != 0 ||
      mbedtls_rsa_export_crt(rsa, &m.dp, &m.dq, &m.qp) != 0)
    return 1;
  const size_t bits = mbedtls_mpi_bitlen(&m.n);
  // The modulus must fit in MAX_RSA_MODULUS_LEN bytes.
  if (bits == 0 || bits > MAX_RSA_MODULUS_LEN * 8) return 1;
  // Zeroing first leaves every byte outside the written fields defined.
  std::memset(blob, 0, sizeof *blob);
  blob->AlgID = SGD_RSA;
  // BitLen is the modulus length in whole bytes times 8, so a 2047-bit modulus reports 2048.
  blob->BitLen = static_cast<ULONG>(mbedtls_rsa_get_len(rsa) * 8);
  const bool ok = put(m.n, blob->Modulus) && put(m.e, blob->PublicExponent) &&
                  put(m.d, blob->PrivateExponent) && put(m.p, blob->Prime1) &&
                  put(m.q, blob->Prime2) && put(m.dp, blob->Prime1Exponent) &&
                  put(m.dq, blob->Prime2Exponent) && put(m.qp, blob->Coefficient);
  if (!ok) {
    // A partly filled blob is wiped so the caller is left with no private parts on failure.
    mbedtls_platform_zeroize(blob, sizeof *blob);
    return 1;
  }
  return 0;
}

}  // namespace

int parse_key_to_RSAPRIVATEKEYBLOB(const unsigned char* der, unsigned long length,
                                   RSAPRIVATEKEYBLOB* blob) {
  // Any exception becomes 1, so none crosses the C export below.
  try {
    return parse(der, length, blob);
  } catch (...) {
    return 1;
  }
}

extern "C" RX_EXPORT ULONG VKF_X509Der2RSAPRIVATEKEYBLOB(BYTE* pbDer, ULONG ulDerLen,
                                                          RSAPRIVATEKEYBLOB* pBlob) {
  // 0 on success, 1 on any failure.
  return static_cast<ULONG>(parse_key_to_RSAPRIVATEKEYBLOB(pbDer, ulDerLen, pBlob));
}
