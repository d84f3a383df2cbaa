// VKF_GenRemoteUnlockResponse and its Ex form: the issuer's side of a
// remote unblock, computed without a token and without the process lock.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "rx7100_pin.h"
#include "skf.h"
#include "token_api/skf_args.h"
#include "token_api/mac_sm4.h"
#include "token_api/skf_call.h"
#include "token_api/skf_pin.h"

namespace rx {
namespace skf {

namespace {

constexpr size_t k_pin_copy_max = 64;
constexpr size_t k_key_hashed = 16;
constexpr ULONG k_too_small = 1;

struct wiped_key {
  unsigned char b[EVP_MAX_MD_SIZE] = {};
  ~wiped_key() { OPENSSL_cleanse(b, sizeof b); }
};

// SHA-1 over the administrator PIN's first 16 bytes, zero-padded.
bool admin_key(const char* admin_pin, unsigned char* key) {
  unsigned char buf[k_pin_copy_max] = {};
  std::memcpy(buf, admin_pin, strnlen(admin_pin, k_pin_copy_max));
  unsigned int n = 0;
  const bool ok = EVP_Digest(buf, k_key_hashed, key, &n, EVP_sha1(), nullptr) == 1 && n >= 16;
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

}  // namespace

ULONG gen_remote_unlock_response(const BYTE* request, const char* admin_pin, const char* new_pin,
                                 bool ex, BYTE* out, ULONG* len) {
  if (ULONG rv = require(ptr_ok(request), ptr_ok(admin_pin), ptr_ok(new_pin), ptr_ok(out),
                         ptr_ok(len)))
    return rv;
  wiped_key key;
  if (!admin_key(admin_pin, key.b)) return SAR_FAIL;
  const int n = static_cast<int>(strnlen(new_pin, k_pin_copy_max));
  const unsigned char* text = reinterpret_cast<const unsigned char*>(new_pin);
  // The padding is passed explicitly and the MAC module's process-wide mode
  // is left alone: the MACs computed after this one (PIN commands among
  // them) must not depend on which response was made last.
  const int mode = ex ? 1 : 0;
  unsigned char mac[k_mac_len];
  if (mac_sm4mac_gen_mode(key.b, request, text, n, mode, mac) != 0) return SAR_FAIL;
  int cipher_len = 0;
  unsigned char* cipher = app_sm_encrypt(key.b, text, n, &cipher_len);
  if (!cipher) return SAR_FAIL;
  const ULONG total = static_cast<ULONG>(cipher_len) + sizeof mac;
  ULONG rv = k_too_small;
  if (*len >= total) {
    std::memcpy(out, cipher, static_cast<size_t>(cipher_len));
    std::memcpy(out + cipher_len, mac, sizeof mac);
    *len = total;
    rv = SAR_OK;
  }
  OPENSSL_cleanse(cipher, static_cast<size_t>(cipher_len));
  std::free(cipher);
  OPENSSL_cleanse(mac, sizeof mac);
  return rv;
}

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_GenRemoteUnlockResponse(BYTE* pbRequest, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                            BYTE* pbResponse, ULONG* pulRespLen) {
  return rx::skf::skf_call_unlocked([&] {
    return rx::skf::gen_remote_unlock_response(pbRequest, szAdminPIN, szNewUserPIN, false,
                                               pbResponse, pulRespLen);
  });
}

RX_EXPORT ULONG VKF_GenRemoteUnlockResponseEx(BYTE* pbRequest, LPSTR szAdminPIN,
                                              LPSTR szNewUserPIN, BYTE* pbResponse,
                                              ULONG* pulRespLen) {
  return rx::skf::skf_call_unlocked([&] {
    return rx::skf::gen_remote_unlock_response(pbRequest, szAdminPIN, szNewUserPIN, true,
                                               pbResponse, pulRespLen);
  });
}

}  // extern "C"
