// Steps shared by the session-key, cipher, digest and MAC command
// functions.
#pragma once

#include "apdu/app_cmd_util.h"

namespace rx {
namespace cmd {

// Exchanges `a` and judges its status; on 0x9000 copies the answer into
// `out` with the in-out length rule (3 and the length needed when it does
// not fit). A null `out_len` is refused. `secret`: the record's buffers are
// wiped before it is freed.
int run_with_output(void* h, apdu_ptr a, unsigned char* out, int* out_len, bool secret = false);

// Exchanges `a`; on 0x9000 the answer must be exactly a 2-byte key id
// (else 1 with 0x8005).
int run_for_key_id(void* h, apdu_ptr a, int* key_id, bool secret = false);

}  // namespace cmd
}  // namespace rx
