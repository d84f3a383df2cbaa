// Command builder `apdu_mac_manager`, reached through get_mac_mgr() (apdu/apdu_registry.h):
// MAC.
// Stateless; one instance per process. Each create_apdu_* returns a new
// record (the caller deletes it), or null for arguments that cannot make a
// valid one.
#pragma once

#include <cstdint>

#include "apdu/apdu_mgr_base.h"

class apdu_mac_manager : public apdu_mgr_base {
 public:
  apdu_mac_manager() = default;
  ~apdu_mac_manager() override = default;

  // The MAC length asked for first; a token that answers 0x6C04 is asked
  // again for 4 bytes.
  static constexpr int k_mac_le = 16;
  static constexpr int k_mac_le_retry = 4;

  // MacInit (80 BC, 3E): ids, IV length (2), IV (at most 32), padding type
  // (4), feedback bit length (4).
  apdu* create_apdu_mac_init(int app_id, int container_id, int key_id, const unsigned char* iv,
                             int iv_len, uint32_t padding, uint32_t feedback_bits);
  // MacUpdate (80 C0, 3E): ids, data.
  apdu* create_apdu_mac_update(int app_id, int container_id, int key_id,
                               const unsigned char* data, int len);
  // Mac (80 BE, 4E): ids, data.
  apdu* create_apdu_mac(int app_id, int container_id, int key_id, const unsigned char* data,
                        int len);
  // MacFinal (80 C2, 4E) with Le = `le`: ids, data.
  apdu* create_apdu_mac_final(int app_id, int container_id, int key_id,
                              const unsigned char* data, int len, int le);
};
