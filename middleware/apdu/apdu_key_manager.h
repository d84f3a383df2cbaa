// Command builder `apdu_key_manager`, reached through get_key_mgr() (apdu/apdu_registry.h):
// session keys, public-key export.
// Stateless; one instance per process. Each create_apdu_* returns a new
// record (the caller deletes it), or null when the arguments cannot make a
// valid one: an id outside 0-65535, a null buffer with a length, a key
// longer than 32 bytes, a name that is empty or longer than the command
// carries.
#pragma once

#include <cstdint>

#include "apdu/apdu_mgr_base.h"

class apdu_key_manager : public apdu_mgr_base {
 public:
  apdu_key_manager() = default;
  ~apdu_key_manager() override = default;

  static constexpr int k_key_field = 32;       // plain key bytes, zero-padded
  static constexpr int k_key_file_name_max = 116;

  // SetSessionKey (generate): C0 10 00 00, 4E.
  apdu* create_apdu_gen_session_key(int app_id, int container_id, uint32_t alg_id);
  // SetSessionKey (plain key): C0 12 00 00, 4E, Lc 40.
  apdu* create_apdu_set_session_key(int app_id, int container_id, uint32_t alg_id,
                                    const unsigned char* key, int key_len);
  // SetSessionKeyFromFile: C0 12 01 00, 4E.
  apdu* create_apdu_set_session_key_from_file(int app_id, int container_id, uint32_t alg_id,
                                              int file_app_id, const char* name);
  // ImportSessionKey: 80 A0 selector 00, 4E.
  apdu* create_apdu_import_session_key(int app_id, int container_id, int selector,
                                       uint32_t alg_id, const unsigned char* blob, int len);
  // DestroySessionKey: 80 C4 00 00, 3E.
  apdu* create_apdu_destroy_session_key(int app_id, int container_id, int key_id);
};
