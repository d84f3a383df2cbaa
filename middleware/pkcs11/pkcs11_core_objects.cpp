// Object functions of the module: creating, copying, destroying, reading
// and changing objects, searches, and the vendor container functions.
#include <cstring>

#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_object_store.h"

namespace rx {
namespace p11 {

namespace {

// Tells whether a template names an attribute whose data may have to be read from the token first:
// CKA_VALUE, the modulus, the public exponent, the EC point or CKA_SM2SIGN_ZA. One match is
// enough, and an empty template (count 0) gives false.
bool asks_for_value(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    switch (tmpl[i].type) {
      case CKA_VALUE:
      case CKA_MODULUS:
      case CKA_PUBLIC_EXPONENT:
      case CKA_EC_POINT:
      case CKA_SM2SIGN_ZA:
        return true;
      default:
        break;
    }
  }
  return false;
}

// A caller's NUL-terminated container name, at most 256 bytes.
bool name_of(const CK_CHAR* p, std::string* out) {
  if (p == nullptr) return false;
  const char* c = reinterpret_cast<const char*>(p);
  // strnlen stops after 257 bytes, so a name of exactly 256 bytes passes and anything longer reads
  // as 257 and is refused. For example, 300 bytes with no NUL give n = 257 and false. An empty
  // name is refused too.
  const size_t n = strnlen(c, 257);
  if (n == 0 || n > 256) return false;
  out->assign(c, n);
  return true;
}

}  // namespace

// This is the lookup that every object function below uses. It resolves the session and its token
// through session_token, then the handle in that token's store. On a missing or hidden object,
// *obj ends null, so no caller can keep a pointer to it.
CK_RV Pkcs11Core::object_of(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, pkcs11_session** session,
                            pkcs11_token** token, std::shared_ptr<pkcs11_object>* obj) {
  if (CK_RV rv = session_token(h, session, token)) return rv;
  *obj = (*token)->store().objects().find_object(o);
  if (!*obj) return CKR_OBJECT_HANDLE_INVALID;
  // An object the session may not see does not exist for it: neither its
  // size nor its presence is told.
  if (!(*obj)->is_access_allowed((*session)->get_session_type())) {
    obj->reset();
    return CKR_OBJECT_HANDLE_INVALID;
  }
  return CKR_OK;
}

// Every failure of object_of becomes nullptr here, and the return code is dropped.
std::shared_ptr<pkcs11_object> Pkcs11Core::find_object(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  std::shared_ptr<pkcs11_object> obj;
  return object_of(h, o, &s, &t, &obj) == CKR_OK ? obj : nullptr;
}

CK_RV Pkcs11Core::C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                 CK_OBJECT_HANDLE* out) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  CK_RV rv = CKR_OK;
  // create_object parses the template and reports its failure through rv. The object has to exist
  // before is_change_allowed can judge it against the session type.
  pkcs11_object::ptr obj = pkcs11_object::create_object(h, tmpl, count, &rv);
  if (!obj) return rv;
  if (!obj->is_change_allowed(s->get_session_type())) return CKR_SESSION_READ_ONLY;
  if ((rv = obj->check_create_template())) return rv;
  const CK_OBJECT_CLASS cls = obj->get_class();
  // An object built from a caller's template was not generated on the token, so CKA_LOCAL is
  // forced false whatever the template said. Private and secret keys also lose
  // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE.
  if (cls == CKO_PUBLIC_KEY) {
    obj->set_bool(CKA_LOCAL, false);
  } else if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) {
    obj->set_bool(CKA_LOCAL, false);
    obj->set_bool(CKA_ALWAYS_SENSITIVE, false);
    obj->set_bool(CKA_NEVER_EXTRACTABLE, false);
  }
  pkcs11_object_store& store = t->store();
  if ((rv = store.load_objects_by_template(tmpl, count))) return rv;
  if ((rv = store.create_object(obj))) return rv;
  *out = obj->get_object_handle();
  return CKR_OK;
}

CK_RV Pkcs11Core::C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl,
                               CK_ULONG count, CK_OBJECT_HANDLE* out) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  pkcs11_object::ptr src;
  if (CK_RV rv = object_of(h, o, &s, &t, &src)) return rv;
  const int st = s->get_session_type();
  if (!src->is_change_allowed(st)) return CKR_ATTRIBUTE_READ_ONLY;
  // A copy is another object of the same class and key type.
  for (CK_ULONG i = 0; i < count; ++i) {
    // Only class and key type entries are compared; every other template entry is left to
    // set_attribute on the copy. An entry for an attribute the source lacks also counts as
    // inconsistent.
    if (tmpl[i].type != CKA_CLASS && tmpl[i].type != CKA_KEY_TYPE) continue;
    const pkcs11_attribute* a = src->find_attribute(tmpl[i].type);
    if (a == nullptr || !a->is_match(tmpl[i])) return CKR_TEMPLATE_INCONSISTENT;
  }
  pkcs11_object_store& store = t->store();
  // The copy carries the value, not a reference to the original's file.
  if (src->is_token_object() && src->get_class() == CKO_DATA) {
    if (CK_RV rv = store.load_object_value(*src)) return rv;
  }
  pkcs11_object::ptr copy = src->clone(h);
  if (!copy) return CKR_HOST_MEMORY;
  if (CK_RV rv = copy->set_attribute(tmpl, count)) return rv;
  if (copy->get_class() == CKO_DATA) copy->remove_attribute(VCOS_CKA_FILE_NAME);
  // This is checked again after the template is applied, since the template may have changed the
  // attributes this check depends on.
  if (!copy->is_change_allowed(st)) return CKR_SESSION_READ_ONLY;
  if (CK_RV rv = store.create_object(copy)) return rv;
  *out = copy->get_object_handle();
  return CKR_OK;
}

CK_RV Pkcs11Core::C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  pkcs11_object::ptr obj;
  if (CK_RV rv = object_of(h, o, &s, &t, &obj)) return rv;
  if (!obj->is_change_allowed(s->get_session_type())) return CKR_ATTRIBUTE_READ_ONLY;
  return t->store().destroy_object(obj);
}

CK_RV Pkcs11Core::C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG* size) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  pkcs11_object::ptr obj;
  if (CK_RV rv = object_of(h, o, &s, &t, &obj)) return rv;
  *size = obj->get_object_size();
  return CKR_OK;
}

CK_RV Pkcs11Core::C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl,
                                      CK_ULONG count) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  pkcs11_object::ptr obj;
  if (CK_RV rv = object_of(h, o, &s, &t, &obj)) return rv;
  const int st = s->get_session_type();
  if (!obj->is_access_allowed(st)) return CKR_ATTRIBUTE_SENSITIVE;
  // The value is loaded only when a value-bearing attribute is asked for and the object reports it
  // is not yet in memory. Reading labels or flags therefore costs no token read.
  if (asks_for_value(tmpl, count) && obj->require_to_load()) {
    if (CK_RV rv = t->store().load_object_value(*obj)) return rv;
  }
  return obj->get_attribute(st, tmpl, count);
}

CK_RV Pkcs11Core::C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl,
                                      CK_ULONG count) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  pkcs11_object::ptr obj;
  if (CK_RV rv = object_of(h, o, &s, &t, &obj)) return rv;
  if (CK_RV rv = obj->check_set_attribute(s->get_session_type(), tmpl, count)) return rv;
  // A session object lives only in memory, so it takes the change at once. A token object is
  // changed through a copy written first, so a failed set_attribute or update_object leaves the
  // object as it was.
  if (!obj->is_token_object()) return obj->set_attribute(tmpl, count);
  pkcs11_object_store& store = t->store();
  // The whole object is written back: its value must be here first.
  if (obj->get_class() == CKO_DATA) {
    if (CK_RV rv = store.load_object_value(*obj)) return rv;
  }
  // The change goes to a copy; the object takes it once the token has it.
  pkcs11_object::ptr copy = obj->clone(obj->session());
  if (!copy) return CKR_HOST_MEMORY;
  if (CK_RV rv = copy->set_attribute(tmpl, count)) return rv;
  if (CK_RV rv = store.update_object(*copy)) return rv;
  obj->take_attributes(*copy);
  return CKR_OK;
}

CK_RV Pkcs11Core::C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  // A search in progress stays: it is ended by C_FindObjectsFinal only.
  if (s->finder()) return CKR_OPERATION_ACTIVE;
  pkcs11_object_store& store = t->store();
  // The cache is checked and the template's candidates are loaded before find_init walks the
  // store's object list. A failure here leaves no search active.
  if (CK_RV rv = store.check_cache()) return rv;
  if (CK_RV rv = store.load_objects_by_template(tmpl, count)) return rv;
  auto f = std::make_shared<pkcs11_object_finder>();
  if (CK_RV rv = f->find_init(store.objects().objects(), tmpl, count)) return rv;
  // The finder is installed only after find_init succeeds, so a failed init does not block the
  // next C_FindObjectsInit with CKR_OPERATION_ACTIVE.
  s->finder() = std::move(f);
  return CKR_OK;
}

CK_RV Pkcs11Core::C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max,
                                CK_ULONG* count) {
  pkcs11_session* s = nullptr;
  if (CK_RV rv = session_token(h, &s, nullptr)) return rv;
  if (!s->finder()) return CKR_OPERATION_NOT_INITIALIZED;
  // Values are read through the session's token while it is still there.
  pkcs11_object_finder::value_loader loader;
  pkcs11_session* s2 = nullptr;
  pkcs11_token* t = nullptr;
  if (session_token(h, &s2, &t) == CKR_OK)
    loader = [t](pkcs11_object& o) { return t->store().load_object_value(o); };
  // The finder stays alive for this call even if it is ended meanwhile.
  std::shared_ptr<pkcs11_object_finder> f = s->finder();
  return f->find(s->get_session_type(), loader, out, max, count);
}

CK_RV Pkcs11Core::C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  pkcs11_session* s = nullptr;
  if (CK_RV rv = session_token(h, &s, nullptr)) return rv;
  if (!s->finder()) return CKR_OPERATION_NOT_INITIALIZED;
  (void)s->finder()->find_final();
  s->finder().reset();
  return CKR_OK;
}

void Pkcs11Core::drop_session_objects(pkcs11_token* t, CK_SESSION_HANDLE h) {
  if (t == nullptr) return;
  // Secret keys give their token API key handles back.
  std::vector<pkcs11_object::ptr> keys;
  for (const auto& o : t->store().objects().objects())
    if (!o->is_token_object() && o->session() == h && o->get_class() == CKO_SECRET_KEY)
      keys.push_back(o);
  for (const auto& k : keys) (void)t->store().destroy_object(k);
  t->store().drop_session_key_containers(h);
  t->store().objects().remove_session_object(h);
}

// ---- vendor container functions ----

CK_RV Pkcs11Core::V_CreateContainer(CK_SESSION_HANDLE h, const CK_CHAR* name) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  std::string n;
  // A null, empty or over-long name gives CKR_ARGUMENTS_BAD before the store is touched. The same
  // check guards delete and info.
  if (!name_of(name, &n)) return CKR_ARGUMENTS_BAD;
  return t->store().create_container(n);
}

CK_RV Pkcs11Core::V_DeleteContainer(CK_SESSION_HANDLE h, const CK_CHAR* name) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  std::string n;
  if (!name_of(name, &n)) return CKR_ARGUMENTS_BAD;
  return t->store().delete_container(n);
}

CK_RV Pkcs11Core::V_EnumContainer(CK_SESSION_HANDLE h, CK_CHAR* buf, CK_ULONG* len) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  // Sizing and filling of the caller's buffer, including a null buf, are left to the store.
  return t->store().enum_containers(buf, len);
}

CK_RV Pkcs11Core::V_GetContainerInfo(CK_SESSION_HANDLE h, const CK_CHAR* name, CK_ULONG* type,
                                     CK_ULONG* sign_bits, CK_ULONG* exch_bits,
                                     CK_ULONG* sign_cert, CK_ULONG* exch_cert) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  std::string n;
  if (!name_of(name, &n)) return CKR_ARGUMENTS_BAD;
  // The token API writes 32-bit values and bytes: read them into those and
  // widen.
  ULONG ty = 0, sb = 0, eb = 0;
  BYTE sc = 0, ec = 0;
  if (CK_RV rv = t->store().get_container_info(n, &ty, &sb, &eb, &sc, &ec)) return rv;
  // Each output pointer is optional: a null one is skipped and the others are still filled.
  if (type) *type = ty;
  if (sign_bits) *sign_bits = sb;
  if (exch_bits) *exch_bits = eb;
  if (sign_cert) *sign_cert = sc;
  if (exch_cert) *exch_cert = ec;
  return CKR_OK;
}

CK_RV Pkcs11Core::V_ReloadObjects(CK_SESSION_HANDLE h) {
  pkcs11_session* s = nullptr;
  pkcs11_token* t = nullptr;
  if (CK_RV rv = session_token(h, &s, &t)) return rv;
  // The cached objects are dropped and every object is read again. CKR_TOKEN_NOT_RECOGNIZED from
  // the load is reported as success.
  t->store().reload_objects();
  const CK_RV rv = t->store().load_all_objects();
  return rv == CKR_TOKEN_NOT_RECOGNIZED ? CKR_OK : rv;
}

CK_RV Pkcs11Core::V_ConstructMSCMapFiles(CK_SLOT_ID slot, const CK_CHAR* name) {
  pkcs11_token* t = nullptr;
  // The token is looked up by slot directly, with no session and no slot-list refresh, so an
  // absent token gives CKR_DEVICE_REMOVED even for a slot never seen.
  if (CK_RV rv = vendor_token(slot, &t)) return rv;
  std::string n;
  // A null name or one that name_of refuses leaves n empty, and that empty name is what the store
  // receives.
  if (name != nullptr) (void)name_of(name, &n);
  return t->store().construct_cmapfile_for_mscng(n);
}

}  // namespace p11
}  // namespace rx
