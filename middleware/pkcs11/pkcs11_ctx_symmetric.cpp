// Symmetric contexts: DES, 3DES with padding, AES, SM1 and SM4 on the token
// with a key imported for the operation; key generation from the token's
// random numbers with the size each algorithm takes.
#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_key_ctx.h"

namespace rx {
namespace p11 {

namespace {

// The key size a generation mechanism makes; `asked` is CKA_VALUE_LEN (0:
// not given). CKR_KEY_SIZE_RANGE for a size the algorithm does not take.
CK_RV generated_size(const pkcs11_algo& algo, CK_ULONG asked, CK_ULONG* out) {
  // The size comes from alg_id. For the id key_type_of maps to CKK_DES3, asked 0 or 24 gives 24,
  // and asked 16 gives CKR_KEY_SIZE_RANGE. The id it maps to CKK_AES has no default, so there
  // CKA_VALUE_LEN must be given and be 16, 24 or 32.
  switch (algo.alg_id) {
    case 0x80000211: *out = 8; break;
    case 0x80000241: *out = 24; break;
    case 0x80000111:
      if (asked == 0) return CKR_TEMPLATE_INCOMPLETE;
      if (asked != 16 && asked != 24 && asked != 32) return CKR_KEY_SIZE_RANGE;
      *out = asked;
      return CKR_OK;
    default: *out = 16; break;  // SM1, SM4
  }
  return asked == 0 || asked == *out ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// This is the key type written into a generated key whose template gave none. Every id not listed
// here gives CKK_SM4.
CK_KEY_TYPE key_type_of(const pkcs11_algo& algo) {
  switch (algo.alg_id) {
    case 0x80000211: return CKK_DES;
    case 0x80000241: return CKK_DES3;
    case 0x80000111: return CKK_AES;
    case 0x101: return CKK_SM1;
    default: return CKK_SM4;
  }
}

// init checks the key and IV and hands both to handler_. The one-part and multi-part calls reach
// the token through h(), and fed_ sums the update bytes for the final length check. wrap_key and
// unwrap_key run one whole encrypt or decrypt over a key value.
class bluekey_symetric_ctx : public pkcs11_key_ctx {
 public:
  bluekey_symetric_ctx(const pkcs11_mechanism& m, const pkcs11_object::ptr& key, pkcs11_token* t,
                       bool hs)
      : pkcs11_key_ctx(m, key, t), handler_(t), hs_(hs) {}

  CK_RV encrypt_init() override { return init(true); }
  CK_RV decrypt_init() override { return init(false); }
  // Lengths that cannot be whole blocks are refused here with the codes
  // PKCS#11 has for them (the token only calls them bad parameters).
  CK_RV encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    // This check runs before the token call, so a length query with an impossible length fails
    // here too.
    if (!plain_fits(n)) return CKR_DATA_LEN_RANGE;
    return h().encrypt(in, n, out, out_len, hs_);
  }
  CK_RV encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    const CK_RV rv = h().encrypt_update(in, n, out, out_len, hs_);
    // Only updates with an output buffer that succeeded are counted. A call with out == nullptr
    // only asks for the length, and counting it would add the same bytes twice.
    if (rv == CKR_OK && out != nullptr) fed_ += n;
    return rv;
  }
  CK_RV encrypt_final(uint8_t* out, CK_ULONG* out_len) override {
    // The check runs on the sum of all updates: with block size 16 and no padding, updates of 10
    // and 6 bytes pass, and 10 and 7 do not.
    if (!plain_fits(fed_)) return CKR_DATA_LEN_RANGE;
    return h().encrypt_final(out, out_len);
  }
  CK_RV decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    if (!cipher_fits(n)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    return h().decrypt(in, n, out, out_len, hs_);
  }
  CK_RV decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    const CK_RV rv = h().decrypt_update(in, n, out, out_len, hs_);
    if (rv == CKR_OK && out != nullptr) fed_ += n;
    return rv;
  }
  CK_RV decrypt_final(uint8_t* out, CK_ULONG* out_len) override {
    if (!cipher_fits(fed_)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    return h().decrypt_final(out, out_len);
  }
  CK_RV generate_key(pkcs11_object& key) override {
    // algo_ is set from the mechanism alone, with no key, so that generated_size can read alg_id.
    if (CK_RV rv = algo_.init(mech_.type(), nullptr)) return rv;
    // A template without CKA_VALUE_LEN leaves asked at 0, which generated_size reads as not given.
    CK_ULONG asked = 0, size = 0;
    (void)key.get_ulong(CKA_VALUE_LEN, &asked);
    if (CK_RV rv = generated_size(algo_, asked, &size)) return rv;
    algo_.key_size = size;
    CK_ULONG type = 0;
    // A CKA_KEY_TYPE from the template is kept; only a missing one is filled in.
    if (!key.get_ulong(CKA_KEY_TYPE, &type)) key.set_ulong(CKA_KEY_TYPE, key_type_of(algo_));
    return h().generate_symmetric_key2(key, algo_);
  }
  CK_RV wrap_key(pkcs11_object& key, uint8_t* out, CK_ULONG* out_len) override {
    if (key.get_class() != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
    // encrypt_init comes first so that algo_ holds the padding and block size the check below
    // reads.
    if (CK_RV rv = encrypt_init()) return rv;
    const pkcs11_attribute* v = key.find_attribute(CKA_VALUE);
    // A key object without CKA_VALUE goes to the handler's own wrap_key.
    if (v == nullptr) return h().wrap_key();
    // Without padding the value must fill whole blocks.
    if (algo_.padding == 0 && algo_.block_size != 0 && v->size() % algo_.block_size != 0)
      return CKR_KEY_SIZE_RANGE;
    return encrypt(v->value(), static_cast<CK_ULONG>(v->size()), out, out_len);
  }
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override {
    if (key.get_class() != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rv = decrypt_init()) return rv;
    // The buffer has 32 bytes of room over the input length, and it is wiped whether decryption
    // failed or not.
    std::vector<uint8_t> plain(n + 32);
    CK_ULONG len = static_cast<CK_ULONG>(plain.size());
    CK_RV rv = decrypt(in, n, plain.data(), &len);
    // The key gets its value and CKA_VALUE_LEN only from a successful decryption.
    if (rv == CKR_OK) {
      key.set_attribute(CKA_VALUE, plain.data(), len);
      key.set_ulong(CKA_VALUE_LEN, len);
    }
    secure_wipe(plain.data(), plain.size());
    return rv;
  }

 private:
  pkcs11_token_cryption_handler& h() {
    // The token is set on every call, so the handler always works on the context's current token_.
    handler_.set_token(token_);
    return handler_;
  }
  // With block_size 16 and no padding, n = 20 is refused. With padding set, any n passes, and
  // block_size 0 skips the check.
  bool plain_fits(CK_ULONG n) const {
    return algo_.padding != 0 || algo_.block_size == 0 || n % algo_.block_size == 0;
  }
  // Padding is not consulted, since ciphertext must be whole blocks either way; block_size 0 skips
  // the check.
  bool cipher_fits(CK_ULONG n) const { return algo_.block_size == 0 || n % algo_.block_size == 0; }

  CK_RV init(bool enc) {
    // An empty key pointer, or a key of any class other than secret, is refused before any token
    // call.
    if (!key_ || key_->get_class() != CKO_SECRET_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (CK_RV rv = algo_.init(mech_.type(), key_.get())) return rv;
    const CK_ULONG iv_len = mech_.param_len();
    if (iv_len > 32) return CKR_MECHANISM_PARAM_INVALID;
    // The chained modes take an IV of exactly one block.
    const bool chained = (algo_.alg_id & 0xF) == 2;
    // A chained mode with block size 16 takes exactly a 16-byte IV, so an IV of 0 or 8 bytes is
    // refused.
    if (chained && iv_len != algo_.block_size) return CKR_MECHANISM_PARAM_INVALID;
    // fed_ restarts with each operation, before the token init.
    fed_ = 0;
    const CK_RV rv = enc ? h().encrypt_init(algo_, mech_.param(), iv_len, *key_)
                         : h().decrypt_init(algo_, mech_.param(), iv_len, *key_);
    // begin() runs only once the token has accepted the key and IV.
    if (rv == CKR_OK) begin();
    return rv;
  }

  pkcs11_algo algo_;
  pkcs11_token_cryption_handler handler_;
  // This chooses the token's *HS cipher calls over the plain ones for every operation, and it is
  // fixed at construction.
  bool hs_;
  CK_ULONG fed_ = 0;  // bytes taken by updates
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> make_symmetric_ctx(const pkcs11_mechanism& mech,
                                                  const pkcs11_object::ptr& key,
                                                  pkcs11_token* token, bool high_speed) {
  // high_speed becomes hs_ for every cipher call the context makes.
  return std::make_unique<bluekey_symetric_ctx>(mech, key, token, high_speed);
}

}  // namespace p11
}  // namespace rx
