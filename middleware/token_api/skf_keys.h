// Internal functions of the session-key, cipher, digest and MAC shells
// (skf_call.h) and the helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skf_types.h"
#include "token_api/gm_sc_mgr.h"

namespace rx {
namespace skf {

// Caller algorithm ids mapped to the token's (1 and 0x2001 -> 0x80000241,
// ...); every other value unchanged.
ULONG convert_alg_id(ULONG alg);
// One of the 27 symmetric ids the token knows (after conversion).
bool check_symm_algid(ULONG alg);

// The name of the hidden application and of its container (8 bytes).
extern const char k_hidden_name[9];

// A session key with its owners; null when the handle names none.
struct key_ref {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = nullptr;
  gm_sc_key* key = nullptr;
};
key_ref find_key(HANDLE h);

// The hidden container of the application (`app` non-null) or of the
// device's hidden application, found among the open objects or opened.
ULONG hidden_container(gm_sc_dev* dev, gm_sc_app* app, gm_sc_app** app_out,
                       gm_sc_cont** cont_out);

// Where a plain or generated key goes, and what makes room when the token
// answers 6A84.
enum class evict_rule {
  key8,       // destroy the container's token key 8 (and our objects on it)
  first_key,  // destroy the container's first key object
};
// Puts a key into the container on the token (plain when `key` is not
// null, else generated) and makes its object. `alg` already converted.
ULONG new_session_key(gm_sc_dev* dev, gm_sc_app* app, gm_sc_cont* cont, const BYTE* key,
                      ULONG alg, evict_rule rule, gm_sc_key** out);

// Destroys the token key and every key and MAC object of the container
// with that key id. The command's result (0 ok).
int destroy_key_everywhere(gm_sc_dev* dev, gm_sc_app* app, gm_sc_cont* cont, uint32_t key_id);

// Internal forms of the shells.
ULONG set_symm_key(DEVHANDLE h, const BYTE* key, ULONG alg, HANDLE* out);
ULONG set_session_key(HCONTAINER h, const BYTE* key, ULONG alg, HANDLE* out);
ULONG generate_session_key(HCONTAINER h, ULONG alg, HANDLE* out);
ULONG set_session_key_from_file(HAPPLICATION h, const char* name, ULONG param, ULONG alg,
                                HANDLE* out);
ULONG clear_symm_key(DEVHANDLE h);

ULONG gen_random(DEVHANDLE h, BYTE* buf, ULONG len);

// The token's 4-byte MAC of `data` under the 16-byte key with the 16-byte
// IV (SM4, padding 0x80 and zero bytes), through the hidden container.
// The key and the MAC context are gone when it returns.
ULONG mac_gen(DEVHANDLE h, const BYTE* key, const BYTE* iv, const BYTE* data, ULONG len,
              BYTE* mac);

}  // namespace skf
}  // namespace rx
