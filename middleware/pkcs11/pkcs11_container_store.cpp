// Writing private keys and certificates into containers, deleting them, and
// the vendor container functions.
#include <cstring>

#include "pkcs11/pkcs11_cert_parse.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token.h"
#include "skf.h"
#include "skf_asym.h"
#include "skf_objects.h"

namespace rx {
namespace p11 {

namespace {

// An unsigned big-endian number without its leading zero bytes.
std::vector<uint8_t> stripped(const pkcs11_object& o, CK_ATTRIBUTE_TYPE t) {
  // An all-zero input gives an empty result; the temporary copy is wiped before returning.
  std::vector<uint8_t> v = o.get_bytes(t);
  size_t z = 0;
  while (z < v.size() && v[z] == 0) ++z;
  std::vector<uint8_t> out(v.begin() + static_cast<std::ptrdiff_t>(z), v.end());
  secure_wipe(v.data(), v.size());
  return out;
}

// Right-aligns `v` in the last `width` bytes of `field` (of `size` bytes);
// false when it does not fit.
bool right_align(uint8_t* field, size_t size, size_t width, std::vector<uint8_t>& v) {
  // width only bounds v; the copy goes to the end of the whole field. v is wiped whether or not it
  // fitted.
  const bool ok = width <= size && v.size() <= width;
  if (ok && !v.empty()) std::memcpy(field + size - v.size(), v.data(), v.size());
  secure_wipe(v.data(), v.size());
  return ok;
}

void set_container(pkcs11_object& o, const std::string& name, CK_ULONG spec) {
  std::vector<uint8_t> n(name.begin(), name.end());
  n.push_back(0);
  o.set_attribute(VCOS_CKA_CONTAINER_NAME, n.data(), n.size());
  o.set_ulong(VCOS_CKA_KEY_SPEC, spec);
}

}  // namespace

CK_RV pkcs11_object_store::update_private_key_object(pkcs11_object& obj) {
  // An object without a container gets a fresh one, and its key spec is derived after the name is
  // set.
  if (!obj.has_attribute(VCOS_CKA_CONTAINER_NAME)) {
    std::string name;
    if (CK_RV rv = new_container_name(&name)) return rv;
    std::vector<uint8_t> n(name.begin(), name.end());
    n.push_back(0);
    obj.set_attribute(VCOS_CKA_CONTAINER_NAME, n.data(), n.size());
    obj.update_key_spec();
  }
  return update_prikey_into_container(obj);
}

CK_RV pkcs11_object_store::update_prikey_into_container(pkcs11_object& obj) {
  if (obj.get_class() != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
  CK_ULONG kt = 0;
  if (!obj.get_ulong(CKA_KEY_TYPE, &kt)) return CKR_ATTRIBUTE_TYPE_INVALID;
  // Every key type other than CKK_RSA goes the SM2 way.
  return kt == CKK_RSA ? import_rsa_keypair(obj) : import_sm2_keypair(obj);
}

CK_RV pkcs11_object_store::import_rsa_keypair(pkcs11_object& obj) {
  static const CK_ATTRIBUTE_TYPE crt[] = {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                          CKA_COEFFICIENT};
  bool has_crt = true;
  for (CK_ATTRIBUTE_TYPE t : crt) has_crt = has_crt && obj.has_attribute(t);
  const bool has_plain = obj.has_attribute(CKA_MODULUS) && obj.has_attribute(CKA_PRIVATE_EXPONENT) &&
                         obj.has_attribute(CKA_PUBLIC_EXPONENT);
  // Without the modulus and both exponents there is nothing to import, and the object is left
  // unchanged.
  if (!has_plain) return CKR_OK;
  // Removes the private parts from the object once the import has been tried or could not start,
  // so they are not kept after this call.
  auto drop_private = [&] {
    for (CK_ATTRIBUTE_TYPE t : crt) obj.remove_attribute(t);
    obj.remove_attribute(CKA_PRIVATE_EXPONENT);
  };
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_create_container(obj, &h)) {
    drop_private();
    return rv;
  }
  RSAPRIVATEKEYBLOB blob{};
  std::vector<uint8_t> mod = stripped(obj, CKA_MODULUS);
  const size_t n = mod.size();
  CK_RV rv = CKR_OK;
  // n is the modulus length without leading zeros and sets BitLen: a 256-byte modulus gives 2048.
  if (n == 0 || n > sizeof blob.Modulus) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  blob.AlgID = SGD_RSA;
  blob.BitLen = static_cast<ULONG>(8 * n);
  if (rv == CKR_OK && !right_align(blob.Modulus, sizeof blob.Modulus, n, mod))
    rv = CKR_ATTRIBUTE_VALUE_INVALID;
  // The public exponent may take the whole field and is right-aligned within it.
  std::vector<uint8_t> e = stripped(obj, CKA_PUBLIC_EXPONENT);
  if (rv == CKR_OK &&
      !right_align(blob.PublicExponent, sizeof blob.PublicExponent, sizeof blob.PublicExponent, e))
    rv = CKR_ATTRIBUTE_VALUE_INVALID;
  std::vector<uint8_t> d = stripped(obj, CKA_PRIVATE_EXPONENT);
  // The private exponent may be at most n bytes long.
  if (rv == CKR_OK && !right_align(blob.PrivateExponent, sizeof blob.PrivateExponent, n, d))
    rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (has_crt) {
    uint8_t* fields[] = {blob.Prime1, blob.Prime2, blob.Prime1Exponent, blob.Prime2Exponent,
                         blob.Coefficient};
    // Example: n = 256 limits each value to 128 bytes; a longer one makes the import fail.
    for (size_t i = 0; i < 5; ++i) {
      // Each CRT value right-aligned in n/2 bytes, whatever its own length.
      std::vector<uint8_t> v = stripped(obj, crt[i]);
      if (rv == CKR_OK && !right_align(fields[i], sizeof blob.Prime1, n / 2, v))
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  // Imported only when every field fitted; the blob holding the private values is then wiped
  // either way.
  if (rv == CKR_OK) rv = SKF_ImportExtRSAKeyPair(h, obj.get_key_spec(), &blob);
  secure_wipe(&blob, sizeof blob);
  drop_private();
  // The map file is rebuilt only after a successful import.
  if (rv == CKR_OK) (void)construct_cmapfile_for_mscng("");
  return rv;
}

CK_RV pkcs11_object_store::import_sm2_keypair(pkcs11_object& obj) {
  if (!obj.has_attribute(CKA_VALUE)) return CKR_OK;
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_create_container(obj, &h)) return rv;
  // The public key object with the same ID supplies the point; without it the key cannot be
  // imported.
  pkcs11_object::ptr pub = objects_.find_pair_object_by_id(obj, CKO_PUBLIC_KEY);
  if (!pub) return CKR_KEY_NEEDED;
  const std::vector<uint8_t> point = pub->get_bytes(CKA_EC_POINT);
  std::vector<uint8_t> d = stripped(obj, CKA_VALUE);
  // The point must be 65 to 256 bytes starting with 0x04, and its last 64 bytes are taken as X and
  // Y: both a bare 65-byte point and the 67-byte form 04 41 04 X Y pass, the first 0x04 being the
  // point marker or the OCTET STRING tag. The private value must be 1 to 32 bytes.
  if (point.size() > 256 || point.size() <= 64 || point[0] != 0x04 || d.empty() || d.size() > 32) {
    secure_wipe(d.data(), d.size());
    return CKR_DATA_INVALID;
  }
  ECCPUBLICKEYBLOB pb{};
  ECCPRIVATEKEYBLOB kb{};
  pb.BitLen = 256;
  // Coordinates go into the last 32 bytes of the 64-byte blob fields.
  std::memcpy(pb.XCoordinate + 32, point.data() + point.size() - 64, 32);
  std::memcpy(pb.YCoordinate + 32, point.data() + point.size() - 32, 32);
  kb.BitLen = 256;
  // A short private value is left-padded with zeros.
  std::memcpy(kb.PrivateKey + sizeof kb.PrivateKey - d.size(), d.data(), d.size());
  secure_wipe(d.data(), d.size());
  const CK_RV rv = SKF_ImportExtECCKeyPair(h, obj.get_key_spec(), &pb, &kb);
  secure_wipe(&kb, sizeof kb);
  // The private value is on the token now (or refused): not kept here.
  obj.remove_attribute(CKA_VALUE);
  if (rv == CKR_OK) (void)construct_cmapfile_for_mscng("");
  return rv;
}

void pkcs11_object_store::set_object_container(pkcs11_object& obj) {
  // An object that already names a container keeps it.
  if (obj.has_attribute(VCOS_CKA_CONTAINER_NAME)) return;
  const pkcs11_attribute* id = obj.find_attribute(CKA_ID);
  // Another object with an equal CKA_ID of at most 64 bytes lends its container name and key spec,
  // so a certificate lands beside its key pair.
  if (id != nullptr && id->size() <= 64) {
    for (const auto& o : objects_.objects()) {
      if (o.get() == &obj) continue;
      const pkcs11_attribute* oid = o->find_attribute(CKA_ID);
      if (oid == nullptr || oid->bytes() != id->bytes()) continue;
      const std::string name = o->get_container_name();
      if (name.empty()) continue;
      set_container(obj, name, o->get_key_spec());
      return;
    }
  }
  std::string name;
  // Otherwise a new container with the exchange spec; if no name can be drawn, the object stays
  // without one.
  if (new_container_name(&name) == CKR_OK) set_container(obj, name, k_spec_exchange);
}

CK_RV pkcs11_object_store::update_certificate_object(pkcs11_object& obj) {
  set_object_container(obj);
  // An object left without a container by set_object_container ends here.
  if (!obj.has_attribute(VCOS_CKA_CONTAINER_NAME)) return CKR_FUNCTION_FAILED;
  if (obj.get_class() != CKO_CERTIFICATE || !obj.has_attribute(CKA_VALUE)) return CKR_OK;
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_create_container(obj, &h)) return rv;
  std::vector<uint8_t> der = obj.get_bytes(CKA_VALUE);
  // g_cert_issuer is read up to its first NUL or its array size; an empty filter disables the
  // issuer check.
  const std::string filter(g_cert_issuer, strnlen(g_cert_issuer, sizeof g_cert_issuer));
  if (!filter.empty()) {
    pkcs11_cert_parser p;
    if (p.parse_cert_attributes(der.data(), der.size()) != 0) return CKR_DATA_INVALID;
    std::string cn = p.parse_issuer_name();
    // The issuer common name is cut to 128 bytes before the substring search.
    if (cn.size() > 128) cn.resize(128);
    if (cn.find(filter) == std::string::npos) return CKR_DATA_INVALID;
  }
  // The map file is rebuilt whatever the import returned.
  const CK_RV rv = SKF_ImportCertificate(h, obj.is_keyspec_sign(), der.data(),
                                         static_cast<ULONG>(der.size()));
  (void)construct_cmapfile_for_mscng("");
  return rv;
}

// True when another token object of the same class sits in the same container slot, meaning the
// same name and key spec.
bool pkcs11_object_store::item_shared(const pkcs11_object& obj) const {
  const std::string name = obj.get_container_name();
  for (const auto& o : objects_.objects()) {
    if (o.get() == &obj || !o->is_token_object() || o->get_class() != obj.get_class()) continue;
    if (o->get_container_name() == name && o->get_key_spec() == obj.get_key_spec()) return true;
  }
  return false;
}

CK_RV pkcs11_object_store::delete_object_from_container(const pkcs11_object::ptr& obj) {
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_container(*obj, &h)) return rv;
  // The key spec picks which item of the container is removed.
  const bool sign = obj->is_keyspec_sign();
  // The public key of a pair stays an object of its own until it is
  // destroyed itself: its value is read while the pair is still there.
  pkcs11_object::ptr pub;
  if (obj->get_class() == CKO_PRIVATE_KEY) {
    pub = find_item_pair(*obj, CKO_PUBLIC_KEY);
    if (pub && load_object_value(*pub) != CKR_OK) pub.reset();
  }
  // Anything but a certificate deletes the container's key pair for that spec.
  const CK_RV rv = obj->get_class() == CKO_CERTIFICATE ? SKF_DeleteCertificate(h, sign)
                                                       : SKF_DeleteKeyPair(h, sign);
  if (rv != CKR_OK) return rv;
  // The item is gone whatever the record says; a stale entry is dropped
  // with its container at a later write.
  (void)forget_item(*obj, pub.get(), nullptr);
  // A container left without keys or certificates is closed, dropped from the list and deleted on
  // the token; if the application cannot be opened, it stays.
  if (container_is_empty(h)) {
    const std::string name = obj->get_container_name();
    HAPPLICATION a = nullptr;
    if (app(&a) == CKR_OK) {
      for (auto it = containers_.begin(); it != containers_.end(); ++it) {
        if ((*it)->name != name) continue;
        if ((*it)->handle != nullptr) (void)SKF_CloseContainer((*it)->handle);
        containers_.erase(it);
        break;
      }
      std::string n = name;
      (void)SKF_DeleteContainer(a, &n[0]);
    }
  }
  (void)construct_cmapfile_for_mscng("");
  return CKR_OK;
}

// ---- vendor container functions ----

CK_RV pkcs11_object_store::create_container(const std::string& name) {
  // A name already listed is refused, after the list is loaded on demand.
  if (!pki_loaded_ && containers_.empty()) (void)load_token_containers();
  if (find_container(name) != nullptr) return k_ckr_container_exists;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  std::string n = name;
  HCONTAINER h = nullptr;
  if (ULONG rv = SKF_CreateContainer(a, &n[0], &h)) return rv;
  auto c = std::make_unique<pkcs11_container>();
  c->name = name;
  c->handle = h;
  containers_.push_back(std::move(c));
  (void)construct_cmapfile_for_mscng("");
  return CKR_OK;
}

CK_RV pkcs11_object_store::delete_container(const std::string& name) {
  // PKI objects are loaded first so every object of the container is known.
  if (!pki_loaded_) (void)load_pki_objects();
  // Collected before destroying, so destroy_object never runs while objects_ is being walked.
  std::vector<pkcs11_object::ptr> items;
  for (const auto& o : objects_.objects())
    if (o->is_token_object() && o->has_attribute(VCOS_CKA_CONTAINER_NAME) &&
        o->get_container_name() == name)
      items.push_back(o);
  for (const auto& o : items) {
    // Objects that are no longer live are skipped.
    if (!o->is_live()) continue;
    if (CK_RV rv = destroy_object(o)) return rv;
  }
  pkcs11_container* c = find_container(name);
  // delete_object_from_container may already have dropped an emptied container from the list; that
  // counts as success when objects were found.
  if (c == nullptr) return items.empty() ? k_ckr_container_not_found : CKR_OK;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  // The handle is closed and cleared before SKF_DeleteContainer.
  if (c->handle != nullptr) {
    (void)SKF_CloseContainer(c->handle);
    c->handle = nullptr;
  }
  std::string n = name;
  if (ULONG rv = SKF_DeleteContainer(a, &n[0])) return rv;
  for (auto it = containers_.begin(); it != containers_.end(); ++it) {
    if (it->get() == c) {
      containers_.erase(it);
      break;
    }
  }
  (void)update_cache();
  (void)construct_cmapfile_for_mscng("");
  return CKR_OK;
}

// Names are laid out back to back, each with its NUL: "a" and "bc" need 2 + 3 = 5. A null buf with
// a large enough *len only reports the size.
CK_RV pkcs11_object_store::enum_containers(CK_CHAR* buf, CK_ULONG* len) {
  if (containers_.empty()) {
    if (CK_RV rv = load_token_containers()) return rv;
  }
  CK_ULONG total = 0;
  for (const auto& c : containers_) total += c->name.size() + 1;
  // A short *len gets the needed size, even with a null buffer.
  if (*len < total) {
    *len = total;
    return CKR_DATA_LEN_RANGE;
  }
  if (buf != nullptr) {
    CK_CHAR* p = buf;
    for (const auto& c : containers_) {
      std::memcpy(p, c->name.c_str(), c->name.size() + 1);
      p += c->name.size() + 1;
    }
  }
  *len = total;
  return CKR_OK;
}

CK_RV pkcs11_object_store::get_container_info(const std::string& name, ULONG* type,
                                              ULONG* sign_bits, ULONG* exch_bits, BYTE* sign_cert,
                                              BYTE* exch_cert) {
  // The list is loaded when empty; a load failure then shows as container not found.
  if (containers_.empty()) (void)load_token_containers();
  pkcs11_container* c = find_container(name);
  if (c == nullptr) return k_ckr_container_not_found;
  HCONTAINER h = nullptr;
  if (CK_RV rv = open_container(*c, &h)) return rv;
  // The container type arrives as a BYTE and is widened into the caller's ULONG.
  BYTE t = 0;
  if (ULONG rv = SKF_GetContainerInfo(h, &t, sign_bits, exch_bits, sign_cert, exch_cert)) return rv;
  *type = t;
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
