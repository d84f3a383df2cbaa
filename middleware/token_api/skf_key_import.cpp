// Wrapped key-pair imports: SKF_ImportRSAKeyPair and its forms (the token
// unwraps, or the library unwraps a DER private key), and the enveloped SM2
// key pair of SKF_ImportECCKeyPair.
//
// The DER forms work through the internal functions of the session-key,
// cipher and RSA shells; the temporary session key they make is closed on
// every path once it exists. Unwrapped keys, decrypted DER and parsed key
// structures are wiped before they go.
#include <openssl/crypto.h>

#include <cstring>

#include "pkcs11/p11_der_private_key.h"
#include "rx7100_app.h"
#include "rx7100_asym.h"
#include "rx7100_crypto.h"
#include "skf_transport.h"
#include "token_api/blob_convert.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_asym_internal.h"
#include "token_api/skf_call.h"
#include "token_api/skf_handle.h"
#include "token_api/skf_keypair_util.h"
#include "token_api/skf_keys.h"

namespace rx {
namespace skf {

namespace {

constexpr size_t k_blob_len = sizeof(RSAPRIVATEKEYBLOB);  // 1164
// Room for the unwrapped symmetric key produced by the RSA decryption.
constexpr ULONG k_unwrap_buf = 256;
// Bounds the encrypted DER and sizes the buffer for the decrypted DER.
constexpr ULONG k_der_buf = 2048;
// Upper bound of the wrapped key length; the lower bound is 1.
constexpr ULONG k_wrapped_max = 1024;
constexpr ULONG k_import_exchange = 1;  // the pair ImportRSAKeyPair fills
// Algorithm used in place of the caller's id when the _RUZU form widens the key.
constexpr ULONG k_3des_cbc3 = 0x80000242;

// Ids for which import_der, with ruzu set, widens the key to k_3des_cbc3 instead of converting the
// id. The dispatch also sends them there.
bool ruzu_alg(ULONG alg) { return alg == 0x2002 || alg == 0x1002; }

// A private key structure wiped when it goes.
struct wiped_blob {
  // Zeroed when made so that a failed parse leaves no stale bytes, and cleansed on every return
  // path.
  RSAPRIVATEKEYBLOB b;
  wiped_blob() { std::memset(&b, 0, sizeof b); }
  ~wiped_blob() { OPENSSL_cleanse(&b, sizeof b); }
};

// The IV of the DER forms: zero, sent as one block for the chaining modes
// (the token takes no IV only in ECB).
void zero_iv(ULONG alg, BLOCKCIPHERPARAM* p) {
  // Zeroing everything first gives ECB an IVLen of 0 and the chaining modes an all-zero IV of one
  // block.
  std::memset(p, 0, sizeof *p);
  // The low four bits of the id give the mode, and 1 is the value treated as ECB here.
  const uint32_t mode = alg & 0x0F;
  if (mode != 1) p->IVLen = static_cast<ULONG>(gm_sc_key::get_block_size(alg));
}

// Wrapped key present and 1 to 1024 bytes; encrypted data present and not empty.
ULONG wrapped_args(const BYTE* wrapped, ULONG wlen, const BYTE* enc, ULONG elen) {
  return require(ptr_ok(wrapped), len_in(wlen, 1, k_wrapped_max), ptr_ok(enc), elen > 0);
}

// In the unwrapped form, the data is itself an RSAPRIVATEKEYBLOB.
ULONG import_plain(HCONTAINER h, const BYTE* data, ULONG len) {
  if (!find_container(h, nullptr, nullptr)) return SAR_INVALIDHANDLEERR;
  // Longer data is accepted, but only the first 1164 bytes are used.
  if (!data || len < k_blob_len) return SAR_INDATALENERR;
  wiped_blob blob;
  // The import works from a copy that is cleansed on return, not from the caller's buffer.
  std::memcpy(&blob.b, data, k_blob_len);
  return import_ext_rsa_keypair(h, 0, &blob.b);
}

// The whole unwrapping happens on the token in one command.
ULONG import_raw(HCONTAINER h, ULONG alg, const BYTE* wrapped, ULONG wlen, const BYTE* enc,
                 ULONG elen) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  // Login is checked on the application object after the handle is resolved.
  if (!c.app->get_user_logged_in()) return SAR_USER_NOT_VERIFIED;
  if (ULONG rv = wrapped_args(wrapped, wlen, enc, elen)) return rv;
  alg = convert_alg_id(alg);
  if (!check_symm_algid(alg)) return SAR_INVALIDPARAMERR;
  // Lengths above 24 bits are refused before the int cast.
  if (elen > 0xFFFFFF) return SAR_INDATALENERR;
  const int r = app_import_rsa_keypair(c.t, c.app_id, c.cont_id, static_cast<unsigned>(alg), wrapped,
                                       static_cast<int>(wlen), k_import_exchange, enc,
                                       static_cast<int>(elen));
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// Decrypts with the temporary key and parses the DER: PKCS#5 padding first,
// then none when the first attempt fails or does not give a key.
ULONG decrypt_and_parse(HANDLE key, BLOCKCIPHERPARAM p, const BYTE* enc, ULONG elen,
                        RSAPRIVATEKEYBLOB* blob) {
  ULONG rv = SAR_FAIL;
  // p is a copy, so setting PaddingType and re-initialising on each pass leaves the caller's
  // parameter untouched.
  for (ULONG padding : {1u, 0u}) {
    p.PaddingType = padding;
    wiped_bytes der;
    // A fresh wiped buffer each pass. dlen goes in as its size and comes back as the plaintext
    // length.
    der.v.assign(k_der_buf, 0);
    ULONG dlen = k_der_buf;
    rv = cipher_init(key, p, false);
    if (rv == SAR_OK) rv = cipher_decrypt(key, enc, elen, der.v.data(), &dlen);
    // A cipher failure moves on to the next padding; after the last pass, that error is returned.
    if (rv != SAR_OK) continue;
    if (parse_key_to_RSAPRIVATEKEYBLOB(der.v.data(), dlen, blob) == 0) return SAR_OK;
    // The data decrypted but did not parse, so the result stays SAR_INDATAERR unless the next pass
    // succeeds.
    rv = SAR_INDATAERR;
  }
  return rv;
}

// SKF_ImportRSAKeyPairDER (ruzu false) and _RUZU (true).
ULONG import_der(HCONTAINER h, ULONG alg, const BYTE* wrapped, ULONG wlen, const BYTE* enc,
                 ULONG elen, bool ruzu) {
  if (!find_container(h, nullptr, nullptr)) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = wrapped_args(wrapped, wlen, enc, elen)) return rv;
  // Encrypted data longer than the DER buffer is refused before any unwrapping.
  if (elen > k_der_buf) return SAR_INDATALENERR;
  // Widening needs both the _RUZU entry and a ruzu_alg id; every other id is converted as usual.
  const bool widen = ruzu && ruzu_alg(alg);
  const ULONG sym = widen ? k_3des_cbc3 : convert_alg_id(alg);
  if (!check_symm_algid(sym)) return SAR_INVALIDPARAMERR;
  wiped_bytes key;
  key.v.assign(k_unwrap_buf, 0);
  ULONG klen = k_unwrap_buf;
  // The exchange key pair decrypts the wrapped key into key, and klen comes back as its length.
  if (ULONG rv = rsa_decrypt(h, k_import_exchange, wrapped, wlen, key.v.data(), &klen)) return rv;
  BLOCKCIPHERPARAM p;
  zero_iv(sym, &p);
  if (widen) {
    // The 16-byte 2-key 3DES key as a 3-key one: K1 K2 K1.
    if (klen < 16) return SAR_INDATALENERR;
    // Bytes 16 to 23 receive K1, giving 24 bytes of K1 K2 K1 in the 256-byte buffer.
    std::memcpy(key.v.data() + 16, key.v.data(), 8);
    // The widened form uses the IV 00 01 02 .. 07 instead of zero.
    for (int i = 0; i < 8; ++i) p.IV[i] = static_cast<BYTE>(i);
    p.IVLen = 8;
  } else if (klen < static_cast<ULONG>(gm_sc_key::get_key_size(sym))) {
    return SAR_INDATALENERR;
  }
  HANDLE hk = nullptr;
  // From here on, hk is closed on every path.
  if (ULONG rv = set_session_key(h, key.v.data(), sym, &hk)) return rv;
  wiped_blob blob;
  ULONG rv = decrypt_and_parse(hk, p, enc, elen, &blob.b);
  // Closed before the result is checked, whether parsing worked or not.
  close_handle(hk);
  if (rv != SAR_OK) return rv;
  // The parsed key goes through the external RSA key-pair import, and blob is wiped on return.
  return import_ext_rsa_keypair(h, 0, &blob.b);
}

// One decryption with direct commands: init, whole-block updates, the last
// block with the final command.
ULONG direct_decrypt(const cont_target& c, int key_id, ULONG sym, ULONG padding, const BYTE* enc,
                     ULONG elen, wiped_bytes* out) {
  // Works with the key number on the token directly rather than through a key handle.
  BLOCKCIPHERPARAM p;
  zero_iv(sym, &p);
  int r = app_decrypt_init(c.t, c.app_id, c.cont_id, key_id, p.IV, static_cast<int>(p.IVLen),
                           padding, 0);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  const size_t bs = static_cast<size_t>(gm_sc_key::get_block_size(sym));
  const int max = get_max_transmit_len();
  // Pieces are the largest multiple of the block size within the transmit limit, or one block if
  // the limit is unknown or smaller. A limit of 250 with 16-byte blocks gives 240.
  const size_t piece_max = max > 0 && static_cast<size_t>(max) >= bs ? static_cast<size_t>(max) / bs * bs : bs;
  out->v.clear();
  // Room for one piece plus two blocks of output.
  std::vector<unsigned char> buf(piece_max + 2 * bs);
  for (size_t off = 0; off < elen;) {
    const size_t rest = elen - off;
    // Updates stop one block short, so the final command gets at most one block. For example, 48
    // bytes with 16-byte blocks and a piece_max of 240 give an update of 32 bytes, then a final of
    // 16.
    const bool last = rest <= bs;
    const size_t n = last ? rest : std::min(piece_max, rest - bs);
    int got = static_cast<int>(buf.size());
    auto fn = last ? app_decrypt_final : app_decrypt_update;
    r = fn(c.t, c.app_id, c.cont_id, key_id, enc + off, static_cast<int>(n), buf.data(), &got);
    if (r != RX_APP_OK) {
      OPENSSL_cleanse(buf.data(), buf.size());
      // buf is cleansed before any error return, and a too-small buffer becomes SAR_FAIL.
      return r == RX_APP_BUFFER_TOO_SMALL ? SAR_FAIL : app_result_to_sar(r);
    }
    // Only the returned length is appended, and buf is reused for the next piece.
    out->v.insert(out->v.end(), buf.begin(), buf.begin() + got);
    off += n;
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return SAR_OK;
}

// The _R form: the token decrypts the wrapped key with PKCS#1, the key is loaded into the
// container by number, and the DER is decrypted with direct commands.
ULONG import_der_direct(HCONTAINER h, ULONG alg, const BYTE* wrapped, ULONG wlen, const BYTE* enc,
                        ULONG elen) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (!c.app->get_user_logged_in()) return SAR_USER_NOT_VERIFIED;
  if (ULONG rv = wrapped_args(wrapped, wlen, enc, elen)) return rv;
  const ULONG sym = convert_alg_id(alg);
  if (!check_symm_algid(sym)) return SAR_INVALIDPARAMERR;
  // The data must be whole blocks and at most 2048 bytes: with 16-byte blocks, 1200 passes and
  // 1201 fails.
  if (elen % static_cast<ULONG>(gm_sc_key::get_block_size(sym)) != 0 || elen > k_der_buf)
    return SAR_INDATALENERR;
  wiped_bytes key;
  // token_answer fills key through a buffer of k_unwrap_buf bytes.
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        return app_rsa_decrypt_pkcs1(c.t, c.app_id, c.cont_id, k_import_exchange, wrapped,
                                     static_cast<int>(wlen), b, n);
      },
      k_unwrap_buf, &key);
  if (rv != SAR_OK) return rv;
  const int key_size = gm_sc_key::get_key_size(sym);
  // Only the first key_size bytes are loaded, so longer unwrapped keys are cut.
  if (key.v.size() < static_cast<size_t>(key_size)) return SAR_INDATALENERR;
  int key_id = 0;
  int r = app_set_container_session_key(c.t, c.app_id, c.cont_id, static_cast<unsigned>(sym),
                                        key.v.data(), key_size, &key_id);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  wiped_blob blob;
  rv = SAR_FAIL;
  // The same two paddings as decrypt_and_parse, and a successful parse leaves the loop with rv
  // equal to SAR_OK.
  for (ULONG padding : {1u, 0u}) {
    wiped_bytes der;
    rv = direct_decrypt(c, key_id, sym, padding, enc, elen, &der);
    if (rv != SAR_OK) continue;
    if (parse_key_to_RSAPRIVATEKEYBLOB(der.v.data(), der.v.size(), &blob.b) == 0) break;
    rv = SAR_INDATAERR;
  }
  // The token key is destroyed whatever the loop's outcome. A decrypt or parse error is reported
  // ahead of a destroy error.
  r = app_destroy_session_key(c.t, c.app_id, c.cont_id, key_id);
  if (rv != SAR_OK) return rv;
  if (r != RX_APP_OK) return app_result_to_sar(r);
  return import_ext_rsa_keypair(h, 0, &blob.b);
}

// Routes by argument shape: no wrapped key with alg 0 and length 0 is the plain blob; ruzu_alg ids
// are widened DER; a length matching the rounded blob size is the raw token unwrap; anything else
// is DER.
ULONG import_rsa_dispatch(HCONTAINER h, ULONG alg, const BYTE* wrapped, ULONG wlen,
                          const BYTE* enc, ULONG elen) {
  if (!wrapped && alg == 0 && wlen == 0) return import_plain(h, enc, elen);
  if (ruzu_alg(alg)) return import_der(h, alg, wrapped, wlen, enc, elen, true);
  const ULONG sym = convert_alg_id(alg);
  if (!check_symm_algid(sym)) {
    // With a bad algorithm, an unknown container is reported first.
    if (!find_container(h, nullptr, nullptr)) return SAR_INVALIDHANDLEERR;
    return SAR_INVALIDPARAMERR;
  }
  const size_t k = static_cast<size_t>(gm_sc_key::get_key_size(sym));
  // The raw length is the blob size rounded up to the next multiple of the key size: a key size of
  // 16 gives 16 * (1164/16 + 1) = 16 * 73 = 1168.
  if (elen == k * (k_blob_len / k + 1)) return import_raw(h, alg, wrapped, wlen, enc, elen);
  return import_der(h, alg, wrapped, wlen, enc, elen, false);
}

ULONG import_ecc(HCONTAINER h, ENVELOPEDKEYBLOB* blob) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(blob))) return rv;
  if (!c.app->get_user_logged_in()) return SAR_USER_NOT_VERIFIED;
  // CipherLen must be 1 to blob::k_enveloped_cipher_max.
  const ULONG n = blob->ECCCipherBlob.CipherLen;
  if (n == 0 || n > blob::k_enveloped_cipher_max) return SAR_INDATALENERR;
  // An ulBits value above 256 is capped in the caller's own structure before conversion.
  if (blob->ulBits > 256) blob->ulBits = 256;
  wiped_bytes rec;
  // The enveloped blob becomes the token's record in a wiped buffer, and a failed conversion
  // counts as a length error.
  if (!blob::reverse_ecc_enveloped_keyblob(*blob, &rec.v)) return SAR_INDATALENERR;
  const int r = app_import_ecc_keypair(c.t, c.app_id, c.cont_id, rec.v.data(),
                                       static_cast<int>(rec.v.size()));
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

}  // namespace

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

// Each entry runs under the process lock through skf_call.
RX_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                     ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                     ULONG ulEncryptedDataLen) {
  return skf_call([&] {
    return import_rsa_dispatch(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                               pbEncryptedData, ulEncryptedDataLen);
  });
}

// The named forms skip the dispatch and go straight to a single path.
RX_EXPORT ULONG SKF_ImportRSAKeyPairRAW(HCONTAINER hContainer, ULONG ulSymAlgId,
                                        BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                        BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return skf_call([&] {
    return import_raw(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                      ulEncryptedDataLen);
  });
}

RX_EXPORT ULONG SKF_ImportRSAKeyPairDER(HCONTAINER hContainer, ULONG ulSymAlgId,
                                        BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                        BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return skf_call([&] {
    return import_der(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                      ulEncryptedDataLen, false);
  });
}

RX_EXPORT ULONG SKF_ImportRSAKeyPairDER_RUZU(HCONTAINER hContainer, ULONG ulSymAlgId,
                                             BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                             BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return skf_call([&] {
    return import_der(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                      ulEncryptedDataLen, true);
  });
}

// The _R form uses the direct-command path.
RX_EXPORT ULONG SKF_ImportRSAKeyPairDER_R(HCONTAINER hContainer, ULONG ulSymAlgId,
                                          BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                          BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return skf_call([&] {
    return import_der_direct(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                             pbEncryptedData, ulEncryptedDataLen);
  });
}

RX_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return skf_call([&] { return import_ecc(hContainer, pEnvelopedKeyBlob); });
}

}  // extern "C"
