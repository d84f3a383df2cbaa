// The results the exported C_* functions may give: the CKR_* values of
// PKCS#11 v2.20, and the one table that turns every token API code (the
// GM/T 0016 SAR_* codes, the vendor codes and raw status words) into one of
// them at the entry frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rx7100_pkcs11.h"

namespace rx {
namespace p11 {

// What the failing call was doing, for the codes whose meaning depends on
// it (a short input is a data length for encryption, an encrypted-data
// length for decryption, a wrapped-key length for unwrapping).
enum class rv_context { general, encrypt, decrypt, sign, verify, digest, unwrap };

struct sar_mapping {
  uint32_t sar;
  CK_RV ckr;
};

// Whether `rv` is a return value PKCS#11 v2.20 defines.
bool is_v220_ckr(CK_RV rv);

// `rv` itself when v2.20 defines it; otherwise the table's value for the
// token API code in this context; CKR_DEVICE_ERROR for anything else (a
// status word without a mapping, an unknown vendor code).
CK_RV to_ckr(CK_RV rv, rv_context ctx = rv_context::general);

// The table, for tests: every token API code with its general value.
const sar_mapping* sar_mappings(size_t* count);

}  // namespace p11
}  // namespace rx
