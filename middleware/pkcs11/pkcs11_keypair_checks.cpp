// What every handler needs from the token (device, key containers) and the
// checks that make a key pair's two templates agree before generation.
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token.h"

namespace rx {
namespace p11 {

// With `create` set the store's opener that may create the container is used; otherwise only
// open_container is tried, so a missing container is reported through its result instead of being
// made.
CK_RV pkcs11_object_store::key_container(const pkcs11_object& key, HCONTAINER* out, bool create) {
  return create ? open_create_container(key, out) : open_container(key, out);
}

// A null token reports CKR_DEVICE_REMOVED, so a handler whose session lost its token gets an error
// code instead of dereferencing null.
CK_RV handler_device(pkcs11_token* t, DEVHANDLE* out) {
  if (t == nullptr) return CKR_DEVICE_REMOVED;
  return t->get_token_handle(out);
}

// Same null-token rule as handler_device, then the token's object store opens (or, with `create`,
// may create) the key's container.
CK_RV handler_container(pkcs11_token* t, const pkcs11_object& key, HCONTAINER* out, bool create) {
  if (t == nullptr) return CKR_DEVICE_REMOVED;
  return t->store().key_container(key, out, create);
}

namespace {

// Produces 2 × `bytes` lowercase hex characters, for example 10 random bytes give a 20-character
// string. On a RAND_bytes failure it returns CKR_FUNCTION_FAILED before touching `out`.
CK_RV random_hex(size_t bytes, std::string* out) {
  std::vector<unsigned char> r(bytes);
  if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) return CKR_FUNCTION_FAILED;
  out->clear();
  char hex[3];
  for (unsigned char b : r) {
    // Three bytes hold the two hex digits plus the terminator snprintf writes.
    std::snprintf(hex, sizeof hex, "%02x", b);
    out->append(hex);
  }
  return CKR_OK;
}

}  // namespace

// A name present on only one template is copied to the other. With neither, a random name "cont_"
// plus 20 hex characters is made. With both present they are kept as given, unlike CKA_ID below,
// which must match.
CK_RV check_keypair_container(pkcs11_object& pub, pkcs11_object& priv) {
  const pkcs11_attribute* pn = pub.find_attribute(VCOS_CKA_CONTAINER_NAME);
  const pkcs11_attribute* vn = priv.find_attribute(VCOS_CKA_CONTAINER_NAME);
  if (vn != nullptr && pn == nullptr) {
    const std::vector<uint8_t> v = vn->bytes();
    pub.set_attribute(VCOS_CKA_CONTAINER_NAME, v.data(), v.size());
  } else if (pn != nullptr && vn == nullptr) {
    const std::vector<uint8_t> v = pn->bytes();
    priv.set_attribute(VCOS_CKA_CONTAINER_NAME, v.data(), v.size());
  } else if (pn == nullptr && vn == nullptr) {
    std::string hex;
    if (CK_RV rv = random_hex(10, &hex)) return rv;
    const std::string name = "cont_" + hex;
    // The stored length includes the terminating NUL; get_container_name reads back up to the
    // first NUL with strnlen.
    pub.set_attribute(VCOS_CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
  }
  return CKR_OK;
}

// Both IDs are checked against 256 bytes before anything is written, so an oversized ID changes
// neither template. With no ID, 16 random bytes become a shared 32-character hex ID; one ID is
// copied across; two IDs must be byte-equal or the call fails with CKR_TEMPLATE_INCONSISTENT.
CK_RV check_keypair_cka_id(pkcs11_object& pub, pkcs11_object& priv) {
  const pkcs11_attribute* pi = pub.find_attribute(CKA_ID);
  const pkcs11_attribute* vi = priv.find_attribute(CKA_ID);
  constexpr size_t k_max_id = 256;
  if ((pi != nullptr && pi->size() > k_max_id) || (vi != nullptr && vi->size() > k_max_id))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  if (pi == nullptr && vi == nullptr) {
    std::string id;
    if (CK_RV rv = random_hex(16, &id)) return rv;
    pub.set_attribute(CKA_ID, id.data(), id.size());
    priv.set_attribute(CKA_ID, id.data(), id.size());
  } else if (pi == nullptr) {
    const std::vector<uint8_t> v = vi->bytes();
    pub.set_attribute(CKA_ID, v.data(), v.size());
  } else if (vi == nullptr) {
    const std::vector<uint8_t> v = pi->bytes();
    priv.set_attribute(CKA_ID, v.data(), v.size());
  } else if (pi->bytes() != vi->bytes()) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

// Missing on both sides defaults to k_spec_exchange; one side's value is copied to the other. Two
// differing values are left as they are, and the call always returns CKR_OK.
CK_RV check_keypair_keyspec(pkcs11_object& pub, pkcs11_object& priv) {
  CK_ULONG ps = 0, vs = 0;
  const bool hp = pub.get_ulong(VCOS_CKA_KEY_SPEC, &ps);
  const bool hv = priv.get_ulong(VCOS_CKA_KEY_SPEC, &vs);
  if (!hp && !hv) {
    pub.set_ulong(VCOS_CKA_KEY_SPEC, k_spec_exchange);
    priv.set_ulong(VCOS_CKA_KEY_SPEC, k_spec_exchange);
  } else if (!hp) {
    pub.set_ulong(VCOS_CKA_KEY_SPEC, vs);
  } else if (!hv) {
    priv.set_ulong(VCOS_CKA_KEY_SPEC, ps);
  }
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
