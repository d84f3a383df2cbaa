// SKF_DevAuth, VKF_DevAuth, SKF_ChangeDevAuthKey, SKF_VerifyPIN and VKF_VerifyPIN.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "apdu/apdu_dev_manager.h"
#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "rx7100_objects.h"
#include "skf.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

namespace {

// Random bytes fetched from the token for each authentication or PIN check.
constexpr int k_challenge_len = 8;
// Device-authentication keys must be a whole number of these.
constexpr ULONG k_sm4_key_len = 16;

// A fixed 16-byte buffer wiped on scope exit; the PIN check fills only its first 8 bytes.
struct wiped {
  unsigned char b[16] = {};
  ~wiped() { OPENSSL_cleanse(b, sizeof b); }
};

struct wiped_buf {
  std::vector<unsigned char> v;
  // Zero-filled, so the bytes past the challenge are encrypted as zeros.
  explicit wiped_buf(size_t n) : v(n, 0) {}
  ~wiped_buf() { OPENSSL_cleanse(v.data(), v.size()); }
};

// SM4-ECB of whole 16-byte blocks in place under the key's first 16 bytes.
bool sm4_ecb_blocks(const unsigned char* key, unsigned char* buf, int len) {
  bool ok = false;
  std::vector<unsigned char> out(static_cast<size_t>(len) + 16);
  // Padding is turned off below, so len must be a multiple of 16 and the output must come back
  // exactly len bytes long; only then is buf overwritten.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  if (cipher && ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &n1, buf, len) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1 && n1 + n2 == len) {
    std::memcpy(buf, out.data(), static_cast<size_t>(len));
    ok = true;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

ULONG send_dev_auth(gm_sc_dev* dev, const BYTE* data, ULONG len) {
  // The length must fit the int that the command takes.
  if (len > 65535) return SAR_INVALIDPARAMERR;
  const int r = app_dev_auth(dev->get_transport(), 0, data, static_cast<int>(len));
  if (r != RX_APP_OK) return dev_auth_failure(r);
  // The flag set here is what change_dev_auth_key, create_application_ex and delete_application
  // require.
  dev->set_authenticated(1);
  return SAR_OK;
}

}  // namespace

// Device authentication failures: a 63Cx status is returned as the bare
// count of tries left (1 to 15); no tries left (63C0) is SAR_PIN_LOCKED,
// since a bare 0 would read as success.
ULONG dev_auth_failure(int result) {
  const unsigned int sw = static_cast<unsigned int>(get_last_sw());
  // Example: result 2 with 63C3 gives 3; other status words and results map as usual.
  if (result == 2 && (sw & 0xFFF0) == 0x63C0) {
    const ULONG left = sw & 0x0F;
    return left > 0 ? left : SAR_PIN_LOCKED;
  }
  return app_result_to_sar(result);
}

ULONG dev_auth_with_key(gm_sc_dev* dev, const BYTE* key, ULONG len) {
  // The block is as long as the key: whole SM4 blocks, at least one.
  if (ULONG rv = require(ptr_ok(key), len >= k_sm4_key_len, len % k_sm4_key_len == 0,
                         len <= k_dev_auth_key_max))
    return rv;
  // Example: a 32-byte key gives 8 random bytes and 24 zeros, encrypted as two blocks under the
  // key's first 16 bytes and then sent.
  wiped_buf block(len);
  const int r = app_gen_random(dev->get_transport(), block.v.data(), k_challenge_len);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  if (!sm4_ecb_blocks(key, block.v.data(), static_cast<int>(len))) return SAR_FAIL;
  return send_dev_auth(dev, block.v.data(), len);
}

ULONG change_dev_auth_key(DEVHANDLE h, const BYTE* key, ULONG len) {
  // The device is looked up by handle alone and must then already be authenticated; otherwise
  // SAR_INVALIDPARAMERR.
  gm_sc_dev* dev = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(key), len > 0, len <= 65535)) return rv;
  if (dev->get_authenticated() != 1) return SAR_INVALIDPARAMERR;
  const int r = app_change_dev_auth_key(dev->get_transport(), 0, key, static_cast<int>(len));
  return r == RX_APP_OK ? SAR_OK : dev_auth_failure(r);
}

ULONG dev_auth(DEVHANDLE h, const BYTE* data, ULONG len) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(data), len > 0)) return rv;
  // The caller's bytes are sent as given; this path fetches no challenge and does no encryption.
  return send_dev_auth(dev, data, len);
}

ULONG vkf_dev_auth(DEVHANDLE h, const BYTE* key, ULONG len) {
  gm_sc_dev* dev = gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h);
  // An unknown handle gives SAR_FAIL here rather than a handle error; a known but unconnected
  // device fails the require.
  if (!dev) return SAR_FAIL;
  if (ULONG rv = require(dev->get_connected() == 1)) return rv;
  return dev_auth_with_key(dev, key, len);
}

ULONG verify_pin(HAPPLICATION h, ULONG type, const char* pin, ULONG* retry) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  // A PIN longer than the command layer hashes counts by its first
  // apdu_dev_manager::k_pin_max bytes.
  if (ULONG rv = require(type < 2, pin != nullptr && pin[0] != '\0')) return rv;
  wiped challenge;
  // Each check takes a fresh challenge from the token before the PIN is sent.
  int r = app_gen_random(dev->get_transport(), challenge.b, k_challenge_len);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  r = app_verify_pin(dev->get_transport(), challenge.b, static_cast<int>(type), app->get_app_id(),
                     pin);
  // A failure leaves both login flags as they were and goes through pin_failure with retry.
  if (r != RX_APP_OK) return pin_failure(r, retry);
  // A type equal to USER_TYPE marks the user logged in; the other accepted type marks the
  // administrator.
  if (type == USER_TYPE)
    app->set_user_logged_in(1);
  else
    app->set_admin_logged_in(1);
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return rx::skf::skf_call([&] { return rx::skf::dev_auth(hDev, pbAuthData, ulLen); });
}

RX_EXPORT ULONG VKF_DevAuth(DEVHANDLE hDev, BYTE* pbKey, ULONG ulKeyLen) {
  return rx::skf::skf_call([&] { return rx::skf::vkf_dev_auth(hDev, pbKey, ulKeyLen); });
}

RX_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return rx::skf::skf_call(
      [&] { return rx::skf::change_dev_auth_key(hDev, pbKeyValue, ulKeyLen); });
}

RX_EXPORT ULONG VKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                              ULONG* pulRetryCount) {
  return rx::skf::skf_call(
      [&] { return rx::skf::verify_pin(hApplication, ulPINType, szPIN, pulRetryCount); });
}

// An empty PIN asks for a fingerprint verification (VKF_VerifyFinger).
RX_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                              ULONG* pulRetryCount) {
  // A null PIN also goes to the fingerprint path and never reaches the PIN checks.
  if (!szPIN || szPIN[0] == '\0') return VKF_VerifyFinger(hApplication, ulPINType, pulRetryCount);
  return VKF_VerifyPIN(hApplication, ulPINType, szPIN, pulRetryCount);
}

}  // extern "C"
