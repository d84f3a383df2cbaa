/*
 * Software digests and one-shot symmetric ciphers built on OpenSSL's EVP interface. md_name and
 * cipher_of translate the token API's algorithm ids into EVP algorithm names, with key and block
 * sizes. digest and cipher fetch the named algorithm, run it once over the whole input, and free
 * everything through unique_ptr deleters, so no state is shared between calls. cipher cleanses its
 * key copy and its scratch output buffer before returning.
 */
#include "token_api/soft_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace rx {
namespace soft {

namespace {

// Deleters let every early return free the fetched EVP objects.
struct md_free {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct cipher_free {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Unknown ids yield nullptr, which makes digest return false.
const char* md_name(uint32_t alg) {
  switch (alg) {
    case 1: return "SM3";
    case 2: return "SHA1";
    case 4: return "SHA256";
    case 0x81: return "MD5";
    case 0x82: return "SHA384";
    case 0x83: return "SHA512";
    default: return nullptr;
  }
}

// EVP name, key length and block size of a symmetric id; DES is 3DES with
// three equal keys.
bool cipher_of(uint32_t alg, std::string* name, size_t* key_len, size_t* block, bool* des1) {
  // Indexed by the low nibble of the id: 1 ECB, 2 CBC, 4 CFB, 8 OFB; null slots are rejected.
  static const char* const k_modes[] = {nullptr, "ECB", "CBC", nullptr, "CFB",
                                        nullptr, nullptr, nullptr, "OFB"};
  // For example, 0x402 gives m = 2 (CBC), and the high part 0x400 makes it SM4-CBC.
  const uint32_t m = alg & 0x0F;
  if (m > 8 || !k_modes[m]) return false;
  const std::string mode = k_modes[m];
  *des1 = false;
  // SM4 accepts all four modes.
  if ((alg & ~0x0Fu) == 0x400) {
    *name = "SM4-" + mode;
    *key_len = 16;
    *block = 16;
    return true;
  }
  // DES, 3DES and AES are accepted here only in ECB or CBC; for example, 0x80000114 (AES-128, CFB)
  // returns false.
  if (m != 1 && m != 2) return false;
  switch (alg & ~0x0Fu) {
    // Single DES takes an 8-byte key and runs as DES-EDE3; des1 makes cipher() repeat the key
    // three times.
    case 0x80000210: *name = "DES-EDE3-" + mode; *key_len = 8; *block = 8; *des1 = true; return true;
    case 0x80000220: *name = "DES-EDE-" + mode; *key_len = 16; *block = 8; return true;
    case 0x80000240: *name = "DES-EDE3-" + mode; *key_len = 24; *block = 8; return true;
    case 0x80000110: *name = "AES-128-" + mode; *key_len = 16; *block = 16; return true;
    case 0x80000120: *name = "AES-192-" + mode; *key_len = 24; *block = 16; return true;
    case 0x80000140: *name = "AES-256-" + mode; *key_len = 32; *block = 16; return true;
    default: return false;
  }
}

}  // namespace

bool digest(uint32_t alg_id, const unsigned char* data, size_t n, std::vector<unsigned char>* out) {
  const char* name = md_name(alg_id);
  // Null data is allowed only when n is 0.
  if (!name || (!data && n)) return false;
  std::unique_ptr<EVP_MD, md_free> md(EVP_MD_fetch(nullptr, name, nullptr));
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char k_empty = 0;
  // For empty input a valid pointer to k_empty is passed, so EVP_Digest never receives null data.
  if (!md || EVP_Digest(data ? data : &k_empty, n, buf, &len, md.get(), nullptr) != 1) return false;
  out->assign(buf, buf + len);
  return true;
}

bool cipher(uint32_t alg_id, bool encrypt, const unsigned char* key, size_t key_len,
            const unsigned char* iv, size_t iv_len, bool pkcs5, const unsigned char* in, size_t n,
            std::vector<unsigned char>* out) {
  std::string name;
  size_t want_key = 0, block = 0;
  bool des1 = false;
  if (!cipher_of(alg_id, &name, &want_key, &block, &des1)) return false;
  // Every mode except ECB needs an IV exactly one block long.
  const bool chained = (alg_id & 0x0F) != 1;
  // The n limit keeps the static_cast<int>(n) for EVP_CipherUpdate in range.
  if (!key || key_len != want_key || (chained && (!iv || iv_len != block)) || (!in && n) ||
      n > 0x7FFFFF00)
    return false;
  // Only ECB and CBC can pad; CFB and OFB never do.
  const bool block_mode = (alg_id & 0x0F) <= 2;
  std::vector<unsigned char> k(key, key + key_len);
  // The 8-byte key becomes K|K|K (24 bytes); with three equal keys, 3DES computes single DES.
  if (des1)
    for (int i = 0; i < 2; ++i) k.insert(k.end(), key, key + key_len);
  std::unique_ptr<EVP_CIPHER, cipher_free> c(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
  bool ok = c && ctx &&
            EVP_CipherInit_ex2(ctx.get(), c.get(), k.data(), chained ? iv : nullptr, encrypt ? 1 : 0,
                               nullptr) == 1;
  // The expanded key copy is cleansed whether or not initialisation succeeded.
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) return false;
  // With padding off, block-mode input that is not block-aligned fails in EVP_CipherFinal_ex.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pkcs5 && block_mode ? 1 : 0);
  // Two spare blocks leave room for a padding block on encryption.
  std::vector<unsigned char> buf(n + 2 * block);
  int a = 0, b = 0;
  // Update is skipped for empty input, but Final still runs; for example, an empty AES encryption
  // with padding yields one 16-byte padding block.
  ok = (n == 0 || EVP_CipherUpdate(ctx.get(), buf.data(), &a, in, static_cast<int>(n)) == 1) &&
       EVP_CipherFinal_ex(ctx.get(), buf.data() + a, &b) == 1;
  if (ok) out->assign(buf.data(), buf.data() + a + b);
  // The scratch buffer is cleansed on both success and failure.
  OPENSSL_cleanse(buf.data(), buf.size());
  return ok;
}

}  // namespace soft
}  // namespace rx
