// Data objects in token files: "PUBOBJ<n>" or "PRIOBJ<n>" (with "_" and the
// first two label bytes when labelled), a 52-byte header, then the value.
#include <cstring>

#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_store_lock.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "skf.h"
#include "skf_files.h"

namespace rx {
namespace p11 {

namespace {

// Files of private objects get k_rights_user and public ones get k_rights_anyone, as both read and
// write rights (see new_data_file).
constexpr ULONG k_rights_user = 0x10;
constexpr ULONG k_rights_anyone = 0xFF;

// Header layout.
constexpr size_t k_off_label = 4, k_len_label = 16;
// The slots are: label at 4..19, application at 20..35, object id at 36..43, flags at 44..46 and
// value length at 48..51. Bytes that no field covers stay zero.
constexpr size_t k_off_app = 20, k_len_app = 16;
constexpr size_t k_off_oid = 36, k_len_oid = 8;
constexpr size_t k_off_token = 44, k_off_private = 45, k_off_modifiable = 46;
constexpr size_t k_off_value_len = 48;

// Names tried when another process takes the chosen one first.
constexpr int k_name_attempts = 16;

// The header is written last and always marks a token object: a file
// whose header does not was left half-written (its writer died between
// the value and the header).
bool half_written(const uint8_t* h) { return h[k_off_token] == 0; }

// An attribute that is empty or longer than its field is left out rather than cut. A 20-byte label
// leaves the 16-byte slot all zero, which relies on the caller having zeroed the header.
void copy_if_fits(uint8_t* field, size_t size, const pkcs11_object& obj, CK_ATTRIBUTE_TYPE t) {
  const pkcs11_attribute* a = obj.find_attribute(t);
  if (a != nullptr && a->size() <= size && a->size() != 0) std::memcpy(field, a->value(), a->size());
}

// Text ends at the first zero byte or at the end of the field, and it is stored with a trailing
// zero. A full 16-byte label with no zero becomes a 17-byte attribute.
void set_text(pkcs11_object& obj, CK_ATTRIBUTE_TYPE t, const uint8_t* field, size_t size) {
  std::string text(reinterpret_cast<const char*>(field),
                   strnlen(reinterpret_cast<const char*>(field), size));
  obj.set_attribute(t, text.c_str(), text.size() + 1);
}

std::vector<std::string> list_files(HAPPLICATION a, ULONG* err) {
  char list[2048] = {};
  ULONG size = sizeof list;
  *err = SKF_EnumFiles(a, list, &size);
  // On an enumeration error the list is empty and err carries the token's code.
  if (*err != SAR_OK) return {};
  // size is clamped to the buffer, so a larger reported length never reads past the 2048 bytes.
  return split_name_list(list, size < sizeof list ? size : sizeof list);
}

}  // namespace

void data_object_to_attrs(const pkcs11_object& obj, uint8_t* h) {
  // Zeroing first makes skipped fields read back as empty text and leaves unused bytes at zero.
  std::memset(h, 0, k_data_header_len);
  copy_if_fits(h + k_off_label, k_len_label, obj, CKA_LABEL);
  copy_if_fits(h + k_off_app, k_len_app, obj, CKA_APPLICATION);
  copy_if_fits(h + k_off_oid, k_len_oid, obj, CKA_OBJECT_ID);
  // A zero in this byte makes the loader treat the file as half-written, so only objects with
  // CKA_TOKEN set are stored as complete.
  h[k_off_token] = obj.get_bool(CKA_TOKEN, false) ? 1 : 0;
  h[k_off_private] = obj.get_bool(CKA_PRIVATE, false) ? 1 : 0;
  // CKA_MODIFIABLE counts as true when absent; CKA_TOKEN and CKA_PRIVATE count as false.
  h[k_off_modifiable] = obj.get_bool(CKA_MODIFIABLE, true) ? 1 : 0;
  const pkcs11_attribute* v = obj.find_attribute(CKA_VALUE);
  const uint32_t n = v ? static_cast<uint32_t>(v->size()) : 0;
  // The value length is stored little-endian, so 300 bytes is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) h[k_off_value_len + i] = static_cast<uint8_t>(n >> (8 * i));
}

void attrs_to_data_object(const uint8_t* h, pkcs11_object& obj) {
  obj.set_bool(CKA_TOKEN, h[k_off_token] != 0);
  obj.set_bool(CKA_PRIVATE, h[k_off_private] != 0);
  obj.set_bool(CKA_MODIFIABLE, h[k_off_modifiable] != 0);
  set_text(obj, CKA_LABEL, h + k_off_label, k_len_label);
  set_text(obj, CKA_APPLICATION, h + k_off_app, k_len_app);
  // The object id is always set with all 8 bytes, zero padding included.
  obj.set_attribute(CKA_OBJECT_ID, h + k_off_oid, k_len_oid);
  const CK_ULONG n = static_cast<CK_ULONG>(h[k_off_value_len]) |
                     static_cast<CK_ULONG>(h[k_off_value_len + 1]) << 8 |
                     static_cast<CK_ULONG>(h[k_off_value_len + 2]) << 16 |
                     static_cast<CK_ULONG>(h[k_off_value_len + 3]) << 24;
  // Only the value length is restored here; the value itself is read later by
  // load_data_object_value.
  obj.set_ulong(CKA_VALUE_LEN, n);
}

CK_RV pkcs11_object_store::load_data_objects(const char* pattern) {
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  ULONG err = 0;
  const std::vector<std::string> files = list_files(a, &err);
  if (err != SAR_OK) return err;
  std::vector<std::string> half;
  for (const std::string& f : files) {
    // pattern matches anywhere in the file name, not only as a prefix.
    if (f.find(pattern) == std::string::npos) continue;
    CK_RV rv = CKR_OK;
    // A fresh object is made for each file, and a file skipped below drops it.
    pkcs11_object::ptr obj = pkcs11_object::create_object(0, CKO_DATA, nullptr, 0, &rv);
    if (!obj) return CKR_HOST_MEMORY;
    uint8_t h[k_data_header_len] = {};
    ULONG got = sizeof h;
    std::string name = f;
    // An unreadable file or a short header is no data object.
    if (SKF_ReadFile(a, &name[0], 0, sizeof h, h, &got) != SAR_OK || got != sizeof h) continue;
    if (half_written(h)) {
      // Half-written files are only collected here; they are checked again and deleted after the
      // scan, under the lock.
      half.push_back(f);
      continue;
    }
    attrs_to_data_object(h, *obj);
    // A file on the token holds a token object, whatever its header says.
    obj->set_bool(CKA_TOKEN, true);
    // The file name ties the object to its file for later value reads, updates and deletes.
    obj->set_attribute(VCOS_CKA_FILE_NAME, f.data(), f.size());
    objects_.add_object(obj);
  }
  if (!half.empty()) remove_half_written(a, half);
  return CKR_OK;
}

void pkcs11_object_store::remove_half_written(HAPPLICATION a, const std::vector<std::string>& names) {
  // No writer is between its value and its header while the lock is held:
  // a file still without its header now is an orphan.
  token_change_lock lock;
  for (const std::string& f : names) {
    std::string name = f;
    uint8_t h[k_data_header_len] = {};
    ULONG got = sizeof h;
    // Each file is read again, because its writer may have finished the header after the scan saw
    // it.
    if (SKF_ReadFile(a, &name[0], 0, sizeof h, h, &got) != SAR_OK || got != sizeof h) continue;
    if (half_written(h)) (void)SKF_DeleteFile(a, &name[0]);
  }
}

CK_RV pkcs11_object_store::load_data_object_value(pkcs11_object& obj) {
  const pkcs11_attribute* v = obj.find_attribute(CKA_VALUE);
  // A value that is already loaded and not empty is kept. An empty one is read from the file
  // again.
  if (v != nullptr && v->size() != 0) return CKR_OK;
  std::string name;
  if (CK_RV rv = obj.get_object_file_name(&name)) return rv;
  CK_ULONG len = 0;
  if (!obj.get_ulong(CKA_VALUE_LEN, &len)) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (len > k_max_data_value_len) return CKR_DATA_LEN_RANGE;
  // A zero length needs no token read.
  if (len == 0) {
    obj.set_attribute(CKA_VALUE, nullptr, 0);
    return CKR_OK;
  }
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  std::vector<uint8_t> buf(len);
  ULONG got = static_cast<ULONG>(len);
  // The value sits right after the header in the file.
  if (ULONG rv = SKF_ReadFile(a, &name[0], k_data_header_len, static_cast<ULONG>(len), buf.data(),
                              &got))
    return rv;
  // A short read is an error rather than a partial value.
  if (got < len) return CKR_DATA_LEN_RANGE;
  obj.set_attribute(CKA_VALUE, buf.data(), len);
  // The buffer is wiped once its bytes have been copied into the attribute.
  secure_wipe(buf.data(), buf.size());
  return CKR_OK;
}

CK_RV pkcs11_object_store::find_available_file_name(const std::string& prefix, std::string* out) {
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  ULONG err = 0;
  const std::vector<std::string> files = list_files(a, &err);
  if (err != SAR_OK) return err;
  // An application with no files gets number 0.
  if (files.empty()) {
    *out = prefix + "0";
    return CKR_OK;
  }
  // Numbers start at the file count less one and go up until no file name contains the candidate.
  // With PUBOBJ0, PUBOBJ1 and PRIOBJ0 present, the search starts at PUBOBJ2, which is free.
  for (size_t n = files.size() - 1;; ++n) {
    const std::string candidate = prefix + std::to_string(n);
    bool used = false;
    for (const std::string& f : files)
      if (f.find(candidate) != std::string::npos) used = true;
    if (!used) {
      *out = candidate;
      return CKR_OK;
    }
  }
}

CK_RV pkcs11_object_store::new_data_file(pkcs11_object& obj, std::string* name) {
  const bool priv = obj.is_private();
  const std::string prefix = priv ? "PRIOBJ" : "PUBOBJ";
  const pkcs11_attribute* v = obj.find_attribute(CKA_VALUE);
  const size_t len = v ? v->size() : 0;
  if (len > k_max_data_value_len) return CKR_ATTRIBUTE_VALUE_INVALID;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  const ULONG rights = priv ? k_rights_user : k_rights_anyone;
  for (int attempt = 1;; ++attempt) {
    if (CK_RV rv = find_available_file_name(prefix, name)) return rv;
    const pkcs11_attribute* label = obj.find_attribute(CKA_LABEL);
    // A label whose first byte is nonzero adds "_" and up to its first two bytes, stopping at a
    // zero byte. The label "Backup" gives a name such as PUBOBJ2_Ba.
    if (label != nullptr && label->size() != 0 && label->value()[0] != 0) {
      *name += "_";
      for (size_t i = 0; i < 2 && i < label->size() && label->value()[i] != 0; ++i)
        *name += static_cast<char>(label->value()[i]);
    }
    // Creating the file is the token's atomic step: a name another
    // process took in the meantime is refused, and the next free one is
    // tried.
    const ULONG rv = SKF_CreateFile(a, &(*name)[0], static_cast<ULONG>(k_data_header_len + len),
                                   rights, rights);
    if (rv == SAR_OK) return CKR_OK;
    if (rv == SAR_FILE_ALREADY_EXIST && attempt < k_name_attempts) continue;
    // Any other failure, or a name clash on the last attempt, ends the loop. A full token is
    // reported as CKR_DEVICE_MEMORY.
    return rv == SAR_NO_ROOM ? CKR_DEVICE_MEMORY : rv;
  }
}

// The value first, then the header that announces it.
CK_RV pkcs11_object_store::write_data_file(HAPPLICATION a, const std::string& name,
                                           const pkcs11_object& obj) {
  std::string n = name;
  const pkcs11_attribute* v = obj.find_attribute(CKA_VALUE);
  // An empty value writes only the header.
  if (v != nullptr && v->size() != 0) {
    if (ULONG rv = SKF_WriteFile(a, &n[0], k_data_header_len, const_cast<BYTE*>(v->value()),
                                 static_cast<ULONG>(v->size())))
      return rv;
  }
  uint8_t h[k_data_header_len];
  data_object_to_attrs(obj, h);
  if (ULONG rv = SKF_WriteFile(a, &n[0], 0, h, sizeof h)) return rv;
  return CKR_OK;
}

CK_RV pkcs11_object_store::create_data_object_file(pkcs11_object& obj) {
  std::string name;
  if (CK_RV rv = new_data_file(obj, &name)) return rv;
  const pkcs11_attribute* v = obj.find_attribute(CKA_VALUE);
  const size_t len = v ? v->size() : 0;
  // (Adding attributes may move the others.)
  obj.set_attribute(VCOS_CKA_FILE_NAME, name.data(), name.size());
  // The object's CKA_VALUE_LEN is kept equal to the length that is about to be stored.
  obj.set_ulong(CKA_VALUE_LEN, len);
  HAPPLICATION a = nullptr;
  CK_RV rv = app(&a);
  if (rv == CKR_OK) rv = write_data_file(a, name, obj);
  if (rv != CKR_OK) {
    // No half-written file is left behind.
    std::string n = name;
    (void)SKF_DeleteFile(a, &n[0]);
    // The object is no longer tied to the file that was just deleted.
    obj.remove_attribute(VCOS_CKA_FILE_NAME);
  }
  return rv;
}

CK_RV pkcs11_object_store::update_data_object_file(pkcs11_object& obj) {
  std::string old_name;
  if (CK_RV rv = obj.get_object_file_name(&old_name)) return rv;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  const pkcs11_attribute* v = obj.find_attribute(CKA_VALUE);
  const size_t len = v ? v->size() : 0;
  if (len > k_max_data_value_len) return CKR_ATTRIBUTE_VALUE_INVALID;
  obj.set_ulong(CKA_VALUE_LEN, len);
  FILEATTRIBUTE info{};
  std::string n = old_name;
  if (ULONG rv = SKF_GetFileInfo(a, &n[0], &info)) return rv;
  // When the size matches, the file is overwritten in place, value first and then header.
  if (info.FileSize == k_data_header_len + len) return write_data_file(a, old_name, obj);
  // Another size: the object goes into a new file of the right size, and
  // the old file is deleted only once the new one is complete.
  std::string name;
  if (CK_RV rv = new_data_file(obj, &name)) return rv;
  CK_RV rv = write_data_file(a, name, obj);
  // If the old file cannot be deleted, the new one is removed and the object keeps its old name,
  // so only one file ever holds it.
  if (rv == CKR_OK) rv = SKF_DeleteFile(a, &n[0]);
  if (rv != CKR_OK) {
    (void)SKF_DeleteFile(a, &name[0]);
    return rv;
  }
  // The object's name changes only after both the write and the deletion of the old file have
  // succeeded.
  obj.set_attribute(VCOS_CKA_FILE_NAME, name.data(), name.size());
  return CKR_OK;
}

CK_RV pkcs11_object_store::delete_object_files(pkcs11_object& obj) {
  std::string name;
  if (CK_RV rv = obj.get_object_file_name(&name)) return rv;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  // Only the one file named in the object is deleted.
  return SKF_DeleteFile(a, &name[0]);
}

}  // namespace p11
}  // namespace rx
