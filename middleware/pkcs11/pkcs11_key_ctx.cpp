// The context base, the algorithm descriptor and the choice of context
// class by mechanism.
#include "pkcs11/pkcs11_key_ctx.h"

#include <cstring>

namespace rx {
namespace p11 {

// Two-call output convention: a null out reports the length, a short buffer reports it with
// CKR_BUFFER_TOO_SMALL, and otherwise data is copied; e.g. n = 20 with *out_len = 16 yields 20 and
// the error.
CK_RV put_output(const uint8_t* data, size_t n, uint8_t* out, CK_ULONG* out_len) {
  if (out == nullptr) {
    *out_len = n;
    return CKR_OK;
  }
  if (*out_len < n) {
    *out_len = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The copy is skipped for n = 0, so data may be null then.
  if (n != 0) std::memcpy(out, data, n);
  *out_len = n;
  return CKR_OK;
}

// Key lengths in bytes for the DES types; every other type gets 16.
CK_ULONG get_key_size_by_type(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_DES: return 8;
    case CKK_DES2: return 16;
    case CKK_DES3: return 24;
    default: return 16;
  }
}

// Key type argument for the token: 2 for a signature key, 1 otherwise; sign_flag_arg makes the
// same choice as a BOOL.
ULONG key_type_arg(const pkcs11_object& key) { return key.is_keyspec_sign() ? 2 : 1; }
BOOL sign_flag_arg(const pkcs11_object& key) { return key.is_keyspec_sign() ? TRUE : FALSE; }

CK_RV pkcs11_algo::init(CK_MECHANISM_TYPE type, const pkcs11_object* key) {
  *this = pkcs11_algo{};
  if (key != nullptr) {
    CK_ULONG len = 0;
    // CKA_VALUE_LEN, when the key has it, sets the key size before any row can default it.
    if (key->get_ulong(CKA_VALUE_LEN, &len)) key_size = len;
  }
  bool sized = false;  // the DES, 3DES and AES rows default the key size
  // Hash rows set only the algorithm identifier and the digest length.
  auto hash = [&](CK_ULONG id, CK_ULONG size) {
    alg_id = id;
    hash_size = size;
  };
  // Block rows set the identifier, the block size and the padding flag, which is 1 for the _PAD
  // mechanisms.
  auto block = [&](CK_ULONG id, CK_ULONG bs, CK_ULONG pad) {
    alg_id = id;
    block_size = bs;
    padding = pad;
  };
  switch (type) {
    case CKM_MD5_RSA_PKCS: case CKM_MD5: case CKM_MD5_KEY_DERIVATION: hash(0x81, 16); break;
    case CKM_SHA1_RSA_PKCS: case CKM_SHA1_RSA_X9_31: case CKM_SHA_1: case CKM_SHA1_KEY_DERIVATION:
      hash(0x02, 20);
      break;
    case CKM_SHA256_RSA_PKCS: case CKM_SHA256: case CKM_SHA256_KEY_DERIVATION: hash(0x04, 32); break;
    case CKM_SHA384_RSA_PKCS: case CKM_SHA384: case CKM_SHA384_KEY_DERIVATION: hash(0x82, 48); break;
    case CKM_SHA512_RSA_PKCS: case CKM_SHA512: case CKM_SHA512_KEY_DERIVATION: hash(0x83, 64); break;
    // SM3 rows use identifier 0x01 with a 32-byte result.
    case CKM_SM3: case CKM_SM3_SM2: hash(0x01, 32); break;
    case CKM_DES_KEY_GEN: case CKM_DES_ECB: block(0x80000211, 8, 0); sized = true; break;
    case CKM_DES_CBC: block(0x80000212, 8, 0); sized = true; break;
    case CKM_DES_CBC_PAD: block(0x80000212, 8, 1); sized = true; break;
    case CKM_DES3_KEY_GEN: case CKM_DES3_ECB: block(0x80000241, 8, 0); sized = true; break;
    case CKM_DES3_CBC: block(0x80000242, 8, 0); sized = true; break;
    case CKM_DES3_CBC_PAD: block(0x80000242, 8, 1); sized = true; break;
    case CKM_AES_KEY_GEN: case CKM_AES_ECB: block(0x80000111, 16, 0); sized = true; break;
    case CKM_AES_CBC: block(0x80000112, 16, 0); sized = true; break;
    case CKM_AES_CBC_PAD: block(0x80000112, 16, 1); sized = true; break;
    // SM1 and SM4 rows leave sized false, so their key size stays 0 unless CKA_VALUE_LEN gave one.
    case CKM_SM1_KEY_GEN: case CKM_SM1_ECB: block(0x101, 16, 0); break;
    case CKM_SM1_CBC: block(0x102, 16, 0); break;
    case CKM_SM1_CBC_PAD: block(0x102, 16, 1); break;
    case CKM_SM4_KEY_GEN: case CKM_SM4_ECB: block(0x401, 16, 0); break;
    case CKM_SM4_CBC: block(0x402, 16, 0); break;
    case CKM_SM4_CBC_PAD: block(0x402, 16, 1); break;
    default: return CKR_MECHANISM_INVALID;
  }
  // E.g. CKM_AES_CBC with no CKA_VALUE_LEN ends with key_size 16, and CKM_DES_ECB ends with 8.
  if (sized && key_size == 0) key_size = block_size;
  return CKR_OK;
}

// Updates are allowed only after an init step began the context and before a final step ended it.
CK_RV pkcs11_key_ctx::check_update() const {
  return initialised_ && !finished_ ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV pkcs11_key_ctx::encrypt_init() { begin(); return CKR_OK; }
// A context that does not implement a step of an operation answers
// CKR_FUNCTION_NOT_SUPPORTED: it never reports success for data it did not
// process or a signature it did not check.
CK_RV pkcs11_key_ctx::encrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
  if (CK_RV rv = check_update()) return rv;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::encrypt_final(uint8_t*, CK_ULONG*) {
  // The final step ends the context even though it returns an error.
  end();
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// One-shot calls change no context state.
CK_RV pkcs11_key_ctx::encrypt(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::decrypt_init() { begin(); return CKR_OK; }
CK_RV pkcs11_key_ctx::decrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
  if (CK_RV rv = check_update()) return rv;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::decrypt_final(uint8_t*, CK_ULONG*) {
  end();
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::decrypt(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::digest_init() { begin(); return CKR_OK; }
// Digest, sign and verify updates only check the state and discard the data.
CK_RV pkcs11_key_ctx::digest_update(const uint8_t*, CK_ULONG) { return check_update(); }
CK_RV pkcs11_key_ctx::digest_final(uint8_t*, CK_ULONG*) {
  end();
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::digest(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::sign_init() { begin(); return CKR_OK; }
CK_RV pkcs11_key_ctx::sign_update(const uint8_t*, CK_ULONG) { return check_update(); }
CK_RV pkcs11_key_ctx::sign_final(uint8_t*, CK_ULONG*) {
  end();
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::sign(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::verify_init() { begin(); return CKR_OK; }
// The one-shot verify checks the state first, so an uninitialised context is reported before
// CKR_FUNCTION_NOT_SUPPORTED.
CK_RV pkcs11_key_ctx::verify(const uint8_t*, CK_ULONG, const uint8_t*, CK_ULONG) {
  if (CK_RV rv = check_update()) return rv;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::verify_update(const uint8_t*, CK_ULONG) { return check_update(); }
CK_RV pkcs11_key_ctx::verify_final(const uint8_t*, CK_ULONG) {
  end();
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::generate_key(pkcs11_object&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::generate_key_pair(pkcs11_object&, pkcs11_object&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::wrap_key(pkcs11_object&, uint8_t*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::unwrap_key(const uint8_t*, CK_ULONG, pkcs11_object&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::derive_key(pkcs11_object&) { return CKR_FUNCTION_NOT_SUPPORTED; }

std::unique_ptr<pkcs11_key_ctx> create_key_ctx(const pkcs11_mechanism& mech,
                                               const pkcs11_object::ptr& key, pkcs11_token* token,
                                               bool high_speed) {
  // Mechanisms with constant codes are dispatched here; the SM mechanisms are tested after the
  // switch against the g_CKM_ values.
  switch (mech.type()) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS: case CKM_SHA256_RSA_PKCS: case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS: case CKM_RSA_X9_31_KEY_PAIR_GEN: case CKM_RSA_X9_31:
    case CKM_SHA1_RSA_X9_31:
      return make_rsa_ctx(mech, key, token);
    case CKM_RC2_KEY_GEN: case CKM_RC2_ECB: case CKM_RC2_CBC: case CKM_RC4_KEY_GEN: case CKM_RC4:
      // Software ciphers work on session keys only.
      if (key && key->is_token_object()) return nullptr;
      return make_soft_cipher_ctx(mech, key, token);
    // 3DES ECB and CBC go to the software cipher without the token-object check that the RC2 and
    // RC4 rows apply; the other 3DES mechanisms reach the symmetric context.
    case CKM_DES3_ECB: case CKM_DES3_CBC:
      return make_soft_cipher_ctx(mech, key, token);
    case CKM_DES_KEY_GEN: case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD:
    case CKM_DES3_KEY_GEN: case CKM_DES3_CBC_PAD: case CKM_AES_KEY_GEN: case CKM_AES_ECB:
    case CKM_AES_CBC: case CKM_AES_CBC_PAD:
      return make_symmetric_ctx(mech, key, token, high_speed);
    // Plain hashes and the hash-based key derivations share the hash context.
    case CKM_MD5: case CKM_SHA_1: case CKM_SHA256: case CKM_SHA384: case CKM_SHA512:
    case CKM_MD5_KEY_DERIVATION: case CKM_SHA1_KEY_DERIVATION: case CKM_SHA256_KEY_DERIVATION:
    case CKM_SHA384_KEY_DERIVATION: case CKM_SHA512_KEY_DERIVATION:
      return make_hash_ctx(mech, key, token);
    default:
      break;
  }
  const CK_MECHANISM_TYPE t = mech.type();
  // SM2 and SM3-with-SM2 share one context factory, while SM3 alone gets a hash context.
  if (t == g_CKM_SM2 || t == g_CKM_SM3_SM2) return make_sm2_ctx(mech, key, token);
  if (t == g_CKM_SM3) return make_hash_ctx(mech, key, token);
  if (t == g_CKM_SM1_KEY_GEN || t == g_CKM_SM1_ECB || t == g_CKM_SM1_CBC || t == g_CKM_SM1_CBC_PAD ||
      t == g_CKM_SM4_KEY_GEN || t == g_CKM_SM4_ECB || t == g_CKM_SM4_CBC || t == g_CKM_SM4_CBC_PAD)
    return make_symmetric_ctx(mech, key, token, high_speed);
  // An unknown mechanism yields a null context.
  return nullptr;
}

}  // namespace p11
}  // namespace rx
