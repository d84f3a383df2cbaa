// SKF_ImportCertificate, SKF_ExportCertificate, SKF_DeleteCertificate,
// SKF_DeleteKeyPair and SKF_GetKeyInfo.
#include <vector>

#include "rx7100_app.h"
#include "rx7100_objects.h"
#include "skf.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

namespace {

// Capacity of the buffer handed to the export command for each piece. The whole certificate
// gathered by collect_pieces is bounded separately by k_cert_total_max.
constexpr int k_cert_piece_max = 2048;
// What one chained import can carry besides its 9-byte head.
constexpr ULONG k_import_max = 65536 - 9;

// Only the low byte of sign_flag picks the certificate or key. For example, 1 and 0x101 both give
// 1, while 0x100 gives 0 and acts like FALSE.
int selector_of(BOOL sign_flag) { return static_cast<int>(static_cast<uint32_t>(sign_flag) & 0xFF); }

ULONG import_certificate(HCONTAINER h, BOOL sign_flag, const BYTE* cert, ULONG len) {
  if (!h) return SAR_OK;
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  // The length must lie in 1..k_import_max (65527), so the certificate plus the 9-byte head fits
  // in 65536 bytes. A null certificate or a zero length fails before any device command.
  if (ULONG rv = require(ptr_ok(cert), len_in(len, 1, k_import_max))) return rv;
  void* t = dev->get_transport();
  unsigned char type = 0, sign_cert = 0, exch_cert = 0;
  unsigned int sign_bits = 0, exch_bits = 0;
  // The container information is read but its values are not used. Only its result matters: a
  // failure here stops the call before app_import_certificate runs.
  int r = app_get_container_info(t, app->get_app_id(), cont->get_name(), &type, &sign_bits,
                                 &exch_bits, &sign_cert, &exch_cert);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  r = app_import_certificate(t, app->get_app_id(), static_cast<int>(cont->get_cont_id()),
                             selector_of(sign_flag), cert, static_cast<int>(len));
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

ULONG export_certificate(HCONTAINER h, BOOL sign_flag, BYTE* buf, ULONG* len) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(len))) return rv;
  void* t = dev->get_transport();
  // The device's current file position is set to 0 before any piece is read, so collection starts
  // at offset 0 of the stored certificate.
  const int r = app_set_current_file_pos(t, 0);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  const int app_id = app->get_app_id();
  const int cont_id = static_cast<int>(cont->get_cont_id());
  const int selector = selector_of(sign_flag);
  std::vector<unsigned char> cert;
  // The lambda copies the transport, ids and selector by value. collect_pieces calls it with a
  // buffer of at most k_cert_piece_max bytes and gathers the pieces into cert.
  ULONG rv = collect_pieces(
      [=](unsigned char* piece, int* n) {
        return app_export_certificate(t, 0, app_id, cont_id, selector, piece, n);
      },
      k_cert_piece_max, k_cert_total_max, &cert);
  if (rv != SAR_OK) return rv;
  // copy_out writes the gathered bytes into buf within the length given in *len, and settles what
  // *len reports.
  return copy_out(cert, buf, len);
}

// Deleting a certificate or key pair needs the user logged in through
// this application handle.
template <class Fn>
ULONG delete_in_container(HCONTAINER h, Fn command) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  // The login state comes from the local application object. A user who is not logged in gets an
  // error before any command reaches the token.
  if (!app->get_user_logged_in()) return SAR_USER_NOT_LOGGED_IN;
  // The command lambda receives the transport, the application id and the container id. Its RX_APP
  // result is mapped to a SAR code below.
  const int r = command(dev->get_transport(), app->get_app_id(), static_cast<int>(cont->get_cont_id()));
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

ULONG delete_certificate(HCONTAINER h, BOOL sign_flag) {
  return delete_in_container(h, [sign_flag](void* t, int app_id, int cont_id) {
    return app_delete_certificate(t, app_id, cont_id, selector_of(sign_flag));
  });
}

ULONG delete_key_pair(HCONTAINER h, BOOL sign_flag) {
  return delete_in_container(h, [sign_flag](void* t, int app_id, int cont_id) {
    return app_delete_keypair(t, app_id, cont_id, selector_of(sign_flag));
  });
}

ULONG get_key_info(HANDLE h, ULONG* alg, HAPPLICATION* app_out, DEVHANDLE* dev_out) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  // A null handle is refused without searching. Otherwise find_key also fills dev and app, which
  // supply the handles written out below.
  gm_sc_key* key = h ? gm_sc_mgr::get_dev_ptr()->find_key(h, &dev, &app, nullptr) : nullptr;
  if (!key) return SAR_INVALIDHANDLEERR;
  // The output pointers are checked only after the handle, so a bad handle is reported ahead of a
  // null pointer.
  if (ULONG rv = require(ptr_ok(alg), ptr_ok(app_out), ptr_ok(dev_out))) return rv;
  *alg = key->get_alg_id();
  *app_out = app->get_handle();
  *dev_out = dev->get_handle();
  return SAR_OK;
}

}  // namespace

}  // namespace skf
}  // namespace rx

extern "C" {

// The [&] lambda captures the parameters by reference. This is sound because skf_call runs the
// body before it returns.
RX_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                      ULONG ulCertLen) {
  return rx::skf::skf_call(
      [&] { return rx::skf::import_certificate(hContainer, bSignFlag, pbCert, ulCertLen); });
}

RX_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                      ULONG* pulCertLen) {
  return rx::skf::skf_call(
      [&] { return rx::skf::export_certificate(hContainer, bSignFlag, pbCert, pulCertLen); });
}

RX_EXPORT ULONG SKF_DeleteCertificate(HCONTAINER hContainer, BOOL bSignFlag) {
  return rx::skf::skf_call([&] { return rx::skf::delete_certificate(hContainer, bSignFlag); });
}

RX_EXPORT ULONG SKF_DeleteKeyPair(HCONTAINER hContainer, BOOL bSignFlag) {
  return rx::skf::skf_call([&] { return rx::skf::delete_key_pair(hContainer, bSignFlag); });
}

RX_EXPORT ULONG SKF_GetKeyInfo(HANDLE hKey, ULONG* pulAlgId, HAPPLICATION* phApplication,
                               DEVHANDLE* phDev) {
  return rx::skf::skf_call(
      [&] { return rx::skf::get_key_info(hKey, pulAlgId, phApplication, phDev); });
}

}  // extern "C"
