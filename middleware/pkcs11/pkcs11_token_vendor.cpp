// The vendor pass-through functions of a token: device capabilities,
// sectors, the SCSI inquiry string, application files and the
// application's information.
#include <algorithm>
#include <cstring>
#include <limits>

#include "pkcs11/pkcs11_token.h"
#include "skf.h"
#include "vkf_ext.h"

namespace rx {
namespace p11 {

namespace {

// This is true when a CK_ULONG survives conversion to ULONG unchanged. Where CK_ULONG is wider, a
// value above the ULONG maximum is refused with CKR_ARGUMENTS_BAD instead of being truncated.
bool fits(CK_ULONG v) { return v <= std::numeric_limits<ULONG>::max(); }

// This only casts away constness for token API parameters that take a mutable LPSTR. The caller's
// bytes are passed on as they are.
LPSTR text(const CK_CHAR* s) { return reinterpret_cast<LPSTR>(const_cast<CK_CHAR*>(s)); }

}  // namespace

// Both outputs are written only on success. Every token failure becomes CKR_DEVICE_ERROR, and the
// DEVINFO contents are discarded.
CK_RV pkcs11_token::get_dev_caps(CK_ULONG* caps, CK_ULONG* feature) {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  DEVINFO di{};
  ULONG c = 0, f = 0;
  if (VKF_GetDeviceCaps(dev, &di, &c, &f) != SAR_OK) return CKR_DEVICE_ERROR;
  *caps = c;
  *feature = f;
  return CKR_OK;
}

CK_RV pkcs11_token::set_inq_string(const CK_CHAR* vendor, const CK_CHAR* product) {
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  // The token API's code is returned unmapped, as in the other pass-through functions here.
  return VKF_SetInquiryString(dev, text(vendor), text(product));
}

CK_RV pkcs11_token::read_sectors(CK_ULONG start, CK_ULONG count, CK_BYTE* buffer) {
  if (!fits(start) || !fits(count)) return CKR_ARGUMENTS_BAD;
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  return VKF_ReadSectors(dev, static_cast<ULONG>(start), static_cast<ULONG>(count), buffer);
}

CK_RV pkcs11_token::write_sectors(CK_ULONG start, CK_ULONG count, const CK_BYTE* buffer) {
  if (!fits(start) || !fits(count)) return CKR_ARGUMENTS_BAD;
  DEVHANDLE dev = nullptr;
  if (CK_RV rv = get_token_handle(&dev)) return rv;
  return VKF_WriteSectors(dev, static_cast<ULONG>(start), static_cast<ULONG>(count),
                          const_cast<BYTE*>(buffer));
}

CK_RV pkcs11_token::create_file(const CK_CHAR* name, CK_ULONG size, CK_ULONG read_rights,
                                CK_ULONG write_rights) {
  if (!fits(size) || !fits(read_rights) || !fits(write_rights)) return CKR_ARGUMENTS_BAD;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  return SKF_CreateFile(app, text(name), static_cast<ULONG>(size), static_cast<ULONG>(read_rights),
                        static_cast<ULONG>(write_rights));
}

CK_RV pkcs11_token::delete_file(const CK_CHAR* name) {
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  return SKF_DeleteFile(app, text(name));
}

CK_RV pkcs11_token::read_file(const CK_CHAR* name, CK_ULONG offset, CK_ULONG len, CK_BYTE* out,
                              CK_ULONG* out_len) {
  if (!fits(offset) || !fits(len)) return CKR_ARGUMENTS_BAD;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  // The caller's buffer size, as far as the token API can count.
  ULONG n = fits(*out_len) ? static_cast<ULONG>(*out_len) : std::numeric_limits<ULONG>::max();
  const ULONG rv = SKF_ReadFile(app, text(name), static_cast<ULONG>(offset), static_cast<ULONG>(len),
                                out, &n);
  // *out_len is updated on success and also on SAR_BUFFER_TOO_SMALL, so the caller learns the
  // needed size. On any other failure it keeps the caller's value.
  if (rv == SAR_OK || rv == SAR_BUFFER_TOO_SMALL) *out_len = n;
  return rv;
}

CK_RV pkcs11_token::write_file(const CK_CHAR* name, CK_ULONG offset, const CK_BYTE* data,
                               CK_ULONG len) {
  if (!fits(offset) || !fits(len)) return CKR_ARGUMENTS_BAD;
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  return SKF_WriteFile(app, text(name), static_cast<ULONG>(offset), const_cast<BYTE*>(data),
                       static_cast<ULONG>(len));
}

CK_RV pkcs11_token::get_file_info(const CK_CHAR* name, CK_ULONG* size, CK_ULONG* read_rights,
                                  CK_ULONG* write_rights) {
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  FILEATTRIBUTE fa{};
  // A nonzero token code is returned as it is, and the three outputs are left untouched.
  if (ULONG rv = SKF_GetFileInfo(app, text(name), &fa)) return rv;
  *size = fa.FileSize;
  *read_rights = fa.ReadRights;
  *write_rights = fa.WriteRights;
  return CKR_OK;
}

CK_RV pkcs11_token::get_app_info(CK_CHAR* name, CK_BYTE* b1, CK_BYTE* b2, CK_BYTE* b3, CK_BYTE* b4,
                                 CK_ULONG* state) {
  HAPPLICATION app = nullptr;
  if (CK_RV rv = get_application_handle(&app)) return rv;
  // `name` is taken to hold 64 bytes. At most 63 are copied, so the name always ends in a zero. It
  // is filled before the query, so it is set even when the query fails.
  std::memset(name, 0, 64);
  std::memcpy(name, app_name_.data(), std::min<size_t>(app_name_.size(), 63));
  ULONG st = 0;
  if (ULONG rv = SKF_GetApplicationInfoEx(app, b1, b2, b3, b4, &st)) return rv;
  *state = st;
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
