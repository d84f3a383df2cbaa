// SM2 on the token: key-pair generation into a container, signatures of a
// 32-byte hash value, verification, encryption and decryption with the DER
// cipher form.
#include <cstring>
#include <memory>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_sm2_za.h"
#include "pkcs11/pkcs11_token.h"

namespace rx {
namespace p11 {

namespace {

// Algorithm identifier passed to the token when an SM2 pair is generated.
constexpr ULONG k_sgd_sm2_1 = 0x00020100;
// A signature is r followed by s, 32 bytes each.
constexpr size_t k_sig_len = 64;
// Caps on the plain text length and the DER cipher length for encryption and decryption.
constexpr size_t k_max_plain = 1024;
constexpr size_t k_max_der = 2048;

// A cipher blob with room for `n` cipher bytes.
struct cipher_buf {
  // The bytes hold the blob struct followed by n further bytes, so cipher bytes written past the
  // struct still fit.
  explicit cipher_buf(size_t n) : bytes(sizeof(ECCCIPHERBLOB) + n, 0) {}
  // The destructor wipes the buffer, so every return path clears it.
  ~cipher_buf() { secure_wipe(bytes.data(), bytes.size()); }
  ECCCIPHERBLOB* blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

}  // namespace

CK_RV pkcs11_token_sm2_handler::public_blob(pkcs11_object& key, ECCPUBLICKEYBLOB* blob) {
  if (token_ != nullptr) {
    if (CK_RV rv = token_->store().load_object_value(key)) return rv;
  }
  const pkcs11_attribute* a = key.find_attribute(CKA_EC_POINT);
  if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  // At least 65 bytes are required, and only the last 64 are used, as X then Y, so the 67-byte
  // point stored by generation works.
  if (a->size() < 65) return CKR_ATTRIBUTE_VALUE_INVALID;
  const uint8_t* end = a->value() + a->size();
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = 256;
  // Coordinates go into the low 32 bytes of each field, and the high half stays zero.
  std::memcpy(blob->XCoordinate + 32, end - 64, 32);
  std::memcpy(blob->YCoordinate + 32, end - 32, 32);
  return CKR_OK;
}

CK_RV pkcs11_token_sm2_handler::sm2_generate_key_pairs(pkcs11_object& pub, pkcs11_object& priv) {
  HCONTAINER h = nullptr;
  if (CK_RV rv = handler_container(token_, pub, &h, true)) return rv;
  ECCPUBLICKEYBLOB blob{};
  if (ULONG rv = SKF_GenECCKeyPair(h, k_sgd_sm2_1, &blob)) return rv;
  // The point is a DER OCTET STRING, with tag 0x04 and length 0x41 = 65, holding the
  // uncompressed-point marker 0x04 then X and Y: 3 + 32 + 32 = 67 bytes.
  uint8_t point[67] = {0x04, 0x41, 0x04};
  std::memcpy(point + 3, blob.XCoordinate + 32, 32);
  std::memcpy(point + 35, blob.YCoordinate + 32, 32);
  uint8_t z[32];
  // ZA is derived from the new public coordinates and stored on the public key as CKA_SM2SIGN_ZA.
  if (!sm2_default_za(blob.XCoordinate + 32, blob.YCoordinate + 32, z)) return CKR_FUNCTION_FAILED;
  // The token generates SM2 pairs as the container's signature pair.
  const CK_ULONG spec = k_spec_sign;
  const std::string cont = pub.get_container_name();
  for (pkcs11_object* o : {&pub, &priv}) {
    o->set_ulong(CKA_CLASS, o == &pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
    o->set_ulong(CKA_KEY_TYPE, CKK_SM2);
    o->set_bool(CKA_LOCAL, true);
    o->set_bool(CKA_TOKEN, true);
    if (o == &pub) {
      // The public key also keeps the whole token blob as CKA_VALUE.
      o->set_attribute(CKA_VALUE, &blob, sizeof blob);
      o->set_attribute(CKA_SM2SIGN_ZA, z, sizeof z);
    }
    o->set_attribute(CKA_EC_POINT, point, sizeof point);
    o->set_ulong(VCOS_CKA_KEY_SPEC, spec);
    o->set_attribute(VCOS_CKA_CONTAINER_NAME, cont.c_str(), cont.size() + 1);
  }
  return CKR_OK;
}

CK_RV pkcs11_token_sm2_handler::sm2_sign(pkcs11_object& priv, CK_ULONG n, const uint8_t* data,
                                         uint8_t* out, CK_ULONG* out_len) {
  // Only a 32-byte hash value is accepted, and this is checked before the length query.
  if (n != 32) return CKR_DATA_LEN_RANGE;
  if (out == nullptr) {
    *out_len = k_sig_len;
    return CKR_OK;
  }
  if (*out_len < k_sig_len) {
    *out_len = k_sig_len;
    return CKR_BUFFER_TOO_SMALL;
  }
  HCONTAINER h = nullptr;
  if (CK_RV rv = handler_container(token_, priv, &h)) return rv;
  ECCSIGNATUREBLOB sig{};
  if (ULONG rv = SKF_ECCSignDataEx(h, key_type_arg(priv), const_cast<uint8_t*>(data), 32, &sig))
    return rv;
  // r and s are taken from the low halves of the token's fields, the same layout public_blob and
  // sm2_verify use.
  std::memcpy(out, sig.r + 32, 32);
  std::memcpy(out + 32, sig.s + 32, 32);
  *out_len = k_sig_len;
  return CKR_OK;
}

CK_RV pkcs11_token_sm2_handler::sm2_verify(pkcs11_object& pub, CK_ULONG n, const uint8_t* data,
                                           const uint8_t* sig, CK_ULONG sig_len) {
  if (n != 32) return CKR_DATA_LEN_RANGE;
  if (sig_len != k_sig_len) return CKR_SIGNATURE_LEN_RANGE;
  ECCPUBLICKEYBLOB blob;
  if (CK_RV rv = public_blob(pub, &blob)) return rv;
  ECCSIGNATUREBLOB s{};
  // The caller's r || s is spread back into the low halves of a zeroed signature blob.
  std::memcpy(s.r + 32, sig, 32);
  std::memcpy(s.s + 32, sig + 32, 32);
  DEVHANDLE d = nullptr;
  if (CK_RV rv = handler_device(token_, &d)) return rv;
  return SKF_ECCVerify(d, &blob, const_cast<uint8_t*>(data), 32, &s);
}

CK_RV pkcs11_token_sm2_handler::sm2_encrypt(pkcs11_object& pub, CK_ULONG n, const uint8_t* data,
                                            CK_ULONG* out_len, uint8_t* out) {
  if (n == 0 || n > k_max_plain) return CKR_DATA_LEN_RANGE;
  // A length query returns n + 164 without calling the token.
  if (out == nullptr) {
    *out_len = n + 164;
    return CKR_OK;
  }
  ECCPUBLICKEYBLOB blob;
  if (CK_RV rv = public_blob(pub, &blob)) return rv;
  DEVHANDLE d = nullptr;
  if (CK_RV rv = handler_device(token_, &d)) return rv;
  cipher_buf c(n);
  if (ULONG rv = SKF_ExtECCEncrypt(d, &blob, const_cast<uint8_t*>(data), static_cast<ULONG>(n),
                                   c.blob()))
    return rv;
  // The token must report exactly n cipher bytes.
  if (c.blob()->CipherLen != n) return CKR_DEVICE_ERROR;
  size_t need = 0;
  // A first call with null output only measures the DER; encodings over k_max_der are refused.
  if (!ECCCIPHERBLOB_Der(c.blob(), nullptr, &need) || need > k_max_der) return CKR_DATA_INVALID;
  // The buffer size is checked only after the token has encrypted, so a short buffer still costs
  // one encryption.
  if (*out_len < need) {
    *out_len = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  size_t len = *out_len;
  if (!ECCCIPHERBLOB_Der(c.blob(), out, &len)) return CKR_DATA_INVALID;
  *out_len = len;
  return CKR_OK;
}

CK_RV pkcs11_token_sm2_handler::sm2_decrypt(pkcs11_object& priv, CK_ULONG n, const uint8_t* data,
                                            CK_ULONG* out_len, uint8_t* out) {
  if (n > k_max_der) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  // The parse target has room for k_max_plain cipher bytes, so a longer C2 fails to decode.
  cipher_buf c(k_max_plain);
  if (!ECCCIPHERBLOB_FromDer(data, n, c.blob(), k_max_plain)) return CKR_ENCRYPTED_DATA_INVALID;
  const size_t plain_len = c.blob()->CipherLen;
  if (out == nullptr) {
    *out_len = n;
    return CKR_OK;
  }
  // The buffer is checked before the container is opened.
  if (*out_len < plain_len) {
    *out_len = plain_len;
    return CKR_BUFFER_TOO_SMALL;
  }
  HCONTAINER h = nullptr;
  if (CK_RV rv = handler_container(token_, priv, &h)) return rv;
  std::vector<uint8_t> plain(plain_len);
  ULONG len = static_cast<ULONG>(plain.size());
  const ULONG rv = SKF_ECCPrvKeyDecryptEx(h, key_type_arg(priv), c.blob(), plain.data(), &len);
  CK_RV r = rv;
  if (rv == SAR_OK) r = len > plain.size() ? CKR_DEVICE_ERROR : put_output(plain.data(), len, out, out_len);
  secure_wipe(plain.data(), plain.size());
  return r;
}

}  // namespace p11
}  // namespace rx
