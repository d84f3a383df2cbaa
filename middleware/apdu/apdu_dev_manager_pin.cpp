// apdu_dev_manager: the PIN commands.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "apdu/apdu_dev_manager.h"

namespace {

constexpr int kRandomUsed = 8;
constexpr int kMinHashed = 16;

}  // namespace

bool apdu_dev_manager::pin_verify_key(const char* pin, unsigned char key[16]) {
  if (!pin || !key) return false;
  const size_t n = strnlen(pin, k_pin_max + 1);
  if (n == 0 || n > static_cast<size_t>(k_pin_max)) return false;
  unsigned char buf[k_pin_max] = {};
  std::memcpy(buf, pin, n);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  const size_t hashed = n < static_cast<size_t>(kMinHashed) ? kMinHashed : n;
  const bool ok = EVP_Digest(buf, hashed, digest, &dlen, EVP_sha1(), nullptr) == 1 && dlen >= 16;
  if (ok) std::memcpy(key, digest, 16);
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

apdu* apdu_dev_manager::create_apdu_verify_pin(const unsigned char* random, int pin_type,
                                               int app_id, const char* pin) {
  if (!random || (pin_type != 0 && pin_type != 1) || app_id < 0 || app_id > 0xFFFF) return nullptr;
  unsigned char key[16];
  if (!pin_verify_key(pin, key)) return nullptr;
  int block_len = 0;
  unsigned char* block = sm_encrypt(key, random, kRandomUsed, &block_len);
  OPENSSL_cleanse(key, sizeof key);
  if (!block) return nullptr;
  unsigned char data[2 + 16];
  apdu* a = nullptr;
  if (block_len == 16) {
    data[0] = static_cast<unsigned char>(app_id >> 8);
    data[1] = static_cast<unsigned char>(app_id & 0xFF);
    std::memcpy(data + 2, block, 16);
    a = new apdu(APDU_CASE_3E, 0x80, 0x18, 0x00, pin_type, "VerifyPin");
    a->set_lc_data(data, sizeof data);
    OPENSSL_cleanse(data, sizeof data);
  }
  OPENSSL_cleanse(block, block_len);
  std::free(block);
  return a;
}
