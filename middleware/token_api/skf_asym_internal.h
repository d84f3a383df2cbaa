// Internal forms of asymmetric, container and cipher functions that the key
// transport functions build on (called inside the frame, never through the
// locking exports).
#pragma once

#include "skf_asym.h"
#include "skf_types.h"

namespace rx {
namespace skf {

// SKF_RSADecrypt.
ULONG rsa_decrypt(HCONTAINER h, ULONG key_type, const BYTE* data, ULONG len, BYTE* out,
                  ULONG* out_len);
// SKF_ImportExtRSAKeyPair.
ULONG import_ext_rsa_keypair(HCONTAINER h, ULONG key_type, const RSAPRIVATEKEYBLOB* blob);
// The SM2 private-key decryptions: `login_err` SAR_OK skips the login
// check; `selector` 2 signature, 1 exchange.
ULONG ecc_prv_key_decrypt(HCONTAINER h, ULONG login_err, int selector,
                          const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* out_len);
// SKF_GetContainerType.
ULONG container_type(HCONTAINER h, ULONG* type);
// SKF_EncryptInit / SKF_DecryptInit and SKF_Decrypt.
ULONG cipher_init(HANDLE h, const BLOCKCIPHERPARAM& p, bool encrypt);
ULONG cipher_decrypt(HANDLE h, const BYTE* in, ULONG n, BYTE* out, ULONG* out_len);

}  // namespace skf
}  // namespace rx
