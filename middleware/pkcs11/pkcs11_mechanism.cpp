// The mechanism table: what a token reports through C_GetMechanismList and
// C_GetMechanismInfo. The table is only reported; contexts are chosen by
// the key manager.
#include "pkcs11/pkcs11_mechanism.h"

extern "C" {
// mechanism_key_type compares against these variables at call time, so a value a host writes after
// load also applies there; fill_vendor copies them into the table once.
RX_EXPORT CK_ULONG g_CKM_SM2 = CKM_SM2;
RX_EXPORT CK_ULONG g_CKM_SM3_SM2 = CKM_SM3_SM2;
RX_EXPORT CK_ULONG g_CKM_SM1_KEY_GEN = CKM_SM1_KEY_GEN;
RX_EXPORT CK_ULONG g_CKM_SM1_ECB = CKM_SM1_ECB;
RX_EXPORT CK_ULONG g_CKM_SM1_CBC = CKM_SM1_CBC;
RX_EXPORT CK_ULONG g_CKM_SM1_CBC_PAD = CKM_SM1_CBC_PAD;
RX_EXPORT CK_ULONG g_CKM_SM3 = CKM_SM3;
RX_EXPORT CK_ULONG g_CKM_SM4_KEY_GEN = CKM_SM4_KEY_GEN;
RX_EXPORT CK_ULONG g_CKM_SM4_ECB = CKM_SM4_ECB;
RX_EXPORT CK_ULONG g_CKM_SM4_CBC = CKM_SM4_CBC;
RX_EXPORT CK_ULONG g_CKM_SM4_CBC_PAD = CKM_SM4_CBC_PAD;
}

namespace rx {
namespace p11 {

namespace {

// Short flag names that keep each table row on one line.
constexpr CK_ULONG HW = CKF_HW;
constexpr CK_ULONG CRYPT = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_ULONG SIGVER = CKF_SIGN | CKF_VERIFY;
constexpr CK_ULONG WRAPS = CKF_WRAP | CKF_UNWRAP;

// One row per reported mechanism: type, minimum and maximum key size (in the unit PKCS#11 defines
// for each mechanism) and CKF_ flags. Rows 36 to 46 carry type 0 until fill_vendor writes the
// vendor values, and their order must match the array in fill_vendor; SHA384 sits last at row 47
// so it is not overwritten. The row count must stay equal to k_mechanism_count.
CK_MECHANISM_ITEM g_table[k_mechanism_count] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, HW | CRYPT | SIGVER | WRAPS},
    {CKM_RSA_X_509, 1024, 2048, HW | CRYPT | SIGVER},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, HW | SIGVER},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, 1024, 2048, HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_X9_31, 1024, 2048, HW | SIGVER},
    {CKM_SHA1_RSA_X9_31, 1024, 2048, HW | SIGVER},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, HW | SIGVER},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, HW | SIGVER},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, HW | SIGVER},
    {CKM_MD5_RSA_PKCS, 1024, 2048, HW | SIGVER},
    {CKM_MD5, 128, 128, HW | CKF_DIGEST},
    {CKM_SHA_1, 160, 160, HW | CKF_DIGEST},
    {CKM_SHA256, 256, 256, HW | CKF_DIGEST},
    {CKM_SHA512, 512, 512, HW | CKF_DIGEST},
    {CKM_DES_KEY_GEN, 64, 64, HW | CKF_GENERATE},
    {CKM_DES_ECB, 64, 64, HW | CRYPT | WRAPS},
    {CKM_DES_CBC, 64, 64, HW | CRYPT | WRAPS},
    {CKM_DES_CBC_PAD, 64, 64, HW | CRYPT | WRAPS},
    {CKM_DES3_KEY_GEN, 192, 192, HW | CKF_GENERATE},
    {CKM_DES3_ECB, 192, 192, HW | CRYPT | WRAPS},
    {CKM_DES3_CBC, 192, 192, HW | CRYPT | WRAPS},
    {CKM_DES3_CBC_PAD, 192, 192, HW | CRYPT | WRAPS},
    {CKM_AES_KEY_GEN, 16, 32, HW | CKF_GENERATE},
    {CKM_AES_ECB, 16, 32, HW | CRYPT | WRAPS},
    {CKM_AES_CBC, 16, 32, HW | CRYPT | WRAPS},
    {CKM_AES_CBC_PAD, 16, 32, HW | CRYPT | WRAPS},
    {CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE},
    {CKM_RC2_ECB, 1, 1024, CRYPT},
    {CKM_RC2_CBC, 1, 1024, CRYPT},
    {CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE},
    {CKM_RC4, 8, 2048, CRYPT},
    {CKM_MD5_KEY_DERIVATION, 128, 128, CKF_DERIVE},
    {CKM_SHA1_KEY_DERIVATION, 160, 160, CKF_DERIVE},
    {CKM_SHA256_KEY_DERIVATION, 256, 256, CKF_DERIVE},
    {CKM_SHA512_KEY_DERIVATION, 512, 512, CKF_DERIVE},
    // SM2 pairs are generated with the SM2 mechanism itself.
    {0, 256, 256, HW | CRYPT | SIGVER | CKF_GENERATE_KEY_PAIR},
    {0, 256, 256, HW | SIGVER},
    {0, 16, 16, HW | CKF_GENERATE},
    {0, 16, 16, HW | CRYPT | WRAPS},
    {0, 16, 16, HW | CRYPT | WRAPS},
    {0, 16, 16, HW | CRYPT | WRAPS},
    {0, 256, 256, HW | CKF_DIGEST},
    {0, 16, 16, HW | CKF_GENERATE},
    {0, 16, 16, HW | CRYPT | WRAPS},
    {0, 16, 16, HW | CRYPT | WRAPS},
    {0, 16, 16, HW | CRYPT | WRAPS},
    {CKM_SHA384, 384, 384, HW | CKF_DIGEST},
};

// The vendor values go into items 36 to 46 when the library is loaded (a
// host may have changed the exported values before using the module).
void fill_vendor() {
  // The order here decides the row each value lands in: v[0], g_CKM_SM2, goes to row 36, the SM2
  // row that also generates key pairs.
  const CK_ULONG v[] = {g_CKM_SM2,     g_CKM_SM3_SM2,     g_CKM_SM1_KEY_GEN, g_CKM_SM1_ECB,
                        g_CKM_SM1_CBC, g_CKM_SM1_CBC_PAD, g_CKM_SM3,         g_CKM_SM4_KEY_GEN,
                        g_CKM_SM4_ECB, g_CKM_SM4_CBC,     g_CKM_SM4_CBC_PAD};
  // Eleven values fill rows 36 through 46 exactly, leaving row 47 untouched.
  for (size_t i = 0; i < sizeof v / sizeof v[0]; ++i) g_table[36 + i].type = v[i];
}

// A namespace-scope object whose constructor runs during the library's dynamic initialisation, so
// the table has its vendor types before any exported function can report it.
struct vendor_filler {
  vendor_filler() { fill_vendor(); }
} g_vendor_filler;

}  // namespace

const CK_MECHANISM_ITEM* mechanism_table() { return g_table; }

// The parameter is copied only when the pointer is non-null and the length is 1 to
// k_max_mechanism_param (4096) bytes; otherwise it stays empty and param() returns nullptr, so an
// oversized parameter is silently dropped rather than rejected.
pkcs11_mechanism::pkcs11_mechanism(const CK_MECHANISM& m) : type_(m.mechanism) {
  if (m.pParameter != nullptr && m.ulParameterLen > 0 && m.ulParameterLen <= k_max_mechanism_param) {
    const uint8_t* p = static_cast<const uint8_t*>(m.pParameter);
    param_.assign(p, p + m.ulParameterLen);
  }
}

// Standard constants are matched in the switch; the vendor mechanisms are compared with if
// statements because the exported variables are not constant expressions and cannot be case
// labels. Digest, derivation and RSA key-pair generation mechanisms fall through to false, while
// g_CKM_SM2 maps to CKK_SM2.
bool mechanism_key_type(CK_MECHANISM_TYPE type, CK_KEY_TYPE* key_type) {
  switch (type) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_SHA1_RSA_PKCS: case CKM_RSA_X9_31:
    case CKM_SHA1_RSA_X9_31: case CKM_SHA256_RSA_PKCS: case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS: case CKM_MD5_RSA_PKCS:
      *key_type = CKK_RSA;
      return true;
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD: *key_type = CKK_DES; return true;
    case CKM_DES3_ECB: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD: *key_type = CKK_DES3; return true;
    case CKM_AES_ECB: case CKM_AES_CBC: case CKM_AES_CBC_PAD: *key_type = CKK_AES; return true;
    case CKM_RC2_ECB: case CKM_RC2_CBC: *key_type = CKK_RC2; return true;
    case CKM_RC4: *key_type = CKK_RC4; return true;
    // The generation mechanisms make keys of their type.
    case CKM_DES_KEY_GEN: *key_type = CKK_DES; return true;
    case CKM_DES3_KEY_GEN: *key_type = CKK_DES3; return true;
    case CKM_AES_KEY_GEN: *key_type = CKK_AES; return true;
    case CKM_RC2_KEY_GEN: *key_type = CKK_RC2; return true;
    case CKM_RC4_KEY_GEN: *key_type = CKK_RC4; return true;
    default: break;
  }
  if (type == g_CKM_SM1_KEY_GEN) {
    *key_type = CKK_SM1;
    return true;
  }
  if (type == g_CKM_SM4_KEY_GEN) {
    *key_type = CKK_SM4;
    return true;
  }
  if (type == g_CKM_SM2 || type == g_CKM_SM3_SM2) {
    *key_type = CKK_SM2;
    return true;
  }
  if (type == g_CKM_SM1_ECB || type == g_CKM_SM1_CBC || type == g_CKM_SM1_CBC_PAD) {
    *key_type = CKK_SM1;
    return true;
  }
  if (type == g_CKM_SM4_ECB || type == g_CKM_SM4_CBC || type == g_CKM_SM4_CBC_PAD) {
    *key_type = CKK_SM4;
    return true;
  }
  return false;
}

// A null list reports only the count; a count below 48 gets the needed count and
// CKR_BUFFER_TOO_SMALL; otherwise all 48 types are written in table order.
CK_RV get_mechanism_list(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (list == nullptr) {
    *count = k_mechanism_count;
    return CKR_OK;
  }
  if (*count < k_mechanism_count) {
    *count = k_mechanism_count;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Reads g_table directly, so the vendor types written at load time are what callers see.
  for (size_t i = 0; i < k_mechanism_count; ++i) list[i] = g_table[i].type;
  *count = k_mechanism_count;
  return CKR_OK;
}

// A linear search that takes the first matching row; a type not in the table gives
// CKR_MECHANISM_INVALID and leaves `info` untouched.
CK_RV get_mechanism_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  for (size_t i = 0; i < k_mechanism_count; ++i) {
    if (g_table[i].type != type) continue;
    info->ulMinKeySize = g_table[i].min_key;
    info->ulMaxKeySize = g_table[i].max_key;
    info->flags = g_table[i].flags;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

}  // namespace p11
}  // namespace rx
