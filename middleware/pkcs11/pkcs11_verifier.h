// Verifiers: per object class, which templates are acceptable for
// creation, generation and unwrapping, and which attributes may change.
#pragma once

#include <memory>

#include "pkcs11/pkcs11_attribute.h"

namespace rx {
namespace p11 {

class pkcs11_object_verifier {
 public:
  virtual ~pkcs11_object_verifier() = default;
  virtual CK_RV check_create_template(const pkcs11_attribute_mgr& a) const = 0;
  virtual CK_RV check_generate_template(const pkcs11_attribute_mgr& a) const = 0;
  virtual CK_RV check_unwrap_template(const pkcs11_attribute_mgr& a) const = 0;
  virtual bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE& value) const = 0;

  // The rule every class shares for one template entry of
  // C_SetAttributeValue, given the object's current attributes.
  static bool is_shared_change_allowed(const pkcs11_attribute_mgr& current, int session_type,
                                       const CK_ATTRIBUTE& entry);
};

// The verifier of a class; null for a class without one.
std::unique_ptr<pkcs11_object_verifier> make_verifier(CK_OBJECT_CLASS cls);

}  // namespace p11
}  // namespace rx
