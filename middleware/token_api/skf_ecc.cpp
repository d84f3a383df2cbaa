// SM2 key pairs and operations of the token API, and SKF_ExportPublicKey.
#include <cstring>

#include "rx7100_app.h"
#include "rx7100_asym.h"
#include "skf_asym.h"
#include "token_api/blob_convert.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_keypair_util.h"

namespace rx {
namespace skf {

namespace {

// Runs SM2 key and data operations against a token. Key generation, key import, public key export,
// signing and private-key decryption act on a key in a container resolved from an HCONTAINER.
// Verification and encryption take a caller's public key blob and need only a connected device
// handle. Each helper validates handles and arguments first. Most helpers then send one command
// through token_answer or token_answer_raw, which fill a byte vector up to a stated maximum;
// import and verify call their command directly. The answer is then converted into the caller's
// SKF blob. The exported SKF_* functions only wrap these helpers in skf_call or skf_call_unlocked.
constexpr size_t k_public_answer_max = 512;
// The only input length sign accepts; any other length fails before any pointer is checked.
constexpr size_t k_sm2_digest = 32;
// sign requires the token's signature answer to be exactly this long before it is copied into an
// ECCSIGNATUREBLOB.
constexpr size_t k_sig_len = 64;
// verify accepts 1 to 1024 bytes of data; len_in refuses zero or longer inputs before any record
// is built.
constexpr ULONG k_verify_data_max = 1024;

// The checks run in a fixed order, so each error hides the ones after it: a bad container handle
// comes first, then a null blob, then a missing user login, then an algorithm other than SGD_SM2_1
// or SGD_SM2_2. Only after all four pass is a 256-bit pair generated in the container. The token
// returns at most blob::k_ecc_record_len bytes. SAR_FAIL means ecc_public_from_xy could not turn
// them into the blob.
ULONG gen_ecc(HCONTAINER h, ULONG alg, ECCPUBLICKEYBLOB* blob) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(blob))) return rv;
  if (!c.app->get_user_logged_in()) return SAR_USER_NOT_VERIFIED;
  if (alg != SGD_SM2_1 && alg != SGD_SM2_2) return SAR_INVALIDPARAMERR;
  wiped_bytes xy;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) { return app_gen_ecc_keypair(c.t, c.app_id, c.cont_id, 256, b, n); },
      blob::k_ecc_record_len, &xy);
  if (rv != SAR_OK) return rv;
  return blob::ecc_public_from_xy(xy.v.data(), xy.v.size(), blob) ? SAR_OK : SAR_FAIL;
}

// Packs the caller's public and private blobs into one import record and sends it with the slot
// chosen by key_selector(key_type). RX_APP_OK becomes SAR_OK and any other result goes through
// app_result_to_sar.
ULONG import_ext_ecc(HCONTAINER h, ULONG key_type, const ECCPUBLICKEYBLOB* pub,
                     const ECCPRIVATEKEYBLOB* pri) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(pub), ptr_ok(pri))) return rv;
  wiped_bytes rec;
  blob::ecc_import_record(*pub, *pri, &rec.v);
  const int r = app_import_ext_ecc_keypair(c.t, c.app_id, c.cont_id, key_selector(key_type),
                                           rec.v.data(), static_cast<int>(rec.v.size()));
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// The token's answer: bits (4, big-endian), then X, Y (SM2, 68 bytes in
// all) or modulus and exponent (RSA, 4 + bits/8 + 4 bytes).
ULONG export_public_key(HCONTAINER h, BOOL sign_flag, BYTE* out, ULONG* len) {
  // Asks for up to k_public_answer_max bytes describing the container key picked by
  // sign_flag_selector(sign_flag).
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(len))) return rv;
  wiped_bytes a;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        return app_export_public_key(c.t, c.app_id, c.cont_id, sign_flag_selector(sign_flag), b, n);
      },
      k_public_answer_max, &a);
  if (rv != SAR_OK) return rv;
  // Fewer than 4 bytes cannot hold the bit count, so the answer is refused.
  if (a.v.size() < 4) return SAR_FAIL;
  const uint32_t bits = static_cast<uint32_t>(a.v[0]) << 24 | static_cast<uint32_t>(a.v[1]) << 16 |
                        static_cast<uint32_t>(a.v[2]) << 8 | a.v[3];
  std::vector<unsigned char> result;
  // The answer's length picks the key type. An SM2 answer is 68 bytes, while RSA answers are
  // larger: 1024 bits gives 4 + 128 + 4 = 136 and 2048 bits gives 264, both above 128. The bit
  // count read above is used only by the RSA branch.
  if (a.v.size() <= 128) {
    ECCPUBLICKEYBLOB e;
    // Zeroed first, so any bytes the conversion leaves unwritten reach the caller as zeros.
    std::memset(&e, 0, sizeof e);
    if (!blob::ecc_public_from_xy(a.v.data() + 4, a.v.size() - 4, &e)) return SAR_FAIL;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&e);
    // The caller receives the raw bytes of the filled struct, sizeof ECCPUBLICKEYBLOB in all, not
    // the token's answer.
    result.assign(p, p + sizeof e);
  } else {
    RSAPUBLICKEYBLOB r;
    std::memset(&r, 0, sizeof r);
    if (!blob::rsa_public_from_key(bits, a.v.data() + 4, a.v.size() - 4, &r)) return SAR_FAIL;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
    result.assign(p, p + sizeof r);
  }
  return output(result, out, len);
}

// Serves SKF_ECCSignData (ex false) and SKF_ECCSignDataEx (ex true). A wrong digest length is
// SAR_INDATALENERR for the Ex call but SAR_MODULUSLENERR for the plain one.
ULONG sign(HCONTAINER h, bool ex, ULONG value, const BYTE* data, ULONG len,
           ECCSIGNATUREBLOB* sig) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (len != k_sm2_digest) return ex ? SAR_INDATALENERR : SAR_MODULUSLENERR;
  if (ULONG rv = require(ptr_ok(data), ptr_ok(sig))) return rv;
  wiped_bytes rs;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        const int l = static_cast<int>(len);
        // Only the low byte of value reaches the token, so 0x1234 is sent as 0x34. Both calls pass
        // a null pointer with length 0 ahead of the data, and the constant 2.
        return ex ? app_ecc_sign_data_ex(c.t, c.app_id, c.cont_id, 2,
                                         static_cast<int>(value & 0xFF), nullptr, 0, data, l, b, n)
                  : app_ecc_sign_data(c.t, c.app_id, c.cont_id, 2, nullptr, 0, data, l, b, n);
      },
      k_sig_len, &rs);
  if (rv != SAR_OK) return rv;
  // A shorter or longer answer becomes SAR_FAIL rather than a partly filled blob.
  if (rs.v.size() != k_sig_len) return SAR_FAIL;
  // The whole blob is zeroed so any parts ecc_signature_from leaves unwritten are zeros.
  std::memset(sig, 0, sizeof *sig);
  blob::ecc_signature_from(rs.v.data(), rs.v.size(), sig);
  return SAR_OK;
}

// Needs only a connected device, with no container or login check. The public key and signature
// blobs become token records that are checked against the data. With raw set, as SKF_ExtECCVerify
// does, the command layer's int result is returned cast to ULONG instead of being mapped to a
// SAR_* code.
ULONG verify(DEVHANDLE h, const ECCPUBLICKEYBLOB* pub, const BYTE* data, ULONG len,
             const ECCSIGNATUREBLOB* sig, bool raw) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(pub), ptr_ok(data), ptr_ok(sig),
                         len_in(len, 1, k_verify_data_max)))
    return rv;
  blob::bytes rec, rs;
  blob::ecc_public_record(*pub, &rec);
  blob::ecc_signature_record(*sig, &rs);
  const int r = app_ecc_verify(dev->get_transport(), rec.data(), static_cast<int>(rec.size()), data,
                               static_cast<int>(len), rs.data(), static_cast<int>(rs.size()));
  if (raw) return static_cast<ULONG>(r);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// Encrypts 1 to RX_SM2_ENCRYPT_MAX bytes under the caller's public key. The answer is capped at
// blob::k_ecc_cipher_head plus the plaintext length, e.g. k_ecc_cipher_head + 16 for a 16-byte
// message. Once the arguments pass, the result is no longer a SAR_* code. token_answer_raw's value
// is returned as is; after that the result is 0 when reverse_to_ecc_cipher fills out and 1 when it
// does not.
ULONG encrypt(DEVHANDLE h, const ECCPUBLICKEYBLOB* pub, const BYTE* data, ULONG len,
              ECCCIPHERBLOB* out) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(pub), ptr_ok(data), ptr_ok(out),
                         len_in(len, 1, RX_SM2_ENCRYPT_MAX)))
    return rv;
  blob::bytes rec;
  blob::ecc_public_record(*pub, &rec);
  wiped_bytes a;
  ULONG r = token_answer_raw(
      [&](unsigned char* b, int* n) {
        return app_ext_ecc_encrypt(dev->get_transport(), rec.data(), static_cast<int>(rec.size()),
                                   data, static_cast<int>(len), b, n);
      },
      blob::k_ecc_cipher_head + len, &a);
  if (r != 0) return r;
  return blob::reverse_to_ecc_cipher(a.v.data(), a.v.size(), len, out) ? 0 : 1;
}

// Shared by the private-key decrypt exports. login_err is handed to resolve_container: three
// exports pass SAR_USER_NOT_LOGGED_IN and SKF_ECCPrvKeyDecryptEx passes SAR_OK. selector chooses
// the container key.
ULONG decrypt(HCONTAINER h, ULONG login_err, int selector, const ECCCIPHERBLOB* cipher, BYTE* out,
              ULONG* out_len) {
  cont_target c;
  if (ULONG rv = resolve_container(h, login_err, &c)) return rv;
  if (ULONG rv = require(ptr_ok(cipher), ptr_ok(out_len))) return rv;
  // The plaintext is taken to be CipherLen bytes, so a zero or oversize CipherLen is refused even
  // for a size query.
  if (cipher->CipherLen == 0 || cipher->CipherLen > RX_SM2_DECRYPT_MAX) return SAR_INDATALENERR;
  // A null out is a size query: *out_len becomes CipherLen and no command is sent.
  if (!out) {
    *out_len = cipher->CipherLen;
    return SAR_OK;
  }
  // E.g. *out_len 16 with CipherLen 32 returns SAR_BUFFER_TOO_SMALL with *out_len set to 32.
  if (*out_len < cipher->CipherLen) {
    *out_len = cipher->CipherLen;
    return SAR_BUFFER_TOO_SMALL;
  }
  blob::bytes rec;
  // Rebuilds the blob into the record the token's decrypt command takes, bounded by
  // RX_SM2_DECRYPT_MAX.
  blob::reverse_ecc_cipher(*cipher, RX_SM2_DECRYPT_MAX, &rec);
  wiped_bytes plain;
  // The answer may not exceed CipherLen bytes, which the checks above proved fits in out.
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        return app_ecc_private_decrypt(c.t, c.app_id, c.cont_id, selector, rec.data(),
                                       static_cast<int>(rec.size()), b, n);
      },
      cipher->CipherLen, &plain);
  if (rv != SAR_OK) return rv;
  return output(plain.v, out, out_len);
}

}  // namespace

// Makes decrypt callable outside this file with the caller's own login error and key selector; it
// adds no locking of its own.
ULONG ecc_prv_key_decrypt(HCONTAINER h, ULONG login_err, int selector,
                          const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* out_len) {
  return decrypt(h, login_err, selector, cipher, out, out_len);
}

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

// Each export below passes its arguments unchanged to a helper above, run through skf_call.
RX_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  return skf_call([&] { return gen_ecc(hContainer, ulAlgId, pBlob); });
}

RX_EXPORT ULONG SKF_ImportExtECCKeyPair(HCONTAINER hContainer, ULONG ulKeyType,
                                        ECCPUBLICKEYBLOB* pPubBlob, ECCPRIVATEKEYBLOB* pPriBlob) {
  return skf_call([&] { return import_ext_ecc(hContainer, ulKeyType, pPubBlob, pPriBlob); });
}

RX_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                    ULONG* pulBlobLen) {
  return skf_call([&] { return export_public_key(hContainer, bSignFlag, pbBlob, pulBlobLen); });
}

RX_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                ECCSIGNATUREBLOB* pSignature) {
  return skf_call([&] { return sign(hContainer, false, 0, pbData, ulDataLen, pSignature); });
}

RX_EXPORT ULONG SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG ulValue, BYTE* pbData,
                                  ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  return skf_call([&] { return sign(hContainer, true, ulValue, pbData, ulDataLen, pSignature); });
}

RX_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  return skf_call([&] { return verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, false); });
}

RX_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                 ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  return skf_call([&] { return verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, true); });
}

RX_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                  BYTE* pbPlainText, ULONG ulPlainTextLen,
                                  ECCCIPHERBLOB* pCipherText) {
  return skf_call(
      [&] { return encrypt(hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText); });
}

RX_EXPORT ULONG SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText,
                                     BYTE* pbData, ULONG* pulDataLen) {
  return skf_call([&] {
    // The key is fixed to k_sel_exchange here; no key type is taken from the caller.
    return decrypt(hContainer, SAR_USER_NOT_LOGGED_IN, k_sel_exchange, pCipherText, pbData,
                   pulDataLen);
  });
}

RX_EXPORT ULONG SKF_ECCPrvKeyDecryptNoMutex(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText,
                                            BYTE* pbData, ULONG* pulDataLen) {
  // Identical to SKF_ECCPrvKeyDecrypt except that the helper runs through skf_call_unlocked
  // instead of skf_call.
  return skf_call_unlocked([&] {
    return decrypt(hContainer, SAR_USER_NOT_LOGGED_IN, k_sel_exchange, pCipherText, pbData,
                   pulDataLen);
  });
}

RX_EXPORT ULONG SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, ULONG ulKeyType,
                                       ECCCIPHERBLOB* pCipherText, BYTE* pbData,
                                       ULONG* pulDataLen) {
  return skf_call([&] {
    // Unlike SKF_PrvKeyDecrypt, this passes SAR_OK as the login error to resolve_container; both
    // pick the key with key_selector(ulKeyType).
    return decrypt(hContainer, SAR_OK, key_selector(ulKeyType), pCipherText, pbData, pulDataLen);
  });
}

RX_EXPORT ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType,
                                  ECCCIPHERBLOB* pCipherText, BYTE* pbData, ULONG* pulDataLen) {
  return skf_call([&] {
    return decrypt(hContainer, SAR_USER_NOT_LOGGED_IN, key_selector(ulKeyType), pCipherText,
                   pbData, pulDataLen);
  });
}

}  // extern "C"
