// A token's object list and the search over it.
#pragma once

#include <functional>
#include <vector>

#include "pkcs11/pkcs11_object.h"

namespace rx {
namespace p11 {

class pkcs11_object_mgr {
 public:
  ~pkcs11_object_mgr() { remove_all(); }

  void add_object(const pkcs11_object::ptr& obj);
  // Null when no live object has the handle.
  pkcs11_object::ptr find_object(CK_OBJECT_HANDLE handle) const;
  // Unlinks the object; false when it is not in the list.
  bool remove_object(const pkcs11_object* obj);
  void remove_all();
  // Certificates, public and private keys.
  void remove_pki_objects();
  // CKO_DATA objects with CKA_PRIVATE true.
  void remove_private_data_objects();
  // Session objects (not CKA_TOKEN) created by that session.
  void remove_session_object(CK_SESSION_HANDLE session);
  void remove_if(const std::function<bool(const pkcs11_object&)>& pred);
  // Empties the list and hands its objects over without marking them as
  // gone (a reload puts back those that still exist).
  std::vector<pkcs11_object::ptr> take_all();

  pkcs11_object::ptr find_1st_object_by_attribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // The first object whose CKA_ID equals obj's (at most 256 bytes) and
  // whose class is `cls`.
  pkcs11_object::ptr find_pair_object_by_id(const pkcs11_object& obj, CK_OBJECT_CLASS cls) const;
  // The list as it is now (searches walk their own copy).
  const std::vector<pkcs11_object::ptr>& objects() const { return objects_; }
  size_t get_number() const { return objects_.size(); }

 private:
  std::vector<pkcs11_object::ptr> objects_;
};

// One search of one session. It walks a copy of the token's list taken at
// its start (objects held by shared ownership) and skips objects that left
// the list since.
class pkcs11_object_finder {
 public:
  // Loads an object's value for the CKA_VALUE criterion; CKR_OK when the
  // value is there.
  using value_loader = std::function<CK_RV(pkcs11_object&)>;

  CK_RV find_init(const std::vector<pkcs11_object::ptr>& objects, const CK_ATTRIBUTE* tmpl,
                  CK_ULONG count);
  // `loader` may be null (the token is gone): objects whose value is
  // needed and not there are not taken.
  CK_RV find(int session_type, const value_loader& loader, CK_OBJECT_HANDLE* out, CK_ULONG max,
             CK_ULONG* count);
  CK_RV find_final();
  bool is_active() const { return active_; }

 private:
  bool take(int session_type, const value_loader& loader, pkcs11_object& obj);

  std::vector<pkcs11_object::ptr> objects_;
  size_t pos_ = 0;
  std::vector<CK_ATTRIBUTE> criteria_;
  std::vector<std::vector<uint8_t>> criteria_values_;
  bool has_value_criterion_ = false;
  std::vector<uint8_t> value_criterion_;
  bool match_all_ = false;
  bool active_ = false;
  bool finished_ = true;
};

}  // namespace p11
}  // namespace rx
