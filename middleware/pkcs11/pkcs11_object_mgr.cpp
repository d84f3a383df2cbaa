// The object list and the search.
#include "pkcs11/pkcs11_object_mgr.h"

#include <algorithm>
#include <cstring>

namespace rx {
namespace p11 {

// Marks the object live first, so a search walking an older copy of the list can take it once it
// is back in the list.
void pkcs11_object_mgr::add_object(const pkcs11_object::ptr& obj) {
  obj->set_live(true);
  objects_.push_back(obj);
}

// Handle 0 never resolves; otherwise the first object in list order with that handle is returned.
pkcs11_object::ptr pkcs11_object_mgr::find_object(CK_OBJECT_HANDLE handle) const {
  if (handle == 0) return nullptr;
  for (const auto& o : objects_)
    if (o->get_object_handle() == handle) return o;
  return nullptr;
}

// Matches by identity, not by handle, and clears the live flag before erasing, so searches and
// contexts that still share the object skip it from then on.
bool pkcs11_object_mgr::remove_object(const pkcs11_object* obj) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (it->get() == obj) {
      (*it)->set_live(false);
      objects_.erase(it);
      return true;
    }
  }
  return false;
}

// The stable partition moves the objects to drop to the back and keeps the kept ones in order. For
// example, with A, B, C where only B matches, the list becomes A, C, B and `keep` points at B.
// Then B is marked not live and erased.
void pkcs11_object_mgr::remove_if(const std::function<bool(const pkcs11_object&)>& pred) {
  auto keep = std::stable_partition(objects_.begin(), objects_.end(),
                                    [&](const pkcs11_object::ptr& o) { return !pred(*o); });
  for (auto it = keep; it != objects_.end(); ++it) (*it)->set_live(false);
  objects_.erase(keep, objects_.end());
}

// Unlike remove_all, the swap leaves each object's live flag set.
std::vector<pkcs11_object::ptr> pkcs11_object_mgr::take_all() {
  std::vector<pkcs11_object::ptr> out;
  out.swap(objects_);
  return out;
}

// Goes through remove_if so every dropped object is also marked not live.
void pkcs11_object_mgr::remove_all() {
  remove_if([](const pkcs11_object&) { return true; });
}

void pkcs11_object_mgr::remove_pki_objects() {
  remove_if([](const pkcs11_object& o) {
    const CK_OBJECT_CLASS c = o.get_class();
    return c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
  });
}

void pkcs11_object_mgr::remove_private_data_objects() {
  remove_if([](const pkcs11_object& o) { return o.get_class() == CKO_DATA && o.is_private(); });
}

void pkcs11_object_mgr::remove_session_object(CK_SESSION_HANDLE session) {
  remove_if([&](const pkcs11_object& o) { return !o.is_token_object() && o.session() == session; });
}

// Returns the first match in list order; null when none matches.
pkcs11_object::ptr pkcs11_object_mgr::find_1st_object_by_attribute(const CK_ATTRIBUTE* tmpl,
                                                                   CK_ULONG count) const {
  for (const auto& o : objects_)
    if (o->is_match(tmpl, count)) return o;
  return nullptr;
}

pkcs11_object::ptr pkcs11_object_mgr::find_pair_object_by_id(const pkcs11_object& obj,
                                                             CK_OBJECT_CLASS cls) const {
  const pkcs11_attribute* id = obj.find_attribute(CKA_ID);
  // A missing CKA_ID, or one over 256 bytes, finds no pair.
  if (id == nullptr || id->size() > 256) return nullptr;
  for (const auto& o : objects_) {
    // The object itself is skipped, so an object never pairs with itself.
    if (o.get() == &obj || o->get_class() != cls) continue;
    const pkcs11_attribute* other = o->find_attribute(CKA_ID);
    if (other != nullptr && other->bytes() == id->bytes()) return o;
  }
  return nullptr;
}

CK_RV pkcs11_object_finder::find_init(const std::vector<pkcs11_object::ptr>& objects,
                                      const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (active_) return CKR_OPERATION_ACTIVE;
  // A null template is only accepted with a count of 0, which matches every object.
  if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  criteria_.clear();
  criteria_values_.clear();
  value_criterion_.clear();
  has_value_criterion_ = false;
  match_all_ = count == 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& e = tmpl[i];
    if (e.ulValueLen > k_max_attribute_len || (e.pValue == nullptr && e.ulValueLen != 0))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint8_t* v = static_cast<const uint8_t*>(e.pValue);
    std::vector<uint8_t> copy(v, v + (v ? e.ulValueLen : 0));
    // A CKA_CLASS value shorter than a CK_ULONG is copied into a zeroed one before it is compared
    // with CKO_SECRET_KEY.
    if (e.type == CKA_CLASS && copy.size() <= sizeof(CK_ULONG)) {
      // A search for secret keys does not filter on class.
      CK_ULONG cls = 0;
      std::memcpy(&cls, copy.data(), copy.size());
      if (cls == CKO_SECRET_KEY) continue;
    }
    // The value criterion is kept apart because it can only be checked after the object's value is
    // loaded.
    if (e.type == CKA_VALUE) {
      has_value_criterion_ = true;
      value_criterion_ = std::move(copy);
      continue;
    }
    criteria_values_.push_back(std::move(copy));
    // The pointer stays null for now: pushing into criteria_values_ may move its buffers, so
    // pointers are set only once all copies are in place.
    criteria_.push_back({e.type, nullptr, e.ulValueLen});
    if (e.pValue == nullptr) criteria_values_.back().clear();
  }
  for (size_t i = 0; i < criteria_.size(); ++i) {
    // A criterion given with a null value pointer matches nothing but
    // keeps its null pointer.
    criteria_[i].pValue = criteria_values_[i].empty() && criteria_[i].ulValueLen != 0
                              ? nullptr
                              : criteria_values_[i].data();
  }
  // Copying the shared pointers keeps every listed object valid for the whole search.
  objects_ = objects;
  pos_ = 0;
  active_ = true;
  finished_ = false;
  return CKR_OK;
}

bool pkcs11_object_finder::take(int session_type, const value_loader& loader, pkcs11_object& obj) {
  // The cheap checks come first, so the token is only read for objects that already match
  // everything else.
  if (!obj.is_live() || !obj.is_access_allowed(session_type)) return false;
  if (match_all_) return true;
  if (!obj.is_match(criteria_.data(), criteria_.size())) return false;
  if (!has_value_criterion_) return true;
  if (obj.require_to_load() && (!loader || loader(obj) != CKR_OK)) return false;
  CK_ATTRIBUTE v{CKA_VALUE, value_criterion_.data(), value_criterion_.size()};
  return obj.attributes().has_attribute(v);
}

CK_RV pkcs11_object_finder::find(int session_type, const value_loader& loader,
                                 CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  *count = 0;
  if (!active_) return CKR_OPERATION_NOT_INITIALIZED;
  if (finished_) return CKR_OK;
  // A buffer with room for 0 handles returns 0 without advancing the search.
  if (out != nullptr && max == 0) return CKR_OK;
  // Without a buffer, up to 0xFFFF matches are counted and consumed.
  const CK_ULONG limit = max == 0 ? 0xFFFF : max;
  CK_ULONG n = 0;
  while (pos_ < objects_.size() && n < limit) {
    // The copy keeps the object alive while its value is loaded.
    pkcs11_object::ptr o = objects_[pos_++];
    if (!take(session_type, loader, *o)) continue;
    if (out != nullptr) out[n] = o->get_object_handle();
    ++n;
  }
  // Once the copy is walked, later calls return a count of 0 until find_final.
  if (pos_ >= objects_.size()) finished_ = true;
  *count = n;
  return CKR_OK;
}

CK_RV pkcs11_object_finder::find_final() {
  if (!active_) return CKR_OPERATION_NOT_INITIALIZED;
  // Releasing the copy drops this search's share in every object.
  objects_.clear();
  criteria_.clear();
  criteria_values_.clear();
  value_criterion_.clear();
  active_ = false;
  finished_ = true;
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
