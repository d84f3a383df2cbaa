// SKF_CreateApplication, SKF_UpdateApplication, SKF/VKF_CreateApplicationEx,
// SKF_OpenApplication, SKF_CloseApplication, SKF_DeleteApplication,
// SKF_EnumApplication and SKF_GetApplicationInfoEx.
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "rx7100_finger.h"
#include "rx7100_objects.h"
#include "skf.h"
#include "token_api/devinfo_convert.h"
#include "token_api/gm_closed_handles.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

namespace {

// The record sent on create: name at 0 (32 bytes), administrator PIN at 32 (16), its retries at
// 48, user PIN at 52 (16), its retries at 68, rights at 72, and bytes 76 to 79 left zero.
constexpr size_t k_record_size = 80;
// The extended form adds four bytes at 80 to 83, taken from the Ex exports.
constexpr size_t k_record_ex_size = 84;
// The most bytes asked for in one enumeration piece.
constexpr int k_list_piece_max = 2048;

// The application record; PINs in it are wiped when it goes.
struct app_record {
  // Zero-initialised, so text shorter than its field and the unused bytes reach the token as
  // zeros.
  std::array<unsigned char, k_record_ex_size> bytes{};
  // How many of the bytes are sent: 80, or 84 once the extension is copied in.
  size_t size = k_record_size;
  ~app_record() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The export's arguments bundled as given; the strings stay owned by the caller.
struct app_args {
  const char* name;
  const char* admin_pin;
  DWORD admin_retries;
  const char* user_pin;
  DWORD user_retries;
  DWORD rights;
};

bool rights_ok(DWORD rights) {
  switch (rights) {
    // Only these five values pass; 0x02, for one, is refused.
    case 0x00: case 0x01: case 0x10: case 0x11: case 0xFF: return true;
    default: return false;
  }
}

void put_text(unsigned char* field, size_t size, const char* text) {
  // Copies at most size bytes and no terminator: "abc" fills 3 bytes of a 32-byte field, and text
  // of exactly size bytes fills the field with no zero after it.
  std::memcpy(field, text, strnlen(text, size));
}

void put_be32(unsigned char* p, uint32_t v) {
  // Big-endian: 10 is stored as 00 00 00 0A.
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Names of 32 bytes or more and PINs longer than the record's 16-byte
// fields cannot be stored: refused rather than cut.
ULONG check_args(const app_args& a, HAPPLICATION* out) {
  // Non-zero when any check fails; callers return it before anything is built or sent.
  return require(ptr_ok(out), name_ok(a.name, k_app_name_max),
                 name_ok(a.admin_pin, k_record_pin_max), name_ok(a.user_pin, k_record_pin_max));
}

void fill_record(const app_args& a, app_record* r) {
  unsigned char* p = r->bytes.data();
  put_text(p, 32, a.name);
  put_text(p + 32, 16, a.admin_pin);
  put_be32(p + 48, a.admin_retries);
  put_text(p + 52, 16, a.user_pin);
  put_be32(p + 68, a.user_retries);
  // Rights go low byte first, unlike the retries: 0x11 is stored as 11 00 00 00.
  for (int i = 0; i < 4; ++i) p[72 + i] = static_cast<unsigned char>(a.rights >> (8 * i));
}

// Opens the application by name; the answer in *info.
ULONG open_by_name(gm_sc_dev* dev, const char* name, AppInfoRsp* info) {
  unsigned char answer[RX_APP_OPEN_ANSWER_LEN];
  const int r = app_open_application(dev->get_transport(), name, answer, sizeof answer);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // Only a successful open reaches the parse, so *info is untouched on failure.
  AppInfoRsp::parse(answer, sizeof answer, info);
  return SAR_OK;
}

ULONG new_app(gm_sc_dev* dev, const AppInfoRsp& info, const char* name, HAPPLICATION* out) {
  gm_sc_app* app = dev->create_app(info, name);
  // On a failed allocation *out is left as it was.
  if (!app) return SAR_MEMORYERR;
  *out = app->get_handle();
  return SAR_OK;
}

ULONG create_with_record(gm_sc_dev* dev, const app_args& a, const app_record& rec,
                         HAPPLICATION* out) {
  // Creation returns only a result; the application number comes from opening it by name
  // afterwards.
  const int r = app_create_application(dev->get_transport(), rec.bytes.data(),
                                       static_cast<int>(rec.size));
  if (r != RX_APP_OK) return app_result_to_sar(r);
  AppInfoRsp info;
  // If this open fails, the application already exists on the token but no handle is returned.
  if (ULONG rv = open_by_name(dev, a.name, &info)) return rv;
  return new_app(dev, info, a.name, out);
}

// The fingerprints of an application go before it on a token with a
// sensor: the user's, then the administrator's (slot 255: all), with the
// application opened for the purpose.
ULONG remove_fingerprints(gm_sc_dev* dev, const char* name) {
  void* t = dev->get_transport();
  unsigned char answer[RX_APP_OPEN_ANSWER_LEN] = {};
  int r = app_open_application(t, name, answer, static_cast<int>(sizeof answer));
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // The application number is big-endian in answer bytes 8 and 9: 00 05 gives 5.
  const int app_id = (answer[8] << 8) | answer[9];
  r = app_delete_finger(t, app_id, 255, USER_TYPE);
  // The administrator's fingerprints are removed only after the user's removal succeeds.
  if (r == RX_APP_OK) r = app_delete_finger(t, app_id, 255, ADMIN_TYPE);
  // The application is closed even when a removal failed; a removal failure is reported ahead of a
  // close failure.
  const int closed = app_close_application(t, app_id);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  return closed == RX_APP_OK ? SAR_OK : app_result_to_sar(closed);
}

// The container handles still open in `app`, which dies with them.
void remember_open_containers(gm_sc_app& app) {
  // The handles go to closed_container_handles before the application object is removed, while its
  // container list still exists.
  app.containers().for_each(
      [](gm_sc_cont* c) { closed_container_handles().remember(c->get_handle()); });
}

}  // namespace

ULONG create_application(DEVHANDLE h, const app_args& a, HAPPLICATION* out) {
  gm_sc_dev* dev = connected_dev(h);
  // The rights are checked before the strings and the output pointer.
  if (ULONG rv = require(dev != nullptr, rights_ok(a.rights))) return rv;
  if (ULONG rv = check_args(a, out)) return rv;
  app_record rec;
  fill_record(a, &rec);
  return create_with_record(dev, a, rec, out);
}

ULONG create_application_ex(DEVHANDLE h, const app_args& a, const BYTE ext[4], HAPPLICATION* out) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr)) return rv;
  // Only after a successful SKF_DevAuth or VKF_DevAuth has set the flag may the extended form
  // create.
  if (ULONG rv = require(dev->get_authenticated() == 1)) return rv;
  if (ULONG rv = check_args(a, out)) return rv;
  app_record rec;
  fill_record(a, &rec);
  // The extension fills bytes 80 to 83 and is sent with the rest of the record.
  std::memcpy(rec.bytes.data() + k_record_size, ext, 4);
  rec.size = k_record_ex_size;
  return create_with_record(dev, a, rec, out);
}

ULONG update_application(DEVHANDLE h, const app_args& a, HAPPLICATION* out) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, rights_ok(a.rights))) return rv;
  if (ULONG rv = check_args(a, out)) return rv;
  AppInfoRsp info;
  // The open supplies app_id; a name that does not open fails here before any update is sent.
  if (ULONG rv = open_by_name(dev, a.name, &info)) return rv;
  app_record rec;
  fill_record(a, &rec);
  const int r = app_update_application(dev->get_transport(), info.app_id, rec.bytes.data(),
                                       static_cast<int>(rec.size));
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // A successful update also yields a new handle, made the same way as in open_application.
  return new_app(dev, info, a.name, out);
}

ULONG open_application(DEVHANDLE h, const char* name, HAPPLICATION* out) {
  gm_sc_dev* dev = connected_dev(h);
  // Every successful open makes a handle through create_app, the same path that create and update
  // take.
  if (ULONG rv = require(dev != nullptr, ptr_ok(out), name_ok(name, k_app_name_max))) return rv;
  AppInfoRsp info;
  if (ULONG rv = open_by_name(dev, name, &info)) return rv;
  return new_app(dev, info, name, out);
}

ULONG close_application(HAPPLICATION h) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  // The token is closed first; when it refuses, the handle stays registered and nothing local
  // changes.
  const int r = app_close_application(dev->get_transport(), app->get_app_id());
  if (r != RX_APP_OK) return app_result_to_sar(r);
  remember_open_containers(*app);
  dev->remove_app(app);
  return SAR_OK;
}

ULONG delete_application(DEVHANDLE h, const char* name) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, name_ok(name, k_app_name_max))) return rv;
  // An unauthenticated device is refused with SAR_INVALIDHANDLEERR rather than a parameter error.
  if (dev->get_authenticated() != 1) return SAR_INVALIDHANDLEERR;
  unsigned char cos[k_cos_devinfo_size] = {};
  if (ULONG rv = read_cos_devinfo(dev->get_transport(), cos)) return rv;
  // On a token reporting the fingerprint feature, a failed fingerprint removal stops the call
  // before the application is deleted.
  if (cos_feature_word(cos) & k_feature_fingerprint) {
    if (ULONG rv = remove_fingerprints(dev, name)) return rv;
  }
  const int r = app_delete_application(dev->get_transport(), name);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // Each open object with this name has its container handles recorded before remove_app_by_name
  // drops it.
  dev->apps().for_each([name](gm_sc_app* a) {
    if (std::strcmp(a->get_name(), name) == 0) remember_open_containers(*a);
  });
  dev->apps().remove_app_by_name(name);
  return SAR_OK;
}

ULONG enum_applications(DEVHANDLE h, char* list, ULONG* size) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(size))) return rv;
  std::vector<unsigned char> names;
  void* t = dev->get_transport();
  // The list is gathered through collect_pieces, with k_list_piece_max as the piece size and
  // k_list_total_max as the total limit; copy_out then fills list against *size.
  ULONG rv = collect_pieces(
      [t](unsigned char* buf, int* len) { return app_enum_applications(t, buf, len); },
      k_list_piece_max, k_list_total_max, &names);
  if (rv != SAR_OK) return rv;
  return copy_out(names, reinterpret_cast<BYTE*>(list), size);
}

ULONG get_application_info_ex(HAPPLICATION h, BYTE* b1, BYTE* b2, BYTE* b3, BYTE* b4,
                              ULONG* value) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  // The handle is checked before the output pointers, so a bad handle is reported even when
  // outputs are null.
  if (ULONG rv = require(ptr_ok(b1), ptr_ok(b2), ptr_ok(b3), ptr_ok(b4), ptr_ok(value))) return rv;
  unsigned char answer[8];
  int len = sizeof answer;
  const int r = app_get_application_ext_info(dev->get_transport(), app->get_app_id(), answer, &len);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // A shorter answer would leave outputs unset.
  if (len != static_cast<int>(sizeof answer)) return SAR_FAIL;
  *b1 = answer[0];
  *b2 = answer[1];
  *b3 = answer[2];
  *b4 = answer[3];
  // The value's four bytes are copied in the order the token sent them, with no conversion to host
  // order.
  std::memcpy(value, answer + 4, 4);
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx

extern "C" {

using rx::skf::app_args;

RX_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                      DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                      DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                      HAPPLICATION* phApplication) {
  // The strings are passed on as they are; all checks happen inside create_application.
  const app_args a{szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                   dwCreateFileRights};
  return rx::skf::skf_call([&] { return rx::skf::create_application(hDev, a, phApplication); });
}

RX_EXPORT ULONG SKF_UpdateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                      DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                      DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                      HAPPLICATION* phApplication) {
  const app_args a{szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                   dwCreateFileRights};
  return rx::skf::skf_call([&] { return rx::skf::update_application(hDev, a, phApplication); });
}

RX_EXPORT ULONG VKF_CreateApplicationEx(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                        DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                        DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                        BYTE bExt1, BYTE bExt2, BYTE bExt3, BYTE bExt4,
                                        HAPPLICATION* phApplication) {
  const app_args a{szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                   dwCreateFileRights};
  // The four extension bytes go to bytes 80 to 83 of the record in this order.
  const BYTE ext[4] = {bExt1, bExt2, bExt3, bExt4};
  return rx::skf::skf_call(
      [&] { return rx::skf::create_application_ex(hDev, a, ext, phApplication); });
}

RX_EXPORT ULONG SKF_CreateApplicationEx(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                        DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                        DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                        ULONG ulExt1, ULONG ulExt2, ULONG ulExt3, ULONG ulExt4,
                                        HAPPLICATION* phApplication) {
  // Each ULONG keeps only its low byte: 0x1FF arrives as 0xFF.
  return VKF_CreateApplicationEx(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                 dwUserPinRetryCount, dwCreateFileRights,
                                 static_cast<BYTE>(ulExt1), static_cast<BYTE>(ulExt2),
                                 static_cast<BYTE>(ulExt3), static_cast<BYTE>(ulExt4),
                                 phApplication);
}

RX_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  return rx::skf::skf_call([&] { return rx::skf::open_application(hDev, szAppName, phApplication); });
}

RX_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  return rx::skf::skf_call([&] { return rx::skf::close_application(hApplication); });
}

RX_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return rx::skf::skf_call([&] { return rx::skf::delete_application(hDev, szAppName); });
}

RX_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return rx::skf::skf_call([&] { return rx::skf::enum_applications(hDev, szAppName, pulSize); });
}

RX_EXPORT ULONG SKF_GetApplicationInfoEx(HAPPLICATION hApplication, BYTE* pb1, BYTE* pb2, BYTE* pb3,
                                         BYTE* pb4, ULONG* pulValue) {
  return rx::skf::skf_call([&] {
    return rx::skf::get_application_info_ex(hApplication, pb1, pb2, pb3, pb4, pulValue);
  });
}

}  // extern "C"
