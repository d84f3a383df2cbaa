// The attribute record on the token: reading it when the containers are
// loaded and putting its values on the objects made from them, and writing
// it (to the file name not in use, then removing the old one) whenever a
// container key or certificate is stored, changed or destroyed.
#include <cstring>

#include "pkcs11/pkcs11_attr_record.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "skf.h"
#include "skf_files.h"
#include "skf_objects.h"

namespace rx {
namespace p11 {

namespace {

constexpr ULONG k_rights_anyone = 0xFF;

const char* default_label(CK_OBJECT_CLASS c) {
  switch (c) {
    case CKO_CERTIFICATE: return "A certificate object";
    case CKO_PUBLIC_KEY: return "A public object";
    case CKO_PRIVATE_KEY: return "A private object";
    default: return "";
  }
}

bool all_zero(const std::vector<uint8_t>& v) {
  for (uint8_t b : v)
    if (b != 0) return false;
  return true;
}

// The label an object shows when nothing was recorded for it.
std::vector<uint8_t> derived_label(const std::string& container) {
  return std::vector<uint8_t>(container.begin(), container.end());
}

// What a caller set on the object, as an entry: values that only repeat
// what loading derives anyway (class default label, the container's name
// and ID, empty or zero values) are left out. CKR_ATTRIBUTE_VALUE_INVALID
// when a value a caller set is too long for the record.
CK_RV entry_of(const pkcs11_object& obj, attr_record_entry* e) {
  e->container = obj.get_container_name();
  e->cls = obj.get_class();
  e->usage = obj.get_key_spec();
  e->flags = 0;
  e->attrs.clear();
  const std::vector<uint8_t> gen_id = pkcs11_object_store::GenCKAID(e->container, e->usage);
  for (CK_ATTRIBUTE_TYPE t : {CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER,
                              CKA_START_DATE, CKA_END_DATE}) {
    if ((t == CKA_ISSUER || t == CKA_SERIAL_NUMBER) && e->cls != CKO_CERTIFICATE) continue;
    const pkcs11_attribute* a = obj.find_attribute(t);
    if (a == nullptr) continue;
    std::vector<uint8_t> v = a->bytes();
    if (t == CKA_LABEL) {
      const char* d = default_label(e->cls);
      const std::vector<uint8_t> def(d, d + std::strlen(d) + 1);
      if (v == def || v == derived_label(e->container)) continue;
    } else if (t == CKA_ID) {
      if (v == gen_id) continue;
    } else if (v.empty() || all_zero(v)) {
      continue;
    }
    if (v.size() > k_attr_record_max_value) {
      // Certificate fields are read from the certificate again.
      if (e->cls == CKO_CERTIFICATE && t != CKA_LABEL && t != CKA_ID) continue;
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    e->attrs.emplace_back(t, std::move(v));
  }
  return CKR_OK;
}

}  // namespace

CK_RV pkcs11_object_store::read_attr_record(attr_record* out, int* slot, bool strict) {
  *out = attr_record{};
  *slot = -1;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  bool have = false;
  for (int i = 0; i < 2; ++i) {
    std::string name = k_attr_record_files[i];
    FILEATTRIBUTE info{};
    const ULONG rv = SKF_GetFileInfo(a, &name[0], &info);
    if (rv == SAR_FILE_NOT_EXIST) continue;
    if (rv != SAR_OK) {
      if (strict) return rv;
      continue;
    }
    if (info.FileSize < k_attr_record_header_len || info.FileSize > k_attr_record_max_file)
      continue;
    std::vector<uint8_t> buf(info.FileSize);
    ULONG got = static_cast<ULONG>(buf.size());
    if (ULONG r = SKF_ReadFile(a, &name[0], 0, static_cast<ULONG>(buf.size()), buf.data(), &got)) {
      if (strict) return r;
      continue;
    }
    attr_record rec;
    // A file cut short by an interrupted write does not decode: the other
    // one is what counts.
    if (got > buf.size() || !decode_attr_record(buf.data(), got, &rec)) continue;
    if (have && static_cast<int32_t>(rec.generation - out->generation) <= 0) continue;
    *out = std::move(rec);
    *slot = i;
    have = true;
  }
  return CKR_OK;
}

namespace {

// What a failed record write tells a PKCS#11 caller.
CK_RV write_failure(ULONG rv) {
  // Only token API codes are turned into PKCS#11 ones.
  if ((rv & 0xFF000000u) != 0x0A000000u) return rv;
  switch (rv) {
    case SAR_NO_ROOM: return CKR_DEVICE_MEMORY;
    case SAR_USER_NOT_LOGGED_IN: return CKR_USER_NOT_LOGGED_IN;
    default: return CKR_DEVICE_ERROR;
  }
}

}  // namespace

CK_RV pkcs11_object_store::write_attr_record(attr_record& rec, int slot) {
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  const int target = slot == 0 ? 1 : 0;
  std::string target_name = k_attr_record_files[target];
  // Whatever is left under the target name is older or broken.
  ULONG rv = SKF_DeleteFile(a, &target_name[0]);
  if (rv != SAR_OK && rv != SAR_FILE_NOT_EXIST) return write_failure(rv);
  if (!rec.entries.empty()) {
    ++rec.generation;
    std::vector<uint8_t> file;
    if (!encode_attr_record(rec, &file)) return CKR_DEVICE_MEMORY;
    if ((rv = SKF_CreateFile(a, &target_name[0], static_cast<ULONG>(file.size()), k_rights_anyone,
                             k_rights_anyone)))
      return write_failure(rv);
    // The body first, the header that makes the file valid last.
    const size_t h = k_attr_record_header_len;
    if (file.size() > h)
      rv = SKF_WriteFile(a, &target_name[0], static_cast<ULONG>(h), file.data() + h,
                         static_cast<ULONG>(file.size() - h));
    if (rv == SAR_OK) rv = SKF_WriteFile(a, &target_name[0], 0, file.data(), static_cast<ULONG>(h));
    if (rv != SAR_OK) {
      (void)SKF_DeleteFile(a, &target_name[0]);
      return write_failure(rv);
    }
  }
  if (slot >= 0) {
    std::string old = k_attr_record_files[slot];
    (void)SKF_DeleteFile(a, &old[0]);
  }
  return CKR_OK;
}

CK_RV pkcs11_object_store::change_attr_record(const std::function<bool(attr_record&)>& change) {
  attr_record rec;
  int slot = -1;
  if (CK_RV rv = read_attr_record(&rec, &slot, true)) return write_failure(rv);
  bool changed = change(rec);
  // Entries of containers that are gone go too (a standalone public key
  // outlives its container).
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  std::vector<char> list(4096);
  ULONG size = static_cast<ULONG>(list.size());
  if (SKF_EnumContainer(a, list.data(), &size) == SAR_OK) {
    const std::vector<std::string> names =
        split_name_list(list.data(), size < list.size() ? size : list.size());
    for (auto it = rec.entries.begin(); it != rec.entries.end();) {
      bool listed = (it->flags & k_attr_entry_standalone) != 0;
      for (const std::string& n : names) listed = listed || n == it->container;
      if (listed) {
        ++it;
      } else {
        it = rec.entries.erase(it);
        changed = true;
      }
    }
  }
  if (!changed) return CKR_OK;
  return write_attr_record(rec, slot);
}

CK_RV pkcs11_object_store::record_item(const pkcs11_object& obj) {
  attr_record_entry e;
  if (obj.get_container_name().empty()) return CKR_OK;
  if (CK_RV rv = entry_of(obj, &e)) return rv;
  return change_attr_record([&](attr_record& rec) {
    attr_record_entry* old = rec.find(e.container, e.cls, e.usage);
    if (e.attrs.empty()) return rec.erase(e.container, e.cls, e.usage);
    if (old != nullptr && old->attrs == e.attrs && old->flags == e.flags) return false;
    rec.put(e);
    return true;
  });
}

CK_RV pkcs11_object_store::record_new_item(const pkcs11_object::ptr& obj) {
  const CK_RV rv = record_item(*obj);
  // Without its record a newly made item is not kept half made; an item
  // another object names (a copy's original) stays.
  if (rv != CKR_OK && obj->get_class() != CKO_PUBLIC_KEY && !item_shared(*obj))
    (void)delete_object_from_container(obj);
  return rv;
}

CK_RV pkcs11_object_store::forget_item(const pkcs11_object& obj, const pkcs11_object* keep_public,
                                       bool* changed) {
  const std::string cont = obj.get_container_name();
  attr_record_entry pub;
  if (keep_public != nullptr) {
    if (entry_of(*keep_public, &pub) != CKR_OK) {
      // Too long to keep whole: the pair's identity is what matters.
      pub.attrs.clear();
    }
    pub.flags = k_attr_entry_standalone;
    auto keep = [&](CK_ATTRIBUTE_TYPE t) {
      const pkcs11_attribute* a = keep_public->find_attribute(t);
      if (a == nullptr || a->size() > k_attr_record_max_value) return;
      for (auto& x : pub.attrs)
        if (x.first == t) return;
      pub.attrs.emplace_back(t, a->bytes());
    };
    for (CK_ATTRIBUTE_TYPE t : {CKA_ID, CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_MODULUS,
                                CKA_PUBLIC_EXPONENT, CKA_EC_POINT, CKA_VALUE, CKA_SM2SIGN_ZA})
      keep(t);
  }
  return change_attr_record([&](attr_record& rec) {
    bool c = rec.erase(cont, obj.get_class(), obj.get_key_spec());
    if (keep_public != nullptr) {
      rec.put(pub);
      c = true;
    }
    if (changed != nullptr) *changed = c;
    return c;
  });
}

// ---- loading ----

void pkcs11_object_store::apply_attr_record(pkcs11_object& obj) {
  const std::string cont = obj.get_container_name();
  const CK_OBJECT_CLASS cls = obj.get_class();
  const CK_ULONG usage = obj.get_key_spec();
  const attr_record_entry* own = records_.find(cont, cls, usage);
  // An item without an entry of its own takes its label and ID from the
  // other items of its container and key usage, so that a key pair and
  // its certificate keep matching IDs.
  std::vector<const attr_record_entry*> order{own};
  const CK_OBJECT_CLASS others[3][2] = {{CKO_PRIVATE_KEY, CKO_PUBLIC_KEY},
                                        {CKO_PRIVATE_KEY, CKO_CERTIFICATE},
                                        {CKO_PUBLIC_KEY, CKO_CERTIFICATE}};
  const size_t row = cls == CKO_CERTIFICATE ? 0 : cls == CKO_PUBLIC_KEY ? 1 : 2;
  for (CK_OBJECT_CLASS o : others[row]) order.push_back(records_.find(cont, o, usage));
  bool labelled = false;
  if (own != nullptr) {
    for (const auto& a : own->attrs) {
      // A standalone entry's value belongs to the key that left; a pair in
      // the container now is another key.
      if ((own->flags & k_attr_entry_standalone) && a.first != CKA_LABEL && a.first != CKA_ID)
        continue;
      obj.set_attribute(a.first, a.second.data(), a.second.size());
      labelled = labelled || a.first == CKA_LABEL;
    }
  }
  bool has_id = own != nullptr && own->find(CKA_ID) != nullptr;
  for (size_t i = 1; i < order.size(); ++i) {
    const attr_record_entry* e = order[i];
    if (e == nullptr) continue;
    if (!has_id && e->find(CKA_ID) != nullptr) {
      const std::vector<uint8_t>& v = *e->find(CKA_ID);
      obj.set_attribute(CKA_ID, v.data(), v.size());
      has_id = true;
    }
    // Keys share a label with their pair; a certificate keeps its own.
    if (!labelled && cls != CKO_CERTIFICATE && e->cls != CKO_CERTIFICATE &&
        e->find(CKA_LABEL) != nullptr) {
      const std::vector<uint8_t>& v = *e->find(CKA_LABEL);
      obj.set_attribute(CKA_LABEL, v.data(), v.size());
      labelled = true;
    }
  }
  if (!labelled) {
    const std::vector<uint8_t> l = derived_label(cont);
    obj.set_attribute(CKA_LABEL, l.data(), l.size());
  }
}

void pkcs11_object_store::load_standalone_public_keys() {
  for (const attr_record_entry& e : records_.entries) {
    if (!(e.flags & k_attr_entry_standalone) || e.cls != CKO_PUBLIC_KEY) continue;
    bool present = false;
    for (const auto& o : objects_.objects())
      present = present || (o->get_class() == CKO_PUBLIC_KEY && o->is_token_object() &&
                            o->get_container_name() == e.container && o->get_key_spec() == e.usage);
    if (present || e.find(CKA_KEY_TYPE) == nullptr) continue;
    CK_RV err = CKR_OK;
    pkcs11_object::ptr pub = pkcs11_object::create_object(0, CKO_PUBLIC_KEY, nullptr, 0, &err);
    if (!pub) continue;
    pub->set_bool(CKA_TOKEN, true);
    pub->set_bool(CKA_LOCAL, true);
    pub->set_bool(CKA_VERIFY, true);
    pub->set_bool(CKA_ENCRYPT, true);
    pub->set_ulong(VCOS_CKA_KEY_SPEC, e.usage);
    std::vector<uint8_t> n(e.container.begin(), e.container.end());
    n.push_back(0);
    pub->set_attribute(VCOS_CKA_CONTAINER_NAME, n.data(), n.size());
    bool labelled = false;
    for (const auto& a : e.attrs) {
      pub->set_attribute(a.first, a.second.data(), a.second.size());
      labelled = labelled || a.first == CKA_LABEL;
    }
    if (!labelled) {
      const std::vector<uint8_t> l = derived_label(e.container);
      pub->set_attribute(CKA_LABEL, l.data(), l.size());
    }
    objects_.add_object(pub);
  }
}

pkcs11_object::ptr pkcs11_object_store::find_item_pair(const pkcs11_object& obj,
                                                       CK_OBJECT_CLASS cls) const {
  const std::string cont = obj.get_container_name();
  if (cont.empty()) return objects_.find_pair_object_by_id(obj, cls);
  for (const auto& o : objects_.objects()) {
    if (o.get() == &obj || o->get_class() != cls || !o->is_token_object()) continue;
    if (o->get_container_name() == cont && o->get_key_spec() == obj.get_key_spec()) return o;
  }
  return nullptr;
}

}  // namespace p11
}  // namespace rx
