/*
 * Computes a 4-byte SM4 CBC-MAC with OpenSSL by padding the data according to the caller's
 * mac_padding, encrypting it in CBC mode with cipher padding turned off, and keeping the first 4
 * bytes of the last ciphertext block. Intermediate buffers are cleansed before returning, whether
 * it succeeds or fails.
 */
#include "apdu/pin_mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace rx {
namespace pin {

namespace {
constexpr int kBlock = 16;
constexpr int kMaxData = 4096;
}  // namespace

bool sm4_cbc_mac(const unsigned char key[16], const unsigned char iv[16],
                 const unsigned char* data, int len, mac_padding padding, unsigned char mac[4]) {
  if (!key || !iv || !mac || len < 0 || len > kMaxData || (len > 0 && !data)) return false;
  int total = len;
  // E.g. len 20 becomes 32 under both rules; len 32 stays 32 with when_unaligned but becomes 48
  // with always.
  if (len % kBlock != 0 || padding == mac_padding::always) total = (len / kBlock + 1) * kBlock;
  std::vector<unsigned char> buf(static_cast<size_t>(total) + kBlock, 0);
  if (len > 0) std::memcpy(buf.data(), data, static_cast<size_t>(len));
  if (total > len) buf[static_cast<size_t>(len)] = 0x80;
  unsigned char state[kBlock];
  std::memcpy(state, iv, kBlock);
  bool ok = true;
  // With len 0 and when_unaligned nothing is encrypted, and the MAC is the first 4 bytes of iv.
  if (total > 0) {
    ok = false;
    std::vector<unsigned char> out(static_cast<size_t>(total) + kBlock);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    if (cipher && ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n1, buf.data(), total) == 1 && n1 == total) {
      // The last ciphertext block is the CBC chaining state after all the data, i.e. the MAC
      // block.
      std::memcpy(state, out.data() + total - kBlock, kBlock);
      ok = true;
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    OPENSSL_cleanse(out.data(), out.size());
  }
  if (ok) std::memcpy(mac, state, 4);
  OPENSSL_cleanse(buf.data(), buf.size());
  OPENSSL_cleanse(state, sizeof state);
  return ok;
}

}  // namespace pin
}  // namespace rx
