// Digest and MAC command functions.
#include "apdu/apdu_registry.h"
#include "apdu/apdu_settings.h"
#include "apdu/app_crypto_util.h"
#include "rx7100_crypto.h"

using rx::cmd::apdu_ptr;

namespace {
apdu_digest_manager& dig() { return *get_digest_mgr(); }
apdu_mac_manager& mac() { return *get_mac_mgr(); }
// A first final-MAC answer with this status word makes app_mac_final rebuild the command with the
// retry expected length.
constexpr int k_sw_mac_length = 0x6C04;
}  // namespace

extern "C" {

// The caller passes p2 before p1, but the record factory takes p1 first.
int app_digest_init(void* h, int p2, const unsigned char* key_block, int key_len,
                    const unsigned char* id, int id_len, int p1) {
  return rx::cmd::run(h,
                      apdu_ptr(dig().create_apdu_digest_init(p1, p2, key_block, key_len, id, id_len)));
}

int app_digest_update(void* h, const unsigned char* data, int len, int p1) {
  return rx::cmd::run(h, apdu_ptr(dig().create_apdu_digest_update(p1, data, len)));
}

// The one-shot digest and the final digest return their answer under the in-out length rule. Their
// records are not wiped.
int app_digest(void* h, const unsigned char* data, int len, unsigned char* out, int* out_len) {
  return rx::cmd::run_with_output(h, apdu_ptr(dig().create_apdu_digest(data, len)), out, out_len);
}

int app_digest_final(void* h, const unsigned char* data, int len, unsigned char* out,
                     int* out_len) {
  return rx::cmd::run_with_output(h, apdu_ptr(dig().create_apdu_digest_final(data, len)), out,
                                  out_len);
}

int app_digest_file(void* h, int app_id, const char* name, int offset, int length) {
  // The answer, if the token sends one, carries nothing the caller needs.
  return rx::cmd::run(h, apdu_ptr(dig().create_apdu_digest_file(app_id, name, offset, length)));
}

int app_mac_init(void* h, int app_id, int container_id, int key_id, const unsigned char* iv,
                 int iv_len, unsigned int padding, unsigned int feedback_bits) {
  return rx::cmd::run(h, apdu_ptr(mac().create_apdu_mac_init(app_id, container_id, key_id, iv,
                                                             iv_len, padding, feedback_bits)));
}

// Update commands return only a result, never data.
int app_mac_update(void* h, int app_id, int container_id, int key_id, const unsigned char* data,
                   int len) {
  return rx::cmd::run(h,
                      apdu_ptr(mac().create_apdu_mac_update(app_id, container_id, key_id, data, len)));
}

int app_mac(void* h, int app_id, int container_id, int key_id, const unsigned char* data,
            int len, unsigned char* out, int* out_len) {
  return rx::cmd::run_with_output(
      h, apdu_ptr(mac().create_apdu_mac(app_id, container_id, key_id, data, len)), out, out_len);
}

// Takes up to two exchanges. The first command asks for k_mac_le. If the token answers with
// k_sw_mac_length, the command is rebuilt with k_mac_le_retry and run again. Any other answer is
// judged and copied here exactly as run_with_output would do it.
int app_mac_final(void* h, int app_id, int container_id, int key_id, const unsigned char* data,
                  int len, unsigned char* out, int* out_len) {
  if (!out_len || *out_len < 0) return rx::cmd::refuse();
  apdu_ptr first(mac().create_apdu_mac_final(app_id, container_id, key_id, data, len,
                                             apdu_mac_manager::k_mac_le));
  if (rx::cmd::exchange(h, first.get()) != 0) return 1;
  if (g_last_sw != k_sw_mac_length) {
    if (int r = rx::cmd::judge()) return r;
    int n = 0;
    first->get_response_data(&n);
    const int r = rx::cmd::copy_response(*first, out, *out_len, out_len);
    // Here *out_len gets the full answer length, telling the caller the size needed.
    if (r == 3) *out_len = n;
    return r;
  }
  // The first record is freed before the second is built, so only one record is alive at a time.
  first.reset();
  return rx::cmd::run_with_output(h,
                                  apdu_ptr(mac().create_apdu_mac_final(
                                      app_id, container_id, key_id, data, len,
                                      apdu_mac_manager::k_mac_le_retry)),
                                  out, out_len);
}
}
