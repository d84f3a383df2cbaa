// Cryptographic operations of a session: the three operation slots and
// the object work around key creation.
#include "pkcs11/pkcs11_core_crypto.h"

#include <cstring>

#include "pkcs11/p11_result_map.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_mechanism.h"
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

// The token API counts bytes in 32 bits: a longer input handed down in one
// call would be cut, and the answer would cover data never processed.
// Inputs that can be fed in pieces are (digests, the updates of digest,
// sign and verify); other calls above the range are refused whole, and the
// operation ends as any failed call ends it.
constexpr CK_ULONG k_default_piece = 0x80000000ul;
CK_ULONG g_piece = k_default_piece;

bool fits_token_api(CK_ULONG n) { return n <= 0xFFFFFFFFul; }

// Feeds `in` to one update function in pieces of at most g_piece bytes.
template <typename F>
CK_RV in_pieces(const CK_BYTE* in, CK_ULONG n, F update) {
  if (n <= g_piece) return update(in, n);
  for (CK_ULONG done = 0; done < n;) {
    const CK_ULONG c = n - done < g_piece ? n - done : g_piece;
    if (CK_RV rv = update(in + done, c)) return rv;
    done += c;
  }
  return CKR_OK;
}

// A single-part digest of more than one piece: updates, then the final.
// Length queries and short buffers are answered before any data goes.
CK_RV digest_in_pieces(pkcs11_key_ctx* c, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                       CK_ULONG* out_len) {
  CK_ULONG need = 0;
  if (CK_RV rv = c->digest_final(nullptr, &need)) return rv;
  if (out == nullptr || *out_len < need) {
    *out_len = need;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (CK_RV rv = in_pieces(in, n, [c](const CK_BYTE* p, CK_ULONG m) { return c->digest_update(p, m); }))
    return rv;
  return c->digest_final(out, out_len);
}

// Whether an operation goes on after a call that answered `rv`: only a
// short buffer or a length query (success without an output buffer) keeps
// it; every other failure ends it.
bool keeps(CK_RV rv, family f, bool length_query) {
  const CK_RV mapped = to_ckr(rv, context_of(f));
  return mapped == CKR_BUFFER_TOO_SMALL || (mapped == CKR_OK && length_query);
}

bool is_key_class(CK_OBJECT_CLASS c) {
  return c == CKO_SECRET_KEY || c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
}

// Whether the key's type suits the mechanism (a key without a type, or a
// mechanism without a key type, is left to the context).
bool type_fits(const pkcs11_object& key, CK_MECHANISM_TYPE mech) {
  CK_KEY_TYPE want = 0;
  CK_ULONG have = 0;
  if (!mechanism_key_type(mech, &want) || !key.get_ulong(CKA_KEY_TYPE, &have)) return true;
  return have == want || (want == CKK_DES3 && have == CKK_DES2);
}

// Whether the session may create the object: token objects need a
// read-write session, private objects a login.
CK_RV creation_allowed(pkcs11_session& s, const pkcs11_object& o) {
  if (o.is_token_object() && s.is_readonly()) return CKR_SESSION_READ_ONLY;
  if (o.is_private() && !s.is_loggedin()) return CKR_USER_NOT_LOGGED_IN;
  if (!o.is_change_allowed(s.get_session_type())) return CKR_SESSION_READ_ONLY;
  return CKR_OK;
}

CK_FLAGS flag_of(family f) {
  switch (f) {
    case family::digest: return CKF_DIGEST;
    case family::encrypt: return CKF_ENCRYPT;
    case family::decrypt: return CKF_DECRYPT;
    case family::sign: return CKF_SIGN;
    default: return CKF_VERIFY;
  }
}

}  // namespace

rv_context context_of(family f) {
  switch (f) {
    case family::digest: return rv_context::digest;
    case family::encrypt: return rv_context::encrypt;
    case family::decrypt: return rv_context::decrypt;
    case family::sign: return rv_context::sign;
    default: return rv_context::verify;
  }
}

CK_RV op_init(CK_SESSION_HANDLE h, family f, const CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  // An operation in progress is never replaced: its caller would finish
  // it with another key. Sign and verify share one slot, as do encrypt and
  // decrypt.
  const slot_ref r = slot_of(*s, f);
  if (*r.ctx) return CKR_OPERATION_ACTIVE;
  // Only what the mechanism table lists for this operation is taken.
  CK_MECHANISM_INFO info{};
  if (get_mechanism_info(m->mechanism, &info) != CKR_OK || !(info.flags & flag_of(f)))
    return CKR_MECHANISM_INVALID;
  pkcs11_object::ptr obj;
  if (f != family::digest) {
    obj = t->store().objects().find_object(key);
    if (!obj || !obj->is_access_allowed(s->get_session_type()) || !is_key_class(obj->get_class()))
      return CKR_KEY_HANDLE_INVALID;
    if (!type_fits(*obj, m->mechanism)) return CKR_KEY_TYPE_INCONSISTENT;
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
  if (f == family::digest && n > g_piece) {
    rv = digest_in_pieces(c, in, n, out, out_len);
  } else if (!fits_token_api(n)) {
    rv = f == family::decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
  } else if (f == family::verify && !fits_token_api(*out_len)) {
    rv = CKR_SIGNATURE_LEN_RANGE;
  } else {
    switch (f) {
      case family::digest: rv = c->digest(in, n, out, out_len); break;
      case family::encrypt: rv = c->encrypt(in, n, out, out_len); break;
      case family::decrypt: rv = c->decrypt(in, n, out, out_len); break;
      case family::sign: rv = c->sign(in, n, out, out_len); break;
      case family::verify: rv = c->verify(in, n, out, *out_len); break;
    }
  }
  // A length query or a short buffer keeps the operation.
  if (!keeps(rv, f, out == nullptr)) clear_slot(r);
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
  CK_RV rv = CKR_OK;
  switch (f) {
    case family::digest:
      rv = in_pieces(in, n, [c](const CK_BYTE* p, CK_ULONG m) { return c->digest_update(p, m); });
      break;
    case family::encrypt:
    case family::decrypt:
      if (!fits_token_api(n)) {
        clear_slot(r);
        return f == family::decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
      }
      rv = f == family::encrypt ? c->encrypt_update(in, n, out, out_len)
                                : c->decrypt_update(in, n, out, out_len);
      break;
    case family::sign:
      rv = in_pieces(in, n, [c](const CK_BYTE* p, CK_ULONG m) { return c->sign_update(p, m); });
      break;
    default:
      rv = in_pieces(in, n, [c](const CK_BYTE* p, CK_ULONG m) { return c->verify_update(p, m); });
      break;
  }
  // A failed update ends the operation; the updates without output never
  // ask for a length.
  if (rv != CKR_OK && !keeps(rv, f, false)) clear_slot(r);
  return rv;
}

void op_abort(CK_SESSION_HANDLE h, family f) {
  pkcs11_session* s = nullptr;
  if (g_pkcs11_core.session_token(h, &s, nullptr) != CKR_OK) return;
  const slot_ref r = slot_of(*s, f);
  if (active(r) != nullptr) clear_slot(r);
}

CK_RV op_active(CK_SESSION_HANDLE h, family f) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  return active(slot_of(*s, f)) != nullptr ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV op_final(CK_SESSION_HANDLE h, family f, CK_BYTE* out, CK_ULONG* out_len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_of(h, &s, &t)) return rv;
  const slot_ref r = slot_of(*s, f);
  pkcs11_key_ctx* c = active(r);
  if (c == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  if (f == family::verify && !fits_token_api(*out_len)) {
    clear_slot(r);
    return CKR_SIGNATURE_LEN_RANGE;
  }
  c->set_token(t);
  CK_RV rv = CKR_OK;
  switch (f) {
    case family::digest: rv = c->digest_final(out, out_len); break;
    case family::encrypt: rv = c->encrypt_final(out, out_len); break;
    case family::decrypt: rv = c->decrypt_final(out, out_len); break;
    case family::sign: rv = c->sign_final(out, out_len); break;
    case family::verify: rv = c->verify_final(out, *out_len); break;
  }
  if (!keeps(rv, f, out == nullptr)) clear_slot(r);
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
  if ((rv = creation_allowed(*s, *obj))) return rv;
  if ((rv = obj->check_generate_template())) return rv;
  // The mechanism decides the key type; a template may only repeat it.
  CK_KEY_TYPE made = 0;
  if (mechanism_key_type(m->mechanism, &made)) {
    bool given = false;
    for (CK_ULONG i = 0; i < count; ++i) given = given || tmpl[i].type == CKA_KEY_TYPE;
    CK_ULONG kt = 0;
    if (given && obj->get_ulong(CKA_KEY_TYPE, &kt) && kt != made) return CKR_TEMPLATE_INCONSISTENT;
    obj->set_ulong(CKA_KEY_TYPE, made);
  }
  std::unique_ptr<pkcs11_key_ctx> ctx = create_key_ctx(pkcs11_mechanism(*m), nullptr, t, false);
  if (!ctx) return CKR_MECHANISM_INVALID;
  if ((rv = ctx->generate_key(*obj))) return rv;
  obj->set_ulong(CKA_KEY_GEN_MECHANISM, m->mechanism);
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
  if ((rv = creation_allowed(*s, *pub))) return rv;
  if ((rv = creation_allowed(*s, *priv))) return rv;
  // A session pair: its private key lives in a temporary container of this
  // process, which goes with the pair.
  const bool session_pair = !priv->is_token_object();
  std::string temp_container;
  if (session_pair) {
    if (pub->is_token_object() || pub->has_attribute(VCOS_CKA_CONTAINER_NAME) ||
        priv->has_attribute(VCOS_CKA_CONTAINER_NAME))
      return CKR_TEMPLATE_INCONSISTENT;
    if ((rv = pkcs11_object_store::new_temporary_container_name(&temp_container))) return rv;
    for (pkcs11_object* o : {pub.get(), priv.get()})
      o->set_attribute(VCOS_CKA_CONTAINER_NAME, temp_container.c_str(), temp_container.size() + 1);
  }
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
  if ((rv = ctx->generate_key_pair(*pub, *priv))) {
    if (session_pair) (void)store.delete_temporary_container(temp_container);
    return rv;
  }
  if (session_pair) {
    pub->set_bool(CKA_TOKEN, false);
    priv->set_bool(CKA_TOKEN, false);
  }
  pub->set_ulong(CKA_KEY_GEN_MECHANISM, m->mechanism);
  priv->set_ulong(CKA_KEY_GEN_MECHANISM, m->mechanism);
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
  const int st = s->get_session_type();
  pkcs11_object::ptr wk = objs.find_object(wrapping);
  if (!wk || !wk->is_access_allowed(st) || !is_key_class(wk->get_class()))
    return CKR_WRAPPING_KEY_HANDLE_INVALID;
  // A key that may not wrap, or not with this mechanism, is of the wrong
  // type for it (the codes C_WrapKey has).
  if (!wk->is_support_wrapping() || !type_fits(*wk, m->mechanism))
    return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
  pkcs11_object::ptr k = objs.find_object(key);
  if (!k || !k->is_access_allowed(st) || !is_key_class(k->get_class())) return CKR_KEY_HANDLE_INVALID;
  if (!k->is_extractable()) return CKR_KEY_UNEXTRACTABLE;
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
  if (!fits_token_api(n)) return CKR_WRAPPED_KEY_LEN_RANGE;
  pkcs11_object::ptr uk = t->store().objects().find_object(unwrapping);
  if (!uk || !uk->is_access_allowed(s->get_session_type()) || !is_key_class(uk->get_class()))
    return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  if (!uk->is_support_unwrapping()) return CKR_WRAPPED_KEY_INVALID;
  if (!type_fits(*uk, m->mechanism)) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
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
  if ((rv = ctx->unwrap_key(in, n, *obj))) {
    // The wrapped key was decrypted: its faults are the wrapped key's.
    if (rv == CKR_ENCRYPTED_DATA_LEN_RANGE || rv == CKR_DATA_LEN_RANGE) return CKR_WRAPPED_KEY_LEN_RANGE;
    if (rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_DATA_INVALID) return CKR_WRAPPED_KEY_INVALID;
    return rv;
  }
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
  if (!bk || !bk->is_access_allowed(s->get_session_type()) || !is_key_class(bk->get_class()))
    return CKR_KEY_HANDLE_INVALID;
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

void set_piece_len(CK_ULONG n) { g_piece = n == 0 || n > k_default_piece ? k_default_piece : n; }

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
