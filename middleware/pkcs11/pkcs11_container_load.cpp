// Containers of the token's application and the objects read from them:
// key pairs, certificates, and key values read when first asked for.
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "pkcs11/pkcs11_cert_parse.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_sm2_za.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "skf.h"
#include "skf_asym.h"
#include "skf_objects.h"

namespace rx {
namespace p11 {

namespace {

// Size of the certificate export buffer; a longer length reported by the device is treated as a
// device error.
constexpr size_t k_cert_buf = 16384;

// Container names are stored with a terminating NUL.
std::vector<uint8_t> name_with_nul(const std::string& name) {
  std::vector<uint8_t> v(name.begin(), name.end());
  v.push_back(0);
  return v;
}

// The common attributes of a container item.
void item_attrs(pkcs11_object& o, const std::string& cont, CK_ULONG spec) {
  // The ID depends only on the container name and key spec, so a key pair and the certificate of
  // one slot are given it from the same inputs.
  const std::vector<uint8_t> id = pkcs11_object_store::GenCKAID(cont, spec);
  o.set_attribute(CKA_ID, id.data(), id.size());
  o.set_bool(CKA_TOKEN, true);
  o.set_ulong(VCOS_CKA_KEY_SPEC, spec);
  const std::vector<uint8_t> n = name_with_nul(cont);
  o.set_attribute(VCOS_CKA_CONTAINER_NAME, n.data(), n.size());
}

}  // namespace

// Open handles are closed before their entries are dropped.
void pkcs11_object_store::clear_list() {
  for (auto& c : containers_)
    if (c->handle != nullptr) (void)SKF_CloseContainer(c->handle);
  containers_.clear();
}

CK_RV pkcs11_object_store::load_token_containers() {
  HAPPLICATION a = nullptr;
  // Any failure to get the application other than an unrecognised token becomes CKR_DEVICE_ERROR.
  if (CK_RV rv = app(&a)) return rv == CKR_TOKEN_NOT_RECOGNIZED ? rv : CKR_DEVICE_ERROR;
  // The list is cleared before enumeration, so a failed SKF_EnumContainer leaves it empty.
  clear_list();
  std::vector<char> list(4096);
  ULONG size = static_cast<ULONG>(list.size());
  if (ULONG rv = SKF_EnumContainer(a, list.data(), &size)) return rv;
  // The reported size is capped at the buffer size, so splitting never reads past the 4096 bytes.
  for (const std::string& n : split_name_list(list.data(), size < list.size() ? size : list.size())) {
    auto c = std::make_unique<pkcs11_container>();
    c->name = n;
    containers_.push_back(std::move(c));
  }
  return CKR_OK;
}

pkcs11_container* pkcs11_object_store::find_container(const std::string& name) {
  for (auto& c : containers_)
    if (c->name == name) return c.get();
  return nullptr;
}

// The handle is opened once and cached in the entry; the name is copied because SKF_OpenContainer
// takes a mutable char pointer.
CK_RV pkcs11_object_store::open_container(pkcs11_container& c, HCONTAINER* out) {
  if (c.handle == nullptr) {
    HAPPLICATION a = nullptr;
    if (CK_RV rv = app(&a)) return rv;
    std::string n = c.name;
    HCONTAINER h = nullptr;
    if (ULONG rv = SKF_OpenContainer(a, &n[0], &h)) return rv;
    c.handle = h;
  }
  *out = c.handle;
  return CKR_OK;
}

CK_RV pkcs11_object_store::open_container(const pkcs11_object& obj, HCONTAINER* out) {
  // Loads the container list on demand when PKI objects are not loaded and the list is empty; any
  // failure to open is reported as k_ckr_container_not_found.
  if (!pki_loaded_ && containers_.empty()) (void)load_token_containers();
  pkcs11_container* c = find_container(obj.get_container_name());
  if (c == nullptr) return k_ckr_container_not_found;
  if (open_container(*c, out) != CKR_OK) return k_ckr_container_not_found;
  return CKR_OK;
}

// Like open_container, but creates the container on the token when no listed one has the name; the
// new handle is cached, so the open below returns it directly.
CK_RV pkcs11_object_store::open_create_container(const pkcs11_object& obj, HCONTAINER* out) {
  const std::string name = obj.get_container_name();
  if (name.empty()) return k_ckr_container_not_found;
  if (!pki_loaded_ && containers_.empty()) (void)load_token_containers();
  pkcs11_container* c = find_container(name);
  if (c == nullptr) {
    HAPPLICATION a = nullptr;
    if (CK_RV rv = app(&a)) return rv;
    std::string n = name;
    HCONTAINER h = nullptr;
    if (ULONG rv = SKF_CreateContainer(a, &n[0], &h)) return rv;
    auto nc = std::make_unique<pkcs11_container>();
    nc->name = name;
    nc->handle = h;
    c = nc.get();
    containers_.push_back(std::move(nc));
  }
  if (open_container(*c, out) != CKR_OK) return k_ckr_container_not_found;
  return CKR_OK;
}

// Names are "cont_" plus 20 hex digits from 10 random bytes (25 characters); up to 16 draws are
// made to avoid a name already listed.
CK_RV pkcs11_object_store::new_container_name(std::string* out) {
  if (!pki_loaded_ && containers_.empty()) (void)load_token_containers();
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[10];
    if (RAND_bytes(r, sizeof r) != 1) return CKR_FUNCTION_FAILED;
    char name[32] = "cont_";
    // Each snprintf writes two digits and a NUL, and the next step overwrites that NUL.
    for (size_t i = 0; i < sizeof r; ++i) std::snprintf(name + 5 + 2 * i, 3, "%02x", r[i]);
    if (find_container(name) == nullptr) {
      *out = name;
      return CKR_OK;
    }
  }
  return CKR_FUNCTION_FAILED;
}

// A failed info query counts as not empty, so callers keep the container.
bool pkcs11_object_store::container_is_empty(HCONTAINER h) {
  BYTE type = 0, sign_cert = 0, exch_cert = 0;
  ULONG sign_bits = 0, exch_bits = 0;
  if (SKF_GetContainerInfo(h, &type, &sign_bits, &exch_bits, &sign_cert, &exch_cert) != SAR_OK)
    return false;
  return sign_bits == 0 && exch_bits == 0 && sign_cert == 0 && exch_cert == 0;
}

// Builds objects from the container info: a public and a private key object for each nonzero key
// size, and a certificate object for each certificate present.
CK_RV pkcs11_object_store::load_objects_in_container(pkcs11_container& c) {
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_container(c, &h)) return rv;
  BYTE type = 0, sign_cert = 0, exch_cert = 0;
  ULONG sign_bits = 0, exch_bits = 0;
  if (ULONG rv = SKF_GetContainerInfo(h, &type, &sign_bits, &exch_bits, &sign_cert, &exch_cert))
    return rv;
  auto key_pair = [&](CK_ULONG spec, ULONG bits) {
    // Container type 1 is treated as RSA and 2 as SM2; other types get no key objects, only
    // certificates.
    const bool rsa = type == 1;
    CK_RV err = CKR_OK;
    pkcs11_object::ptr pub = pkcs11_object::create_object(0, CKO_PUBLIC_KEY, nullptr, 0, &err);
    pkcs11_object::ptr pri = pkcs11_object::create_object(0, CKO_PRIVATE_KEY, nullptr, 0, &err);
    // Objects that cannot be created are skipped without an error.
    if (!pub || !pri) return;
    for (auto* o : {pub.get(), pri.get()}) {
      item_attrs(*o, c.name, spec);
      o->set_ulong(CKA_KEY_TYPE, rsa ? CKK_RSA : CKK_SM2);
      if (rsa) o->set_ulong(CKA_MODULUS_BITS, bits);
      o->set_bool(CKA_LOCAL, true);
    }
    pub->set_bool(CKA_VERIFY, true);
    pub->set_bool(CKA_ENCRYPT, true);
    pri->set_bool(CKA_DECRYPT, true);
    pri->set_bool(CKA_SIGN, true);
    // Applied only after the defaults above are set.
    apply_attr_record(*pub);
    apply_attr_record(*pri);
    objects_.add_object(pub);
    objects_.add_object(pri);
  };
  if (type == 1 || type == 2) {
    if (sign_bits != 0) key_pair(k_spec_sign, sign_bits);
    if (exch_bits != 0) key_pair(k_spec_exchange, exch_bits);
  }
  auto cert = [&](CK_ULONG spec) {
    CK_RV err = CKR_OK;
    pkcs11_object::ptr o = pkcs11_object::create_object(0, CKO_CERTIFICATE, nullptr, 0, &err);
    if (!o) return;
    item_attrs(*o, c.name, spec);
    o->set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    // A certificate that cannot be read is not listed.
    if (load_cert_object(*o) != CKR_OK) return;
    apply_attr_record(*o);
    objects_.add_object(o);
  };
  if (sign_cert) cert(k_spec_sign);
  if (exch_cert) cert(k_spec_exchange);
  return CKR_OK;
}

CK_RV pkcs11_object_store::load_cert_object(pkcs11_object& obj) {
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_container(obj, &h)) return rv;
  const CK_ULONG spec = obj.get_key_spec();
  std::vector<uint8_t> der(k_cert_buf);
  ULONG len = static_cast<ULONG>(der.size());
  // The signing certificate is exported when the spec is k_spec_sign, otherwise the exchange one.
  if (ULONG rv = SKF_ExportCertificate(h, spec == k_spec_sign, der.data(), &len)) return rv;
  if (len > der.size()) return CKR_DEVICE_ERROR;
  der.resize(len);
  const std::string cont = obj.get_container_name();
  // Set again so an object reaching here outside load_objects_in_container gets the same ID, spec
  // and container name.
  item_attrs(obj, cont, spec);
  obj.set_ulong(CKA_CLASS, CKO_CERTIFICATE);
  obj.set_attribute(CKA_VALUE, der.data(), der.size());
  obj.set_ulong(CKA_VALUE_LEN, der.size());
  obj.set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  // The label is the container name without a NUL, unlike VCOS_CKA_CONTAINER_NAME; text matching
  // accepts both forms.
  obj.set_attribute(CKA_LABEL, cont.data(), cont.size());
  pkcs11_cert_parser p;
  // When the DER cannot be parsed, the object still keeps its value but gets no serial, subject,
  // issuer or dates.
  if (p.parse_cert_attributes(der.data(), der.size()) == 0) {
    const std::vector<uint8_t> serial = p.parse_cert_get_serial_num();
    const std::vector<uint8_t> subject = p.parse_cert_get_subject();
    const std::vector<uint8_t> issuer = p.parse_cert_get_issuer();
    const std::string start = p.parse_cert_get_start_date();
    const std::string end = p.parse_cert_get_end_date();
    obj.set_attribute(CKA_SERIAL_NUMBER, serial.data(), serial.size());
    obj.set_attribute(CKA_SUBJECT, subject.data(), subject.size());
    obj.set_attribute(CKA_ISSUER, issuer.data(), issuer.size());
    obj.set_attribute(CKA_START_DATE, start.data(), start.size());
    obj.set_attribute(CKA_END_DATE, end.data(), end.size());
  }
  return CKR_OK;
}

CK_RV pkcs11_object_store::load_keypair_objects_rsa(pkcs11_object& obj) {
  CK_ULONG bits = 0;
  // The modulus length is bits / 8: 2048 bits give 256 bytes.
  if (CK_RV rv = obj.get_key_size(&bits)) return rv;
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_container(obj, &h)) return rv;
  RSAPUBLICKEYBLOB blob{};
  ULONG len = sizeof blob;
  if (ULONG rv = SKF_ExportPublicKey(h, obj.is_keyspec_sign(), reinterpret_cast<BYTE*>(&blob), &len))
    return rv;
  const size_t n = bits / 8;
  if (len < n || n > sizeof blob.Modulus) return CKR_DEVICE_ERROR;
  // The modulus sits right-aligned in the blob's Modulus field, so its last n bytes are taken.
  const uint8_t* mod = blob.Modulus + sizeof blob.Modulus - n;
  const CK_OBJECT_CLASS other = obj.get_class() == CKO_PRIVATE_KEY ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  // The other half of the pair, when found, gets the same public values.
  pkcs11_object::ptr pair = find_item_pair(obj, other);
  auto fill = [&](pkcs11_object& o) {
    // A public key also gets the asked object's CKA_ID and the RSA key type.
    if (o.get_class() == CKO_PUBLIC_KEY) {
      const std::vector<uint8_t> id = obj.get_object_ckaId();
      o.set_attribute(CKA_ID, id.data(), id.size());
      o.set_ulong(CKA_KEY_TYPE, CKK_RSA);
    }
    o.set_ulong(CKA_MODULUS_BITS, bits);
    o.set_attribute(CKA_MODULUS, mod, n);
    o.set_attribute(CKA_PUBLIC_EXPONENT, blob.PublicExponent, sizeof blob.PublicExponent);
  };
  fill(obj);
  if (pair) fill(*pair);
  return CKR_OK;
}

CK_RV pkcs11_object_store::load_keypair_objects_sm2(pkcs11_object& obj) {
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_container(obj, &h)) return rv;
  ECCPUBLICKEYBLOB blob{};
  ULONG len = sizeof blob;
  if (ULONG rv = SKF_ExportPublicKey(h, obj.is_keyspec_sign(), reinterpret_cast<BYTE*>(&blob), &len))
    return rv;
  if (len != sizeof blob) return CKR_DEVICE_ERROR;
  // DER OCTET STRING tag and length 65, followed by an uncompressed point: 0x04, X, Y.
  uint8_t point[67] = {0x04, 0x41, 0x04};
  // Blob coordinates are 64-byte fields holding the 256-bit value in their last 32 bytes.
  std::memcpy(point + 3, blob.XCoordinate + 32, 32);
  std::memcpy(point + 35, blob.YCoordinate + 32, 32);
  uint8_t z[32];
  // The SM2 signing Z value is derived from the public key coordinates.
  if (!sm2_default_za(blob.XCoordinate + 32, blob.YCoordinate + 32, z)) return CKR_FUNCTION_FAILED;
  const CK_OBJECT_CLASS other = obj.get_class() == CKO_PRIVATE_KEY ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  pkcs11_object::ptr pair = find_item_pair(obj, other);
  auto fill = [&](pkcs11_object& o, bool asked) {
    // Only the asked object has its CKA_ID set again; the pair keeps its own.
    if (asked) {
      const std::vector<uint8_t> id = obj.get_object_ckaId();
      o.set_attribute(CKA_ID, id.data(), id.size());
    }
    o.set_ulong(CKA_KEY_TYPE, CKK_SM2);
    // The public half also holds the whole ECC blob as its value.
    if (o.get_class() == CKO_PUBLIC_KEY) o.set_attribute(CKA_VALUE, &blob, sizeof blob);
    o.set_attribute(CKA_EC_POINT, point, sizeof point);
    o.set_attribute(CKA_SM2SIGN_ZA, z, sizeof z);
  };
  fill(obj, true);
  if (pair) fill(*pair, false);
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
