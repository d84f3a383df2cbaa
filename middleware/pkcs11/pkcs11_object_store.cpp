// Loading flags, the change counter, and the dispatch of storing, changing
// and destroying objects by class.
#include "pkcs11/pkcs11_object_store.h"

#include <cstring>

#include "pkcs11/pkcs11_store_lock.h"
#include "pkcs11/pkcs11_token.h"
#include "skf.h"
#include "skf_files.h"

namespace rx {
namespace p11 {

namespace {
char k_cache_file[] = "CacheFile";
constexpr ULONG k_rights_anyone = 0xFF;
}  // namespace

pkcs11_object_store& pkcs11_token::store() {
  if (!store_) store_ = std::make_unique<pkcs11_object_store>(*this);
  return *store_;
}

CK_RV pkcs11_object_store::app(HAPPLICATION* out) { return token_.get_application_handle(out); }

std::vector<uint8_t> pkcs11_object_store::GenCKAID(const std::string& container, CK_ULONG spec) {
  std::vector<uint8_t> id(container.begin(), container.end());
  id.push_back(0);
  if (spec == k_spec_sign) id.push_back('S');
  return id;
}

// ---- loading ----

CK_RV pkcs11_object_store::load_public_data_objects() {
  if (public_loaded_) return CKR_OK;
  const CK_RV rv = load_data_objects("PUBOBJ");
  if (rv == CKR_OK) public_loaded_ = true;
  return rv;
}

CK_RV pkcs11_object_store::load_private_data_objects() {
  // Private data objects are only read while the user is logged in.
  if (private_loaded_ || token_.user_type() != CKU_USER) return CKR_OK;
  const CK_RV rv = load_data_objects("PRIOBJ");
  if (rv == CKR_OK) private_loaded_ = true;
  return rv;
}

CK_RV pkcs11_object_store::load_pki_objects() {
  if (pki_loaded_) return CKR_OK;
  CK_RV rv = load_token_containers();
  if (rv == CKR_OK) {
    sweep_temporary_containers();
    // Without a readable record the objects show what the containers give.
    int slot = -1;
    (void)read_attr_record(&records_, &slot, false);
    for (auto& c : containers_) {
      // Session key pairs are no token objects, not even for their owner.
      if (is_temporary_container(c->name)) continue;
      rv = load_objects_in_container(*c);
      if (rv != CKR_OK) break;
    }
    if (rv == CKR_OK) load_standalone_public_keys();
    records_ = attr_record{};
  }
  pki_loaded_ = true;
  return rv;
}

CK_RV pkcs11_object_store::load_all_objects() {
  if (CK_RV rv = load_public_data_objects()) return rv;
  if (CK_RV rv = load_private_data_objects()) return rv;
  return load_pki_objects();
}

CK_RV pkcs11_object_store::load_objects_by_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  // Objects are only read with the counter known, so a later change by
  // another process is seen.
  if (!cache_known_) (void)check_cache();
  CK_RV rv = CKR_OK;
  CK_ULONG cls = static_cast<CK_ULONG>(-1);
  for (CK_ULONG i = 0; i < count && tmpl != nullptr; ++i) {
    if (tmpl[i].type == CKA_CLASS && tmpl[i].pValue != nullptr &&
        tmpl[i].ulValueLen <= sizeof(CK_ULONG)) {
      cls = 0;
      std::memcpy(&cls, tmpl[i].pValue, tmpl[i].ulValueLen);
      break;
    }
  }
  if (cls == CKO_DATA) {
    rv = load_public_data_objects();
    if (rv == CKR_OK) rv = load_private_data_objects();
  } else if (cls >= CKO_CERTIFICATE && cls <= CKO_PRIVATE_KEY) {
    rv = load_pki_objects();
  } else {
    rv = load_all_objects();
  }
  // A token without the module's application holds no objects.
  return rv == CKR_TOKEN_NOT_RECOGNIZED ? CKR_OK : rv;
}

void pkcs11_object_store::unload_all_objects() {
  objects_.remove_if([](const pkcs11_object& o) { return o.is_token_object(); });
  clear_list();
  public_loaded_ = private_loaded_ = pki_loaded_ = false;
}

void pkcs11_object_store::unload_private_objects() {
  objects_.remove_if([](const pkcs11_object& o) {
    if (!o.is_token_object()) return false;
    const CK_OBJECT_CLASS c = o.get_class();
    return (c == CKO_DATA && o.is_private()) || c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY ||
           c == CKO_PRIVATE_KEY;
  });
  clear_list();
  private_loaded_ = pki_loaded_ = false;
}

void pkcs11_object_store::release() {
  objects_.remove_all();
  clear_list();
  public_loaded_ = private_loaded_ = pki_loaded_ = false;
  cache_known_ = false;
}

CK_RV pkcs11_object_store::load_object_value(pkcs11_object& obj) {
  if (!obj.require_to_load()) return CKR_OK;
  switch (obj.get_class()) {
    case CKO_DATA:
      if (!obj.has_attribute(VCOS_CKA_FILE_NAME)) return CKR_OK;
      return load_data_object_value(obj);
    case CKO_CERTIFICATE:
      if (!obj.has_attribute(VCOS_CKA_CONTAINER_NAME)) return CKR_OK;
      return load_cert_object(obj);
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
      // Only keys of a container have a value on the token.
      if (!obj.has_attribute(VCOS_CKA_CONTAINER_NAME)) return CKR_OK;
      CK_ULONG kt = 0;
      if (!obj.get_ulong(CKA_KEY_TYPE, &kt)) return CKR_ATTRIBUTE_TYPE_INVALID;
      return kt == CKK_RSA ? load_keypair_objects_rsa(obj) : load_keypair_objects_sm2(obj);
    }
    default:
      return CKR_OK;
  }
}

// ---- storing ----

CK_RV pkcs11_object_store::create_object(const pkcs11_object::ptr& obj) {
  // Storing and counting the change is one step for other processes.
  token_change_lock lock;
  if (obj->is_token_object()) {
    CK_RV rv = CKR_OK;
    bool stored = true;
    switch (obj->get_class()) {
      case CKO_DATA: rv = create_data_object_file(*obj); break;
      case CKO_CERTIFICATE: rv = update_certificate_object(*obj); break;
      case CKO_PRIVATE_KEY: rv = update_private_key_object(*obj); break;
      // A generated pair's public half: its attributes are recorded.
      case CKO_PUBLIC_KEY: stored = obj->has_attribute(VCOS_CKA_CONTAINER_NAME); break;
      default: stored = false; break;
    }
    if (rv != CKR_OK) return rv;
    if (stored && obj->get_class() != CKO_DATA && (rv = record_new_item(obj))) return rv;
    if (stored) {
      (void)update_cache();
      token_.invalidate_info();
    }
  }
  objects_.add_object(obj);
  return CKR_OK;
}

CK_RV pkcs11_object_store::update_object(pkcs11_object& obj) {
  // Storing and counting the change is one step for other processes.
  token_change_lock lock;
  if (!obj.is_token_object()) return CKR_OK;
  CK_RV rv = CKR_OK;
  switch (obj.get_class()) {
    case CKO_DATA: rv = update_data_object_file(obj); break;
    case CKO_CERTIFICATE: rv = update_certificate_object(obj); break;
    case CKO_PRIVATE_KEY: rv = update_private_key_object(obj); break;
    case CKO_PUBLIC_KEY:
      if (!obj.has_attribute(VCOS_CKA_CONTAINER_NAME)) return CKR_OK;
      break;
    default: return CKR_OK;
  }
  if (rv == CKR_OK && obj.get_class() != CKO_DATA) rv = record_item(obj);
  if (rv == CKR_OK) {
    (void)update_cache();
    token_.invalidate_info();
  }
  return rv;
}

CK_RV pkcs11_object_store::destroy_object(const pkcs11_object::ptr& obj) {
  // Storing and counting the change is one step for other processes.
  token_change_lock lock;
  if (obj->is_token_object()) {
    CK_RV rv = CKR_OK;
    bool changed = false;
    switch (obj->get_class()) {
      case CKO_DATA:
        if (obj->has_attribute(VCOS_CKA_FILE_NAME)) {
          rv = delete_object_files(*obj);
          changed = true;
        }
        break;
      case CKO_CERTIFICATE:
      case CKO_PRIVATE_KEY:
        if (!item_shared(*obj) && obj->has_attribute(VCOS_CKA_CONTAINER_NAME)) {
          rv = delete_object_from_container(obj);
          changed = true;
        }
        break;
      case CKO_PUBLIC_KEY:
        // Its record entry goes (the key pair, if any, stays).
        if (!item_shared(*obj) && obj->has_attribute(VCOS_CKA_CONTAINER_NAME))
          rv = forget_item(*obj, nullptr, &changed);
        break;
      case CKO_SECRET_KEY: {
        CK_ULONG h = 0;
        if (obj->get_ulong(VCOS_CKA_GM_HANDLE, &h) && h != 0) {
          (void)SKF_CloseHandle(reinterpret_cast<HANDLE>(h));
          obj->remove_attribute(VCOS_CKA_GM_HANDLE);
        }
        break;
      }
      default:
        break;
    }
    // The token's refusal leaves the object as it was.
    if (rv != CKR_OK) return rv;
    if (changed) {
      (void)update_cache();
      token_.invalidate_info();
    }
  } else if (obj->get_class() == CKO_SECRET_KEY) {
    CK_ULONG h = 0;
    if (obj->get_ulong(VCOS_CKA_GM_HANDLE, &h) && h != 0) {
      (void)SKF_CloseHandle(reinterpret_cast<HANDLE>(h));
      obj->remove_attribute(VCOS_CKA_GM_HANDLE);
    }
  } else if (obj->get_class() == CKO_PRIVATE_KEY &&
             is_own_temporary_container(obj->get_container_name())) {
    // The last private key object of a session pair takes its container.
    const std::string name = obj->get_container_name();
    bool shared = false;
    for (const auto& o : objects_.objects())
      if (o != obj && o->get_class() == CKO_PRIVATE_KEY && o->get_container_name() == name)
        shared = true;
    if (!shared) {
      if (CK_RV rv = delete_temporary_container(name)) return rv;
    }
  }
  objects_.remove_object(obj.get());
  return CKR_OK;
}

// ---- change counter ----

CK_RV pkcs11_object_store::read_cache(uint32_t* value) {
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  BYTE buf[4] = {};
  ULONG got = sizeof buf;
  if (ULONG rv = SKF_ReadFile(a, k_cache_file, 0, sizeof buf, buf, &got)) return rv;
  if (got != sizeof buf) return CKR_DATA_LEN_RANGE;
  *value = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
           static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
  return CKR_OK;
}

CK_RV pkcs11_object_store::init_cache() {
  uint32_t v = 0;
  const CK_RV rv = read_cache(&v);
  if (rv == CKR_OK) {
    cache_value_ = v;
    cache_known_ = true;
    cache_stale_ = false;
    return CKR_OK;
  }
  if (rv == SAR_FILE_NOT_EXIST) return create_cache_file();
  return rv;
}

CK_RV pkcs11_object_store::create_cache_file() {
  cache_value_ = 0;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  if (ULONG rv = SKF_CreateFile(a, k_cache_file, 4, k_rights_anyone, k_rights_anyone)) {
    // A file that is there but could not be read is replaced.
    if (rv != SAR_FILE_ALREADY_EXIST) return rv;
    if (ULONG del = SKF_DeleteFile(a, k_cache_file)) return del;
    if (ULONG again = SKF_CreateFile(a, k_cache_file, 4, k_rights_anyone, k_rights_anyone))
      return again;
  }
  cache_known_ = true;
  cache_stale_ = false;
  return update_cache();
}

CK_RV pkcs11_object_store::update_cache() {
  uint32_t v = 0;
  CK_RV rv = read_cache(&v);
  if (rv == SAR_FILE_NOT_EXIST) return create_cache_file();
  if (rv != CKR_OK) return rv;
  // Another process changed the token since this one last looked: the
  // next search reloads.
  if (cache_known_ && v != cache_value_) cache_stale_ = true;
  ++v;
  cache_value_ = v;
  cache_known_ = true;
  HAPPLICATION a = nullptr;
  if ((rv = app(&a))) return rv;
  BYTE buf[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                 static_cast<BYTE>(v >> 24)};
  ULONG w = SKF_WriteFile(a, k_cache_file, 0, buf, sizeof buf);
  if (w == SAR_FILE_NOT_EXIST) return create_cache_file();
  return w;
}

bool pkcs11_object_store::is_cache_changed(bool* readable) {
  uint32_t v = 0;
  *readable = read_cache(&v) == CKR_OK;
  if (!*readable) return true;
  if (cache_known_ && v == cache_value_ && !cache_stale_) return false;
  cache_value_ = v;
  cache_known_ = true;
  cache_stale_ = false;
  return true;
}

CK_RV pkcs11_object_store::check_cache() {
  if (!cache_known_) {
    // First look in this connection, or the counter could not be read
    // before (the next search tries again): what was read without it is
    // read again.
    (void)init_cache();
    reload_objects();
    return CKR_OK;
  }
  bool readable = true;
  if (!is_cache_changed(&readable)) return CKR_OK;
  // Objects of unchanged items keep their handles.
  reload_objects();
  // An unreadable counter counts as changed; the file is made again.
  if (!readable) (void)create_cache_file();
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
