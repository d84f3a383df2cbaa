// Names of object classes and attribute types (the exported tables
// object_types and attribute_types), for diagnostics only.
#pragma once

#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

// "unknown" for a value the tables do not hold.
const char* pkcs11_object_get_type_string(CK_OBJECT_CLASS cls);
const char* pkcs11_object_get_attribute_string(CK_ATTRIBUTE_TYPE type);

}  // namespace p11
}  // namespace rx
