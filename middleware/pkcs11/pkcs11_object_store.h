// A token's objects and where they live on the device: key pairs and
// certificates in the application's containers, data objects in its files,
// and the change counter file "CacheFile" that tells processes when another
// process changed the token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_attr_record.h"
#include "pkcs11/pkcs11_object_mgr.h"
#include "skf_types.h"

namespace rx {
namespace p11 {

class pkcs11_token;

// Vendor results of the container functions.
constexpr CK_RV k_ckr_container_not_found = CKR_VENDOR_DEFINED + 1000;  // 0x800003E8
constexpr CK_RV k_ckr_container_exists = CKR_VENDOR_DEFINED + 1001;     // 0x800003E9

// The 52-byte header in front of a data object's value.
constexpr size_t k_data_header_len = 52;
// Files are below 64 KiB on the token.
constexpr size_t k_max_data_value_len = 0xFFFF - k_data_header_len;

class pkcs11_object;
// The data-object header: written from a data object's attributes, read
// back into them (`h` is k_data_header_len bytes).
void data_object_to_attrs(const pkcs11_object& obj, uint8_t* h);
void attrs_to_data_object(const uint8_t* h, pkcs11_object& obj);

struct pkcs11_container {
  std::string name;
  HCONTAINER handle = nullptr;
};

class pkcs11_object_store {
 public:
  explicit pkcs11_object_store(pkcs11_token& token) : token_(token) {}
  // Makes no token API call (the library may be unloading).
  ~pkcs11_object_store() = default;
  pkcs11_object_store(const pkcs11_object_store&) = delete;
  pkcs11_object_store& operator=(const pkcs11_object_store&) = delete;

  pkcs11_object_mgr& objects() { return objects_; }

  // Before a search: a changed or unreadable counter drops the loaded
  // objects so that they are read again.
  CK_RV check_cache();
  // CKO_DATA loads data objects, a key or certificate class the containers,
  // anything else everything.
  CK_RV load_objects_by_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV load_public_data_objects();
  CK_RV load_private_data_objects();
  CK_RV load_pki_objects();
  CK_RV load_all_objects();
  void unload_all_objects();
  // Reads again what this process had loaded and keeps the objects (and
  // so their handles) of every token item that is still there
  // (pkcs11_object_reload.cpp).
  void reload_objects();
  // Logout: private data objects and container objects go.
  void unload_private_objects();
  // Disconnect: close the container handles and drop every object.
  void release();
  // Reads an object's value from the token if it still lacks it.
  CK_RV load_object_value(pkcs11_object& obj);

  // Stores a new object (token objects on the device) and adds it.
  CK_RV create_object(const pkcs11_object::ptr& obj);
  // Writes a changed token object back (`obj` may be an uncommitted copy).
  CK_RV update_object(pkcs11_object& obj);
  // Removes the object's token parts and drops it from the list; a token
  // refusal is returned and the object kept.
  CK_RV destroy_object(const pkcs11_object::ptr& obj);

  // The open handle of a key's container (kept by the store), created
  // first when `create` is set (key-pair generation).
  CK_RV key_container(const pkcs11_object& key, HCONTAINER* out, bool create);

  // Vendor container functions.
  CK_RV create_container(const std::string& name);
  CK_RV delete_container(const std::string& name);
  CK_RV enum_containers(CK_CHAR* buf, CK_ULONG* len);
  CK_RV get_container_info(const std::string& name, ULONG* type, ULONG* sign_bits,
                           ULONG* exch_bits, BYTE* sign_cert, BYTE* exch_cert);
  CK_RV construct_cmapfile_for_mscng(const std::string& default_name);

  // Change counter.
  CK_RV init_cache();
  CK_RV update_cache();
  bool is_cache_changed(bool* readable);
  CK_RV create_cache_file();

  // Session key pairs in temporary containers (pkcs11_session_keys.cpp).
  static bool is_temporary_container(const std::string& name);
  // A temporary container of this process.
  static bool is_own_temporary_container(const std::string& name);
  static CK_RV new_temporary_container_name(std::string* out);
  // The containers of the session's key pairs go when the session ends.
  void drop_session_key_containers(CK_SESSION_HANDLE session);
  // C_Finalize: every key pair of this process's sessions goes.
  void drop_all_session_key_containers();
  CK_RV delete_temporary_container(const std::string& name);

  // The CKA_ID of a container item: the name, its NUL, and "S" for the
  // signature items.
  static std::vector<uint8_t> GenCKAID(const std::string& container, CK_ULONG spec);

 private:
  CK_RV app(HAPPLICATION* out);
  CK_RV read_cache(uint32_t* value);

  // Data objects (pkcs11_data_objects.cpp).
  CK_RV load_data_objects(const char* pattern);
  CK_RV load_data_object_value(pkcs11_object& obj);
  // Deletes the files among `names` that still lack their header.
  void remove_half_written(HAPPLICATION a, const std::vector<std::string>& names);
  CK_RV create_data_object_file(pkcs11_object& obj);
  CK_RV update_data_object_file(pkcs11_object& obj);
  CK_RV delete_object_files(pkcs11_object& obj);
  CK_RV find_available_file_name(const std::string& prefix, std::string* out);
  CK_RV new_data_file(pkcs11_object& obj, std::string* name);
  CK_RV write_data_file(HAPPLICATION a, const std::string& name, const pkcs11_object& obj);

  // Containers (pkcs11_container_load.cpp).
  CK_RV load_token_containers();
  void clear_list();
  CK_RV load_objects_in_container(pkcs11_container& c);
  CK_RV load_cert_object(pkcs11_object& obj);
  CK_RV load_keypair_objects_rsa(pkcs11_object& obj);
  CK_RV load_keypair_objects_sm2(pkcs11_object& obj);
  pkcs11_container* find_container(const std::string& name);
  CK_RV open_container(pkcs11_container& c, HCONTAINER* out);
  CK_RV open_container(const pkcs11_object& obj, HCONTAINER* out);
  CK_RV open_create_container(const pkcs11_object& obj, HCONTAINER* out);
  CK_RV new_container_name(std::string* out);
  bool container_is_empty(HCONTAINER h);

  // Storing keys and certificates (pkcs11_container_store.cpp).
  CK_RV update_private_key_object(pkcs11_object& obj);
  CK_RV update_prikey_into_container(pkcs11_object& obj);
  CK_RV import_rsa_keypair(pkcs11_object& obj);
  CK_RV import_sm2_keypair(pkcs11_object& obj);
  CK_RV update_certificate_object(pkcs11_object& obj);
  void set_object_container(pkcs11_object& obj);
  CK_RV delete_object_from_container(const pkcs11_object::ptr& obj);
  // Deletes the temporary containers whose owner is gone.
  void sweep_temporary_containers();
  // Another live object refers to the same container item.
  bool item_shared(const pkcs11_object& obj) const;

  // The attribute record (pkcs11_attr_record_store.cpp). `strict` fails
  // on a file that is there but cannot be read (before a write).
  CK_RV read_attr_record(attr_record* out, int* slot, bool strict);
  CK_RV write_attr_record(attr_record& rec, int slot);
  // Read, change (true when it changed something), drop entries of
  // containers that are gone, write.
  CK_RV change_attr_record(const std::function<bool(attr_record&)>& change);
  // Records what a caller set on a container key or certificate.
  CK_RV record_item(const pkcs11_object& obj);
  // The same for a newly stored item, which is removed again when its
  // record cannot be written.
  CK_RV record_new_item(const pkcs11_object::ptr& obj);
  // Drops an item's entry; `keep_public` (the public key of a deleted
  // pair) is recorded whole so that it outlives the pair.
  CK_RV forget_item(const pkcs11_object& obj, const pkcs11_object* keep_public, bool* changed);
  void apply_attr_record(pkcs11_object& obj);
  void load_standalone_public_keys();
  // The object of class `cls` for the same container item (container and
  // key usage); by CKA_ID for an object outside containers.
  pkcs11_object::ptr find_item_pair(const pkcs11_object& obj, CK_OBJECT_CLASS cls) const;

  pkcs11_token& token_;
  pkcs11_object_mgr objects_;
  std::vector<std::unique_ptr<pkcs11_container>> containers_;
  // The record as read for the load in progress.
  attr_record records_;
  bool public_loaded_ = false;
  bool private_loaded_ = false;
  bool pki_loaded_ = false;
  bool cache_known_ = false;
  bool cache_stale_ = false;
  uint32_t cache_value_ = 0;
};

}  // namespace p11
}  // namespace rx
