// Command functions: the PIN commands.
#include <cstdlib>

#include "apdu/apdu_registry.h"
#include "apdu/app_cmd_util.h"
#include "rx7100_objects.h"
#include "rx7100_pin.h"

using rx::cmd::apdu_ptr;

namespace {

apdu_dev_manager& dev() { return *get_apdu_dev_mgr(); }

// A command carrying PIN material: the record's copy is wiped before it is
// freed, whatever the outcome.
//
// The _ex forms compute the MAC of the new PIN here, with the key derived
// from the old or administrator PIN: asking the token for it would send the
// new PIN (and the PIN key as a session key) in clear. The device handle is
// kept in their signatures for their callers.
int run_secret(void* h, apdu_ptr a) {
  // The record is wiped before the status is judged, so even a failed exchange is wiped. That
  // failure gives 1 without consulting judge.
  const int r = rx::cmd::exchange(h, a.get());
  rx::cmd::wipe(a.get());
  return r != 0 ? 1 : rx::cmd::judge();
}

}  // namespace

extern "C" {

int app_verify_pin(void* h, const unsigned char* random, int pin_type, int app_id,
                   const char* pin) {
  return run_secret(h, apdu_ptr(dev().create_apdu_verify_pin(random, pin_type, app_id, pin)));
}

int app_gen_remote_unlock_request(void* h, unsigned char* buf, int len) {
  // A null buffer is refused before the request is built; len goes both to the builder and to
  // fetch_random.
  if (!buf) return rx::cmd::refuse();
  return rx::cmd::fetch_random(h, apdu_ptr(dev().create_apdu_gen_remote_unlock_request(len)), buf,
                               len);
}

int app_verify_pin_ms(void* h, int app_id, int pin_type, const unsigned char* bytes, int n) {
  // The _ms forms take the PIN material as bytes with explicit lengths rather than as strings.
  return run_secret(h, apdu_ptr(dev().create_apdu_verify_pin_ms(app_id, pin_type, bytes, n)));
}

int app_change_pin(void* h, const unsigned char* iv, int pin_type, int app_id, const char* old_pin,
                   const char* new_pin) {
  // A default-constructed pin_mac goes to the builder here, whereas app_change_pin_ex and the
  // unblock and reload forms pass local_mac().
  return run_secret(h, apdu_ptr(dev().create_apdu_change_pin(iv, pin_type, app_id, old_pin, new_pin,
                                                             apdu_dev_manager::pin_mac{})));
}

int app_change_pin_ex(void* dev_handle, void* h, const unsigned char* iv, int pin_type, int app_id,
                      const char* old_pin, const char* new_pin) {
  // dev_handle is only checked for null; the command itself goes over h.
  if (!dev_handle) return rx::cmd::refuse();
  return run_secret(h, apdu_ptr(dev().create_apdu_change_pin(iv, pin_type, app_id, old_pin, new_pin,
                                                             apdu_dev_manager::local_mac())));
}

int app_change_pin_ms(void* h, int app_id, int pin_type, const unsigned char* bytes, int len,
                      const unsigned char* bytes2, int len2) {
  return run_secret(
      h, apdu_ptr(dev().create_apdu_change_pin_ms(app_id, pin_type, bytes, len, bytes2, len2)));
}

int app_unblock_pin(void* h, const unsigned char* iv, int app_id, const char* admin_pin,
                    const char* new_pin) {
  // Unlike app_change_pin, the plain unblock already passes local_mac(), so it and
  // app_unblock_pin_ex differ only in the dev_handle check.
  return run_secret(h, apdu_ptr(dev().create_apdu_unblock_pin(iv, app_id, admin_pin, new_pin,
                                                              apdu_dev_manager::local_mac())));
}

int app_unblock_pin_ex(void* dev_handle, void* h, const unsigned char* iv, int app_id,
                       const char* admin_pin, const char* new_pin) {
  if (!dev_handle) return rx::cmd::refuse();
  return run_secret(h, apdu_ptr(dev().create_apdu_unblock_pin(iv, app_id, admin_pin, new_pin,
                                                              apdu_dev_manager::local_mac())));
}

int app_unblock_pin_ms(void* h, int app_id, const unsigned char* bytes, int n, const char* text) {
  return run_secret(h, apdu_ptr(dev().create_apdu_unblock_pin_ms(app_id, bytes, n, text)));
}

int app_remote_unblock_pin(void* h, int app_id, const unsigned char* bytes, int n) {
  return run_secret(h, apdu_ptr(dev().create_apdu_remote_unblock_pin(app_id, bytes, n)));
}

int app_reload_pin(void* h, const unsigned char* key, int app_id, const char* new_pin) {
  // Uses the same local_mac() as app_reload_pin_ex, which adds only the null check on dev_handle.
  return run_secret(
      h, apdu_ptr(dev().create_apdu_reload_pin(key, app_id, new_pin, apdu_dev_manager::local_mac())));
}

int app_reload_pin_ex(void* dev_handle, void* h, const unsigned char* key, int app_id,
                      const char* new_pin) {
  if (!dev_handle) return rx::cmd::refuse();
  return run_secret(h, apdu_ptr(dev().create_apdu_reload_pin(key, app_id, new_pin,
                                                             apdu_dev_manager::local_mac())));
}

int app_get_pin_info(void* h, int pin_type, int app_id, unsigned int* max_retries,
                     unsigned int* remaining, unsigned int* is_default) {
  apdu_ptr a(dev().create_apdu_get_pin_info(pin_type, app_id));
  if (rx::cmd::exchange(h, a.get()) != 0) return 1;
  if (int r = rx::cmd::judge()) return r;
  int n = 0;
  const unsigned char* d = a->get_response_data(&n);
  // Fewer than 3 bytes gives 3 rather than a decode failure. Bytes 0, 1 and 2 go to the three
  // outputs, and each output is skipped when null; e.g. 0A 08 01 gives max 10, remaining 8 and
  // default 1.
  if (!d || n < 3) return 3;
  if (max_retries) *max_retries = d[0];
  if (remaining) *remaining = d[1];
  if (is_default) *is_default = d[2];
  return 0;
}

// The plain form uses selector 0.
int app_clear_secure_state(void* h, int app_id) { return app_clear_secure_state_ex(h, app_id, 0); }

int app_clear_secure_state_ex(void* h, int app_id, int selector) {
  return rx::cmd::run(h, apdu_ptr(dev().create_apdu_clear_secure_state(app_id, selector)));
}

// Computed locally with no exchange; the returned buffer and its length come from the manager.
unsigned char* app_sm_encrypt(const unsigned char* key, const unsigned char* text, int n,
                              int* out_len) {
  return dev().sm_encrypt(key, text, n, out_len);
}

}  // extern "C"
