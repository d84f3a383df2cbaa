// Software ciphers on session keys: triple DES (ECB, CBC), RC2 (ECB, CBC)
// and RC4, from OpenSSL's primitives. Updates answer every whole block.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "skf_crypto.h"
#include "pkcs11/pkcs11_token.h"

namespace rx {
namespace p11 {

namespace {

// Upper bound, in bytes, on key values, generated keys and wrapped-key lengths.
constexpr size_t k_max_key = 256;

// The RC2 mechanism parameters of PKCS#11 (not in the header we build on).
struct rc2_cbc_params {
  CK_ULONG effective_bits;
  CK_BYTE iv[8];
};
// The struct must match the 16 bytes a caller passes, which setup checks against param_len. The
// size holds when CK_ULONG is 8 bytes.
static_assert(sizeof(rc2_cbc_params) == 16, "CK_RC2_CBC_PARAMS is 16 bytes");

// Only secret keys with a value of 1 to 256 bytes are accepted. Both empty and oversized values
// give CKR_KEY_SIZE_RANGE.
CK_RV key_value(const pkcs11_object::ptr& key, std::vector<uint8_t>* out) {
  if (!key || key->get_class() != CKO_SECRET_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  const pkcs11_attribute* v = key->find_attribute(CKA_VALUE);
  if (v == nullptr || v->size() == 0) return CKR_KEY_SIZE_RANGE;
  if (v->size() > k_max_key) return CKR_KEY_SIZE_RANGE;
  out->assign(v->value(), v->value() + v->size());
  return CKR_OK;
}

// Keeps bytes that do not yet form a whole block in pending_ and the direction in enc_. Subclasses
// provide setup for the key schedule and run for whole blocks, and block() is 8 unless overridden.
class soft_cipher_ctx : public pkcs11_key_ctx {
 public:
  using pkcs11_key_ctx::pkcs11_key_ctx;
  ~soft_cipher_ctx() override { secure_wipe(pending_.data(), pending_.size()); }

  CK_RV encrypt_init() override { return init(true); }
  CK_RV decrypt_init() override { return init(false); }
  CK_RV encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* len) override {
    return update(true, in, n, out, len);
  }
  CK_RV decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* len) override {
    return update(false, in, n, out, len);
  }
  CK_RV encrypt_final(uint8_t* out, CK_ULONG* len) override { return final(out, len); }
  CK_RV decrypt_final(uint8_t* out, CK_ULONG* len) override { return final(out, len); }
  CK_RV encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* len) override {
    return single(true, in, n, out, len);
  }
  CK_RV decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* len) override {
    return single(false, in, n, out, len);
  }
  // Wrapping is encryption of the secret key's value, unwrapping its
  // decryption into the new key; without padding the value must fill whole
  // blocks.
  CK_RV wrap_key(pkcs11_object& key, uint8_t* out, CK_ULONG* out_len) override {
    const pkcs11_attribute* v = key.find_attribute(CKA_VALUE);
    if (key.get_class() != CKO_SECRET_KEY || v == nullptr) return CKR_KEY_NOT_WRAPPABLE;
    // For example, a 16-byte value wraps into 16 bytes, while a 20-byte value gives
    // CKR_KEY_SIZE_RANGE with 8-byte blocks.
    if (v->size() == 0 || v->size() % block() != 0) return CKR_KEY_SIZE_RANGE;
    // init rebuilds the key schedule, replacing any operation in progress on this context.
    if (CK_RV rv = init(true)) return rv;
    return single(true, v->value(), static_cast<CK_ULONG>(v->size()), out, out_len);
  }
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override {
    if (key.get_class() != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    // The wrapped value must be non-empty, whole blocks and no more than the key cap.
    if (n == 0 || n % block() != 0 || n > k_max_key) return CKR_WRAPPED_KEY_LEN_RANGE;
    if (CK_RV rv = init(false)) return rv;
    std::vector<uint8_t> plain(n);
    CK_ULONG len = n;
    const CK_RV rv = single(false, in, n, plain.data(), &len);
    if (rv == CKR_OK) {
      key.set_attribute(CKA_VALUE, plain.data(), len);
      key.set_ulong(CKA_VALUE_LEN, len);
    }
    secure_wipe(plain.data(), plain.size());
    return rv;
  }
  // The value comes from the token's random generator, and its length only from CKA_VALUE_LEN; the
  // key type is not consulted.
  CK_RV generate_key(pkcs11_object& key) override {
    CK_ULONG len = 0;
    if (!key.get_ulong(CKA_VALUE_LEN, &len) || len == 0) return CKR_TEMPLATE_INCOMPLETE;
    if (len > k_max_key) return CKR_KEY_SIZE_RANGE;
    DEVHANDLE d = nullptr;
    if (CK_RV rv = handler_device(token_, &d)) return rv;
    std::vector<uint8_t> v(len);
    if (ULONG rv = SKF_GenRandom(d, v.data(), static_cast<ULONG>(len))) return rv;
    key.set_attribute(CKA_VALUE, v.data(), v.size());
    // The local copy is wiped once the attribute holds the value.
    secure_wipe(v.data(), v.size());
    key.set_bool(CKA_LOCAL, true);
    return CKR_OK;
  }

 protected:
  virtual size_t block() const { return 8; }
  // Sets the key up; CKR_OK or the reason.
  virtual CK_RV setup(bool enc, const std::vector<uint8_t>& key) = 0;
  // Processes n bytes (whole blocks for block ciphers) into out.
  virtual void run(bool enc, const uint8_t* in, size_t n, uint8_t* out) = 0;

 private:
  // The key copy is wiped before setup's result is checked, so it does not survive a failure.
  // pending_ and enc_ are reset only on success.
  CK_RV init(bool enc) {
    std::vector<uint8_t> k;
    if (CK_RV rv = key_value(key_, &k)) return rv;
    const CK_RV rv = setup(enc, k);
    secure_wipe(k.data(), k.size());
    if (rv != CKR_OK) return rv;
    pending_.clear();
    enc_ = enc;
    begin();
    return CKR_OK;
  }
  CK_RV update(bool enc, const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* len) {
    if (CK_RV rv = check_update()) return rv;
    // An update in the opposite direction from init is refused.
    if (enc != enc_) return CKR_OPERATION_NOT_INITIALIZED;
    const size_t total = pending_.size() + n;
    // Example: 5 bytes pending plus 12 new makes 17, so 16 bytes are produced and 1 stays pending.
    // For RC4, block() is 1 and every byte is produced.
    const size_t produce = total - total % block();
    // A query or a short buffer returns before the input is taken, so the same call can be
    // repeated.
    if (out == nullptr || *len < produce) {
      const bool query = out == nullptr;
      *len = produce;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // Input is appended first, so leftover and new bytes form contiguous blocks for run().
    pending_.insert(pending_.end(), in, in + n);
    if (produce != 0) run(enc, pending_.data(), produce, out);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(produce));
    *len = produce;
    return CKR_OK;
  }
  // Never outputs data, because updates already emit every whole block. Leftover bytes mean the
  // total was not block-aligned and give CKR_DATA_LEN_RANGE; the output pointer is ignored.
  CK_RV final(uint8_t*, CK_ULONG* len) {
    if (CK_RV rv = check_update()) return rv;
    end();
    const bool left = !pending_.empty();
    secure_wipe(pending_.data(), pending_.size());
    pending_.clear();
    *len = 0;
    return left ? CKR_DATA_LEN_RANGE : CKR_OK;
  }
  // Checks alignment first and ends the operation on misaligned input, while a query or a short
  // buffer keeps it open. It then runs one update and one final with a throwaway length.
  CK_RV single(bool enc, const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* len) {
    if (CK_RV rv = check_update()) return rv;
    if (block() > 1 && n % block() != 0) {
      end();
      return CKR_DATA_LEN_RANGE;
    }
    if (out == nullptr || *len < n) {
      const bool query = out == nullptr;
      *len = n;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG l = *len;
    if (CK_RV rv = update(enc, in, n, out, &l)) return rv;
    CK_ULONG z = 0;
    if (CK_RV rv = final(nullptr, &z)) return rv;
    *len = l;
    return CKR_OK;
  }

  std::vector<uint8_t> pending_;
  bool enc_ = true;
};

class soft_des3_ctx : public soft_cipher_ctx {
 public:
  using soft_cipher_ctx::soft_cipher_ctx;
  ~soft_des3_ctx() override {
    secure_wipe(ks_, sizeof ks_);
    secure_wipe(iv_, sizeof iv_);
  }

 protected:
  // A 16-byte key is two-key triple DES: for i == 2 the offset falls back to 0, so 24 bytes give
  // K1,K2,K3 and 16 bytes give K1,K2,K1. Parity is not checked.
  CK_RV setup(bool, const std::vector<uint8_t>& key) override {
    if (key.size() != 24 && key.size() != 16) return CKR_KEY_SIZE_RANGE;
    for (int i = 0; i < 3; ++i) {
      DES_cblock b;
      std::memcpy(b, key.data() + 8 * (key.size() == 16 && i == 2 ? 0 : i), 8);
      DES_set_key_unchecked(&b, &ks_[i]);
      secure_wipe(b, sizeof b);
    }
    // Only CKM_DES3_CBC takes an 8-byte IV; other types run ECB.
    cbc_ = mech_.type() == CKM_DES3_CBC;
    if (cbc_) {
      if (mech_.param_len() != 8) return CKR_MECHANISM_PARAM_INVALID;
      std::memcpy(iv_, mech_.param(), 8);
    }
    return CKR_OK;
  }
  void run(bool enc, const uint8_t* in, size_t n, uint8_t* out) override {
    if (cbc_) {
      // DES_ede3_cbc_encrypt writes the last block back into iv_, so later updates continue the
      // same CBC chain.
      DES_ede3_cbc_encrypt(in, out, static_cast<long>(n), &ks_[0], &ks_[1], &ks_[2], &iv_,
                           enc ? DES_ENCRYPT : DES_DECRYPT);
      return;
    }
    // ECB mode encrypts each 8-byte block on its own.
    for (size_t i = 0; i < n; i += 8) {
      DES_cblock a, b;
      std::memcpy(a, in + i, 8);
      DES_ecb3_encrypt(&a, &b, &ks_[0], &ks_[1], &ks_[2], enc ? DES_ENCRYPT : DES_DECRYPT);
      std::memcpy(out + i, b, 8);
    }
  }

 private:
  DES_key_schedule ks_[3];
  DES_cblock iv_ = {};
  bool cbc_ = false;
};

class soft_rc2_ctx : public soft_cipher_ctx {
 public:
  using soft_cipher_ctx::soft_cipher_ctx;
  ~soft_rc2_ctx() override { secure_wipe(&ks_, sizeof ks_); }

 protected:
  CK_RV setup(bool, const std::vector<uint8_t>& key) override {
    CK_ULONG bits = 0;
    // Effective bits come from the CBC parameter structure, or from a CK_ULONG parameter for ECB;
    // with no parameter they stay 0. Values above 1024 are refused.
    cbc_ = mech_.type() == CKM_RC2_CBC;
    if (cbc_) {
      if (mech_.param_len() != sizeof(rc2_cbc_params)) return CKR_MECHANISM_PARAM_INVALID;
      rc2_cbc_params p;
      std::memcpy(&p, mech_.param(), sizeof p);
      bits = p.effective_bits;
      std::memcpy(iv_, p.iv, 8);
    } else if (mech_.param_len() == sizeof(CK_ULONG)) {
      std::memcpy(&bits, mech_.param(), sizeof bits);
    }
    if (bits > 1024) return CKR_MECHANISM_PARAM_INVALID;
    RC2_set_key(&ks_, static_cast<int>(key.size()), key.data(), static_cast<int>(bits));
    return CKR_OK;
  }
  void run(bool enc, const uint8_t* in, size_t n, uint8_t* out) override {
    if (cbc_) {
      // RC2_cbc_encrypt updates iv_ in place, so the chain carries across updates.
      RC2_cbc_encrypt(in, out, static_cast<long>(n), &ks_, iv_, enc ? RC2_ENCRYPT : RC2_DECRYPT);
      return;
    }
    for (size_t i = 0; i < n; i += 8) RC2_ecb_encrypt(in + i, out + i, &ks_, enc ? RC2_ENCRYPT : RC2_DECRYPT);
  }

 private:
  RC2_KEY ks_;
  unsigned char iv_[8] = {};
  bool cbc_ = false;
};

// A stream cipher: block() is 1, so updates emit every byte and nothing stays pending. Direction
// is ignored because RC4 encryption and decryption are the same operation.
class soft_rc4_ctx : public soft_cipher_ctx {
 public:
  using soft_cipher_ctx::soft_cipher_ctx;
  ~soft_rc4_ctx() override { secure_wipe(&ks_, sizeof ks_); }

 protected:
  size_t block() const override { return 1; }
  CK_RV setup(bool, const std::vector<uint8_t>& key) override {
    RC4_set_key(&ks_, static_cast<int>(key.size()), key.data());
    return CKR_OK;
  }
  void run(bool, const uint8_t* in, size_t n, uint8_t* out) override { RC4(&ks_, n, in, out); }

 private:
  RC4_KEY ks_;
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> make_soft_cipher_ctx(const pkcs11_mechanism& mech,
                                                    const pkcs11_object::ptr& key,
                                                    pkcs11_token* token) {
  // Key-generation mechanisms share their cipher's class, and every type not listed gets the
  // triple DES context.
  switch (mech.type()) {
    case CKM_RC2_KEY_GEN: case CKM_RC2_ECB: case CKM_RC2_CBC:
      return std::make_unique<soft_rc2_ctx>(mech, key, token);
    case CKM_RC4_KEY_GEN: case CKM_RC4:
      return std::make_unique<soft_rc4_ctx>(mech, key, token);
    default:
      return std::make_unique<soft_des3_ctx>(mech, key, token);
  }
}

}  // namespace p11
}  // namespace rx
