// RSA key pairs and operations of the token API.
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

// Largest RSA block in bytes (2048 bits / 8). It is the answer limit for signatures and for
// container operations.
constexpr size_t k_rsa_max = 256;
// Answer limit for key generation: a 256-byte block plus 4 more bytes of room.
constexpr size_t k_key_answer_max = k_rsa_max + 4;
constexpr ULONG k_sign_data_max = 245;  // PKCS#1 v1.5 room in a 2048-bit block
// Mode value passed by SKF_RSASignData and SKF_RSAVerify. The other sign and verify entries take
// the caller's mode.
constexpr int k_sign_mode = 128;
// Upper bound on the data length for both verify paths.
constexpr ULONG k_data_max = 4096;

// Accepts exactly the 1024-bit (128-byte) and 2048-bit (256-byte) block sizes.
bool rsa_block_len(size_t n) { return n == 128 || n == 256; }

// Generates the pair on the token and shapes the returned public key bytes into blob. The argument
// checks come before the login check, so an unsupported bit length is reported even when no user
// is logged in.
ULONG gen_rsa(HCONTAINER h, int selector, bool extended, ULONG bits, RSAPUBLICKEYBLOB* blob) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(blob::rsa_bits_ok(bits), ptr_ok(blob))) return rv;
  if (!c.app->get_user_logged_in()) return SAR_USER_NOT_LOGGED_IN;
  wiped_bytes key;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        // selector is used only by the extended command; the plain command has no selector
        // argument.
        return extended ? app_gen_rsa_keypair_ex(c.t, c.app_id, c.cont_id, static_cast<int>(bits),
                                                 selector, b, n)
                        : app_gen_rsa_keypair(c.t, c.app_id, c.cont_id, static_cast<int>(bits), b, n);
      },
      k_key_answer_max, &key);
  if (rv != SAR_OK) return rv;
  // A token answer that rsa_public_from_key cannot shape into a blob for the requested bits gives
  // SAR_FAIL.
  return blob::rsa_public_from_key(bits, key.v.data(), key.v.size(), blob) ? SAR_OK : SAR_FAIL;
}

// Sends the caller's whole RSAPRIVATEKEYBLOB, sizeof *blob bytes, to the token. Here
// resolve_container gets SAR_USER_NOT_LOGGED_IN, while the generate and sign paths pass SAR_OK and
// test the login flag themselves.
ULONG import_ext_rsa(HCONTAINER h, ULONG key_type, const RSAPRIVATEKEYBLOB* blob) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_USER_NOT_LOGGED_IN, &c)) return rv;
  if (ULONG rv = require(ptr_ok(blob))) return rv;
  // BitLen is checked on the host before the blob is sent.
  if (!blob::rsa_bits_ok(blob->BitLen)) return SAR_INVALIDPARAMERR;
  const int r = app_import_ext_rsa_keypair(c.t, c.app_id, c.cont_id, key_selector(key_type),
                                           reinterpret_cast<const unsigned char*>(blob),
                                           static_cast<int>(sizeof *blob));
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// The login check comes before the argument checks, so a call with no user logged in reports
// SAR_USER_NOT_LOGGED_IN even when its arguments are also bad.
ULONG sign(HCONTAINER h, int selector, int mode, const BYTE* data, ULONG len, ULONG max,
           BYTE* sig, ULONG* sig_len) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (!c.app->get_user_logged_in()) return SAR_USER_NOT_LOGGED_IN;
  // max is the caller's data limit; SKF_RSASignData passes k_sign_data_max.
  if (ULONG rv = require(ptr_ok(data), len_in(len, 1, max), ptr_ok(sig_len))) return rv;
  wiped_bytes s;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        return app_rsa_sign_data(c.t, c.app_id, c.cont_id, selector, mode, data,
                                 static_cast<int>(len), b, n);
      },
      k_rsa_max, &s);
  if (rv != SAR_OK) return rv;
  // A signature whose length is not 128 or 256 bytes is treated as a failed command and is not
  // copied out.
  if (!rsa_block_len(s.v.size())) return SAR_FAIL;
  return output(s.v, sig, sig_len);
}

ULONG sign_ex(HCONTAINER h, ULONG key_type, ULONG mode, const BYTE* data, ULONG len, BYTE* sig,
              ULONG* sig_len) {
  // Checked before the handle is resolved. Data of 245 bytes or more returns SAR_INVALIDPARAMERR
  // even for an invalid handle, so the largest accepted length is 244.
  if (len >= k_sign_data_max) return SAR_INVALIDPARAMERR;
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  // mode must fit in one byte: 0xFF passes and 0x100 is refused.
  if (ULONG rv = require(ptr_ok(data), len > 0, ptr_ok(sig_len), mode <= 0xFF)) return rv;
  if (!c.app->get_user_logged_in()) return SAR_USER_NOT_LOGGED_IN;
  wiped_bytes s;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        return app_rsa_sign_ex(c.t, c.app_id, c.cont_id, key_selector(key_type),
                               static_cast<int>(mode), data, static_cast<int>(len), b, n);
      },
      k_rsa_max, &s);
  if (rv != SAR_OK) return rv;
  if (!rsa_block_len(s.v.size())) return SAR_FAIL;
  return output(s.v, sig, sig_len);
}

// Verification with a caller's public key; `raw` gives the command
// layer's result instead of a mapped code.
ULONG verify(DEVHANDLE h, const RSAPUBLICKEYBLOB* pub, ULONG mode, const BYTE* data, ULONG len,
             const BYTE* sig, ULONG sig_len, bool raw) {
  gm_sc_dev* dev = connected_dev(h);
  // The signature must be one whole 128- or 256-byte block, and mode must fit in one byte.
  if (ULONG rv = require(dev != nullptr, ptr_ok(pub), ptr_ok(data), ptr_ok(sig),
                         rsa_block_len(sig_len), len_ok(len, k_data_max), mode <= 0xFF))
    return rv;
  blob::bytes rec;
  // A blob that rsa_public_record cannot encode is reported as a parameter error.
  if (!blob::rsa_public_record(*pub, &rec)) return SAR_INVALIDPARAMERR;
  const int r = app_rsa_verify(dev->get_transport(), k_sel_sign, static_cast<int>(mode),
                               rec.data(), static_cast<int>(rec.size()), data,
                               static_cast<int>(len), sig, static_cast<int>(sig_len));
  // SKF_ExtRSAVerify takes this branch and gets the command layer's int, cast to ULONG and left
  // unmapped.
  if (raw) return static_cast<ULONG>(r);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// Verification with the container's own key, on the token.
ULONG verify_ex(HCONTAINER h, ULONG key_type, ULONG mode, const BYTE* data, ULONG len,
                const BYTE* sig, ULONG sig_len) {
  cont_target c;
  // No login is required: the container is resolved with SAR_OK and no login flag is tested.
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  // Requires 1 to k_data_max bytes of data and a signature of 128 or 256 bytes.
  if (ULONG rv = require(ptr_ok(data), ptr_ok(sig), len_in(len, 1, k_data_max),
                         rsa_block_len(sig_len), mode <= 0xFF))
    return rv;
  const int r = app_rsa_verify_ex(c.t, c.app_id, c.cont_id, key_selector(key_type),
                                  static_cast<int>(mode), data, static_cast<int>(len), sig,
                                  static_cast<int>(sig_len));
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

// decrypt and raw_private use the private key and need a logged-in user; encrypt and raw_public do
// not.
enum class op { encrypt, decrypt, raw_private, raw_public };

// Shared body for the four container operations, with one login rule, an input bound of 1 to 256
// bytes and a 256-byte answer limit.
ULONG container_op(HCONTAINER h, op what, ULONG key_type, const BYTE* data, ULONG len, BYTE* out,
                   ULONG* out_len) {
  cont_target c;
  // Example: SKF_RSADecrypt passes op::decrypt, so resolve_container gets SAR_USER_NOT_LOGGED_IN.
  // SKF_RSAEncrypt passes op::encrypt, so it gets SAR_OK.
  const bool login = what == op::decrypt || what == op::raw_private;
  if (ULONG rv = resolve_container(h, login ? SAR_USER_NOT_LOGGED_IN : SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(data), len_in(len, 1, k_rsa_max), ptr_ok(out_len))) return rv;
  // Computed once, outside the lambda, and used by whichever command the switch picks.
  const int sel = key_selector(key_type);
  wiped_bytes res;
  ULONG rv = token_answer(
      [&](unsigned char* b, int* n) {
        const int l = static_cast<int>(len);
        switch (what) {
          case op::encrypt: return app_rsa_encrypt_pkcs1(c.t, c.app_id, c.cont_id, sel, data, l, b, n);
          case op::decrypt: return app_rsa_decrypt_pkcs1(c.t, c.app_id, c.cont_id, sel, data, l, b, n);
          case op::raw_private: return app_rsa_private(c.t, c.app_id, c.cont_id, sel, data, l, b, n);
          // The default branch covers op::raw_public, the one enumerator not listed above it.
          default: return app_rsa_public(c.t, c.app_id, c.cont_id, sel, data, l, b, n);
        }
      },
      k_rsa_max, &res);
  if (rv != SAR_OK) return rv;
  return output(res.v, out, out_len);
}

// Public-key operations with a caller's key instead of a container. Encryption takes 1 to
// k_sign_data_max bytes of data, and the raw operation takes exactly one 128- or 256-byte block.
ULONG ext_public(DEVHANDLE h, const RSAPUBLICKEYBLOB* pub, bool encrypt, const BYTE* data,
                 ULONG len, BYTE* out, ULONG* out_len) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(pub), ptr_ok(data), ptr_ok(out_len))) return rv;
  if (encrypt ? !len_in(len, 1, k_sign_data_max) : !rsa_block_len(len)) return SAR_INVALIDPARAMERR;
  blob::bytes rec;
  if (!blob::rsa_public_record(*pub, &rec)) return SAR_INVALIDPARAMERR;
  wiped_bytes res;
  void* t = dev->get_transport();
  // token_answer_raw is used so that a non-zero command result comes back unmapped and is returned
  // as it is.
  ULONG r = token_answer_raw(
      [&](unsigned char* b, int* n) {
        const int rl = static_cast<int>(rec.size()), l = static_cast<int>(len);
        return encrypt ? app_rsa_ext_rsa_encrypt(t, rec.data(), rl, data, l, b, n)
                       : app_rsa_ext_rsa_pubkey_operation(t, rec.data(), rl, data, l, b, n);
      },
      k_rsa_max, &res);
  if (r != 0) return r;
  // The answer must be one block of the key's size. For example, a 2048-bit key needs 256 bytes;
  // any other size returns 1.
  if (res.v.size() != pub->BitLen / 8) return 1;
  return output(res.v, out, out_len);
}

}  // namespace

// Exposed entry for decryption with a container key, taking the same path as SKF_RSADecrypt.
ULONG rsa_decrypt(HCONTAINER h, ULONG key_type, const BYTE* data, ULONG len, BYTE* out,
                  ULONG* out_len) {
  return container_op(h, op::decrypt, key_type, data, len, out, out_len);
}

// Exposed entry to the import path that SKF_ImportExtRSAKeyPair also uses.
ULONG import_ext_rsa_keypair(HCONTAINER h, ULONG key_type, const RSAPRIVATEKEYBLOB* blob) {
  return import_ext_rsa(h, key_type, blob);
}

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

// Plain generation. k_sel_sign is passed but not used, because extended is false.
RX_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return skf_call([&] { return gen_rsa(hContainer, k_sel_sign, false, ulBitsLen, pBlob); });
}

// Extended generation, with the selector taken from the caller's key type.
RX_EXPORT ULONG SKF_GenRSAKeyPairEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulBitsLen,
                                    RSAPUBLICKEYBLOB* pBlob) {
  return skf_call(
      [&] { return gen_rsa(hContainer, key_selector(ulKeyType), true, ulBitsLen, pBlob); });
}

RX_EXPORT ULONG SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, ULONG ulKeyType,
                                        RSAPRIVATEKEYBLOB* pBlob) {
  return skf_call([&] { return import_ext_rsa(hContainer, ulKeyType, pBlob); });
}

// Uses a fixed mode and a data limit of k_sign_data_max.
RX_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                BYTE* pbSignature, ULONG* pulSignLen) {
  return skf_call([&] {
    return sign(hContainer, k_sel_sign, k_sign_mode, pbData, ulDataLen, k_sign_data_max,
                pbSignature, pulSignLen);
  });
}

RX_EXPORT ULONG SKF_RSASignEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulMode, BYTE* pbData,
                              ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
  return skf_call([&] {
    return sign_ex(hContainer, ulKeyType, ulMode, pbData, ulDataLen, pbSignature, pulSignLen);
  });
}

// Returns a mapped result with the fixed mode. SKF_ExtRSAVerify instead takes the caller's mode
// and returns the raw command result.
RX_EXPORT ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
  return skf_call([&] {
    return verify(hDev, pRSAPubKeyBlob, k_sign_mode, pbData, ulDataLen, pbSignature, ulSignLen,
                  false);
  });
}

RX_EXPORT ULONG SKF_RSAVerifyEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulMode,
                                BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                ULONG ulSignLen) {
  return skf_call([&] {
    return verify_ex(hContainer, ulKeyType, ulMode, pbData, ulDataLen, pbSignature, ulSignLen);
  });
}

// raw is true here, so the result is the command layer's code rather than a SAR code.
RX_EXPORT ULONG SKF_ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, ULONG ulMode,
                                 BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                 ULONG ulSignLen) {
  return skf_call([&] {
    return verify(hDev, pRSAPubKeyBlob, ulMode, pbData, ulDataLen, pbSignature, ulSignLen, true);
  });
}

RX_EXPORT ULONG SKF_RSAEncrypt(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                               ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen) {
  return skf_call([&] {
    return container_op(hContainer, op::encrypt, ulKeyType, pbData, ulDataLen, pbOut, pulOutLen);
  });
}

RX_EXPORT ULONG SKF_RSADecrypt(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                               ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen) {
  return skf_call([&] {
    return container_op(hContainer, op::decrypt, ulKeyType, pbData, ulDataLen, pbOut, pulOutLen);
  });
}

// Key type 0 is passed to key_selector; otherwise this is the same as SKF_RSADecrypt.
RX_EXPORT ULONG SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     BYTE* pbOut, ULONG* pulOutLen) {
  return skf_call([&] {
    return container_op(hContainer, op::decrypt, 0, pbData, ulDataLen, pbOut, pulOutLen);
  });
}

// Raw private-key operation, which needs a logged-in user.
RX_EXPORT ULONG SKF_RSAPrivateOperation(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                                        ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen) {
  return skf_call([&] {
    return container_op(hContainer, op::raw_private, ulKeyType, pbData, ulDataLen, pbOut,
                        pulOutLen);
  });
}

// Raw public-key operation, with no login needed.
RX_EXPORT ULONG SKF_RSAPublicOperation(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                                       ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen) {
  return skf_call([&] {
    return container_op(hContainer, op::raw_public, ulKeyType, pbData, ulDataLen, pbOut,
                        pulOutLen);
  });
}

// The input must be exactly one 128- or 256-byte block.
RX_EXPORT ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                          BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                          ULONG* pulOutputLen) {
  return skf_call([&] {
    return ext_public(hDev, pRSAPubKeyBlob, false, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

// Encrypts 1 to 245 bytes of data on the token under the caller's public key.
RX_EXPORT ULONG SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                  BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                  ULONG* pulOutputLen) {
  return skf_call([&] {
    return ext_public(hDev, pRSAPubKeyBlob, true, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

}  // extern "C"
