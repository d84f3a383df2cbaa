// The mechanism table every token reports, and a caller's mechanism with
// its parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

struct CK_MECHANISM_ITEM {
  CK_ULONG type;
  CK_ULONG min_key;
  CK_ULONG max_key;
  CK_ULONG flags;
};

constexpr size_t k_mechanism_count = 48;
// The table in reporting order (the vendor values filled in at load).
const CK_MECHANISM_ITEM* mechanism_table();

// A mechanism as a context keeps it: the type and a copy of the parameter.
class pkcs11_mechanism {
 public:
  pkcs11_mechanism() = default;
  explicit pkcs11_mechanism(const CK_MECHANISM& m);
  CK_MECHANISM_TYPE type() const { return type_; }
  const uint8_t* param() const { return param_.empty() ? nullptr : param_.data(); }
  CK_ULONG param_len() const { return static_cast<CK_ULONG>(param_.size()); }

 private:
  CK_MECHANISM_TYPE type_ = 0;
  std::vector<uint8_t> param_;
};

// The longest mechanism parameter taken from a caller.
constexpr CK_ULONG k_max_mechanism_param = 4096;

// The key type a mechanism works with (or, for a generation mechanism,
// makes); false for mechanisms that take no key or that this module does
// not know.
bool mechanism_key_type(CK_MECHANISM_TYPE type, CK_KEY_TYPE* key_type);

// C_GetMechanismList / C_GetMechanismInfo of a token.
CK_RV get_mechanism_list(CK_MECHANISM_TYPE* list, CK_ULONG* count);
CK_RV get_mechanism_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);

}  // namespace p11
}  // namespace rx
