// Token operation handlers: they turn PKCS#11 key objects into the token
// API's structures, call the token API and turn the results back.
#pragma once

#include <cstdint>
#include <vector>

#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object.h"
#include "skf_asym.h"
#include "skf_types.h"

namespace rx {
namespace p11 {

class pkcs11_token;

// Algorithm value of data that is already formatted (no hash).
constexpr CK_ULONG k_alg_no_hash = 128;

// The device of a token and the open container of a key.
CK_RV handler_device(pkcs11_token* t, DEVHANDLE* out);
CK_RV handler_container(pkcs11_token* t, const pkcs11_object& key, HCONTAINER* out,
                        bool create = false);

// Library unload: from then on the handlers drop their token API handles
// instead of closing them (the token API may already be gone).
void abandon_token_handles();
// Handlers close their handles again (a forked child after it dropped the
// parent's handlers).
void resume_token_handles();

// Key-pair checks before generation: container name, CKA_ID, key usage.
CK_RV check_keypair_container(pkcs11_object& pub, pkcs11_object& priv);
CK_RV check_keypair_cka_id(pkcs11_object& pub, pkcs11_object& priv);
CK_RV check_keypair_keyspec(pkcs11_object& pub, pkcs11_object& priv);

class pkcs11_token_rsa_handler {
 public:
  explicit pkcs11_token_rsa_handler(pkcs11_token* t) : token_(t) {}
  void set_token(pkcs11_token* t) { token_ = t; }

  CK_RV rsa_generate_key_pairs(pkcs11_object& pub, pkcs11_object& priv);
  // `alg` 128: data already formatted; else a hash identifier (0x81 MD5,
  // 0x02 SHA-1, 0x04 SHA-256, 0x82 SHA-384, 0x83 SHA-512) and the data is
  // that hash value.
  CK_RV rsa_sign(pkcs11_object& priv, CK_ULONG alg, CK_ULONG n, const uint8_t* data, uint8_t* out,
                 CK_ULONG* out_len);
  CK_RV rsa_verify(pkcs11_object& pub, CK_ULONG alg, CK_ULONG n, const uint8_t* data,
                   const uint8_t* sig, CK_ULONG sig_len);
  CK_RV rsa_pkcs1_encrypt(pkcs11_object& pub, CK_ULONG n, const uint8_t* data, CK_ULONG* out_len,
                          uint8_t* out);
  CK_RV rsa_pkcs1_decrypt(pkcs11_object& priv, CK_ULONG n, const uint8_t* data, CK_ULONG* out_len,
                          uint8_t* out);
  // Raw operations in place on k bytes.
  CK_RV rsa_public(pkcs11_object& pub, CK_ULONG n, uint8_t* data);
  CK_RV rsa_private(pkcs11_object& priv, CK_ULONG n, uint8_t* data);
  CK_RV rsa_wrap_session_key(pkcs11_object& pub, pkcs11_object& key, uint8_t* out,
                             CK_ULONG* out_len);
  CK_RV get_public_key_blob(pkcs11_object& pub, RSAPUBLICKEYBLOB* blob);
  static CK_RV rsa_check_module_bits(const pkcs11_object& pub, CK_ULONG* bits);
  // 0x00 0x02 PS 0x00 data in k bytes, PS non-zero random bytes.
  static CK_RV rsa_pkcs1_padding(const uint8_t* data, CK_ULONG n, uint8_t* block, CK_ULONG k);

 private:
  pkcs11_token* token_;
};

class pkcs11_token_sm2_handler {
 public:
  explicit pkcs11_token_sm2_handler(pkcs11_token* t) : token_(t) {}
  void set_token(pkcs11_token* t) { token_ = t; }

  CK_RV sm2_generate_key_pairs(pkcs11_object& pub, pkcs11_object& priv);
  // `data` is a 32-byte hash value; r || s out.
  CK_RV sm2_sign(pkcs11_object& priv, CK_ULONG n, const uint8_t* data, uint8_t* out,
                 CK_ULONG* out_len);
  CK_RV sm2_verify(pkcs11_object& pub, CK_ULONG n, const uint8_t* data, const uint8_t* sig,
                   CK_ULONG sig_len);
  // DER cipher out / in.
  CK_RV sm2_encrypt(pkcs11_object& pub, CK_ULONG n, const uint8_t* data, CK_ULONG* out_len,
                    uint8_t* out);
  CK_RV sm2_decrypt(pkcs11_object& priv, CK_ULONG n, const uint8_t* data, CK_ULONG* out_len,
                    uint8_t* out);
  // The public key blob from CKA_EC_POINT (value loaded first).
  CK_RV public_blob(pkcs11_object& key, ECCPUBLICKEYBLOB* blob);

 private:
  pkcs11_token* token_;
};

class pkcs11_token_cryption_handler {
 public:
  explicit pkcs11_token_cryption_handler(pkcs11_token* t) : token_(t) {}
  ~pkcs11_token_cryption_handler();
  void set_token(pkcs11_token* t) { token_ = t; }

  CK_RV encrypt_init(const pkcs11_algo& algo, const uint8_t* iv, CK_ULONG iv_len,
                     pkcs11_object& key);
  CK_RV decrypt_init(const pkcs11_algo& algo, const uint8_t* iv, CK_ULONG iv_len,
                     pkcs11_object& key);
  CK_RV encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len, bool hs);
  CK_RV encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len, bool hs);
  CK_RV encrypt_final(uint8_t* out, CK_ULONG* out_len);
  CK_RV decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len, bool hs);
  CK_RV decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len, bool hs);
  CK_RV decrypt_final(uint8_t* out, CK_ULONG* out_len);
  CK_RV generate_symmetric_key2(pkcs11_object& key, const pkcs11_algo& algo);
  CK_RV wrap_key() { return CKR_FUNCTION_NOT_SUPPORTED; }
  void release_handles();

 private:
  CK_RV init(bool enc, const pkcs11_algo& algo, const uint8_t* iv, CK_ULONG iv_len,
             pkcs11_object& key);

  pkcs11_token* token_;
  HANDLE key_ = nullptr;
  bool release_ = false;
};

class pkcs11_token_digest_handler {
 public:
  explicit pkcs11_token_digest_handler(pkcs11_token* t) : token_(t) {}
  ~pkcs11_token_digest_handler();
  void set_token(pkcs11_token* t) { token_ = t; }

  CK_RV digest_init(const pkcs11_algo& algo);
  CK_RV digest_update(const uint8_t* in, CK_ULONG n);
  CK_RV digest_final(uint8_t* out, CK_ULONG* out_len);
  CK_RV digest(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len);

 private:
  void close();
  pkcs11_token* token_;
  HANDLE hash_ = nullptr;
};

// The GM/T 0009 DER form of an SM2 cipher (C1, C3, C2).
// Encoder: a null or short output gets the needed length (short: false).
bool ECCCIPHERBLOB_Der(const ECCCIPHERBLOB* blob, uint8_t* out, size_t* out_len);
// Decoder: every length is checked against the input; `blob` must have
// room for `cipher_room` cipher bytes. False for malformed input.
bool ECCCIPHERBLOB_FromDer(const uint8_t* der, size_t len, ECCCIPHERBLOB* blob,
                           size_t cipher_room);

}  // namespace p11
}  // namespace rx
