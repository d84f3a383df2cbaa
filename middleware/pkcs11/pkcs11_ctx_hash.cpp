// Digest contexts: MD5 and the SHA family on the token, SM3 in software;
// both derive keys from a base key's value.
#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_soft_hash.h"

namespace rx {
namespace p11 {

namespace {

// Base keys whose value is longer than this many bytes are refused with CKR_KEY_SIZE_RANGE before
// any hashing, which bounds the copy made of the value.
constexpr size_t k_max_base_value = 64;

// The length of a derived key: CKA_VALUE_LEN when given, else the size of
// its key type, else the whole digest; never more than the digest.
CK_RV derived_len(const pkcs11_object& key, size_t digest_len, size_t* out) {
  CK_ULONG len = 0, type = 0;
  // A CKA_VALUE_LEN of zero counts as absent and falls through to the key type.
  if (key.get_ulong(CKA_VALUE_LEN, &len) && len != 0) {
    *out = len;
  } else if (key.get_ulong(CKA_KEY_TYPE, &type)) {
    *out = get_key_size_by_type(type);
  } else {
    *out = digest_len;
  }
  // Example: with a 32-byte digest, CKA_VALUE_LEN 48 gives CKR_KEY_SIZE_RANGE. With no length but
  // a key type, the type's size decides, and a size over 32 fails the same way.
  return *out <= digest_len ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// Stores the first n digest bytes as the new key's value and records n as CKA_VALUE_LEN so later
// reads agree. It also marks the key CKA_LOCAL. On a length error the key is left untouched.
CK_RV set_derived(pkcs11_object& key, const std::vector<uint8_t>& digest) {
  size_t n = 0;
  if (CK_RV rv = derived_len(key, digest.size(), &n)) return rv;
  key.set_attribute(CKA_VALUE, digest.data(), n);
  key.set_ulong(CKA_VALUE_LEN, n);
  key.set_bool(CKA_LOCAL, true);
  return CKR_OK;
}

// Copies the base key's CKA_VALUE out. A null handle, a key without a value and a value over 64
// bytes each give their own error, and out is written only on success.
CK_RV base_value(const pkcs11_object::ptr& base, std::vector<uint8_t>* out) {
  if (!base) return CKR_KEY_HANDLE_INVALID;
  const pkcs11_attribute* v = base->find_attribute(CKA_VALUE);
  if (v == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  if (v->size() > k_max_base_value) return CKR_KEY_SIZE_RANGE;
  out->assign(v->value(), v->value() + v->size());
  return CKR_OK;
}

// Runs every digest step through the token's digest handler, pointing it at token_ again before
// each call. algo_ carries the mechanism's hash size, which answers the length queries.
class bluekey_hash_ctx : public pkcs11_key_ctx {
 public:
  bluekey_hash_ctx(const pkcs11_mechanism& m, const pkcs11_object::ptr& key, pkcs11_token* t)
      : pkcs11_key_ctx(m, key, t), handler_(t) {}

  CK_RV digest_init() override {
    // algo_ must be set first, because the handler's init and every later length check read it.
    if (CK_RV rv = algo_.init(mech_.type(), nullptr)) return rv;
    handler_.set_token(token_);
    if (CK_RV rv = handler_.digest_init(algo_)) return rv;
    begin();
    return CKR_OK;
  }
  CK_RV digest_update(const uint8_t* in, CK_ULONG n) override {
    if (CK_RV rv = check_update()) return rv;
    handler_.set_token(token_);
    return handler_.digest_update(in, n);
  }
  CK_RV digest_final(uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    if (CK_RV rv = length(out, out_len)) return rv;
    // A length query returns before the token is touched, so the operation stays open for the real
    // call.
    if (out == nullptr) return CKR_OK;
    handler_.set_token(token_);
    const CK_RV rv = handler_.digest_final(out, out_len);
    // end() follows the token call whatever it returns, so a failed final still closes the
    // operation.
    end();
    return rv;
  }
  CK_RV digest(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    if (CK_RV rv = length(out, out_len)) return rv;
    if (out == nullptr) return CKR_OK;
    handler_.set_token(token_);
    const CK_RV rv = handler_.digest(in, n, out, out_len);
    end();
    return rv;
  }
  // Hashes the base key's value in one digest call and keeps the leading bytes as the new key. The
  // copy of the base value is wiped after the digest call, and the digest buffer is wiped before
  // returning.
  CK_RV derive_key(pkcs11_object& key) override {
    std::vector<uint8_t> v;
    if (CK_RV rv = base_value(key_, &v)) return rv;
    if (CK_RV rv = digest_init()) return rv;
    // 64 bytes holds the largest digest here. len comes back with the real size, such as 20 for
    // SHA-1, and d is cut to it before set_derived checks the length.
    std::vector<uint8_t> d(64);
    CK_ULONG len = static_cast<CK_ULONG>(d.size());
    CK_RV rv = digest(v.data(), static_cast<CK_ULONG>(v.size()), d.data(), &len);
    secure_wipe(v.data(), v.size());
    if (rv == CKR_OK) {
      d.resize(len);
      rv = set_derived(key, d);
    }
    secure_wipe(d.data(), d.size());
    return rv;
  }

 private:
  // A length query or a short output gets the hash size.
  CK_RV length(uint8_t* out, CK_ULONG* out_len) const {
    if (out == nullptr) {
      *out_len = algo_.hash_size;
      return CKR_OK;
    }
    if (*out_len < algo_.hash_size) {
      *out_len = algo_.hash_size;
      return CKR_BUFFER_TOO_SMALL;
    }
    return CKR_OK;
  }

  pkcs11_algo algo_;
  pkcs11_token_digest_handler handler_;
};

// Computes SM3 in software through soft_hash with a fixed 32-byte output. The token is not used
// for hashing.
class soft_sm3_ctx : public pkcs11_key_ctx {
 public:
  using pkcs11_key_ctx::pkcs11_key_ctx;

  CK_RV digest_init() override {
    if (!hash_.init(EVP_sm3())) return CKR_FUNCTION_FAILED;
    begin();
    return CKR_OK;
  }
  CK_RV digest_update(const uint8_t* in, CK_ULONG n) override {
    if (CK_RV rv = check_update()) return rv;
    return hash_.update(in, n) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  CK_RV digest_final(uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    // Answers 32 to a query or a short buffer without ending the operation, so the caller can
    // retry with a larger buffer.
    if (out == nullptr || *out_len < 32) {
      const bool query = out == nullptr;
      *out_len = 32;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> h;
    // end() comes before final, so a failing final still closes the operation.
    end();
    if (!hash_.final(&h)) return CKR_FUNCTION_FAILED;
    std::memcpy(out, h.data(), 32);
    *out_len = 32;
    return CKR_OK;
  }
  CK_RV digest(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    if (out == nullptr || *out_len < 32) {
      const bool query = out == nullptr;
      *out_len = 32;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // digest_update and digest_final each run check_update again after this single size check.
    if (CK_RV rv = digest_update(in, n)) return rv;
    return digest_final(out, out_len);
  }
  CK_RV derive_key(pkcs11_object& key) override {
    std::vector<uint8_t> v, h;
    if (CK_RV rv = base_value(key_, &v)) return rv;
    // Builds its own hash chain on hash_, so it needs no digest_init first, and it reinitialises
    // any digest in progress on this context.
    const bool ok = hash_.init(EVP_sm3()) && hash_.update(v.data(), v.size()) && hash_.final(&h);
    secure_wipe(v.data(), v.size());
    if (!ok) return CKR_FUNCTION_FAILED;
    const CK_RV rv = set_derived(key, h);
    secure_wipe(h.data(), h.size());
    return rv;
  }

 private:
  soft_hash hash_;
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> make_hash_ctx(const pkcs11_mechanism& mech,
                                             const pkcs11_object::ptr& key, pkcs11_token* token) {
  // SM3 is the only mechanism sent to the software context; every other type goes to the
  // token-backed context.
  if (mech.type() == g_CKM_SM3) return std::make_unique<soft_sm3_ctx>(mech, key, token);
  return std::make_unique<bluekey_hash_ctx>(mech, key, token);
}

}  // namespace p11
}  // namespace rx
