// A software hash (OpenSSL's EVP) for the contexts that hash in front of a
// token operation.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace rx {
namespace p11 {

class soft_hash {
 public:
  soft_hash() = default;
  ~soft_hash() { EVP_MD_CTX_free(ctx_); }
  soft_hash(const soft_hash&) = delete;
  soft_hash& operator=(const soft_hash&) = delete;

  // The hash of a token API identifier (0x01 SM3, 0x02 SHA-1, 0x04
  // SHA-256, 0x81 MD5, 0x82 SHA-384, 0x83 SHA-512); null for others.
  static const EVP_MD* by_alg(unsigned long alg);

  bool init(const EVP_MD* md) {
    if (md == nullptr) return false;
    if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
    return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  bool update(const uint8_t* p, size_t n) {
    return ctx_ != nullptr && (n == 0 || EVP_DigestUpdate(ctx_, p, n) == 1);
  }
  bool final(std::vector<uint8_t>* out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return false;
    out->assign(md, md + len);
    return true;
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

inline const EVP_MD* soft_hash::by_alg(unsigned long alg) {
  switch (alg) {
    case 0x01: return EVP_sm3();
    case 0x02: return EVP_sha1();
    case 0x04: return EVP_sha256();
    case 0x81: return EVP_md5();
    case 0x82: return EVP_sha384();
    case 0x83: return EVP_sha512();
    default: return nullptr;
  }
}

}  // namespace p11
}  // namespace rx
