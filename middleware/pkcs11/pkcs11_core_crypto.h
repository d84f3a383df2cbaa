// The session side of the cryptographic functions: operation slots, the
// key lookups and the contexts' calls.
#pragma once

#include "pkcs11/p11_result_map.h"
#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {
namespace crypto {

enum class family { digest, encrypt, decrypt, sign, verify };

// The result-map context of an operation family.
rv_context context_of(family f);

CK_RV op_init(CK_SESSION_HANDLE h, family f, const CK_MECHANISM* m, CK_OBJECT_HANDLE key);
// Single-part call (verify: `out` is the signature, `*out_len` its length).
CK_RV op_single(CK_SESSION_HANDLE h, family f, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                CK_ULONG* out_len);
// Update (digest, sign and verify take no output: `out_len` null).
CK_RV op_update(CK_SESSION_HANDLE h, family f, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                CK_ULONG* out_len);
// Final (verify: `out` is the signature and `*out_len` its length).
CK_RV op_final(CK_SESSION_HANDLE h, family f, CK_BYTE* out, CK_ULONG* out_len);
// Ends the family's active operation of a live session (a call of it failed
// before reaching the context, e.g. for bad arguments).
void op_abort(CK_SESSION_HANDLE h, family f);
// CKR_OK when the family has an active operation in the session;
// CKR_SESSION_HANDLE_INVALID / CKR_DEVICE_REMOVED / CKR_OPERATION_NOT_INITIALIZED.
CK_RV op_active(CK_SESSION_HANDLE h, family f);
CK_RV digest_key(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key);

CK_RV generate_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, const CK_ATTRIBUTE* t, CK_ULONG n,
                   CK_OBJECT_HANDLE* out);
CK_RV generate_key_pair(CK_SESSION_HANDLE h, const CK_MECHANISM* m, const CK_ATTRIBUTE* pub,
                        CK_ULONG npub, const CK_ATTRIBUTE* priv, CK_ULONG npriv,
                        CK_OBJECT_HANDLE* out_pub, CK_OBJECT_HANDLE* out_priv);
CK_RV wrap_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, CK_OBJECT_HANDLE wrapping,
               CK_OBJECT_HANDLE key, CK_BYTE* out, CK_ULONG* out_len);
CK_RV unwrap_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, CK_OBJECT_HANDLE unwrapping,
                 const CK_BYTE* in, CK_ULONG n, const CK_ATTRIBUTE* t, CK_ULONG count,
                 CK_OBJECT_HANDLE* out);
CK_RV derive_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, CK_OBJECT_HANDLE base,
                 const CK_ATTRIBUTE* t, CK_ULONG count, CK_OBJECT_HANDLE* out);
CK_RV generate_random(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG n);

// The largest input handed to a context in one call (default 2 GiB, which
// the token API's 32-bit lengths hold). Digest input and the updates of
// digest, sign and verify are fed in pieces of at most this size; other
// single calls above the 32-bit range are refused. 0 restores the
// default. For tests.
void set_piece_len(CK_ULONG n);

}  // namespace crypto
}  // namespace p11
}  // namespace rx
