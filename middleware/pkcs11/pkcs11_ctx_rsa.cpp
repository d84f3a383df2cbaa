// RSA contexts: PKCS#1 v1.5 (data as given or hashed here first), raw RSA
// and ANSI X9.31 signatures, with the key operations on the token.
#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_soft_hash.h"
#include "pkcs11/pkcs11_x931.h"

namespace rx {
namespace p11 {

namespace {

// Caps the data collected for signing and verifying at 256 bytes, one block for a 2048-bit key.
// Anything more gives CKR_DATA_LEN_RANGE.
constexpr size_t k_max_buffered = 256;

// Holds the shared buffer buf_ and the token RSA handler. Each subclass chooses whether data goes
// into buf_ or into a hash, and every token call reaches the handler through rsa(), which points
// it at the current token.
class rsa_ctx_base : public pkcs11_key_ctx {
 public:
  rsa_ctx_base(const pkcs11_mechanism& m, const pkcs11_object::ptr& key, pkcs11_token* t)
      : pkcs11_key_ctx(m, key, t), rsa_(t) {}
  // Wipes buf_ so collected data does not stay in freed memory.
  ~rsa_ctx_base() override { secure_wipe(buf_.data(), buf_.size()); }

  // Signing and verifying collect the data and work on it in the final
  // step; the single-part calls start over with their data, so a length
  // query or a short buffer keeps the operation for the next call.
  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override { return buffer(in, n); }
  CK_RV sign(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    // clear() and begin() come before buffer(), since buffer() checks check_update and would
    // otherwise append to data from an earlier call.
    clear();
    begin();
    if (CK_RV rv = buffer(in, n)) return rv;
    return sign_final(out, out_len);
  }
  CK_RV verify_update(const uint8_t* in, CK_ULONG n) override { return buffer(in, n); }
  CK_RV verify(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sig_len) override {
    clear();
    begin();
    if (CK_RV rv = buffer(in, n)) return rv;
    return verify_final(sig, sig_len);
  }

  CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) override {
    // The three template checks run in this order, and the first failure is returned before the
    // token is reached.
    if (CK_RV rv = check_keypair_container(pub, priv)) return rv;
    if (CK_RV rv = check_keypair_cka_id(pub, priv)) return rv;
    if (CK_RV rv = check_keypair_keyspec(pub, priv)) return rv;
    rsa_.set_token(token_);
    return rsa_.rsa_generate_key_pairs(pub, priv);
  }

 protected:
  // Fails with CKR_TEMPLATE_INCONSISTENT when there is no key or when its class differs from the
  // one asked for.
  CK_RV need_class(CK_OBJECT_CLASS cls) const {
    if (!key_ || key_->get_class() != cls) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  // Gives the modulus length in bytes from the key's bit size; for example, 2048 bits gives 256. A
  // bit count that is not a multiple of 8 is rounded down by the division.
  CK_RV key_len(CK_ULONG* k) const {
    CK_ULONG bits = 0;
    if (CK_RV rv = key_->get_rsa_key_size(&bits)) return rv;
    *k = bits / 8;
    return CKR_OK;
  }
  CK_RV buffer(const uint8_t* in, CK_ULONG n) {
    if (CK_RV rv = check_update()) return rv;
    // The cap is checked before inserting, so a failed update leaves buf_ as it was.
    if (buf_.size() + n > k_max_buffered) return CKR_DATA_LEN_RANGE;
    buf_.insert(buf_.end(), in, in + n);
    return CKR_OK;
  }
  void clear() {
    secure_wipe(buf_.data(), buf_.size());
    buf_.clear();
  }
  // Every token call goes through here so the handler uses the context's current token.
  pkcs11_token_rsa_handler& rsa() {
    rsa_.set_token(token_);
    return rsa_;
  }

  std::vector<uint8_t> buf_;
  pkcs11_token_rsa_handler rsa_;
};

// CKM_RSA_PKCS.
class rsa_pkcs_ctx : public rsa_ctx_base {
 public:
  using rsa_ctx_base::rsa_ctx_base;

  CK_RV encrypt_init() override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    CK_ULONG k = 0;
    // key_len is called only to check that the key has a readable size; k is not used further.
    if (CK_RV rv = key_len(&k)) return rv;
    return pkcs11_key_ctx::encrypt_init();
  }
  CK_RV encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    return rsa().rsa_pkcs1_encrypt(*key_, n, in, out_len, out);
  }
  CK_RV decrypt_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    return pkcs11_key_ctx::decrypt_init();
  }
  CK_RV decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    // Ciphertext must be exactly one modulus long. A query then answers k, the largest possible
    // plaintext, before the token is called.
    if (n != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (out == nullptr) {
      *out_len = k;
      return CKR_OK;
    }
    return rsa().rsa_pkcs1_decrypt(*key_, n, in, out_len, out);
  }
  CK_RV sign_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    clear();
    return pkcs11_key_ctx::sign_init();
  }
  CK_RV sign_final(uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    // The token signs buf_ as given, with no hash step.
    CK_RV rv = rsa().rsa_sign(*key_, k_alg_no_hash, static_cast<CK_ULONG>(buf_.size()),
                              buf_.data(), out, out_len);
    // On a query (null out) or CKR_BUFFER_TOO_SMALL, buf_ and the operation are kept so the caller
    // can retry with the same data.
    if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL) {
      clear();
      end();
    }
    return rv;
  }
  CK_RV verify_init() override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    clear();
    return pkcs11_key_ctx::verify_init();
  }
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sig_len) override {
    if (CK_RV rv = check_update()) return rv;
    // end() runs before the token check, so the verify operation closes whether or not the
    // signature matches.
    end();
    const CK_RV rv = rsa().rsa_verify(*key_, k_alg_no_hash, static_cast<CK_ULONG>(buf_.size()),
                                      buf_.data(), sig, sig_len);
    clear();
    return rv;
  }
  CK_RV wrap_key(pkcs11_object& key, uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    // Wrapping needs the public key; the token encrypts the session key's value under it.
    return rsa().rsa_wrap_session_key(*key_, key, out, out_len);
  }
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    uint8_t plain[256];
    CK_ULONG len = sizeof plain;
    // Decrypts into a 256-byte stack buffer, which is wiped afterwards whether or not decryption
    // succeeded.
    CK_RV rv = decrypt(in, n, plain, &len);
    if (rv == CKR_OK) {
      key.set_attribute(CKA_VALUE, plain, len);
      key.set_ulong(CKA_VALUE_LEN, len);
    }
    secure_wipe(plain, sizeof plain);
    return rv;
  }
};

// CKM_RSA_X_509: the raw operations.
class rsa_raw_ctx : public rsa_ctx_base {
 public:
  using rsa_ctx_base::rsa_ctx_base;

  CK_RV encrypt_init() override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    return pkcs11_key_ctx::encrypt_init();
  }
  CK_RV decrypt_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    return pkcs11_key_ctx::decrypt_init();
  }
  CK_RV encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    return raw(false, in, n, out, out_len);
  }
  CK_RV decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    return raw(true, in, n, out, out_len);
  }
  CK_RV sign_init() override {
    // Clears buf_ so data from an earlier operation is not signed.
    clear();
    return pkcs11_key_ctx::sign_init();
  }
  CK_RV sign_final(uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    // Raw signing takes exactly one modulus-length block; for example, with a 256-byte key, 255
    // bytes of data give CKR_SIGNATURE_LEN_RANGE. This check comes before the size answer, so a
    // query with the wrong data length fails too.
    if (buf_.size() != k) return CKR_SIGNATURE_LEN_RANGE;
    if (out == nullptr || *out_len < k) {
      const bool query = out == nullptr;
      *out_len = k;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // Works on a copy because the token operation runs in place; the copy is wiped afterwards and
    // buf_ is cleared.
    std::vector<uint8_t> block(buf_);
    const CK_RV rv = rsa().rsa_private(*key_, k, block.data());
    if (rv == CKR_OK) {
      std::memcpy(out, block.data(), k);
      *out_len = k;
    }
    secure_wipe(block.data(), block.size());
    clear();
    end();
    return rv;
  }
  CK_RV verify_init() override {
    clear();
    return pkcs11_key_ctx::verify_init();
  }
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sig_len) override {
    if (CK_RV rv = check_update()) return rv;
    end();
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    // Both the signature and the collected data must be one block. The public operation on the
    // signature is then compared byte for byte with the data.
    if (sig_len != k || buf_.size() != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> block(sig, sig + k);
    if (CK_RV rv = rsa().rsa_public(*key_, k, block.data())) return rv;
    const bool same = block == buf_;
    clear();
    return same ? CKR_OK : CKR_SIGNATURE_INVALID;
  }

 private:
  // The token works in place on a copy of the input. priv chooses the private operation (decrypt)
  // or the public one (encrypt), and also which length error is returned when the input is not
  // exactly k bytes.
  CK_RV raw(bool priv, const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) {
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    if (n != k) return priv ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    // A query or a short buffer gets k and does not call the token.
    if (out == nullptr || *out_len < k) {
      const bool query = out == nullptr;
      *out_len = k;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> block(in, in + k);
    const CK_RV rv = priv ? rsa().rsa_private(*key_, k, block.data())
                          : rsa().rsa_public(*key_, k, block.data());
    if (rv == CKR_OK) {
      std::memcpy(out, block.data(), k);
      *out_len = k;
    }
    secure_wipe(block.data(), block.size());
    return rv;
  }
};

// CKM_MD5_RSA_PKCS, CKM_SHA*_RSA_PKCS: hashed here, signed on the token.
class rsa_hash_ctx : public rsa_ctx_base {
 public:
  using rsa_ctx_base::rsa_ctx_base;

  CK_RV sign_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    return start(true);
  }
  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override { return feed(in, n); }
  CK_RV sign_final(uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    // A length query or a short buffer leaves the hash open.
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    if (out == nullptr || *out_len < k) {
      const bool query = out == nullptr;
      *out_len = k;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> h;
    // The hash is finalised only after the buffer is known to be large enough, because a finalised
    // hash cannot take the retry.
    if (!hash_.final(&h)) return CKR_FUNCTION_FAILED;
    end();
    return rsa().rsa_sign(*key_, algo_.alg_id, static_cast<CK_ULONG>(h.size()), h.data(), out,
                          out_len);
  }
  CK_RV sign(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* out_len) override {
    // start(false) skips the key-length check, which sign_final makes anyway.
    if (CK_RV rv = start(false)) return rv;
    if (CK_RV rv = feed(in, n)) return rv;
    return sign_final(out, out_len);
  }
  CK_RV verify_init() override {
    if (CK_RV rv = need_class(CKO_PUBLIC_KEY)) return rv;
    return start(true);
  }
  CK_RV verify_update(const uint8_t* in, CK_ULONG n) override { return feed(in, n); }
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sig_len) override {
    if (CK_RV rv = check_update()) return rv;
    end();
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    // The signature length is checked against the modulus before the hash is finalised.
    if (sig_len != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> h;
    if (!hash_.final(&h)) return CKR_FUNCTION_FAILED;
    return rsa().rsa_verify(*key_, algo_.alg_id, static_cast<CK_ULONG>(h.size()), h.data(), sig,
                            sig_len);
  }
  CK_RV verify(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sig_len) override {
    if (CK_RV rv = start(false)) return rv;
    if (CK_RV rv = feed(in, n)) return rv;
    return verify_final(sig, sig_len);
  }

 private:
  // Sets algo_ from the mechanism and key, then opens soft_hash for the hash that algo_.alg_id
  // names. A hash soft_hash cannot provide is reported as CKR_MECHANISM_INVALID.
  CK_RV start(bool check_key) {
    if (CK_RV rv = algo_.init(mech_.type(), key_.get())) return rv;
    if (check_key) {
      CK_ULONG k = 0;
      if (CK_RV rv = key_len(&k)) return rv;
    }
    if (!hash_.init(soft_hash::by_alg(algo_.alg_id))) return CKR_MECHANISM_INVALID;
    begin();
    return CKR_OK;
  }
  CK_RV feed(const uint8_t* in, CK_ULONG n) {
    if (CK_RV rv = check_update()) return rv;
    return hash_.update(in, n) ? CKR_OK : CKR_FUNCTION_FAILED;
  }

  pkcs11_algo algo_;
  soft_hash hash_;
};

// CKM_RSA_X9_31 (data as given) and CKM_SHA1_RSA_X9_31 (SHA-1 and its
// X9.31 identifier): the block is built and checked here, the raw RSA
// operations run on the token.
class rsa_x931_ctx : public rsa_ctx_base {
 public:
  // hashed selects SHA-1 hashing here (CKM_SHA1_RSA_X9_31) instead of buffering the data as given.
  rsa_x931_ctx(const pkcs11_mechanism& m, const pkcs11_object::ptr& key, pkcs11_token* t,
               bool hashed)
      : rsa_ctx_base(m, key, t), hashed_(hashed) {}

  CK_RV sign_init() override {
    if (CK_RV rv = need_class(CKO_PRIVATE_KEY)) return rv;
    return start();
  }
  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override { return feed(in, n); }
  CK_RV sign_final(uint8_t* out, CK_ULONG* out_len) override {
    if (CK_RV rv = check_update()) return rv;
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    if (out == nullptr || *out_len < k) {
      const bool query = out == nullptr;
      *out_len = k;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // message() closes the hash or copies buf_. x931_pad then builds a k-byte block, which the
    // token's private operation signs in place.
    std::vector<uint8_t> data;
    if (CK_RV rv = message(&data)) return rv;
    end();
    std::vector<uint8_t> block(k);
    if (CK_RV rv = x931_pad(data, block.data(), k)) return rv;
    const CK_RV rv = rsa().rsa_private(*key_, k, block.data());
    if (rv == CKR_OK) {
      std::memcpy(out, block.data(), k);
      *out_len = k;
    }
    clear();
    return rv;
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
    CK_ULONG k = 0;
    if (CK_RV rv = key_len(&k)) return rv;
    if (sig_len != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> data;
    if (CK_RV rv = message(&data)) return rv;
    std::vector<uint8_t> block(sig, sig + k);
    if (CK_RV rv = rsa().rsa_public(*key_, k, block.data())) return rv;
    std::vector<uint8_t> got;
    // A signature that does not open to an X9.31 block is simply invalid.
    const bool opened = x931_unpad(block, &got);
    clear();
    if (!opened) return CKR_SIGNATURE_INVALID;
    // The recovered data must equal the buffered data or the fresh hash with its identifier.
    return got == data ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  CK_RV verify(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sig_len) override {
    if (CK_RV rv = start()) return rv;
    if (CK_RV rv = feed(in, n)) return rv;
    return verify_final(sig, sig_len);
  }

 private:
  CK_RV start() {
    CK_ULONG k = 0;
    // key_len runs first, so a key without a usable size fails before buf_ is cleared or the hash
    // is opened.
    if (CK_RV rv = key_len(&k)) return rv;
    clear();
    if (hashed_ && !hash_.init(EVP_sha1())) return CKR_FUNCTION_FAILED;
    begin();
    return CKR_OK;
  }
  CK_RV feed(const uint8_t* in, CK_ULONG n) {
    // Unhashed data goes through buffer(), so the 256-byte cap applies to it; hashed data is
    // streamed into SHA-1 without that cap.
    if (!hashed_) return buffer(in, n);
    if (CK_RV rv = check_update()) return rv;
    return hash_.update(in, n) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  // The data in the block: as buffered, or the hash and its identifier.
  CK_RV message(std::vector<uint8_t>* out) {
    if (!hashed_) {
      *out = buf_;
      return CKR_OK;
    }
    // In hashed mode the message is the 20-byte SHA-1 digest followed by the one identifier byte,
    // 21 bytes in all.
    if (!hash_.final(out)) return CKR_FUNCTION_FAILED;
    out->push_back(0x33);  // SHA-1
    return CKR_OK;
  }

  bool hashed_;
  soft_hash hash_;
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> make_rsa_ctx(const pkcs11_mechanism& mech,
                                            const pkcs11_object::ptr& key, pkcs11_token* token) {
  // Key-pair generation mechanisms share the context of their signing mechanism. Any type not
  // listed, such as the hash-and-sign mechanisms, goes to rsa_hash_ctx.
  switch (mech.type()) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: case CKM_RSA_PKCS:
      return std::make_unique<rsa_pkcs_ctx>(mech, key, token);
    case CKM_RSA_X_509:
      return std::make_unique<rsa_raw_ctx>(mech, key, token);
    case CKM_RSA_X9_31_KEY_PAIR_GEN: case CKM_RSA_X9_31:
      return std::make_unique<rsa_x931_ctx>(mech, key, token, false);
    case CKM_SHA1_RSA_X9_31:
      return std::make_unique<rsa_x931_ctx>(mech, key, token, true);
    default:
      return std::make_unique<rsa_hash_ctx>(mech, key, token);
  }
}

}  // namespace p11
}  // namespace rx
