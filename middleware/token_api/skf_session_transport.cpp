// Session keys under public keys: SKF_RSAExportSessionKey(ByHandle),
// SKF_ECCExportSessionKey(ByHandle, ByHandleEx), and session keys from
// ciphers: SKF_ImportSessionKey(Ex), SKF_ImportSessionKeyWithKey.
//
// A key the token made for an export gets its object only when the export
// is delivered; a length query, a short buffer or an answer that does not
// fit destroys the token's key again, so no key is left without a handle.
#include <cstddef>
#include <cstring>

#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "skf_transport.h"
#include "token_api/blob_convert.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_asym_internal.h"
#include "token_api/skf_call.h"
#include "token_api/skf_keypair_util.h"
#include "token_api/skf_keys.h"

namespace rx {
namespace skf {

namespace {

// Capacity of the answer buffer for an RSA-wrapped session key; the answer must then equal the
// modulus size, pub->BitLen / 8, for example 256 bytes for a 2048-bit key.
constexpr size_t k_rsa_wrapped_max = 1024;
// Capacity of the answer buffer given to the token for an ECC export; the answer is then trimmed
// to the length the token reports.
constexpr size_t k_ecc_answer_max = 229;
// Upper bound on cipher bytes copied into the caller's ECCCIPHERBLOB; a longer answer fails the
// export.
constexpr size_t k_export_cipher_max = 64;
// cipher_len_of requires at least this many bytes before it reads CipherLen, and the cipher bytes
// follow them.
constexpr size_t k_ecc_cipher_fixed = offsetof(ECCCIPHERBLOB, Cipher);  // 164
// Read with memcpy because the caller's byte buffer need not be aligned for a ULONG.
constexpr size_t k_cipher_len_at = offsetof(ECCCIPHERBLOB, CipherLen);  // 160
// Bound for an imported cipher: the announced CipherLen in SM2 containers, or the raw data length
// in other containers.
constexpr ULONG k_import_cipher_max = 1024;
// Capacity for the plaintext of a library-side decryption; the decryption reports the real length
// through its in/out length argument.
constexpr ULONG k_plain_buf = 256;
// Used by import_with_key in place of a token-assigned id, because that key's value is held in its
// object.
constexpr uint32_t k_held_key_id = 10;  // a key whose value the library keeps
// Compared with container_type: an RSA container always goes straight to import_ex from
// import_session_key.
constexpr ULONG k_type_rsa = 1;
// An SM2 container makes import_ex parse the data as an ECCCIPHERBLOB instead of passing it
// through raw.
constexpr ULONG k_type_sm2 = 2;

// Destroys the token-side session key by id; called on each path where the token made a key but no
// handle is returned.
void drop_token_key(const cont_target& c, int key_id) {
  app_destroy_session_key(c.t, c.app_id, c.cont_id, key_id);
}

// Wraps a token key id in a container-owned gm_sc_key and returns its handle. If the object cannot
// be created, the token's key is destroyed, so no token key is left without an object.
ULONG new_key_object(const cont_target& c, int key_id, ULONG alg, HANDLE* out) {
  gm_sc_key* k = c.cont->create_session_key(static_cast<uint32_t>(key_id), alg);
  if (!k) {
    drop_token_key(c, key_id);
    return SAR_MEMORYERR;
  }
  // Tags the key object with its container's id.
  k->set_cont_id(c.cont->get_cont_id());
  *out = k->get_handle();
  return SAR_OK;
}

// The session key's container as a command target.
ULONG key_target(HANDLE h, key_ref* k, cont_target* c) {
  *k = find_key(h);
  // The key handle resolves to its device, application and container, so commands on this key go
  // to the container that holds it.
  if (!k->key) return SAR_INVALIDHANDLEERR;
  c->dev = k->dev;
  c->app = k->app;
  c->cont = k->cont;
  c->t = k->dev->get_transport();
  c->app_id = k->app->get_app_id();
  c->cont_id = static_cast<int>(k->cont->get_cont_id());
  return SAR_OK;
}

// A cipher record of 1..64 cipher bytes into the caller's structure.
bool export_cipher(const std::vector<unsigned char>& rec, ECCCIPHERBLOB* out) {
  // The record needs at least one cipher byte after its head; a head-only or shorter answer is
  // rejected.
  if (rec.size() <= blob::k_ecc_cipher_head) return false;
  // The cipher length is what follows the head; for example, head plus 32 bytes gives n = 32.
  const size_t n = rec.size() - blob::k_ecc_cipher_head;
  return n <= k_export_cipher_max && blob::reverse_to_ecc_cipher(rec.data(), rec.size(), n, out);
}

// The token generates a session key and wraps it under pub in one command. The key's object and
// handle are created last, only once the wrapped bytes are in the caller's buffer.
ULONG rsa_export(HCONTAINER h, ULONG alg, const RSAPUBLICKEYBLOB* pub, BYTE* out, ULONG* len,
                 HANDLE* key) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  // out may be null: that makes a length query, answered below.
  if (ULONG rv = require(ptr_ok(pub), ptr_ok(key), ptr_ok(len))) return rv;
  alg = convert_alg_id(alg);
  blob::bytes rec;
  // A public key blob that cannot be turned into the token's record is a parameter error; the
  // algorithm is validated after conversion.
  if (!check_symm_algid(alg) || !blob::rsa_public_record(*pub, &rec)) return SAR_INVALIDPARAMERR;
  wiped_bytes w;
  w.v.assign(k_rsa_wrapped_max, 0);
  // In: buffer capacity. Out: the length the token wrote.
  int n = static_cast<int>(w.v.size());
  // Stays -1 unless the token reports an id.
  int key_id = -1;
  const int r = app_rsa_export_session_key(c.t, c.app_id, c.cont_id, static_cast<unsigned>(alg),
                                           rec.data(), static_cast<int>(rec.size()), &key_id,
                                           w.v.data(), &n);
  // The answer did not fit 1024 bytes, but the token may already have made the key, so it is
  // destroyed before failing.
  if (r == RX_APP_BUFFER_TOO_SMALL) {
    drop_token_key(c, key_id);
    return SAR_FAIL;
  }
  // Other token errors are mapped to SAR codes without a destroy call.
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // A wrapped key must be exactly one modulus long; any other length discards the new key.
  if (n != static_cast<int>(pub->BitLen / 8)) {
    drop_token_key(c, key_id);
    return SAR_FAIL;
  }
  // A length query (null out) or a short buffer also destroys the new key and reports the needed
  // length. A query returns SAR_OK, a short buffer SAR_BUFFER_TOO_SMALL, and the repeated call
  // makes a fresh key.
  if (!out || *len < static_cast<ULONG>(n)) {
    drop_token_key(c, key_id);
    const bool query = !out;
    *len = static_cast<ULONG>(n);
    return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  // The bytes are copied before the object is created. If new_key_object then fails, out holds a
  // wrapped key whose token key is already destroyed.
  std::memcpy(out, w.v.data(), static_cast<size_t>(n));
  *len = static_cast<ULONG>(n);
  return new_key_object(c, key_id, alg, key);
}

// Re-wraps an existing session key, identified by its token id, under pub. The token makes no new
// key here, so no path needs to destroy one.
ULONG rsa_export_by_handle(HANDLE h, const RSAPUBLICKEYBLOB* pub, BYTE* out, ULONG* len) {
  key_ref k;
  cont_target c;
  if (ULONG rv = key_target(h, &k, &c)) return rv;
  if (ULONG rv = require(ptr_ok(pub), ptr_ok(len))) return rv;
  blob::bytes rec;
  if (!blob::rsa_public_record(*pub, &rec)) return SAR_INVALIDPARAMERR;
  wiped_bytes w;
  // The lambda issues the export for the key's token id. On SAR_OK, w holds the answer and its
  // size is the answer length used below.
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        return app_rsa_export_session_key_ex(c.t, c.app_id, c.cont_id,
                                             static_cast<int>(k.key->get_key_id()), rec.data(),
                                             static_cast<int>(rec.size()), b, n);
      },
      k_rsa_wrapped_max, &w);
  if (rv != SAR_OK) return rv;
  // The same modulus-length rule as rsa_export.
  if (w.v.size() != pub->BitLen / 8) return SAR_FAIL;
  // output delivers w.v through out and len.
  return output(w.v, out, len);
}

// Unlike rsa_export, out is mandatory: there is no length query, and the new key is kept only when
// its cipher fits the caller's ECCCIPHERBLOB.
ULONG ecc_export(HCONTAINER h, ULONG alg, const ECCPUBLICKEYBLOB* pub, ECCCIPHERBLOB* out,
                 HANDLE* key) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(pub), ptr_ok(out), ptr_ok(key))) return rv;
  alg = convert_alg_id(alg);
  if (!check_symm_algid(alg)) return SAR_INVALIDPARAMERR;
  blob::bytes rec;
  blob::ecc_public_record(*pub, &rec);
  wiped_bytes a;
  a.v.assign(k_ecc_answer_max, 0);
  int n = static_cast<int>(a.v.size());
  int key_id = -1;
  const int r = app_ecc_export_session_key(c.t, c.app_id, c.cont_id, static_cast<unsigned>(alg),
                                           rec.data(), static_cast<int>(rec.size()), a.v.data(),
                                           &n, &key_id);
  if (r == RX_APP_BUFFER_TOO_SMALL) {
    drop_token_key(c, key_id);
    return SAR_FAIL;
  }
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // Trims the buffer to the token's answer length, so export_cipher measures only the record.
  a.v.resize(static_cast<size_t>(n));
  // A record that will not convert, or carries more than 64 cipher bytes, discards the token's new
  // key.
  if (!export_cipher(a.v, out)) {
    drop_token_key(c, key_id);
    return SAR_FAIL;
  }
  // The object is created only after out is filled.
  return new_key_object(c, key_id, alg, key);
}

// p1 picks the token command. SKF_ECCExportSessionKeyByHandleEx passes true
// (app_ecc_export_session_key2), and SKF_ECCExportSessionKeyByHandle passes false
// (app_ecc_export_session_key_ex).
ULONG ecc_export_by_handle(HANDLE h, const ECCPUBLICKEYBLOB* pub, ECCCIPHERBLOB* out, bool p1) {
  key_ref k;
  cont_target c;
  if (ULONG rv = key_target(h, &k, &c)) return rv;
  if (ULONG rv = require(ptr_ok(pub), ptr_ok(out))) return rv;
  blob::bytes rec;
  blob::ecc_public_record(*pub, &rec);
  wiped_bytes a;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        auto fn = p1 ? app_ecc_export_session_key2 : app_ecc_export_session_key_ex;
        return fn(c.t, c.app_id, c.cont_id, static_cast<int>(k.key->get_key_id()), rec.data(),
                  static_cast<int>(rec.size()), b, n);
      },
      k_ecc_answer_max, &a);
  if (rv != SAR_OK) return rv;
  // Nothing to destroy on failure: the key existed before this call.
  return export_cipher(a.v, out) ? SAR_OK : SAR_FAIL;
}

// CipherLen of an ECCCIPHERBLOB in `len` bytes of data: false when the data
// is shorter than the fixed part or than the cipher it announces.
bool cipher_len_of(const BYTE* data, ULONG len, ULONG* cipher_len) {
  // Data shorter than the fixed part cannot hold CipherLen.
  if (len < k_ecc_cipher_fixed) return false;
  std::memcpy(cipher_len, data + k_cipher_len_at, sizeof *cipher_len);
  // The subtraction cannot wrap because the earlier check ensured len >= the fixed part; for
  // example, len 200 allows a CipherLen of at most 36.
  return *cipher_len <= len - k_ecc_cipher_fixed;
}

// Imports a wrapped session key through the token. An SM2 container's data is an ECCCIPHERBLOB
// converted to the token's record; any other container's data is sent as is. The returned token id
// then gets a key object.
ULONG import_ex(HCONTAINER h, ULONG key_type, ULONG alg, const BYTE* data, ULONG len,
                HANDLE* out) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(data), ptr_ok(out))) return rv;
  alg = convert_alg_id(alg);
  if (!check_symm_algid(alg)) return SAR_INVALIDPARAMERR;
  ULONG type = 0;
  if (ULONG rv = container_type(h, &type)) return rv;
  wiped_bytes rec;
  if (type == k_type_sm2) {
    ULONG n = 0;
    // CipherLen must be 1..1024 and fit inside len; otherwise it is a data length error.
    if (!cipher_len_of(data, len, &n) || n == 0 || n > k_import_cipher_max) return SAR_INDATALENERR;
    blob::reverse_ecc_cipher(*reinterpret_cast<const ECCCIPHERBLOB*>(data), k_import_cipher_max,
                             &rec.v);
  } else {
    // Raw data for non-SM2 containers must be 1..1024 bytes.
    if (len == 0 || len > k_import_cipher_max) return SAR_INDATALENERR;
    rec.v.assign(data, data + len);
  }
  int key_id = 0;
  // key_type is passed through key_selector before it reaches the token.
  const int r = app_import_session_key(c.t, c.app_id, c.cont_id, key_selector(key_type),
                                       static_cast<unsigned>(alg), rec.v.data(),
                                       static_cast<int>(rec.v.size()), &key_id);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // If the object cannot be created, new_key_object destroys the imported token key.
  return new_key_object(c, key_id, alg, out);
}

// RSA containers, and SM2 ciphers whose CipherLen is 16, are imported by the token with key type
// 0. Any other SM2 cipher is decrypted by ecc_prv_key_decrypt, and the key is set from the
// plaintext.
ULONG import_session_key(HCONTAINER h, ULONG alg, const BYTE* data, ULONG len, HANDLE* out) {
  gm_sc_app* app = nullptr;
  // find_container also yields the owning application, which is used for the flag change below.
  if (!find_container(h, nullptr, &app)) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(data), ptr_ok(out))) return rv;
  ULONG type = 0;
  if (ULONG rv = container_type(h, &type)) return rv;
  if (type == k_type_rsa) return import_ex(h, 0, alg, data, len, out);
  ULONG n = 0;
  // Too short for an ECCCIPHERBLOB, or announcing more cipher than len holds.
  if (!cipher_len_of(data, len, &n)) return SAR_INDATALENERR;
  // A 16-byte cipher goes to the token import. Only other lengths take the decrypt path below.
  if (n == 16) return import_ex(h, 0, alg, data, len, out);
  const ULONG sym = convert_alg_id(alg);
  if (!check_symm_algid(sym)) return SAR_INVALIDPARAMERR;
  // The token checks the exchange key's rights itself: the application's
  // PIN-check flag is dropped, as VKF_SetContainerExtAtttr(0x80002001) does.
  if (app) app->set_pin_check(0);
  wiped_bytes plain;
  plain.v.assign(k_plain_buf, 0);
  ULONG pl = k_plain_buf;
  // On entry pl is the 256-byte capacity; on return it is the plaintext length.
  if (ULONG rv = ecc_prv_key_decrypt(h, SAR_OK, 0, reinterpret_cast<const ECCCIPHERBLOB*>(data),
                                     plain.v.data(), &pl))
    return rv;
  // The plaintext must hold at least one key of the algorithm, for example 16 bytes for a 16-byte
  // key; a shorter result is rejected.
  if (pl < static_cast<ULONG>(gm_sc_key::get_key_size(sym))) return SAR_INDATALENERR;
  return set_session_key(h, plain.v.data(), sym, out);
}

// Decrypts the cipher with the container's exchange key and returns the whole plaintext to the
// caller. The first key-size bytes become the value of a new key object under k_held_key_id, so
// the token keeps no key here.
ULONG import_with_key(HCONTAINER h, ULONG alg, const ECCCIPHERBLOB* cipher, HANDLE* out,
                      BYTE* key, ULONG* key_len) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(cipher), ptr_ok(out), ptr_ok(key), ptr_ok(key_len))) return rv;
  alg = convert_alg_id(alg);
  if (!check_symm_algid(alg)) return SAR_INVALIDPARAMERR;
  wiped_bytes plain;
  plain.v.assign(k_plain_buf, 0);
  ULONG pl = k_plain_buf;
  if (ULONG rv = ecc_prv_key_decrypt(h, SAR_USER_NOT_LOGGED_IN, k_sel_exchange, cipher,
                                     plain.v.data(), &pl))
    return rv;
  // The key size of the converted algorithm; plaintext beyond it goes to the caller but not into
  // the key object.
  const ULONG ks = static_cast<ULONG>(gm_sc_key::get_key_size(alg));
  if (pl < ks) return SAR_INDATALENERR;
  // There is no query mode because key must be non-null. A short buffer reports pl, and no object
  // is created.
  if (*key_len < pl) {
    *key_len = pl;
    return SAR_BUFFER_TOO_SMALL;
  }
  // Created only after all checks pass; on failure nothing exists on the token to clean up.
  gm_sc_key* k = c.cont->create_session_key(k_held_key_id, alg);
  if (!k) return SAR_MEMORYERR;
  k->set_cont_id(c.cont->get_cont_id());
  // Only ks bytes are stored, while the caller receives all pl bytes.
  k->set_key_value(plain.v.data(), ks);
  std::memcpy(key, plain.v.data(), pl);
  *key_len = pl;
  *out = k->get_handle();
  return SAR_OK;
}

}  // namespace

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

RX_EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                        RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen, HANDLE* phSessionKey) {
  // skf_call runs the body under the process lock and returns its result.
  return skf_call(
      [&] { return rsa_export(hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey); });
}

RX_EXPORT ULONG SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                                BYTE* pbData, ULONG* pulDataLen) {
  return skf_call([&] { return rsa_export_by_handle(hSessionKey, pPubKey, pbData, pulDataLen); });
}

RX_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                        ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                        HANDLE* phSessionKey) {
  return skf_call([&] { return ecc_export(hContainer, ulAlgId, pPubKey, pData, phSessionKey); });
}

RX_EXPORT ULONG SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                PECCCIPHERBLOB pData) {
  // false selects app_ecc_export_session_key_ex.
  return skf_call([&] { return ecc_export_by_handle(hSessionKey, pPubKey, pData, false); });
}

RX_EXPORT ULONG SKF_ECCExportSessionKeyByHandleEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                  PECCCIPHERBLOB pData) {
  // true selects app_ecc_export_session_key2.
  return skf_call([&] { return ecc_export_by_handle(hSessionKey, pPubKey, pData, true); });
}

RX_EXPORT ULONG SKF_ImportSessionKeyEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulAlgId,
                                       BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
  return skf_call([&] {
    return import_ex(hContainer, ulKeyType, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
  });
}

RX_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                     ULONG ulWrapedLen, HANDLE* phKey) {
  return skf_call([&] {
    return import_session_key(hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
  });
}

RX_EXPORT ULONG SKF_ImportSessionKeyWithKey(HCONTAINER hContainer, ULONG /*ulReserved*/,
                                            ULONG ulAlgId, ECCCIPHERBLOB* pCipher,
                                            ULONG /*ulReserved2*/, HANDLE* phKey, BYTE* pbKey,
                                            ULONG* pulKeyLen) {
  // Unlike the other entries here, this body runs through skf_call_unlocked.
  return skf_call_unlocked(
      [&] { return import_with_key(hContainer, ulAlgId, pCipher, phKey, pbKey, pulKeyLen); });
}

}  // extern "C"
