// Exported cryptographic functions. The mechanisms and key contexts behind
// them are not built yet: after the argument checks and the session
// lookups they answer CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/p11_entry_frame.h"

using namespace rx::p11;

namespace {

// A call with a required input (`in` with `in_len`) and an optional output
// whose length pointer is required.
CK_RV data_call(CK_SESSION_HANDLE h, const void* in, CK_ULONG in_len, const CK_ULONG* out_len) {
  return locked([&]() -> CK_RV {
    if ((in == nullptr && in_len != 0) || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}

CK_RV init_call(CK_SESSION_HANDLE h, const CK_MECHANISM* mech) {
  return locked([&]() -> CK_RV {
    if (mech == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}

CK_RV final_call(CK_SESSION_HANDLE h, const CK_ULONG* out_len) {
  return locked([&]() -> CK_RV {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}

CK_RV update_call(CK_SESSION_HANDLE h, const void* in, CK_ULONG in_len) {
  return locked([&]() -> CK_RV {
    if (in == nullptr && in_len != 0) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}

}  // namespace

extern "C" {

RX_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE) {
  return init_call(h, m);
}
RX_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                          CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                                CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG* out_len) {
  return final_call(h, out_len);
}
RX_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE) {
  return init_call(h, m);
}
RX_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                          CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                                CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG* out_len) {
  return final_call(h, out_len);
}
RX_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* m) { return init_call(h, m); }
RX_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                         CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len) {
  return update_call(h, in, in_len);
}
RX_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE) {
  return locked([&] { return g_pkcs11_core.session_pending(h); });
}
RX_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG* out_len) {
  return final_call(h, out_len);
}
RX_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE) {
  return init_call(h, m);
}
RX_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                       CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len) {
  return update_call(h, in, in_len);
}
RX_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG* out_len) {
  return final_call(h, out_len);
}
RX_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
RX_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return locked([&]() -> CK_RV {
    rx::p11::pkcs11_session* s = nullptr;
    if (CK_RV rv = g_pkcs11_core.session_token(h, &s, nullptr)) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}
RX_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE) {
  return init_call(h, m);
}
RX_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* sig,
                         CK_ULONG sig_len) {
  return locked([&]() -> CK_RV {
    if ((in == nullptr && in_len != 0) || (sig == nullptr && sig_len != 0))
      return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}
RX_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len) {
  return update_call(h, in, in_len);
}
RX_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE* sig, CK_ULONG sig_len) {
  return update_call(h, sig, sig_len);
}
RX_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
RX_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
RX_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                                      CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                                      CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                                    CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG in_len, CK_BYTE*,
                                      CK_ULONG* out_len) {
  return data_call(h, in, in_len, out_len);
}
RX_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* t, CK_ULONG n,
                              CK_OBJECT_HANDLE* out) {
  return locked([&]() -> CK_RV {
    if (m == nullptr || (t == nullptr && n != 0) || out == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}
RX_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pub,
                                  CK_ULONG npub, CK_ATTRIBUTE* priv, CK_ULONG npriv,
                                  CK_OBJECT_HANDLE* out_pub, CK_OBJECT_HANDLE* out_priv) {
  return locked([&]() -> CK_RV {
    if (m == nullptr || (pub == nullptr && npub != 0) || (priv == nullptr && npriv != 0) ||
        out_pub == nullptr || out_priv == nullptr)
      return CKR_ARGUMENTS_BAD;
    rx::p11::pkcs11_session* s = nullptr;
    rx::p11::pkcs11_token* tok = nullptr;
    if (CK_RV rv = g_pkcs11_core.session_token(h, &s, &tok)) return rv;
    if (s->state() == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}
RX_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                          CK_BYTE*, CK_ULONG* out_len) {
  return locked([&]() -> CK_RV {
    if (m == nullptr || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}
RX_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE, CK_BYTE* in,
                            CK_ULONG in_len, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
  return locked([&]() -> CK_RV {
    if (m == nullptr || (in == nullptr && in_len != 0) || (t == nullptr && n != 0) ||
        out == nullptr)
      return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}
RX_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE, CK_ATTRIBUTE* t,
                            CK_ULONG n, CK_OBJECT_HANDLE* out) {
  return locked([&]() -> CK_RV {
    if (m == nullptr || (t == nullptr && n != 0) || out == nullptr) return CKR_ARGUMENTS_BAD;
    return g_pkcs11_core.session_pending(h);
  });
}

}  // extern "C"
