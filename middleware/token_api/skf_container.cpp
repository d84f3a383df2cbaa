// SKF_CreateContainer, SKF_OpenContainer, SKF_CloseContainer,
// SKF_DeleteContainer, SKF_EnumContainer, SKF_GetContainerType,
// SKF_GetContainerInfo(Ex) and SKF_Get/SetContainerExInfo.
#include <cstdio>
#include <cstring>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_objects.h"
#include "skf.h"
#include "token_api/gm_closed_handles.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

namespace {

// Capacity of the buffer given to each enumeration command; collect_pieces caps the whole list at
// k_list_total_max.
constexpr int k_list_piece_max = 2048;

// Zero-initialised, so a field the command does not set reads as 0.
struct container_info {
  unsigned char type = 0;
  unsigned int sign_bits = 0, exch_bits = 0;
  unsigned char sign_cert = 0, exch_cert = 0;
};

ULONG new_container(gm_sc_app* app, int id, const char* name, HCONTAINER* out) {
  // The token's container id and the caller's name are registered on the application object. The
  // handle returned comes from that object.
  gm_sc_cont* c = app->create_container(static_cast<uint32_t>(id), name);
  if (!c) return SAR_MEMORYERR;
  *out = c->get_handle();
  return SAR_OK;
}

// The container information by the container's name.
ULONG read_info(gm_sc_dev* dev, gm_sc_app* app, gm_sc_cont* cont, container_info* i) {
  // The token is asked by container name rather than by container id.
  const int r = app_get_container_info(dev->get_transport(), app->get_app_id(), cont->get_name(),
                                       &i->type, &i->sign_bits, &i->exch_bits, &i->sign_cert,
                                       &i->exch_cert);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

ULONG create_container(HAPPLICATION h, const char* name, HCONTAINER* out) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  // A new name may be up to k_new_container_name_max long, while opening checks against
  // k_container_name_max.
  if (ULONG rv = require(ptr_ok(out), name_ok(name, k_new_container_name_max))) return rv;
  // The login check comes after argument validation and before the create command reaches the
  // token.
  if (!app->get_user_logged_in()) return SAR_USER_NOT_LOGGED_IN;
  int id = 0;
  const int r = app_create_container(dev->get_transport(), app->get_app_id(), name, &id);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  return new_container(app, id, name, out);
}

ULONG open_container(HAPPLICATION h, const char* name, HCONTAINER* out) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out), name_ok(name, k_container_name_max))) return rv;
  int id = 0;
  const int r = app_open_container(dev->get_transport(), app->get_app_id(), name, &id);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  return new_container(app, id, name, out);
}

ULONG close_container(HCONTAINER h) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  // A handle that is not found may be one that delete_container remembered. Closing it succeeds if
  // take() finds it; any other unknown handle is invalid.
  if (!cont) return closed_container_handles().take(h) ? SAR_OK : SAR_INVALIDHANDLEERR;
  const int r = app_close_container(dev->get_transport(), app->get_app_id(),
                                    static_cast<int>(cont->get_cont_id()));
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // The local object is removed only after the token accepted the close. If the token refuses, the
  // handle stays usable.
  app->remove_container(cont);
  return SAR_OK;
}

ULONG delete_container(HAPPLICATION h, const char* name) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  // Login is checked before the name here, so a user who is not logged in gets
  // SAR_USER_NOT_LOGGED_IN even when the name is bad.
  if (!app->get_user_logged_in()) return SAR_USER_NOT_LOGGED_IN;
  if (ULONG rv = require(name_ok(name, k_container_name_max))) return rv;
  const int r = app_delete_container(dev->get_transport(), app->get_app_id(), name);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // Handles still open die with the container; closing them later is fine.
  while (gm_sc_cont* c = app->containers().get_cont_by_name(name)) {
    // Several handles can be open on one name, so the loop repeats until none remains. Each handle
    // value is recorded before its object is removed.
    closed_container_handles().remember(c->get_handle());
    app->remove_container(c);
  }
  return SAR_OK;
}

ULONG enum_containers(HAPPLICATION h, char* list, ULONG* size) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(size))) return rv;
  std::vector<unsigned char> names;
  void* t = dev->get_transport();
  const int app_id = app->get_app_id();
  // The names are gathered in pieces of up to k_list_piece_max bytes, bounded as a whole by
  // k_list_total_max, then copied out through copy_out.
  ULONG rv = collect_pieces(
      [t, app_id](unsigned char* buf, int* len) { return app_enum_containers(t, app_id, buf, len); },
      k_list_piece_max, k_list_total_max, &names);
  if (rv != SAR_OK) return rv;
  return copy_out(names, reinterpret_cast<BYTE*>(list), size);
}

ULONG get_container_type(HCONTAINER h, ULONG* type) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(type))) return rv;
  container_info i;
  if (ULONG rv = read_info(dev, app, cont, &i)) return rv;
  *type = i.type;
  return SAR_OK;
}

ULONG get_container_info_ex(HCONTAINER h, BYTE* type, ULONG* sign_bits, ULONG* exch_bits,
                            BYTE* sign_cert, BYTE* exch_cert, char* name, HAPPLICATION* app_out) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(type), ptr_ok(sign_bits), ptr_ok(exch_bits), ptr_ok(sign_cert),
                         ptr_ok(exch_cert), ptr_ok(name), ptr_ok(app_out)))
    return rv;
  // The name is copied with truncation to SKF_CONTAINER_NAME_BUF bytes, including the terminator.
  // It and app_out are written before the token is asked, so they are filled even if read_info
  // fails.
  std::snprintf(name, SKF_CONTAINER_NAME_BUF, "%s", cont->get_name());
  *app_out = app->get_handle();
  container_info i;
  if (ULONG rv = read_info(dev, app, cont, &i)) return rv;
  *type = i.type;
  *sign_bits = i.sign_bits;
  *exch_bits = i.exch_bits;
  *sign_cert = i.sign_cert;
  *exch_cert = i.exch_cert;
  return SAR_OK;
}

ULONG get_container_info(HCONTAINER h, BYTE* type, ULONG* sign_bits, ULONG* exch_bits,
                         BYTE* sign_cert, BYTE* exch_cert) {
  // A local buffer of SKF_CONTAINER_NAME_BUF bytes meets get_container_info_ex's name requirement;
  // the name and the application handle are thrown away.
  char name[SKF_CONTAINER_NAME_BUF];
  HAPPLICATION app = nullptr;
  return get_container_info_ex(h, type, sign_bits, exch_bits, sign_cert, exch_cert, name, &app);
}

// These two hand back the command function's own result (0 to 3).
ULONG get_container_ex_info(HCONTAINER h, ULONG tag, ULONG cap, BYTE* buf) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  // The capacity is clamped to 65536 so it fits in an int. The length the command writes back into
  // len is not returned to the caller.
  int len = cap > 65536 ? 65536 : static_cast<int>(cap);
  // The command's result is cast straight to ULONG rather than mapped by app_result_to_sar.
  return static_cast<ULONG>(app_get_container_ex_info(dev->get_transport(), app->get_app_id(),
                                                      static_cast<int>(cont->get_cont_id()),
                                                      static_cast<int>(tag), &len, buf));
}

ULONG set_container_ex_info(HCONTAINER h, ULONG tag, ULONG len, const BYTE* data) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  const int n = len > 65535 ? -1 : static_cast<int>(len);  // refused by the command layer
  return static_cast<ULONG>(app_set_container_ex_info(dev->get_transport(), app->get_app_id(),
                                                      static_cast<int>(cont->get_cont_id()),
                                                      static_cast<int>(tag), n, data));
}

}  // namespace

// Lets other internal code read a container's type without going through the exported, locking
// SKF_GetContainerType.
ULONG container_type(HCONTAINER h, ULONG* type) { return get_container_type(h, type); }

}  // namespace skf
}  // namespace rx

extern "C" {

// Like every exported function here, this only enters skf_call; the [&] captures stay valid
// because the body runs before skf_call returns.
RX_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                    HCONTAINER* phContainer) {
  return rx::skf::skf_call(
      [&] { return rx::skf::create_container(hApplication, szContainerName, phContainer); });
}

RX_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  HCONTAINER* phContainer) {
  return rx::skf::skf_call(
      [&] { return rx::skf::open_container(hApplication, szContainerName, phContainer); });
}

RX_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  return rx::skf::skf_call([&] { return rx::skf::close_container(hContainer); });
}

// Deleting a container also retires every open handle on it, as delete_container does above.
RX_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return rx::skf::skf_call([&] { return rx::skf::delete_container(hApplication, szContainerName); });
}

RX_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  ULONG* pulSize) {
  return rx::skf::skf_call(
      [&] { return rx::skf::enum_containers(hApplication, szContainerName, pulSize); });
}

RX_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return rx::skf::skf_call([&] { return rx::skf::get_container_type(hContainer, pulContainerType); });
}

RX_EXPORT ULONG SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbType, ULONG* pulSignKeyBits,
                                     ULONG* pulExchKeyBits, BYTE* pbSignCert, BYTE* pbExchCert) {
  return rx::skf::skf_call([&] {
    return rx::skf::get_container_info(hContainer, pbType, pulSignKeyBits, pulExchKeyBits,
                                       pbSignCert, pbExchCert);
  });
}

RX_EXPORT ULONG SKF_GetContainerInfoEx(HCONTAINER hContainer, BYTE* pbType, ULONG* pulSignKeyBits,
                                       ULONG* pulExchKeyBits, BYTE* pbSignCert, BYTE* pbExchCert,
                                       LPSTR szContainerName, HAPPLICATION* phApplication) {
  return rx::skf::skf_call([&] {
    return rx::skf::get_container_info_ex(hContainer, pbType, pulSignKeyBits, pulExchKeyBits,
                                          pbSignCert, pbExchCert, szContainerName, phApplication);
  });
}

RX_EXPORT ULONG SKF_GetContainerExInfo(HCONTAINER hContainer, ULONG ulTag, ULONG ulLen,
                                       BYTE* pbData) {
  return rx::skf::skf_call(
      [&] { return rx::skf::get_container_ex_info(hContainer, ulTag, ulLen, pbData); });
}

RX_EXPORT ULONG SKF_SetContainerExInfo(HCONTAINER hContainer, ULONG ulTag, ULONG ulLen,
                                       BYTE* pbData) {
  return rx::skf::skf_call(
      [&] { return rx::skf::set_container_ex_info(hContainer, ulTag, ulLen, pbData); });
}

}  // extern "C"
