// Cryptographic operations of a session: the three operation slots and
// the object work around key creation.
#include "pkcs11/pkcs11_core_crypto.h"

#include <cstring>

#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token.h"
#include "skf_crypto.h"

namespace rx {
namespace p11 {
namespace crypto {

namespace {

struct slot_ref {
  std::unique_ptr<pkcs11_key_ctx>* ctx;
  op_kind* kind;  // null for the digest slot
  op_kind want;
};

slot_ref slot_of(pkcs11_session& s, family f) {
  pkcs11_session_ops& o = s.ops();
  switch (f) {
    case family::digest: return {&o.digest, nullptr, op_kind::none};
    case family::encrypt: return {&o.cipher, &o.cipher_kind, op_kind::encrypt};
    case family::decrypt: return {&o.cipher, &o.cipher_kind, op_kind::decrypt};
    case family::sign: return {&o.signature, &o.signature_kind, op_kind::sign};
    default: return {&o.signature, &o.signature_kind, op_kind::verify};
  }
}

void clear_slot(const slot_ref& r) {
  r.ctx->reset();
  if (r.kind != nullptr) *r.kind = op_kind::none;
}

// The active context of the family, or null (no operation, or the slot
// holds the other operation of the pair).
pkcs11_key_ctx* active(const slot_ref& r) {
  if (!*r.ctx) return nullptr;
  if (r.kind != nullptr && *r.kind != r.want) return nullptr;
  return r.ctx->get();
}

CK_RV session_of(CK_SESSION_HANDLE h, pkcs11_session** s, pkcs11_token** t) {
  return g_pkcs11_core.session_token(h, s, t);
}

}  // namespace

CK_RV op_init(CK_SESSION_HANDLE h, family f, const CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  // An operation in progress is never replaced: its caller would finish
  // it with another key. Sign and verify share one slot, as do encrypt and
  // decrypt.
  const slot_ref r = slot_of(*s, f);
  if (*r.ctx) return CKR_OPERATION_ACTIVE;
  pkcs11_object::ptr obj;
  if (f != family::digest) {
    obj = t->store().objects().find_object(key);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    if (!obj->is_access_allowed(s->get_session_type())) return CKR_OBJECT_HANDLE_INVALID;
  }
  const pkcs11_mechanism mech(*m);
  std::unique_ptr<pkcs11_key_ctx> ctx = create_key_ctx(mech, obj, t, s->high_speed());
  if (!ctx) return CKR_MECHANISM_INVALID;
  CK_RV rv = CKR_OK;
  switch (f) {
    case family::digest: rv = ctx->digest_init(); break;
    case family::encrypt: rv = ctx->encrypt_init(); break;
    case family::decrypt: rv = ctx->decrypt_init(); break;
    case family::sign: rv = ctx->sign_init(); break;
    case family::verify: rv = ctx->verify_init(); break;
  }
  if (rv != CKR_OK) return rv;
  *r.ctx = std::move(ctx);
  if (r.kind != nullptr) *r.kind = r.want;
  return CKR_OK;
}

CK_RV op_single(CK_SESSION_HANDLE h, family f, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                CK_ULONG* out_len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  const slot_ref r = slot_of(*s, f);
  pkcs11_key_ctx* c = active(r);
  if (c == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  c->set_token(t);
  CK_RV rv = CKR_OK;
  switch (f) {
    case family::digest: rv = c->digest(in, n, out, out_len); break;
    case family::encrypt: rv = c->encrypt(in, n, out, out_len); break;
    case family::decrypt: rv = c->decrypt(in, n, out, out_len); break;
    case family::sign: rv = c->sign(in, n, out, out_len); break;
    case family::verify: rv = c->verify(in, n, out, *out_len); break;
  }
  // A length query or a short buffer keeps the operation.
  const bool keep = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr);
  if (!keep) clear_slot(r);
  return rv;
}

CK_RV op_update(CK_SESSION_HANDLE h, family f, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                CK_ULONG* out_len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  const slot_ref r = slot_of(*s, f);
  pkcs11_key_ctx* c = active(r);
  if (c == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  c->set_token(t);
  switch (f) {
    case family::digest: return c->digest_update(in, n);
    case family::encrypt: return c->encrypt_update(in, n, out, out_len);
    case family::decrypt: return c->decrypt_update(in, n, out, out_len);
    case family::sign: return c->sign_update(in, n);
    default: return c->verify_update(in, n);
  }
}

CK_RV op_final(CK_SESSION_HANDLE h, family f, CK_BYTE* out, CK_ULONG* out_len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  const slot_ref r = slot_of(*s, f);
  pkcs11_key_ctx* c = active(r);
  if (c == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  c->set_token(t);
  CK_RV rv = CKR_OK;
  switch (f) {
    case family::digest: rv = c->digest_final(out, out_len); break;
    case family::encrypt: rv = c->encrypt_final(out, out_len); break;
    case family::decrypt: rv = c->decrypt_final(out, out_len); break;
    case family::sign: rv = c->sign_final(out, out_len); break;
    case family::verify: rv = c->verify_final(out, *out_len); break;
  }
  const bool keep = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr);
  if (!keep) clear_slot(r);
  return rv;
}

CK_RV digest_key(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  pkcs11_object::ptr obj = t->store().objects().find_object(key);
  if (!obj) return CKR_KEY_HANDLE_INVALID;
  uint8_t buf[256];
  CK_ULONG len = sizeof buf;
  if (CK_RV rv = obj->get_attribute2(CKA_VALUE, buf, &len)) return rv;
  const CK_RV rv = op_update(h, family::digest, buf, len, nullptr, nullptr);
  secure_wipe(buf, sizeof buf);
  return rv;
}

CK_RV generate_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, const CK_ATTRIBUTE* tmpl,
                   CK_ULONG count, CK_OBJECT_HANDLE* out) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  CK_RV rv = CKR_OK;
  pkcs11_object::ptr obj = pkcs11_object::create_object(h, CKO_SECRET_KEY, tmpl, count, &rv);
  if (!obj) return rv;
  if (!obj->is_change_allowed(s->get_session_type())) return CKR_SESSION_READ_ONLY;
  if ((rv = obj->check_generate_template())) return rv;
  std::unique_ptr<pkcs11_key_ctx> ctx = create_key_ctx(pkcs11_mechanism(*m), nullptr, t, false);
  if (!ctx) return CKR_MECHANISM_INVALID;
  if ((rv = ctx->generate_key(*obj))) return rv;
  if ((rv = t->store().create_object(obj))) return rv;
  *out = obj->get_object_handle();
  return CKR_OK;
}

CK_RV generate_key_pair(CK_SESSION_HANDLE h, const CK_MECHANISM* m, const CK_ATTRIBUTE* ptmpl,
                        CK_ULONG npub, const CK_ATTRIBUTE* vtmpl, CK_ULONG npriv,
                        CK_OBJECT_HANDLE* out_pub, CK_OBJECT_HANDLE* out_priv) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  if (s->state() == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_RV rv = CKR_OK;
  pkcs11_object::ptr pub = pkcs11_object::create_object(h, CKO_PUBLIC_KEY, ptmpl, npub, &rv);
  if (!pub) return rv;
  pkcs11_object::ptr priv = pkcs11_object::create_object(h, CKO_PRIVATE_KEY, vtmpl, npriv, &rv);
  if (!priv) return rv;
  pkcs11_object_store& store = t->store();
  if ((rv = store.load_pki_objects())) return rv;
  const int st = s->get_session_type();
  if (!pub->is_change_allowed(st) || !priv->is_change_allowed(st)) return CKR_SESSION_READ_ONLY;
  if (!priv->is_token_object()) return CKR_TEMPLATE_INCONSISTENT;
  // The mechanism decides the key type (the class defaults say RSA).
  const CK_MECHANISM_TYPE mt = m->mechanism;
  const bool sm2 = mt == g_CKM_SM2 || mt == g_CKM_SM3_SM2;
  for (pkcs11_object* o : {pub.get(), priv.get()}) {
    if (sm2 || !o->has_attribute(CKA_KEY_TYPE)) o->set_ulong(CKA_KEY_TYPE, sm2 ? CKK_SM2 : CKK_RSA);
  }
  CK_ULONG bits = 0;
  if ((rv = pub->get_key_size(&bits))) return rv;
  if ((rv = pub->check_generate_template())) return rv;
  if ((rv = priv->check_generate_template())) return rv;
  std::unique_ptr<pkcs11_key_ctx> ctx = create_key_ctx(pkcs11_mechanism(*m), nullptr, t, false);
  if (!ctx) return CKR_MECHANISM_INVALID;
  if ((rv = ctx->generate_key_pair(*pub, *priv))) return rv;
  if ((rv = store.create_object(pub))) return rv;
  if ((rv = store.create_object(priv))) {
    (void)store.objects().remove_object(pub.get());
    return rv;
  }
  *out_pub = pub->get_object_handle();
  *out_priv = priv->get_object_handle();
  return CKR_OK;
}

CK_RV wrap_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, CK_OBJECT_HANDLE wrapping,
               CK_OBJECT_HANDLE key, CK_BYTE* out, CK_ULONG* out_len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  pkcs11_object_mgr& objs = t->store().objects();
  pkcs11_object::ptr wk = objs.find_object(wrapping);
  if (!wk) return CKR_WRAPPING_KEY_HANDLE_INVALID;
  if (!wk->is_support_wrapping()) return CKR_WRAPPED_KEY_INVALID;
  pkcs11_object::ptr k = objs.find_object(key);
  if (!k) return CKR_OBJECT_HANDLE_INVALID;
  if (!k->is_extractable()) return CKR_KEY_NOT_WRAPPABLE;
  std::unique_ptr<pkcs11_key_ctx> ctx = create_key_ctx(pkcs11_mechanism(*m), wk, t, false);
  if (!ctx) return CKR_MECHANISM_INVALID;
  return ctx->wrap_key(*k, out, out_len);
}

CK_RV unwrap_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, CK_OBJECT_HANDLE unwrapping,
                 const CK_BYTE* in, CK_ULONG n, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE* out) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  pkcs11_object::ptr uk = t->store().objects().find_object(unwrapping);
  if (!uk) return CKR_OBJECT_HANDLE_INVALID;
  if (!uk->is_support_unwrapping()) return CKR_WRAPPED_KEY_INVALID;
  CK_ULONG kt = 0;
  bool has_type = false;
  CK_OBJECT_CLASS cls = 0;
  bool has_class = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].pValue == nullptr || tmpl[i].ulValueLen != sizeof(CK_ULONG)) continue;
    if (tmpl[i].type == CKA_KEY_TYPE) {
      std::memcpy(&kt, tmpl[i].pValue, sizeof kt);
      has_type = true;
    } else if (tmpl[i].type == CKA_CLASS) {
      std::memcpy(&cls, tmpl[i].pValue, sizeof cls);
      has_class = true;
    }
  }
  if (!has_type) return CKR_TEMPLATE_INCOMPLETE;
  if (!has_class) cls = kt == CKK_RSA ? CKO_PRIVATE_KEY : CKO_SECRET_KEY;
  CK_RV rv = CKR_OK;
  pkcs11_object::ptr obj = pkcs11_object::create_object(h, cls, tmpl, count, &rv);
  if (!obj) return rv == CKR_OK ? CKR_HOST_MEMORY : rv;
  std::unique_ptr<pkcs11_key_ctx> ctx = create_key_ctx(pkcs11_mechanism(*m), uk, t, false);
  if (!ctx) return CKR_MECHANISM_INVALID;
  obj->set_bool(CKA_LOCAL, false);
  obj->set_bool(CKA_ALWAYS_SENSITIVE, false);
  obj->set_bool(CKA_NEVER_EXTRACTABLE, false);
  obj->set_bool(CKA_EXTRACTABLE, true);
  if ((rv = ctx->unwrap_key(in, n, *obj))) return rv;
  if ((rv = t->store().create_object(obj))) return rv;
  *out = obj->get_object_handle();
  return CKR_OK;
}

CK_RV derive_key(CK_SESSION_HANDLE h, const CK_MECHANISM* m, CK_OBJECT_HANDLE base,
                 const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  pkcs11_object::ptr bk = t->store().objects().find_object(base);
  if (!bk) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  pkcs11_object::ptr obj = pkcs11_object::create_object(h, CKO_SECRET_KEY, tmpl, count, &rv);
  if (!obj) return rv == CKR_OK ? CKR_HOST_MEMORY : rv;
  if (!obj->is_change_allowed(s->get_session_type())) return CKR_SESSION_READ_ONLY;
  std::unique_ptr<pkcs11_key_ctx> ctx = create_key_ctx(pkcs11_mechanism(*m), bk, t, false);
  if (!ctx) return CKR_MECHANISM_INVALID;
  if ((rv = ctx->derive_key(*obj))) return rv;
  t->store().objects().add_object(obj);
  *out = obj->get_object_handle();
  return CKR_OK;
}

CK_RV generate_random(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG n) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  DEVHANDLE d = nullptr;
  if (CK_RV rv = t->get_token_handle(&d)) return rv;
  // The token hands out at most 1 KiB per command.
  constexpr CK_ULONG k_chunk = 1024;
  for (CK_ULONG done = 0; done < n;) {
    const CK_ULONG c = n - done < k_chunk ? n - done : k_chunk;
    if (ULONG rv = SKF_GenRandom(d, out + done, static_cast<ULONG>(c))) return rv;
    done += c;
  }
  return CKR_OK;
}

}  // namespace crypto
}  // namespace p11
}  // namespace rx
