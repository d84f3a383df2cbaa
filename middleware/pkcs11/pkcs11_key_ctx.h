// Key contexts: one object per cryptographic operation of a session, built
// for one mechanism and one key; the algorithm descriptor of a mechanism;
// the key manager choosing the context class; a session's operation slots.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11/pkcs11_mechanism.h"
#include "pkcs11/pkcs11_object.h"
#include "rx7100_pkcs11.h"
#include "skf_types.h"

namespace rx {
namespace p11 {

class pkcs11_token;

// What the token API needs to know about a mechanism.
struct pkcs11_algo {
  CK_ULONG alg_id = 0;    // token API algorithm identifier
  CK_ULONG key_size = 0;  // bytes
  CK_ULONG block_size = 0;
  CK_ULONG hash_size = 0;
  CK_ULONG padding = 0;  // 0 none, 1 PKCS#5

  // CKR_MECHANISM_INVALID for a mechanism without a descriptor. `key` may
  // be null.
  CK_RV init(CK_MECHANISM_TYPE type, const pkcs11_object* key);
};

// CKK_DES 8, CKK_DES2 16, CKK_DES3 24, any other type 16.
CK_ULONG get_key_size_by_type(CK_KEY_TYPE type);

// The token API's key-type argument (2 signature key, 1 exchange key) and
// sign-flag argument (TRUE signature key) for a key's container item.
ULONG key_type_arg(const pkcs11_object& key);
BOOL sign_flag_arg(const pkcs11_object& key);

class pkcs11_key_ctx {
 public:
  pkcs11_key_ctx(const pkcs11_mechanism& mech, pkcs11_object::ptr key, pkcs11_token* token)
      : mech_(mech), key_(std::move(key)), token_(token) {}
  virtual ~pkcs11_key_ctx() = default;
  pkcs11_key_ctx(const pkcs11_key_ctx&) = delete;
  pkcs11_key_ctx& operator=(const pkcs11_key_ctx&) = delete;

  // The session's token for this call (contexts never outlive a call's
  // token lookup).
  void set_token(pkcs11_token* t) { token_ = t; }
  const pkcs11_mechanism& mechanism() const { return mech_; }

  virtual CK_RV encrypt_init();
  virtual CK_RV encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV encrypt_final(uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV decrypt_init();
  virtual CK_RV decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV decrypt_final(uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV digest_init();
  virtual CK_RV digest_update(const uint8_t* in, CK_ULONG n);
  virtual CK_RV digest_final(uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV digest(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV sign_init();
  virtual CK_RV sign_update(const uint8_t* in, CK_ULONG n);
  virtual CK_RV sign_final(uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV sign(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV verify_init();
  virtual CK_RV verify(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sig_len);
  virtual CK_RV verify_update(const uint8_t* in, CK_ULONG n);
  virtual CK_RV verify_final(const uint8_t* sig, CK_ULONG sig_len);
  virtual CK_RV generate_key(pkcs11_object& key);
  virtual CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv);
  virtual CK_RV wrap_key(pkcs11_object& key, uint8_t* out, CK_ULONG* out_len);
  virtual CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key);
  virtual CK_RV derive_key(pkcs11_object& key);

 protected:
  // CKR_OPERATION_NOT_INITIALIZED unless initialised and not finished.
  CK_RV check_update() const;
  void begin() {
    initialised_ = true;
    finished_ = false;
  }
  void end() {
    finished_ = true;
    initialised_ = false;
  }

  pkcs11_mechanism mech_;
  pkcs11_object::ptr key_;
  pkcs11_token* token_;
  bool initialised_ = false;
  bool finished_ = false;
};

// Builds the context of a mechanism; null when the mechanism has none (or
// RC2/RC4 with a token key). `key` may be null (key generation).
std::unique_ptr<pkcs11_key_ctx> create_key_ctx(const pkcs11_mechanism& mech,
                                               const pkcs11_object::ptr& key, pkcs11_token* token,
                                               bool high_speed);

// Factories of the context families (one file each).
std::unique_ptr<pkcs11_key_ctx> make_rsa_ctx(const pkcs11_mechanism& mech,
                                            const pkcs11_object::ptr& key, pkcs11_token* token);
std::unique_ptr<pkcs11_key_ctx> make_sm2_ctx(const pkcs11_mechanism& mech,
                                            const pkcs11_object::ptr& key, pkcs11_token* token);
std::unique_ptr<pkcs11_key_ctx> make_hash_ctx(const pkcs11_mechanism& mech,
                                             const pkcs11_object::ptr& key, pkcs11_token* token);
std::unique_ptr<pkcs11_key_ctx> make_symmetric_ctx(const pkcs11_mechanism& mech,
                                                  const pkcs11_object::ptr& key,
                                                  pkcs11_token* token, bool high_speed);
std::unique_ptr<pkcs11_key_ctx> make_soft_cipher_ctx(const pkcs11_mechanism& mech,
                                                    const pkcs11_object::ptr& key,
                                                    pkcs11_token* token);

// Which operation a shared slot's context was started for.
enum class op_kind { none, encrypt, decrypt, sign, verify };

// A session's three operation slots. The cipher and signature slots record
// the operation their context was started for; a call of the other kind of
// the pair finds no operation.
struct pkcs11_session_ops {
  std::unique_ptr<pkcs11_key_ctx> digest;
  std::unique_ptr<pkcs11_key_ctx> cipher;
  std::unique_ptr<pkcs11_key_ctx> signature;
  op_kind cipher_kind = op_kind::none;
  op_kind signature_kind = op_kind::none;
};

// Output protocol shared by the contexts: a null buffer gets the length
// (CKR_OK), a short one the length and CKR_BUFFER_TOO_SMALL, else the
// bytes.
CK_RV put_output(const uint8_t* data, size_t n, uint8_t* out, CK_ULONG* out_len);

}  // namespace p11
}  // namespace rx
