// RSA on the token: key-pair generation into a container, PKCS#1 v1.5
// signatures (the DigestInfo built here), PKCS#1 v1.5 and raw operations,
// wrapping a session key.
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token.h"
#include "skf_asym.h"

namespace rx {
namespace p11 {

namespace {

// The room of a caller's output buffer as the token API's 32-bit length:
// a larger buffer is as good as the largest the token API can name (never
// cut to its low 32 bits, which would call a big buffer too small).
ULONG out_room(CK_ULONG n) { return n > 0xFFFFFFFFul ? 0xFFFFFFFFul : static_cast<ULONG>(n); }

// Algorithm identifier written into every RSAPUBLICKEYBLOB that get_public_key_blob builds.
constexpr ULONG k_rsa_alg = 0x10000;

// Maps a hash identifier from the header's list to its OpenSSL NID and writes the hash length that
// digest_info then requires of the data, e.g. 0x04 gives NID_sha256 and 32; an unknown identifier
// returns NID_undef and leaves *size untouched.
int hash_nid(CK_ULONG alg, size_t* size) {
  switch (alg) {
    case 0x81: *size = 16; return NID_md5;
    case 0x02: *size = 20; return NID_sha1;
    case 0x04: *size = 32; return NID_sha256;
    case 0x82: *size = 48; return NID_sha384;
    case 0x83: *size = 64; return NID_sha512;
    default: return NID_undef;
  }
}

// The DER DigestInfo of a hash value (RFC 8017, section 9.2).
CK_RV digest_info(CK_ULONG alg, const uint8_t* hash, CK_ULONG n, std::vector<uint8_t>* out) {
  size_t size = 0;
  const int nid = hash_nid(alg, &size);
  // An unknown identifier is an invalid mechanism and a wrong length is a data length error, so a
  // 20-byte value under 0x04 fails here.
  if (nid == NID_undef) return CKR_MECHANISM_INVALID;
  if (n != size) return CKR_DATA_LEN_RANGE;
  X509_SIG* sig = X509_SIG_new();
  if (sig == nullptr) return CKR_HOST_MEMORY;
  X509_ALGOR* algor = nullptr;
  ASN1_OCTET_STRING* digest = nullptr;
  // The algorithm and digest pointers belong to sig, so the single X509_SIG_free below releases
  // them as well.
  X509_SIG_getm(sig, &algor, &digest);
  CK_RV rv = CKR_FUNCTION_FAILED;
  // The parameters are an explicit ASN.1 NULL, the usual PKCS#1 DigestInfo form; for SHA-256 the
  // encoding is a 19-byte prefix plus the 32-byte hash, 51 bytes in all.
  if (X509_ALGOR_set0(algor, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1 &&
      ASN1_OCTET_STRING_set(digest, hash, static_cast<int>(n)) == 1) {
    unsigned char* der = nullptr;
    // With der null OpenSSL allocates the encoding; it is copied into out and freed, and a
    // non-positive length leaves rv at CKR_FUNCTION_FAILED.
    const int len = i2d_X509_SIG(sig, &der);
    if (len > 0) {
      out->assign(der, der + len);
      OPENSSL_free(der);
      rv = CKR_OK;
    }
  }
  X509_SIG_free(sig);
  return rv;
}

// Key length in bytes from the key's bit size, e.g. 2048 bits give k = 256; an error from the
// getter is passed through.
CK_RV key_bytes(const pkcs11_object& key, CK_ULONG* k) {
  CK_ULONG bits = 0;
  if (CK_RV rv = key.get_rsa_key_size(&bits)) return rv;
  *k = bits / 8;
  return CKR_OK;
}

}  // namespace

// Only 1024- and 2048-bit moduli may be generated; a template without CKA_MODULUS_BITS is
// incomplete.
CK_RV pkcs11_token_rsa_handler::rsa_check_module_bits(const pkcs11_object& pub, CK_ULONG* bits) {
  if (!pub.get_ulong(CKA_MODULUS_BITS, bits)) return CKR_TEMPLATE_INCOMPLETE;
  return *bits == 1024 || *bits == 2048 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV pkcs11_token_rsa_handler::rsa_generate_key_pairs(pkcs11_object& pub, pkcs11_object& priv) {
  CK_ULONG bits = 0;
  if (CK_RV rv = rsa_check_module_bits(pub, &bits)) return rv;
  HCONTAINER h = nullptr;
  // create = true lets the container be made when it is missing, so generation can target a new
  // container name.
  if (CK_RV rv = handler_container(token_, pub, &h, true)) return rv;
  // The key usage chooses the token's key type argument: 2 for a signature pair and 1 for an
  // exchange pair, the same mapping key_type_arg uses for later operations on these keys.
  const CK_ULONG spec = pub.is_keyspec_sign() ? k_spec_sign : k_spec_exchange;
  RSAPUBLICKEYBLOB blob{};
  // Token API errors are returned as they are, as CK_RV values.
  if (ULONG rv = SKF_GenRSAKeyPairEx(h, spec == k_spec_sign ? 2 : 1, static_cast<ULONG>(bits), &blob))
    return rv;
  const size_t n = bits / 8;
  // The token right-aligns the modulus in its fixed array, so the last bits/8 bytes are the
  // modulus, e.g. the last 128 bytes for 1024 bits.
  const uint8_t* mod = blob.Modulus + sizeof blob.Modulus - n;
  const std::string cont = pub.get_container_name();
  // Both objects get the same modulus, exponent, usage and container; only the public key keeps
  // CKA_MODULUS_BITS.
  for (pkcs11_object* o : {&pub, &priv}) {
    o->set_ulong(CKA_CLASS, o == &pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
    if (o == &pub) o->set_ulong(CKA_MODULUS_BITS, bits);
    o->set_ulong(CKA_KEY_TYPE, CKK_RSA);
    o->set_attribute(CKA_MODULUS, mod, n);
    o->set_attribute(CKA_PUBLIC_EXPONENT, blob.PublicExponent, sizeof blob.PublicExponent);
    o->set_bool(CKA_LOCAL, true);
    o->set_bool(CKA_TOKEN, true);
    o->set_ulong(VCOS_CKA_KEY_SPEC, spec);
    // The container name is stored with its terminating zero byte, hence size + 1.
    o->set_attribute(VCOS_CKA_CONTAINER_NAME, cont.c_str(), cont.size() + 1);
  }
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::get_public_key_blob(pkcs11_object& pub, RSAPUBLICKEYBLOB* blob) {
  if (token_ != nullptr) {
    // The stored value is loaded first so that the modulus and exponent attributes are present;
    // without a token only the attributes already in memory count.
    if (CK_RV rv = token_->store().load_object_value(pub)) return rv;
  }
  const pkcs11_attribute* m = pub.find_attribute(CKA_MODULUS);
  const pkcs11_attribute* e = pub.find_attribute(CKA_PUBLIC_EXPONENT);
  if (m == nullptr || e == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  std::memset(blob, 0, sizeof *blob);
  // Leading zero bytes do not count towards the key's length.
  const uint8_t* mp = m->value();
  size_t mn = m->size();
  while (mn > 0 && *mp == 0) ++mp, --mn;
  const uint8_t* ep = e->value();
  size_t en = e->size();
  while (en > 0 && *ep == 0) ++ep, --en;
  // A modulus that strips to nothing, or either value longer than its blob array, is rejected.
  if (mn == 0 || mn > sizeof blob->Modulus || en > sizeof blob->PublicExponent)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  blob->AlgID = k_rsa_alg;
  // BitLen counts the stripped bytes, so a 257-byte modulus with one leading zero gives 256 bytes
  // and 2048 bits.
  blob->BitLen = static_cast<ULONG>(8 * mn);
  // Both values are right-aligned in the zeroed arrays, the same layout rsa_generate_key_pairs
  // reads the modulus from.
  std::memcpy(blob->Modulus + sizeof blob->Modulus - mn, mp, mn);
  std::memcpy(blob->PublicExponent + sizeof blob->PublicExponent - en, ep, en);
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_sign(pkcs11_object& priv, CK_ULONG alg, CK_ULONG n,
                                         const uint8_t* data, uint8_t* out, CK_ULONG* out_len) {
  CK_ULONG k = 0;
  if (CK_RV rv = key_bytes(priv, &k)) return rv;
  std::vector<uint8_t> block;
  // With k_alg_no_hash the caller's bytes are signed as they are; otherwise data must be a hash
  // value and is wrapped in its DigestInfo.
  if (alg == k_alg_no_hash) {
    block.assign(data, data + n);
  } else if (CK_RV rv = digest_info(alg, data, n, &block)) {
    return rv;
  }
  // PKCS#1 v1.5 needs at least 11 bytes of padding, so for k = 256 the block may hold up to 245
  // bytes; a 51-byte SHA-256 DigestInfo fits.
  if (block.size() > k - 11) return CKR_DATA_LEN_RANGE;
  // A null output is a length query, answered with k before the token is touched.
  if (out == nullptr) {
    *out_len = k;
    return CKR_OK;
  }
  if (*out_len < k) {
    *out_len = k;
    return CKR_BUFFER_TOO_SMALL;
  }
  HCONTAINER h = nullptr;
  if (CK_RV rv = handler_container(token_, priv, &h)) return rv;
  // The token signs the block as given (mode 128): the DigestInfo is ours.
  ULONG len = out_room(*out_len);
  if (ULONG rv = SKF_RSASignEx(h, key_type_arg(priv), k_alg_no_hash, block.data(),
                               static_cast<ULONG>(block.size()), out, &len))
    return rv;
  // Only 128- or 256-byte signatures, matching the two key sizes generation allows, are accepted
  // from the token.
  if (len != 128 && len != 256) return CKR_DEVICE_ERROR;
  *out_len = len;
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_verify(pkcs11_object& pub, CK_ULONG alg, CK_ULONG n,
                                           const uint8_t* data, const uint8_t* sig,
                                           CK_ULONG sig_len) {
  CK_ULONG k = 0;
  if (CK_RV rv = key_bytes(pub, &k)) return rv;
  std::vector<uint8_t> block;
  if (alg == k_alg_no_hash) {
    block.assign(data, data + n);
  } else if (CK_RV rv = digest_info(alg, data, n, &block)) {
    return rv;
  }
  if (block.size() > k - 11) return CKR_DATA_LEN_RANGE;
  // The signature must be exactly the modulus length; the block is built as in rsa_sign so both
  // operations see the same input.
  if (sig_len != k) return CKR_SIGNATURE_LEN_RANGE;
  RSAPUBLICKEYBLOB blob;
  if (CK_RV rv = get_public_key_blob(pub, &blob)) return rv;
  DEVHANDLE d = nullptr;
  if (CK_RV rv = handler_device(token_, &d)) return rv;
  if (block.empty()) block.push_back(0);  // the token takes no empty data
  // The token checks the signature with the public key blob on the device handle; its result code
  // is returned unchanged.
  return SKF_RSAVerify(d, &blob, block.data(), static_cast<ULONG>(block.size()),
                       const_cast<uint8_t*>(sig), static_cast<ULONG>(sig_len));
}

CK_RV pkcs11_token_rsa_handler::rsa_pkcs1_padding(const uint8_t* data, CK_ULONG n, uint8_t* block,
                                                  CK_ULONG k) {
  // The guard keeps at least 8 padding bytes and keeps k - n - 3 from wrapping.
  if (n + 11 > k) return CKR_DATA_LEN_RANGE;
  // Worked example: k = 128 and n = 16 give ps = 109, and 2 + 109 + 1 + 16 = 128 bytes.
  const CK_ULONG ps = k - n - 3;
  block[0] = 0x00;
  block[1] = 0x02;
  if (RAND_bytes(block + 2, static_cast<int>(ps)) != 1) return CKR_FUNCTION_FAILED;
  // A zero byte would end the padding early, so each one is redrawn until it is non-zero.
  for (CK_ULONG i = 0; i < ps; ++i) {
    while (block[2 + i] == 0) {
      if (RAND_bytes(block + 2 + i, 1) != 1) return CKR_FUNCTION_FAILED;
    }
  }
  block[2 + ps] = 0x00;
  // The copy is skipped for empty data, so data may be null then.
  if (n != 0) std::memcpy(block + 3 + ps, data, n);
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_pkcs1_encrypt(pkcs11_object& pub, CK_ULONG n,
                                                  const uint8_t* data, CK_ULONG* out_len,
                                                  uint8_t* out) {
  CK_ULONG k = 0;
  if (CK_RV rv = key_bytes(pub, &k)) return rv;
  // The size check comes before the length query, so a query for too much data already fails.
  if (n > k - 11) return CKR_DATA_LEN_RANGE;
  if (out == nullptr) {
    *out_len = k;
    return CKR_OK;
  }
  if (*out_len < k) {
    *out_len = k;
    return CKR_BUFFER_TOO_SMALL;
  }
  RSAPUBLICKEYBLOB blob;
  if (CK_RV rv = get_public_key_blob(pub, &blob)) return rv;
  // The padded block fills exactly k bytes, since the public operation takes a full modulus-length
  // input.
  std::vector<uint8_t> block(k);
  if (CK_RV rv = rsa_pkcs1_padding(data, n, block.data(), k)) return rv;
  DEVHANDLE d = nullptr;
  if (CK_RV rv = handler_device(token_, &d)) return rv;
  ULONG len = out_room(*out_len);
  const ULONG rv = SKF_ExtRSAPubKeyOperation(d, &blob, block.data(), static_cast<ULONG>(k), out, &len);
  // The block holds the plain data, so it is wiped before the result is checked, on failure as
  // well.
  secure_wipe(block.data(), block.size());
  if (rv != SAR_OK) return rv;
  *out_len = len;
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_pkcs1_decrypt(pkcs11_object& priv, CK_ULONG n,
                                                  const uint8_t* data, CK_ULONG* out_len,
                                                  uint8_t* out) {
  CK_ULONG k = 0;
  if (CK_RV rv = key_bytes(priv, &k)) return rv;
  // Cipher text must be exactly k bytes long.
  if (n != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  HCONTAINER h = nullptr;
  if (CK_RV rv = handler_container(token_, priv, &h)) return rv;
  // The plain text goes to a buffer of the block's size, so any caller's
  // buffer that holds the real plain text will do.
  std::vector<uint8_t> plain(k);
  ULONG len = static_cast<ULONG>(k);
  const ULONG rv = SKF_RSADecrypt(h, key_type_arg(priv), const_cast<uint8_t*>(data),
                                  static_cast<ULONG>(k), plain.data(), &len);
  CK_RV r = rv;
  // A length above the buffer is a device error; otherwise put_output handles a null or short
  // caller buffer, so a length query here still runs the private-key decryption.
  if (rv == SAR_OK) r = len > k ? CKR_DEVICE_ERROR : put_output(plain.data(), len, out, out_len);
  secure_wipe(plain.data(), plain.size());
  return r;
}

CK_RV pkcs11_token_rsa_handler::rsa_public(pkcs11_object& pub, CK_ULONG n, uint8_t* data) {
  CK_ULONG k = 0;
  if (CK_RV rv = key_bytes(pub, &k)) return rv;
  // Raw operations need input of exactly the modulus length.
  if (n != k) return CKR_DATA_LEN_RANGE;
  RSAPUBLICKEYBLOB blob;
  if (CK_RV rv = get_public_key_blob(pub, &blob)) return rv;
  DEVHANDLE d = nullptr;
  if (CK_RV rv = handler_device(token_, &d)) return rv;
  std::vector<uint8_t> res(k);
  ULONG len = static_cast<ULONG>(k);
  // The result goes to a separate buffer and is copied over data only after the length checks, so
  // data stays intact on any failure.
  if (ULONG rv = SKF_ExtRSAPubKeyOperation(d, &blob, data, static_cast<ULONG>(k), res.data(), &len))
    return rv;
  if (len != k) return CKR_DEVICE_ERROR;
  std::memcpy(data, res.data(), k);
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_private(pkcs11_object& priv, CK_ULONG n, uint8_t* data) {
  CK_ULONG k = 0;
  if (CK_RV rv = key_bytes(priv, &k)) return rv;
  if (n != k) return CKR_DATA_LEN_RANGE;
  HCONTAINER h = nullptr;
  if (CK_RV rv = handler_container(token_, priv, &h)) return rv;
  std::vector<uint8_t> res(k);
  ULONG len = static_cast<ULONG>(k);
  // As in rsa_public, the result replaces data only on success, and the copy is wiped afterwards.
  if (ULONG rv = SKF_RSAPrivateOperation(h, key_type_arg(priv), data, static_cast<ULONG>(k),
                                         res.data(), &len))
    return rv;
  if (len != k) return CKR_DEVICE_ERROR;
  std::memcpy(data, res.data(), k);
  secure_wipe(res.data(), res.size());
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_wrap_session_key(pkcs11_object& pub, pkcs11_object& key,
                                                     uint8_t* out, CK_ULONG* out_len) {
  RSAPUBLICKEYBLOB blob;
  if (CK_RV rv = get_public_key_blob(pub, &blob)) return rv;
  const pkcs11_attribute* v = key.find_attribute(CKA_VALUE);
  // A key without CKA_VALUE has nothing to wrap.
  if (v == nullptr) return CKR_KEY_NOT_WRAPPABLE;
  // Values over 64 bytes are refused here; shorter ones must still meet the k - 11 limit in
  // rsa_pkcs1_encrypt.
  if (v->size() > 64) return CKR_KEY_SIZE_RANGE;
  // The raw key value is PKCS#1 v1.5 encrypted under pub, with the same length query and buffer
  // rules.
  return rsa_pkcs1_encrypt(pub, static_cast<CK_ULONG>(v->size()), v->value(), out_len, out);
}

}  // namespace p11
}  // namespace rx
