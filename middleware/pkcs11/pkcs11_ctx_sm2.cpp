// SM2 contexts: CKM_SM2 takes a 32-byte hash value (or encrypts and
// decrypts), CKM_SM3_SM2 hashes Z and the message with SM3 here first.
#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_sm2_za.h"
#include "pkcs11/pkcs11_soft_hash.h"
#include "pkcs11/pkcs11_token.h"

namespace rx {
namespace p11 {

namespace {

// The length a signature query answers; any buffer of 64 bytes or more
// takes the signature.
constexpr CK_ULONG k_sig_query = 128;
// Only signatures of exactly this length are passed on for verification.
constexpr CK_ULONG k_sig_len = 64;

// Collects the caller's data in buf_ and hands it to the token as the value to sign or verify.
// start, feed and value are virtual so that sm3sm2_ctx can hash instead of collect.
class sm2_ctx : public pkcs11_key_ctx {
 public:
  sm2_ctx(const pkcs11_mechanism& m, const pkcs11_object::ptr& key, pkcs11_token* t)
      : pkcs11_key_ctx(m, key, t), sm2_(t) {}
  ~sm2_ctx() override { secure_wipe(buf_.data(), buf_.size()); }

  CK_RV sign_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    return start();
  }
  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override { return feed(in, n); }
  CK_RV sign_final(uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    if (out == nullptr) {
      *out_len = k_sig_query;
      return CKR_OK;
    }
    // A buffer of 64 to 127 bytes is accepted even though a query answers 128. Shorter buffers
    // keep the operation open for a retry.
    if (*out_len < k_sig_len) {
      *out_len = k_sig_query;
      return CKR_BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> h;
    if (CK_RV rv = value(&h)) return rv;
    end();
    return handler().sm2_sign(*key_, static_cast<CK_ULONG>(h.size()), h.data(), out, out_len);
  }
  CK_RV sign(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = start()) return rv;
    if (CK_RV rv = feed(in, n)) return rv;
    return sign_final(out, out_len);
  }
  CK_RV verify_init() override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    return start();
  }
  CK_RV verify_update(const uint8_t* in, CK_ULONG n) override { return feed(in, n); }
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sig_len) override {
    if (CK_RV rv = check_update()) return rv;
    end();
    // end() has already run, so a wrong signature length still closes the operation.
    if (sig_len != k_sig_len) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> h;
    if (CK_RV rv = value(&h)) return rv;
    return handler().sm2_verify(*key_, static_cast<CK_ULONG>(h.size()), h.data(), sig, sig_len);
  }
  CK_RV verify(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sig_len) override {
    if (CK_RV rv = start()) return rv;
    if (CK_RV rv = feed(in, n)) return rv;
    return verify_final(sig, sig_len);
  }
  CK_RV encrypt_init() override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    return pkcs11_key_ctx::encrypt_init();
  }
  CK_RV encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    return handler().sm2_encrypt(*key_, n, in, out_len, out);
  }
  CK_RV decrypt_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    return pkcs11_key_ctx::decrypt_init();
  }
  CK_RV decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    return handler().sm2_decrypt(*key_, n, in, out_len, out);
  }
  CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) override {
    // The three template checks run in order, and the first failure stops key generation before
    // the token is called.
    if (CK_RV rv = check_keypair_container(pub, priv)) return rv;
    if (CK_RV rv = check_keypair_cka_id(pub, priv)) return rv;
    if (CK_RV rv = check_keypair_keyspec(pub, priv)) return rv;
    return handler().sm2_generate_key_pairs(pub, priv);
  }

 protected:
  CK_RV need_class(CK_OBJECT_CLASS cls) const {
    if (!key_ || key_->get_class() != cls) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  pkcs11_token_sm2_handler& handler() {
    sm2_.set_token(token_);
    return sm2_;
  }
  virtual CK_RV start() {
    // Wipes earlier data before clearing, so it does not linger in the vector's storage.
    secure_wipe(buf_.data(), buf_.size());
    buf_.clear();
    begin();
    return CKR_OK;
  }
  virtual CK_RV feed(const uint8_t* in, CK_ULONG n) {
    if (CK_RV rv = check_update()) return rv;
    buf_.insert(buf_.end(), in, in + n);
    return CKR_OK;
  }
  // The 32-byte value the token signs.
  virtual CK_RV value(std::vector<uint8_t>* out) {
    *out = buf_;
    return CKR_OK;
  }

  pkcs11_token_sm2_handler sm2_;
  std::vector<uint8_t> buf_;
};

// Replaces collecting with an SM3 hash seeded with Z, the 32-byte value derived from the public
// key, so value() yields the 32-byte hash the token signs.
class sm3sm2_ctx : public sm2_ctx {
 public:
  using sm2_ctx::sm2_ctx;

  CK_RV sign_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    // The public key of the pair gives Z.
    if (token_ == nullptr) return CKR_DEVICE_REMOVED;
    // The public key is looked up by the private key's ID in the token's store. Without a match,
    // signing cannot start.
    pkcs11_object::ptr pub = token_->store().objects().find_pair_object_by_id(*key_, CKO_PUBLIC_KEY);
    if (!pub) return CKR_KEY_NEEDED;
    if (CK_RV rv = set_point(*pub)) return rv;
    return start();
  }
  CK_RV verify_init() override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    // For verifying, the key itself is the public key that gives Z.
    if (CK_RV rv = set_point(*key_)) return rv;
    return start();
  }
  // The combined mechanism only signs and verifies.
  CK_RV encrypt_init() override { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
  CK_RV decrypt_init() override { return CKR_KEY_FUNCTION_NOT_PERMITTED; }

 protected:
  CK_RV start() override {
    // Z goes into the hash before any message data, so start must follow set_point.
    if (!hash_.init(EVP_sm3()) || !hash_.update(z_, sizeof z_)) return CKR_FUNCTION_FAILED;
    begin();
    return CKR_OK;
  }
  CK_RV feed(const uint8_t* in, CK_ULONG n) override {
    if (CK_RV rv = check_update()) return rv;
    return hash_.update(in, n) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  CK_RV value(std::vector<uint8_t>* out) override {
    return hash_.final(out) ? CKR_OK : CKR_FUNCTION_FAILED;
  }

 private:
  // Loads the stored value and requires a point longer than 64 bytes whose first byte is 0x04. X
  // and Y are the last 64 bytes; for example, a 65-byte 04||X||Y gives X at offset 1 and Y at
  // offset 33.
  CK_RV set_point(pkcs11_object& pub) {
    if (CK_RV rv = token_->store().load_object_value(pub)) return rv;
    const std::vector<uint8_t> p = pub.get_bytes(CKA_EC_POINT);
    if (p.size() <= 64 || p[0] != 0x04) return CKR_DATA_INVALID;
    const uint8_t* xy = p.data() + p.size() - 64;
    return sm2_default_za(xy, xy + 32, z_) ? CKR_OK : CKR_FUNCTION_FAILED;
  }

  soft_hash hash_;
  // Stays zero until set_point fills it.
  uint8_t z_[32] = {};
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> make_sm2_ctx(const pkcs11_mechanism& mech,
                                            const pkcs11_object::ptr& key, pkcs11_token* token) {
  // Only CKM_SM3_SM2 hashes here; every other type reaching this factory uses the plain SM2
  // context.
  if (mech.type() == g_CKM_SM3_SM2) return std::make_unique<sm3sm2_ctx>(mech, key, token);
  return std::make_unique<sm2_ctx>(mech, key, token);
}

}  // namespace p11
}  // namespace rx
