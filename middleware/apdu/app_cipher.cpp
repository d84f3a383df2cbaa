// Symmetric cipher command functions.
#include "apdu/apdu_registry.h"
#include "apdu/apdu_settings.h"
#include "apdu/app_crypto_util.h"
#include "rx7100_app.h"
#include "rx7100_crypto.h"

using rx::cmd::apdu_ptr;

namespace {

// Every command in this file is built by this one manager.
apdu_cryption_manager& cry() { return *get_cryption_mgr(); }

// All six single-step, update and final cipher commands share this path, and `which` selects the
// operation. The answer goes to `out` under the in-out length rule, so 3 means too small and
// *out_len then holds the length needed.
int crypt(apdu_cryption_manager::op which, void* h, int app_id, int container_id, int key_id,
          const unsigned char* in, int len, unsigned char* out, int* out_len) {
  // Plain text passes both ways: wiped from the record either way.
  return rx::cmd::run_with_output(
      h, apdu_ptr(cry().create_apdu_crypt(which, app_id, container_id, key_id, in, len)), out,
      out_len, true);
}

// The high-speed path, used only when the device reports a positive high-speed data size. IV
// length must be 0 to 32, and a null IV is allowed only with length 0. Any nonzero result from the
// device call becomes 2, and this function sets no status word for that case.
int crypt_hs(void* h, int direction, unsigned int alg_id, int app_id, int container_id,
             int key_id, int first, unsigned char* iv, int iv_len, unsigned char* in, int len,
             unsigned char* out, int* out_len) {
  if (!out_len || len < 0 || (!in && len > 0) || iv_len < 0 || iv_len > 32 || (!iv && iv_len))
    return rx::cmd::refuse();
  // The size is queried on every call. A failed query is reported as a send failure, not as a
  // refusal.
  int hs = 0;
  if (app_dev_get_hs_data_size(h, &hs) != 0) {
    g_last_sw = SW_SEND_FAILED;
    return 1;
  }
  // Without a high-speed size the device has no such operation: it would
  // "succeed" and produce nothing.
  if (hs <= 0) return rx::cmd::refuse();
  // Each id keeps its low 16 bits: app in bits 32 to 47, container in 16 to 31, key in 0 to 15.
  // For example, app 1, container 2, key 3 gives 0x000100020003.
  const unsigned long key = (static_cast<unsigned long>(app_id & 0xFFFF) << 32) |
                            (static_cast<unsigned long>(container_id & 0xFFFF) << 16) |
                            static_cast<unsigned long>(key_id & 0xFFFF);
  // `direction` goes as the mode and `first` as the first flag. The other two flags are always
  // passed as 0.
  return app_dev_crypt_with_high_speed(h, key, static_cast<int>(alg_id), direction, first, 0, 0,
                                       iv, iv_len, in, len, out, out_len) == 0
             ? 0
             : 2;
}

}  // namespace

extern "C" {

// The init commands return nothing but a result: 0, 1 when the exchange fails, and 2 when the
// token's status is not 0x9000.
int app_encrypt_init(void* h, int app_id, int container_id, int key_id, const unsigned char* iv,
                     int iv_len, unsigned int padding, unsigned int feedback_bits) {
  return rx::cmd::run(h, apdu_ptr(cry().create_apdu_encrypt_init(
                             app_id, container_id, key_id, iv, iv_len, padding, feedback_bits)));
}

int app_decrypt_init(void* h, int app_id, int container_id, int key_id, const unsigned char* iv,
                     int iv_len, unsigned int padding, unsigned int feedback_bits) {
  return rx::cmd::run(h, apdu_ptr(cry().create_apdu_decrypt_init(
                             app_id, container_id, key_id, iv, iv_len, padding, feedback_bits)));
}

// One-shot, update and final variants differ only in the operation passed to crypt. Each of them
// wipes the record after use.
int app_encrypt(void* h, int app_id, int container_id, int key_id, const unsigned char* in,
                int len, unsigned char* out, int* out_len) {
  return crypt(apdu_cryption_manager::ENCRYPT, h, app_id, container_id, key_id, in, len, out,
               out_len);
}
int app_encrypt_update(void* h, int app_id, int container_id, int key_id,
                       const unsigned char* in, int len, unsigned char* out, int* out_len) {
  return crypt(apdu_cryption_manager::ENCRYPT_UPDATE, h, app_id, container_id, key_id, in, len,
               out, out_len);
}
int app_encrypt_final(void* h, int app_id, int container_id, int key_id, const unsigned char* in,
                      int len, unsigned char* out, int* out_len) {
  return crypt(apdu_cryption_manager::ENCRYPT_FINAL, h, app_id, container_id, key_id, in, len,
               out, out_len);
}
int app_decrypt(void* h, int app_id, int container_id, int key_id, const unsigned char* in,
                int len, unsigned char* out, int* out_len) {
  return crypt(apdu_cryption_manager::DECRYPT, h, app_id, container_id, key_id, in, len, out,
               out_len);
}
int app_decrypt_update(void* h, int app_id, int container_id, int key_id,
                       const unsigned char* in, int len, unsigned char* out, int* out_len) {
  return crypt(apdu_cryption_manager::DECRYPT_UPDATE, h, app_id, container_id, key_id, in, len,
               out, out_len);
}
int app_decrypt_final(void* h, int app_id, int container_id, int key_id, const unsigned char* in,
                      int len, unsigned char* out, int* out_len) {
  return crypt(apdu_cryption_manager::DECRYPT_FINAL, h, app_id, container_id, key_id, in, len,
               out, out_len);
}

// Direction 1 is passed for encryption and 0 for decryption. No other values reach crypt_hs from
// these two functions.
int app_encrypt_update_hs(void* h, unsigned int alg_id, int app_id, int container_id, int key_id,
                          int first, unsigned char* iv, int iv_len, unsigned char* in, int len,
                          unsigned char* out, int* out_len) {
  return crypt_hs(h, 1, alg_id, app_id, container_id, key_id, first, iv, iv_len, in, len, out,
                  out_len);
}
int app_decrypt_update_hs(void* h, unsigned int alg_id, int app_id, int container_id, int key_id,
                          int first, unsigned char* iv, int iv_len, unsigned char* in, int len,
                          unsigned char* out, int* out_len) {
  return crypt_hs(h, 0, alg_id, app_id, container_id, key_id, first, iv, iv_len, in, len, out,
                  out_len);
}
}
