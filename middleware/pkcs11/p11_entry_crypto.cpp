// Exported cryptographic functions: argument checks under the global lock,
// then the session's operation slots (pkcs11_core_crypto.cpp).
#include "pkcs11/p11_entry_frame.h"
#include "pkcs11/pkcs11_core_crypto.h"

using namespace rx::p11;
using rx::p11::crypto::family;

namespace {

// Bad arguments end the active operation like any other failed call.
CK_RV bad_arguments(CK_SESSION_HANDLE h, family f) {
  // The abort's own result is ignored: the caller always gets CKR_ARGUMENTS_BAD, and a later
  // Update or Final of this family then finds no active operation.
  crypto::op_abort(h, f);
  return CKR_ARGUMENTS_BAD;
}

// The common path of every *Init call. Digest passes key handle 0 because it has no key.
// context_of(f) picks the result mapping for the family, so one token code can map to different
// CKR values for, say, sign and decrypt.
CK_RV init_op(CK_SESSION_HANDLE h, family f, const CK_MECHANISM* mech, CK_OBJECT_HANDLE key) {
  return locked(
      [&]() -> CK_RV {
        // Unlike the data calls, a null mechanism does not abort anything: an operation already
        // active in this family stays as it was.
        if (mech == nullptr) return CKR_ARGUMENTS_BAD;
        return crypto::op_init(h, f, mech, key);
      },
      context_of(f));
}

// The one-shot call. A null out is allowed and is handed to op_single as a length query; out_len
// must always be given.
CK_RV single_op(CK_SESSION_HANDLE h, family f, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                CK_ULONG* out_len) {
  return locked(
      [&]() -> CK_RV {
        // For example, in null with in_len 0 passes as empty input, but in null with in_len 16 is
        // refused and ends the operation.
        if ((in == nullptr && in_len != 0) || out_len == nullptr) return bad_arguments(h, f);
        return crypto::op_single(h, f, in, in_len, out, out_len);
      },
      context_of(f));
}

// Runs inside the lock scope of its caller. Digest, sign and verify updates produce no output and
// pass null out and out_len, so only the cipher families require out_len.
CK_RV update_body(CK_SESSION_HANDLE h, family f, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                  CK_ULONG* out_len) {
  if (in == nullptr && in_len != 0) return bad_arguments(h, f);
  // For example, C_DigestUpdate passes a null out_len and gets past this check because its family
  // is digest.
  if ((f == family::encrypt || f == family::decrypt) && out_len == nullptr)
    return bad_arguments(h, f);
  return crypto::op_update(h, f, in, in_len, out, out_len);
}

CK_RV update_op(CK_SESSION_HANDLE h, family f, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                CK_ULONG* out_len) {
  // The same family's context_of mapping as init_op, so Init and Update failures of one family
  // translate alike.
  return locked([&] { return update_body(h, f, in, in_len, out, out_len); }, context_of(f));
}

// A null out is passed on as a length query. Verify does not come through here: C_VerifyFinal
// calls op_final directly with its signature.
CK_RV final_op(CK_SESSION_HANDLE h, family f, CK_BYTE* out, CK_ULONG* out_len) {
  return locked(
      [&]() -> CK_RV {
        if (out_len == nullptr) return bad_arguments(h, f);
        return crypto::op_final(h, f, out, out_len);
      },
      context_of(f));
}

// The dual updates: the cipher half, then, with its output in hand (not a
// length query), the digest, signature or verification half over the
// plaintext, all in one lock scope. Both operations must be active before
// any data is taken.
CK_RV dual_op(CK_SESSION_HANDLE h, family cipher, family other, CK_BYTE* in, CK_ULONG in_len,
              CK_BYTE* out, CK_ULONG* out_len) {
  return locked(
      [&]() -> CK_RV {
        // Both operations end: the other one explicitly, and the cipher one through bad_arguments.
        // The result is mapped with the cipher's context.
        if ((in == nullptr && in_len != 0) || out_len == nullptr) {
          crypto::op_abort(h, other);
          return bad_arguments(h, cipher);
        }
        // A nonzero op_active result is returned as it stands, without aborting either operation.
        if (CK_RV rv = crypto::op_active(h, cipher)) return rv;
        if (CK_RV rv = crypto::op_active(h, other)) return rv;
        CK_RV rv = crypto::op_update(h, cipher, in, in_len, out, out_len);
        // A cipher failure is returned without touching the other operation. A null out is a
        // length query: only the cipher half has run, *out_len holds the size needed, and the same
        // input can be sent again without being digested twice.
        if (rv != CKR_OK || out == nullptr) return rv;
        // Encryption digests or signs its input; decryption its output.
        const CK_BYTE* plain = cipher == family::encrypt ? in : out;
        // For decryption the length is whatever the cipher update wrote; if 32 input bytes yield
        // 16 bytes so far, the second half gets 16.
        const CK_ULONG plain_len = cipher == family::encrypt ? in_len : *out_len;
        // op_update is called directly rather than through update_body, with no output buffers, as
        // for a plain digest, sign or verify update.
        rv = crypto::op_update(h, other, plain, plain_len, nullptr, nullptr);
        // The cipher operation also ends, even though its output for this call is already in out.
        if (rv != CKR_OK) crypto::op_abort(h, cipher);
        return rv;
      },
      context_of(cipher));
}

}  // namespace

extern "C" {

RX_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return init_op(h, family::encrypt, m, k);
}
RX_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                          CK_ULONG* out_len) {
  return single_op(h, family::encrypt, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                CK_ULONG* out_len) {
  return update_op(h, family::encrypt, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* out_len) {
  return final_op(h, family::encrypt, out, out_len);
}
RX_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return init_op(h, family::decrypt, m, k);
}
RX_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                          CK_ULONG* out_len) {
  return single_op(h, family::decrypt, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                CK_ULONG* out_len) {
  return update_op(h, family::decrypt, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* out_len) {
  return final_op(h, family::decrypt, out, out_len);
}
RX_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* m) {
  return init_op(h, family::digest, m, 0);
}
RX_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                         CK_ULONG* out_len) {
  return single_op(h, family::digest, in, in_len, out, out_len);
}
// The null out and out_len pass update_body because the family is digest; C_SignUpdate and
// C_VerifyUpdate rely on the same rule.
RX_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len) {
  return update_op(h, family::digest, in, in_len, nullptr, nullptr);
}
RX_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE k) {
  // No argument checks here and no family context: the result goes through the general mapping.
  return locked([&] { return crypto::digest_key(h, k); });
}
RX_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* out_len) {
  return final_op(h, family::digest, out, out_len);
}
RX_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return init_op(h, family::sign, m, k);
}
RX_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                       CK_ULONG* out_len) {
  return single_op(h, family::sign, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len) {
  return update_op(h, family::sign, in, in_len, nullptr, nullptr);
}
RX_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* out_len) {
  return final_op(h, family::sign, out, out_len);
}
RX_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  // Only readiness is checked, without the lock; the session handle is never looked at.
  if (!module_ready()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
RX_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return locked([&]() -> CK_RV {
    rx::p11::pkcs11_session* s = nullptr;
    // The session is validated first, so a bad handle reports its session error before
    // CKR_FUNCTION_NOT_SUPPORTED.
    if (CK_RV rv = g_pkcs11_core.session_token(h, &s, nullptr)) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}
RX_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return init_op(h, family::verify, m, k);
}
RX_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* sig,
                         CK_ULONG sig_len) {
  return locked(
      [&]() -> CK_RV {
        // A null signature is refused even when sig_len is 0.
        if ((in == nullptr && in_len != 0) || sig == nullptr)
          return bad_arguments(h, family::verify);
        // op_single takes the length by pointer; the copy means whatever it writes never reaches
        // the caller's value.
        CK_ULONG len = sig_len;
        return crypto::op_single(h, family::verify, in, in_len, sig, &len);
      },
      rv_context::verify);
}
RX_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len) {
  return update_op(h, family::verify, in, in_len, nullptr, nullptr);
}
RX_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE* sig, CK_ULONG sig_len) {
  return locked(
      [&]() -> CK_RV {
        if (sig == nullptr) return bad_arguments(h, family::verify);
        // As in C_Verify, a local copy of the length is handed to op_final.
        CK_ULONG len = sig_len;
        return crypto::op_final(h, family::verify, sig, &len);
      },
      rv_context::verify);
}
RX_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  if (!module_ready()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
RX_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  if (!module_ready()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
RX_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len,
                                      CK_BYTE* out, CK_ULONG* out_len) {
  // Encryption feeds its input, the plaintext, to the digest.
  return dual_op(h, family::encrypt, family::digest, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len,
                                      CK_BYTE* out, CK_ULONG* out_len) {
  // Decryption feeds its output to the digest.
  return dual_op(h, family::decrypt, family::digest, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                    CK_ULONG* out_len) {
  // The other half is sign, over the plaintext input before encryption.
  return dual_op(h, family::encrypt, family::sign, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len,
                                      CK_BYTE* out, CK_ULONG* out_len) {
  // The other half is verify, over the decrypted output.
  return dual_op(h, family::decrypt, family::verify, in, in_len, out, out_len);
}
RX_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* t, CK_ULONG n,
                              CK_OBJECT_HANDLE* out) {
  return locked([&]() -> CK_RV {
    // A null template is allowed only with a count of 0, and no session operation is aborted on
    // bad arguments.
    if (m == nullptr || (t == nullptr && n != 0) || out == nullptr) return CKR_ARGUMENTS_BAD;
    return crypto::generate_key(h, m, t, n, out);
  });
}
RX_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pub,
                                  CK_ULONG npub, CK_ATTRIBUTE* priv, CK_ULONG npriv,
                                  CK_OBJECT_HANDLE* out_pub, CK_OBJECT_HANDLE* out_priv) {
  return locked([&]() -> CK_RV {
    // Each template may be null only with a count of 0; both output handles are required.
    if (m == nullptr || (pub == nullptr && npub != 0) || (priv == nullptr && npriv != 0) ||
        out_pub == nullptr || out_priv == nullptr)
      return CKR_ARGUMENTS_BAD;
    return crypto::generate_key_pair(h, m, pub, npub, priv, npriv, out_pub, out_priv);
  });
}
RX_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE wk,
                          CK_OBJECT_HANDLE k, CK_BYTE* out, CK_ULONG* out_len) {
  return locked([&]() -> CK_RV {
    // A null out is allowed (a length query); out_len must be given.
    if (m == nullptr || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return crypto::wrap_key(h, m, wk, k, out, out_len);
  });
}
RX_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE uk, CK_BYTE* in,
                            CK_ULONG in_len, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
  return locked([&]() -> CK_RV {
    if (m == nullptr || (in == nullptr && in_len != 0) || (t == nullptr && n != 0) ||
        out == nullptr)
      return CKR_ARGUMENTS_BAD;
    return crypto::unwrap_key(h, m, uk, in, in_len, t, n, out);
  }, rv_context::unwrap);
}
RX_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE b, CK_ATTRIBUTE* t,
                            CK_ULONG n, CK_OBJECT_HANDLE* out) {
  return locked([&]() -> CK_RV {
    // The base key handle b is passed on without checks here.
    if (m == nullptr || (t == nullptr && n != 0) || out == nullptr) return CKR_ARGUMENTS_BAD;
    return crypto::derive_key(h, m, b, t, n, out);
  });
}

}  // extern "C"
