// Command functions of key transport and SM2 key agreement: wrapped
// key-pair imports, session keys exported under public keys and the
// agreement steps. Answers that carry a key id or handle next to a blob
// hand the number out separately (big-endian in the answer).
#include <cstring>

#include "apdu/apdu_chain.h"
#include "apdu/apdu_registry.h"
#include "apdu/apdu_settings.h"
#include "apdu/app_cmd_util.h"
#include "rx7100_asym.h"
#include "rx7100_crypto.h"

using rx::cmd::apdu_ptr;

namespace {

// Timeout given to the agreement-and-key builder only by app_gen_agreement_data_and_key_with_ecc;
// the _ex form passes 0 instead.
constexpr int k_agreement_timeout_ms = 2000;

// Fetched again on each call; every builder in this file is reached through it.
apdu_key_manager& keys() { return *get_key_mgr(); }

// Where the number sits in the answer.
enum class num_at { head, tail };

// One exchange whose answer is a `num_len`-byte number (at the head or the
// tail) and a blob. The blob goes to out / *out_len with the in-out length
// rule (out may be null only when out_len is too); the number to *num. An
// answer too short for the number: 1 with 0x8005. The record is wiped.
int split_answer(void* h, apdu_ptr a, num_at where, int num_len, unsigned char* out,
                 int* out_len, unsigned int* num) {
  // Refused before anything is sent: a null record (a builder that gave nothing), no place for the
  // number, or a negative capacity. A null out_len is allowed and means the answer must be the
  // number alone.
  if (!a || !num || (out_len && *out_len < 0)) return rx::cmd::refuse();
  // judge runs only after a successful exchange, so r keeps the first failure, and the answer is
  // parsed only when both gave 0.
  int r = rx::cmd::exchange(h, a.get());
  if (r == 0) r = rx::cmd::judge();
  if (r == 0) {
    int n = 0;
    const unsigned char* p = a->get_response_data(&n);
    // With out_len null, blob bytes have nowhere to go, so the answer must be exactly num_len
    // bytes. Example: num_len 4 fails on a 3-byte answer, and also on a 6-byte answer when out_len
    // is null.
    if (!p || n < num_len || (!out_len && n != num_len)) {
      g_last_sw = SW_DECODE_FAILED;
      r = 1;
    } else {
      // Tail example: n 10 and num_len 4 take the number from p[6..9] and leave p[0..5] as a
      // 6-byte blob. At the head with num_len 2, the number is p[0..1] and the blob starts at p+2.
      const unsigned char* np = where == num_at::head ? p : p + n - num_len;
      unsigned int v = 0;
      // Big-endian: bytes 01 02 give 0x0102 (258). Callers here use 2 or 4 bytes, which fit an
      // unsigned int.
      for (int i = 0; i < num_len; ++i) v = v << 8 | np[i];
      const unsigned char* blob = where == num_at::head ? p + num_len : p;
      const int blob_len = n - num_len;
      if (out_len) {
        // If the blob does not fit, or out is null while there is blob data, the result is 3 and
        // nothing is copied. *out_len still becomes blob_len and *num is still set, so the caller
        // learns both the size needed and the number. An empty blob succeeds even with out null.
        if (blob_len > 0 && (!out || blob_len > *out_len)) {
          r = 3;
        } else {
          if (blob_len > 0) std::memcpy(out, blob, static_cast<size_t>(blob_len));
        }
        *out_len = blob_len;
      }
      *num = v;
    }
  }
  // Reached on every path after the refusal check, failures included.
  rx::cmd::wipe(a.get());
  return r;
}

// Same shape as split_answer without a number: the whole answer goes through copy_response.
// *out_len is then set to the answer length even if the copy failed, so a too-small buffer still
// reports the size needed. On an exchange or status failure *out_len is left as given.
int with_output(void* h, apdu_ptr a, unsigned char* out, int* out_len) {
  if (!out_len || *out_len < 0 || !a) return rx::cmd::refuse();
  int r = rx::cmd::exchange(h, a.get());
  if (r == 0) r = rx::cmd::judge();
  if (r == 0) {
    int n = 0;
    a->get_response_data(&n);
    r = rx::cmd::copy_response(*a, out, *out_len, nullptr);
    *out_len = n < 0 ? 0 : n;
  }
  rx::cmd::wipe(a.get());
  return r;
}

}  // namespace

extern "C" {

int app_import_rsa_keypair(void* h, int app_id, int container_id, unsigned int alg_id,
                           const unsigned char* wrapped, int wrapped_len, unsigned int value,
                           const unsigned char* encrypted, int encrypted_len) {
  // Only the encrypted part is checked here; wrapped and its length go straight to the header
  // builder.
  if (!encrypted || encrypted_len <= 0) return rx::cmd::refuse();
  // The header is built with encrypted_len but not with the encrypted bytes, which are handed to
  // app_transmit_chained together with it.
  apdu_ptr head(get_rsa_mgr()->create_apdu_import_rsa_keypair_head(
      app_id, container_id, alg_id, wrapped, wrapped_len, value, encrypted_len));
  if (!head) return rx::cmd::refuse();
  const int r = app_transmit_chained(h, head.get(), encrypted, encrypted_len);
  // The header is wiped whatever app_transmit_chained returned.
  rx::cmd::wipe(head.get());
  return r;
}

int app_import_ecc_keypair(void* h, int app_id, int container_id, const unsigned char* rec,
                           int len) {
  // No local check on rec or len; a builder that returns nothing is refused.
  apdu_ptr a(get_ecc_mgr()->create_apdu_import_ecc_keypair(app_id, container_id, rec, len));
  if (!a) return rx::cmd::refuse();
  int res = rx::cmd::exchange(h, a.get());
  if (res == 0) res = rx::cmd::judge();
  rx::cmd::wipe(a.get());
  return res;
}

int app_rsa_export_session_key(void* h, int app_id, int container_id, unsigned int alg_id,
                               const unsigned char* pub, int pub_len, int* key_id,
                               unsigned char* out, int* out_len) {
  // Both outputs are required here, so split_answer's number-only path is never taken.
  if (!key_id || !out_len) return rx::cmd::refuse();
  unsigned int id = 0;
  // The answer is a 2-byte key id at the head, then the session key blob. Example: 00 05 followed
  // by 128 bytes gives key id 5 and *out_len 128.
  const int r = split_answer(
      h, apdu_ptr(keys().create_apdu_rsa_export_session_key(app_id, container_id, alg_id, pub, pub_len)),
      num_at::head, 2, out, out_len, &id);
  // split_answer sets the number before the size check, so the key id is also valid with result 3,
  // alongside the length needed.
  if (r == 0 || r == 3) *key_id = static_cast<int>(id);
  return r;
}

int app_rsa_export_session_key_ex(void* h, int app_id, int container_id, int key_id,
                                  const unsigned char* pub, int pub_len, unsigned char* out,
                                  int* out_len) {
  // The caller names the key, and the whole answer is the blob, with no id to split off.
  return with_output(
      h, apdu_ptr(keys().create_apdu_rsa_export_session_key_ex(app_id, container_id, key_id, pub, pub_len)),
      out, out_len);
}

int app_ecc_export_session_key(void* h, int app_id, int container_id, unsigned int alg_id,
                               const unsigned char* pub, int pub_len, unsigned char* out,
                               int* out_len, int* key_id) {
  if (!key_id || !out_len) return rx::cmd::refuse();
  unsigned int id = 0;
  // Here the 2-byte key id sits at the tail; note that this builder takes pub before alg_id.
  const int r = split_answer(
      h, apdu_ptr(keys().create_apdu_ecc_export_session_key(app_id, container_id, pub, pub_len, alg_id)),
      num_at::tail, 2, out, out_len, &id);
  if (r == 0 || r == 3) *key_id = static_cast<int>(id);
  return r;
}

int app_ecc_export_session_key_ex(void* h, int app_id, int container_id, int key_id,
                                  const unsigned char* pub, int pub_len, unsigned char* out,
                                  int* out_len) {
  // Passes a leading 0 to the builder; app_ecc_export_session_key2 differs only by passing 1.
  return with_output(h,
                     apdu_ptr(keys().create_apdu_ecc_export_session_key_ex(0, app_id, container_id,
                                                                          key_id, pub, pub_len)),
                     out, out_len);
}

int app_ecc_export_session_key2(void* h, int app_id, int container_id, int key_id,
                                const unsigned char* pub, int pub_len, unsigned char* out,
                                int* out_len) {
  return with_output(h,
                     apdu_ptr(keys().create_apdu_ecc_export_session_key_ex(1, app_id, container_id,
                                                                          key_id, pub, pub_len)),
                     out, out_len);
}

int app_gen_agreement_data_with_ecc(void* h, int app_id, int container_id, unsigned int alg_id,
                                    const unsigned char* id, int id_len, unsigned char* out,
                                    int* out_len, unsigned int* handle) {
  // out_len is checked here, and a null handle is refused inside split_answer. The answer is the
  // blob followed by a 4-byte big-endian handle, e.g. trailing 00 00 00 07 gives handle 7.
  if (!out_len) return rx::cmd::refuse();
  return split_answer(
      h, apdu_ptr(keys().create_apdu_gen_agreement_data(app_id, container_id, alg_id, id, id_len)),
      num_at::tail, 4, out, out_len, handle);
}

// Shared by both agreement-and-key forms, which differ only in p1 and timeout_ms. The answer is
// the blob followed by a 4-byte key handle at the tail.
static int agreement_and_key(void* h, int p1, int timeout_ms, int app_id, int container_id,
                             unsigned int alg_id, const unsigned char* pub, int pub_len,
                             const unsigned char* tmp, int tmp_len, const unsigned char* id,
                             int id_len, const unsigned char* sponsor_id, int sponsor_id_len,
                             unsigned char* out, int* out_len, unsigned int* key_handle) {
  if (!out_len) return rx::cmd::refuse();
  return split_answer(h,
                      apdu_ptr(keys().create_apdu_gen_agreement_data_and_key(
                          p1, app_id, container_id, alg_id, pub, pub_len, tmp, tmp_len, id,
                          id_len, sponsor_id, sponsor_id_len, timeout_ms)),
                      num_at::tail, 4, out, out_len, key_handle);
}

int app_gen_agreement_data_and_key_with_ecc(void* h, int app_id, int container_id,
                                            unsigned int alg_id, const unsigned char* pub,
                                            int pub_len, const unsigned char* tmp, int tmp_len,
                                            const unsigned char* id, int id_len,
                                            const unsigned char* sponsor_id, int sponsor_id_len,
                                            unsigned char* out, int* out_len,
                                            unsigned int* key_handle) {
  return agreement_and_key(h, 0, k_agreement_timeout_ms, app_id, container_id, alg_id, pub,
                           pub_len, tmp, tmp_len, id, id_len, sponsor_id, sponsor_id_len, out,
                           out_len, key_handle);
}

int app_gen_agreement_data_and_key_with_ecc_ex(void* h, int app_id, int container_id, int flag,
                                               unsigned int alg_id, const unsigned char* pub,
                                               int pub_len, const unsigned char* tmp, int tmp_len,
                                               const unsigned char* id, int id_len,
                                               const unsigned char* sponsor_id,
                                               int sponsor_id_len, unsigned char* out,
                                               int* out_len, unsigned int* key_handle) {
  // flag 0 gives p1 1, and any other flag gives p1 0 (flag 5 acts like the plain form's p1). The
  // timeout here is 0 rather than 2000.
  return agreement_and_key(h, flag == 0 ? 1 : 0, 0, app_id, container_id, alg_id, pub, pub_len,
                           tmp, tmp_len, id, id_len, sponsor_id, sponsor_id_len, out, out_len,
                           key_handle);
}

// The answer must hold at least 4 bytes. The first four, big-endian, become the key handle, and
// any further bytes are ignored. Example: 00 00 01 00 gives 256.
static int key_with_ecc(void* h, int p1, int app_id, int container_id, unsigned int handle,
                        const unsigned char* pub, int pub_len, const unsigned char* tmp,
                        int tmp_len, const unsigned char* id, int id_len,
                        unsigned int* key_handle) {
  // Checked before the record is built, so a null output sends nothing.
  if (!key_handle) return rx::cmd::refuse();
  apdu_ptr a(keys().create_apdu_gen_key_with_ecc(p1, app_id, container_id, handle, pub, pub_len,
                                                 tmp, tmp_len, id, id_len));
  if (!a) return rx::cmd::refuse();
  int r = rx::cmd::exchange(h, a.get());
  if (r == 0) r = rx::cmd::judge();
  if (r == 0) {
    int n = 0;
    const unsigned char* p = a->get_response_data(&n);
    // A short answer is a decode failure (1 with 0x8005), as in split_answer.
    if (!p || n < 4) {
      g_last_sw = SW_DECODE_FAILED;
      r = 1;
    } else {
      *key_handle = static_cast<unsigned int>(p[0]) << 24 | static_cast<unsigned int>(p[1]) << 16 |
                    static_cast<unsigned int>(p[2]) << 8 | p[3];
    }
  }
  rx::cmd::wipe(a.get());
  return r;
}

int app_gen_key_with_ecc(void* h, int app_id, int container_id, unsigned int handle,
                         const unsigned char* pub, int pub_len, const unsigned char* tmp,
                         int tmp_len, const unsigned char* id, int id_len,
                         unsigned int* key_handle) {
  return key_with_ecc(h, 0, app_id, container_id, handle, pub, pub_len, tmp, tmp_len, id, id_len,
                      key_handle);
}

int app_gen_key_with_ecc_ex(void* h, int app_id, int container_id, int flag, unsigned int handle,
                            const unsigned char* pub, int pub_len, const unsigned char* tmp,
                            int tmp_len, const unsigned char* id, int id_len,
                            unsigned int* key_handle) {
  // flag 0 maps to p1 1 and anything else to 0, as in the _ex agreement form; app_gen_key_with_ecc
  // always uses 0.
  return key_with_ecc(h, flag == 0 ? 1 : 0, app_id, container_id, handle, pub, pub_len, tmp,
                      tmp_len, id, id_len, key_handle);
}

}  // extern "C"
