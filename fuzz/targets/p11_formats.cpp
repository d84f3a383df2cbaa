// The PKCS#11 module's byte formats, picked by the first input byte:
//   0 attribute serialisation (object records kept on the token)
//   1 the data-object file header
//   2 the SM2 ciphertext DER decoder (C_Decrypt input)
//   3 DER RSA private keys (C_CreateObject / key import)
//   4 X.509 certificates (certificate objects)
// Beside "no crash", the decoders that have an encoder must be stable: what
// they accept, encoded again and decoded again, gives the same result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkcs11/p11_der_private_key.h"
#include "pkcs11/pkcs11_attribute.h"
#include "pkcs11/pkcs11_cert_parse.h"
#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_store.h"

using namespace rx::p11;

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

std::vector<uint8_t> serialized(const pkcs11_attribute_mgr& m) {
  size_t len = 0;
  check(m.serialize(nullptr, &len) == CKR_OK);
  std::vector<uint8_t> out(len);
  check(m.serialize(out.data(), &len) == CKR_OK && len == out.size());
  return out;
}

void attributes(const uint8_t* d, size_t n) {
  pkcs11_attribute_mgr m;
  if (m.deserialize(d, n) != CKR_OK) return;
  const std::vector<uint8_t> once = serialized(m);
  pkcs11_attribute_mgr again;
  check(again.deserialize(once.data(), once.size()) == CKR_OK);
  check(serialized(again) == once);
}

void data_header(const uint8_t* d, size_t n) {
  uint8_t h[k_data_header_len] = {};
  std::memcpy(h, d, n < sizeof h ? n : sizeof h);
  CK_RV rv = CKR_OK;
  pkcs11_object::ptr obj = pkcs11_object::create_object(0, CKO_DATA, nullptr, 0, &rv);
  if (!obj) return;
  attrs_to_data_object(h, *obj);
  uint8_t out[k_data_header_len];
  data_object_to_attrs(*obj, out);
  // The flags and the value length survive; the texts up to their NUL.
  pkcs11_object::ptr back = pkcs11_object::create_object(0, CKO_DATA, nullptr, 0, &rv);
  if (!back) return;
  attrs_to_data_object(out, *back);
  uint8_t out2[k_data_header_len];
  data_object_to_attrs(*back, out2);
  check(std::memcmp(out, out2, sizeof out) == 0);
}

void sm2_der(const uint8_t* d, size_t n) {
  constexpr size_t room = 4096;
  std::vector<uint8_t> a(sizeof(ECCCIPHERBLOB) + room), b(sizeof(ECCCIPHERBLOB) + room);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(a.data());
  if (!ECCCIPHERBLOB_FromDer(d, n, blob, room)) return;
  check(blob->CipherLen <= room);
  size_t len = 0;
  ECCCIPHERBLOB_Der(blob, nullptr, &len);
  std::vector<uint8_t> der(len);
  check(ECCCIPHERBLOB_Der(blob, der.data(), &len));
  auto* blob2 = reinterpret_cast<ECCCIPHERBLOB*>(b.data());
  check(ECCCIPHERBLOB_FromDer(der.data(), len, blob2, room));
  check(std::memcmp(blob, blob2, offsetof(ECCCIPHERBLOB, Cipher) + blob->CipherLen) == 0);
}

void rsa_key(const uint8_t* d, size_t n) {
  RSAPRIVATEKEYBLOB blob;
  parse_key_to_RSAPRIVATEKEYBLOB(d, n, &blob);
}

void certificate(const uint8_t* d, size_t n) {
  pkcs11_cert_parser p;
  if (p.parse_cert_attributes(d, n) != 0) return;
  p.parse_cert_get_serial_num();
  p.parse_cert_get_subject();
  p.parse_cert_get_issuer();
  p.parse_issuer_name();
  p.parse_cert_get_CN();
  p.parse_cert_get_label();
  p.parse_cert_get_start_date();
  p.parse_cert_get_end_date();
  RSAPUBLICKEYBLOB pub;
  p.get_public_key_from_cert(&pub);
  p.parse_cert_attributes_free();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 5) {
    case 0: attributes(d, n); break;
    case 1: data_header(d, n); break;
    case 2: sm2_der(d, n); break;
    case 3: rsa_key(d, n); break;
    default: certificate(d, n); break;
  }
  return 0;
}
