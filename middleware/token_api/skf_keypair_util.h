// Shared steps of the RSA and SM2 functions: resolving a container (with
// the login check where one is required), collecting a token answer into a
// bounded buffer, and the key selectors.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "skf_asym.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

struct cont_target {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = nullptr;
  void* t = nullptr;
  int app_id = 0;
  int cont_id = 0;
};

// SAR_INVALIDHANDLEERR for an unknown container; `login_err` (when not
// SAR_OK) unless the user is logged in through the application handle.
ULONG resolve_container(HCONTAINER h, ULONG login_err, cont_target* c);

// Bytes wiped when released (plain text, key material).
struct wiped_bytes {
  std::vector<unsigned char> v;
  ~wiped_bytes() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

// Runs a command function that writes an answer of at most `cap` bytes.
// An answer that does not fit is refused (SAR_FAIL); other failures are
// mapped. The answer is in out->v.
using answer_fn = std::function<int(unsigned char* buf, int* len)>;
ULONG token_answer(const answer_fn& fn, size_t cap, wiped_bytes* out);

// The same for the "Ext" functions: the command layer's result (an answer
// that does not fit counts as a failed exchange, 1).
ULONG token_answer_raw(const answer_fn& fn, size_t cap, wiped_bytes* out);

// Key selector of a key type (its low byte) and of a sign flag.
inline int key_selector(ULONG key_type) { return static_cast<int>(key_type & 0xFF); }
inline int sign_flag_selector(BOOL sign_flag) { return sign_flag ? 2 : 1; }
constexpr int k_sel_sign = 2;
constexpr int k_sel_exchange = 1;

// The output protocol for an answer the token produced.
ULONG output(const std::vector<unsigned char>& data, BYTE* out, ULONG* len);

}  // namespace skf
}  // namespace rx
