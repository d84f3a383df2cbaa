// Session keys: SKF_SetSymmKey, SKF_SetSessionKey(NoMutex),
// SKF_GenerateSessionKey, SKF_GenerateKey, SKF_SetSessionKeyFromFile,
// SKF_ClearSymmKey.
#include <cstring>

#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "skf.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_keys.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

namespace {

// File names the set-from-file command carries.
constexpr size_t k_key_file_name_max = 116;

// Looks up the container, normalises the algorithm ID, then creates the key object in that
// container. generate_session_key reaches this with a null key.
ULONG into_container(HCONTAINER h, const BYTE* key, ULONG alg, HANDLE* out) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = find_container(h, &dev, &app);
  if (!cont) return SAR_INVALIDHANDLEERR;
  // convert_alg_id runs before check_symm_algid, so IDs are checked in their converted form.
  alg = convert_alg_id(alg);
  if (ULONG rv = require(ptr_ok(out), check_symm_algid(alg))) return rv;
  gm_sc_key* k = nullptr;
  // Uses evict_rule::key8, unlike the first_key rule in set_symm_key.
  if (ULONG rv = new_session_key(dev, app, cont, key, alg, evict_rule::key8, &k)) return rv;
  *out = k->get_handle();
  return SAR_OK;
}

}  // namespace

// Device-level key: a null handle is rejected without a lookup, and the device must report
// get_connected() == 1. The key goes into the hidden container under evict_rule::first_key.
ULONG set_symm_key(DEVHANDLE h, const BYTE* key, ULONG alg, HANDLE* out) {
  gm_sc_dev* dev = h ? gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h) : nullptr;
  if (!dev) return SAR_INVALIDHANDLEERR;
  alg = convert_alg_id(alg);
  if (ULONG rv = require(ptr_ok(key), ptr_ok(out), check_symm_algid(alg), dev->get_connected() == 1))
    return rv;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = nullptr;
  // No application is given here; hidden_container fills in both the application and the
  // container.
  if (ULONG rv = hidden_container(dev, nullptr, &app, &cont)) return rv;
  gm_sc_key* k = nullptr;
  if (ULONG rv = new_session_key(dev, app, cont, key, alg, evict_rule::first_key, &k)) return rv;
  *out = k->get_handle();
  return SAR_OK;
}

ULONG set_session_key(HCONTAINER h, const BYTE* key, ULONG alg, HANDLE* out) {
  // A null key must not reach into_container, where null is the generation case. The handle is
  // still checked first, so a bad handle reports SAR_INVALIDHANDLEERR rather than
  // SAR_INVALIDPARAMERR.
  if (!key) {
    if (!find_container(h, nullptr, nullptr)) return SAR_INVALIDHANDLEERR;
    return SAR_INVALIDPARAMERR;
  }
  return into_container(h, key, alg, out);
}

// Passes a null key, so this takes the same path as set_session_key but without caller key bytes.
ULONG generate_session_key(HCONTAINER h, ULONG alg, HANDLE* out) {
  return into_container(h, nullptr, alg, out);
}

// The token sets the key from a named file and returns its key id, which a new key object in the
// hidden container then records.
ULONG set_session_key_from_file(HAPPLICATION h, const char* name, ULONG param, ULONG alg,
                                HANDLE* out) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out), name_ok(name, k_key_file_name_max))) return rv;
  gm_sc_app* owner = nullptr;
  gm_sc_cont* cont = nullptr;
  if (ULONG rv = hidden_container(dev, app, &owner, &cont)) return rv;
  // The algorithm is checked after the container lookup here, so a lookup failure is reported
  // ahead of a bad ID.
  alg = convert_alg_id(alg);
  if (!check_symm_algid(alg)) return SAR_INVALIDPARAMERR;
  int key_id = 0;
  // Only the low 16 bits of param are sent; for example, 0x12345 becomes 0x2345.
  const int r = app_set_session_key_from_file(dev->get_transport(), app->get_app_id(),
                                              static_cast<int>(cont->get_cont_id()), alg,
                                              static_cast<int>(param & 0xFFFF), name, &key_id);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  gm_sc_key* k = cont->create_session_key(static_cast<uint32_t>(key_id), alg);
  // By this point the token already holds the key; a failed local creation is reported as
  // SAR_MEMORYERR.
  if (!k) return SAR_MEMORYERR;
  k->set_cont_id(cont->get_cont_id());
  *out = k->get_handle();
  return SAR_OK;
}

// Sends one destroy command to the token, whose result is not checked, then has every container of
// every application on the device clear its local keys. SAR_OK is returned whenever the device is
// found.
ULONG clear_symm_key(DEVHANDLE h) {
  gm_sc_dev* dev = h ? gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h) : nullptr;
  if (!dev) return SAR_INVALIDHANDLEERR;
  app_destroy_session_key(dev->get_transport(), 0xFFFF, 0xFFFF, 0);
  dev->apps().for_each([](gm_sc_app* a) {
    a->containers().for_each([](gm_sc_cont* c) { c->clear_keys(); });
  });
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return rx::skf::skf_call([&] { return rx::skf::set_symm_key(hDev, pbKey, ulAlgID, phKey); });
}

RX_EXPORT ULONG SKF_SetSessionKey(HCONTAINER hContainer, BYTE* pbKey, ULONG ulAlgID,
                                  HANDLE* phKey) {
  return rx::skf::skf_call(
      [&] { return rx::skf::set_session_key(hContainer, pbKey, ulAlgID, phKey); });
}

RX_EXPORT ULONG SKF_SetSessionKeyNoMutex(HCONTAINER hContainer, BYTE* pbKey, ULONG ulAlgID,
                                         HANDLE* phKey) {
  // Same body as SKF_SetSessionKey, but run through skf_call_unlocked, which does not take the
  // process lock.
  return rx::skf::skf_call_unlocked(
      [&] { return rx::skf::set_session_key(hContainer, pbKey, ulAlgID, phKey); });
}

RX_EXPORT ULONG SKF_GenerateSessionKey(HCONTAINER hContainer, ULONG ulAlgID, HANDLE* phKey) {
  return rx::skf::skf_call(
      [&] { return rx::skf::generate_session_key(hContainer, ulAlgID, phKey); });
}

// Same path as SKF_GenerateSessionKey.
RX_EXPORT ULONG SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgID, HANDLE* phKey) {
  return rx::skf::skf_call(
      [&] { return rx::skf::generate_session_key(hContainer, ulAlgID, phKey); });
}

// ulReserved is ignored.
RX_EXPORT ULONG SKF_SetSessionKeyFromFile(HAPPLICATION hApplication, LPSTR szFileName,
                                          ULONG ulParam, ULONG /*ulReserved*/, ULONG ulAlgID,
                                          HANDLE* phKey) {
  return rx::skf::skf_call([&] {
    return rx::skf::set_session_key_from_file(hApplication, szFileName, ulParam, ulAlgID, phKey);
  });
}

RX_EXPORT ULONG SKF_ClearSymmKey(DEVHANDLE hDev) {
  return rx::skf::skf_call([&] { return rx::skf::clear_symm_key(hDev); });
}
}
