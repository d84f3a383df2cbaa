// Command builder `apdu_dev_manager`, reached through get_apdu_dev_mgr() (apdu/apdu_registry.h):
// device information, device authentication, PIN.
// Stateless; one instance per process. The create_apdu_* operations are
// added by the Part that specifies the commands.
#pragma once

#include <cstdint>

#include "apdu/apdu_mgr_base.h"

class apdu_dev_manager : public apdu_mgr_base {
 public:
  apdu_dev_manager() = default;
  ~apdu_dev_manager() override = default;

  // Device and authentication commands. Each returns a new record (the
  // caller deletes it), or null when the arguments cannot make a valid one
  // (null data with a length, a negative length, data above 65535 bytes,
  // an empty text, an id outside 0-255).
  apdu* create_apdu_get_dev_info();                            // 80 04 00 00, 2E
  apdu* create_apdu_get_short_dev_info();                      // 80 04 01 00, 2E
  apdu* create_apdu_set_label(const char* label);              // 80 02 00 00, 3E
  apdu* create_apdu_set_serial_number(const char* serial);     // 80 02 01 00, 3E
  apdu* create_apdu_led_control(int selector, uint32_t value); // C0 40 00 sel, 3E
  apdu* create_apdu_dev_auth(int key_id, const unsigned char* data, int len);  // 80 10
  apdu* create_apdu_change_dev_auth_key(int key_id, const unsigned char* data,
                                        int len);                               // 84 12
  apdu* create_apdu_change_dev_auth_key_ex(const unsigned char* data, int len);  // C0 36

  // PIN commands (apdu_dev_manager_pin.cpp).
  //
  // VerifyPin (80 18 00 type): app id, then the 16-byte SM4-ECB block of
  // the first 8 bytes of `random` under the PIN's verify key (the first 16
  // bytes of SHA-1 over the PIN zero-padded to at least 16 bytes). Null for
  // a PIN type other than 0/1, a null random, an app id outside 0-65535, or
  // a PIN that is empty or longer than k_pin_max.
  static constexpr int k_pin_max = 32;
  apdu* create_apdu_verify_pin(const unsigned char* random, int pin_type, int app_id,
                               const char* pin);
  // The 16-byte verify key of a PIN into `key`: SHA-1 over the PIN's first
  // k_pin_max bytes at most, zero-padded to at least 16 bytes (every PIN of
  // up to k_pin_max bytes has its own key; longer PINs are cut). False for
  // an empty PIN.
  static bool pin_verify_key(const char* pin, unsigned char key[16]);

  // The 16-byte change/unblock key: SHA-1 over exactly 16 bytes, the PIN's
  // first 16 bytes zero-padded. False for an empty PIN.
  static bool pin_change_key(const char* pin, unsigned char key[16]);

  // A new PIN is cut to k_new_pin_max bytes; the command data (app id,
  // block, MAC) stays within k_pin_cmd_max bytes.
  static constexpr int k_new_pin_max = 64;
  static constexpr int k_pin_cmd_max = 128;
  static constexpr int k_ms_bytes_max = 126;   // ChangePin_ms, UnblockPin_MS, RemoteUnblockPin
  static constexpr int k_ms_verify_max = 254;  // VerifyPin_MS
  static constexpr int k_ms_second_max = 16;   // the second item of the _MS commands

  // The 4-byte MAC of a PIN command over the new PIN: SM4 CBC-MAC under
  // `key` from `iv`, data padded with 80 00.. (always, a whole block when
  // the PIN fills its blocks). Returns false to stop the command.
  using pin_mac_fn = bool (*)(void* ctx, const unsigned char key[16], const unsigned char iv[16],
                              const unsigned char* data, int len, unsigned char mac[4]);
  struct pin_mac {
    pin_mac_fn fn = nullptr;  // null: four zero bytes
    void* ctx = nullptr;
  };
  // The MAC computed here (the padding above, whatever the MAC module's
  // process-wide mode).
  static pin_mac local_mac();

  // RemoteUnblock request: GenRandom with P1 01 (80 50 01 00, 2E, Le =
  // len, 1..65536).
  apdu* create_apdu_gen_remote_unlock_request(int len);
  // VerifyPin_MS (80 18 01 type): app id, the caller's bytes (1..254).
  apdu* create_apdu_verify_pin_ms(int app_id, int pin_type, const unsigned char* bytes, int len);
  // ChangePin (84 16 00 type): app id, the new PIN's block under the old
  // PIN's change key, the MAC over the new PIN (key and `iv`, 16 bytes).
  apdu* create_apdu_change_pin(const unsigned char* iv, int pin_type, int app_id,
                               const char* old_pin, const char* new_pin, pin_mac mac);
  // ChangePin_ms (84 16 01 type): app id, bytes (1..126), bytes2 cut to 16.
  apdu* create_apdu_change_pin_ms(int app_id, int pin_type, const unsigned char* bytes, int len,
                                  const unsigned char* bytes2, int len2);
  // UnblockPin (84 1A 00 00): as ChangePin under the administrator PIN.
  apdu* create_apdu_unblock_pin(const unsigned char* iv, int app_id, const char* admin_pin,
                                const char* new_pin, pin_mac mac);
  // UnblockPin_MS (84 1A 00 01): app id, bytes (1..126), the text cut to 16.
  apdu* create_apdu_unblock_pin_ms(int app_id, const unsigned char* bytes, int len,
                                   const char* text);
  // RemoteUnblockPin (84 1A 01 00): app id, the caller's bytes (1..126).
  apdu* create_apdu_remote_unblock_pin(int app_id, const unsigned char* bytes, int len);
  // ReloadPin (C4 34 00 00): the 16-byte `key` is the block key and the
  // MAC's initial value.
  apdu* create_apdu_reload_pin(const unsigned char* key, int app_id, const char* new_pin,
                               pin_mac mac);
  // GetPinInfo (80 14 00 type, 4E, Le 3): app id.
  apdu* create_apdu_get_pin_info(int pin_type, int app_id);
  // ClearSecureState (80 1C selector 00): app id.
  apdu* create_apdu_clear_secure_state(int app_id, int selector);

 private:
  apdu* create_pin_update(int cla, int ins, int p1, int p2, const char* name, int app_id,
                          const unsigned char key[16], const unsigned char iv[16],
                          const char* new_pin, pin_mac mac);
};
