// Reloading after another process changed the token: the token items are
// read again and every object that stands for an item that is still there
// stays in the list with its handle; only items that went away lose their
// objects and only new items get new ones.
#include <map>
#include <string>

#include "pkcs11/pkcs11_object_store.h"

namespace rx {
namespace p11 {

namespace {

// Which loader an object comes from.
enum class origin { none, public_data, private_data, container };

origin origin_of(const pkcs11_object& o) {
  if (!o.is_token_object()) return origin::none;
  switch (o.get_class()) {
    case CKO_DATA:
      if (!o.has_attribute(VCOS_CKA_FILE_NAME)) return origin::none;
      return o.is_private() ? origin::private_data : origin::public_data;
    case CKO_CERTIFICATE:
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      return o.has_attribute(VCOS_CKA_CONTAINER_NAME) ? origin::container : origin::none;
    default:
      return origin::none;
  }
}

// The token item an object stands for: its file, or its container, class
// and key usage. Labels and IDs are not part of it (callers may change
// them).
std::string item_key(const pkcs11_object& o) {
  if (o.get_class() == CKO_DATA) {
    const std::vector<uint8_t> f = o.get_bytes(VCOS_CKA_FILE_NAME);
    return "F" + std::string(f.begin(), f.end());
  }
  return "C" + std::to_string(o.get_class()) + ":" + std::to_string(o.get_key_spec()) + ":" +
         o.get_container_name();
}

// Whether `kept` still describes the item read again as `fresh`, after
// taking over what may have changed in place. A key pair made again in the
// same place is another key: its old objects go.
// The attributes a writer may change on a key or certificate in place (kept in the token's
// attribute record): another process's change reaches the kept object.
void take_recorded_attributes(pkcs11_object& kept, const pkcs11_object& fresh) {
  for (CK_ATTRIBUTE_TYPE t : {CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_START_DATE, CKA_END_DATE}) {
    if (!fresh.has_attribute(t)) continue;
    const std::vector<uint8_t> v = fresh.get_bytes(t);
    if (!kept.has_attribute(t) || kept.get_bytes(t) != v) kept.set_attribute(t, v.data(), v.size());
  }
}

bool still_same(pkcs11_object& kept, const pkcs11_object& fresh) {
  switch (kept.get_class()) {
    case CKO_DATA:
      // Header and value may have been rewritten in place; the value is
      // read again when next asked for.
      kept.take_attributes(fresh);
      return true;
    case CKO_CERTIFICATE:
      if (kept.get_bytes(CKA_VALUE) != fresh.get_bytes(CKA_VALUE))
        kept.take_attributes(fresh);
      else
        take_recorded_attributes(kept, fresh);
      return true;
    default: {
      CK_ULONG kt_a = 0, kt_b = 0, bits_a = 0, bits_b = 0;
      const bool ha = kept.get_ulong(CKA_KEY_TYPE, &kt_a);
      const bool hb = fresh.get_ulong(CKA_KEY_TYPE, &kt_b);
      if (ha != hb || kt_a != kt_b) return false;
      // The size as each object knows it (the number of bits, or the
      // modulus a generating process kept).
      (void)kept.get_key_size(&bits_a);
      (void)fresh.get_key_size(&bits_b);
      if (bits_a != bits_b) return false;
      take_recorded_attributes(kept, fresh);
      return true;
    }
  }
}

}  // namespace

void pkcs11_object_store::reload_objects() {
  const bool had_public = public_loaded_, had_private = private_loaded_, had_pki = pki_loaded_;
  std::vector<pkcs11_object::ptr> before = objects_.take_all();
  clear_list();
  public_loaded_ = private_loaded_ = pki_loaded_ = false;
  const bool public_ok = !had_public || load_public_data_objects() == CKR_OK;
  const bool private_ok = !had_private || load_private_data_objects() == CKR_OK;
  const bool pki_ok = !had_pki || load_pki_objects() == CKR_OK;
  std::vector<pkcs11_object::ptr> fresh = objects_.take_all();

  std::map<std::string, size_t> fresh_by_item;
  for (size_t i = 0; i < fresh.size(); ++i) fresh_by_item.emplace(item_key(*fresh[i]), i);
  std::vector<bool> taken(fresh.size(), false);

  for (const pkcs11_object::ptr& o : before) {
    const origin from = origin_of(*o);
    // Session objects, token objects that live only here, and items whose
    // loader failed this time stay as they were.
    const bool reread = (from == origin::public_data && had_public && public_ok) ||
                        (from == origin::private_data && had_private && private_ok) ||
                        (from == origin::container && had_pki && pki_ok);
    if (!reread) {
      objects_.add_object(o);
      continue;
    }
    auto it = fresh_by_item.find(item_key(*o));
    if (it != fresh_by_item.end() && still_same(*o, *fresh[it->second])) {
      taken[it->second] = true;
      objects_.add_object(o);
    } else {
      o->set_live(false);
    }
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (taken[i]) continue;
    const origin from = origin_of(*fresh[i]);
    // Objects of a failed loader were kept from before instead.
    if ((from == origin::public_data && !public_ok) ||
        (from == origin::private_data && !private_ok) || (from == origin::container && !pki_ok))
      continue;
    objects_.add_object(fresh[i]);
  }
  // A failed read is tried again at the next search; until then the
  // objects from before stand in.
  if (had_public && !public_ok) public_loaded_ = true;
  if (had_private && !private_ok) private_loaded_ = true;
  if (!public_ok || !private_ok || !pki_ok) cache_stale_ = true;
}

}  // namespace p11
}  // namespace rx
