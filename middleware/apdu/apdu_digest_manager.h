// Command builder `apdu_digest_manager`, reached through get_digest_mgr() (apdu/apdu_registry.h):
// digests.
// Stateless; one instance per process. Each create_apdu_* returns a new
// record (the caller deletes it), or null for arguments that cannot make a
// valid one.
#pragma once

#include "apdu/apdu_mgr_base.h"

class apdu_digest_manager : public apdu_mgr_base {
 public:
  apdu_digest_manager() = default;
  ~apdu_digest_manager() override = default;

  static constexpr int k_file_name_max = 120;

  // DigestInit (80 B4 P1 P2): header only (case 1) when the key block or
  // the ID is missing (null or length 0); else 3E with the key block, the
  // ID length (4) and the ID.
  apdu* create_apdu_digest_init(int p1, int p2, const unsigned char* key_block, int key_len,
                                const unsigned char* id, int id_len);
  // DigestUpdate (80 B8 P1 00, 3E): at least one byte.
  apdu* create_apdu_digest_update(int p1, const unsigned char* data, int len);
  // Digest (80 B6 00 00, 4E): at least one byte.
  apdu* create_apdu_digest(const unsigned char* data, int len);
  // DigestFinal (80 BA 00 00): 2E without data, 4E with data.
  apdu* create_apdu_digest_final(const unsigned char* data, int len);
  // DigestFileUpdate (C0 90 00 00, 4E, Le = length): app id, offset (2),
  // length (2), name length (2), name.
  apdu* create_apdu_digest_file(int app_id, const char* name, int offset, int length);
};
