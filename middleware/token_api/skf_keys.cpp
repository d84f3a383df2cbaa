// Algorithm ids, key resolution, the hidden container and putting keys
// into containers (with the rule that makes room when the token is full).
#include "token_api/skf_keys.h"

#include <cstring>

#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "rx7100_objects.h"
#include "token_api/sar_map.h"

namespace rx {
namespace skf {

// Used as both the hidden application's name and its container's name.
const char k_hidden_name[9] = {'\xC8', '\xB0', '\xD9', '\xB7', '\xA1', '\xD4', '\xD5', '\xD5', '\0'};

namespace {
// Status that, together with command result 2, tells new_session_key the token has no room for
// another key.
constexpr int k_sw_no_room = 0x6A84;
// Token key id given up under evict_rule::key8.
constexpr uint32_t k_evicted_key_id = 8;
}  // namespace

// For example, 0x2001 and 1 both become 0x80000241, and 0x401 is not listed so it comes back
// unchanged.
ULONG convert_alg_id(ULONG alg) {
  switch (alg) {
    case 1: case 0x2001: return 0x80000241;
    case 2: case 0x2002: return 0x80000242;
    case 0x801: return 0x80000211;
    case 0x802: return 0x80000212;
    case 0x1001: return 0x80000221;
    case 0x1002: return 0x80000222;
    case 0x4001: return 0x80000111;
    case 0x4002: return 0x80000112;
    case 0x8001: return 0x80000121;
    case 0x8002: return 0x80000122;
    case 0x10001: return 0x80000141;
    case 0x10002: return 0x80000142;
    default: return alg;
  }
}

// Linear search; both plain ids such as 0x401 and converted ids such as 0x80000241 pass.
bool check_symm_algid(ULONG alg) {
  static const ULONG k_ids[] = {
      0x101, 0x102, 0x104, 0x108, 0x110, 0x201, 0x202, 0x204, 0x208,
      0x210, 0x401, 0x402, 0x404, 0x408, 0x410, 0x80000211, 0x80000212, 0x80000221,
      0x80000222, 0x80000241, 0x80000242, 0x80000111, 0x80000112, 0x80000121, 0x80000122, 0x80000141,
      0x80000142};
  for (ULONG id : k_ids)
    if (id == alg) return true;
  return false;
}

key_ref find_key(HANDLE h) {
  key_ref r;
  // A zero handle yields an all-null key_ref without asking the manager.
  if (!h) return r;
  r.key = gm_sc_mgr::get_dev_ptr()->find_key(h, &r.dev, &r.app, &r.cont);
  return r;
}

// An application or container already among the open objects is reused; otherwise it is opened on
// the token and its object is made. Outputs are written only on SAR_OK.
ULONG hidden_container(gm_sc_dev* dev, gm_sc_app* app, gm_sc_app** app_out,
                       gm_sc_cont** cont_out) {
  void* t = dev->get_transport();
  if (!app) app = dev->find_app_by_name(k_hidden_name);
  if (!app) {
    unsigned char answer[RX_APP_OPEN_ANSWER_LEN];
    const int r = app_open_application(t, k_hidden_name, answer, sizeof answer);
    if (r != RX_APP_OK) return app_result_to_sar(r);
    AppInfoRsp info;
    AppInfoRsp::parse(answer, sizeof answer, &info);
    app = dev->create_app(info, k_hidden_name);
    if (!app) return SAR_MEMORYERR;
  }
  gm_sc_cont* cont = app->find_container_by_name(k_hidden_name);
  if (!cont) {
    int id = 0;
    const int r = app_open_container(t, app->get_app_id(), k_hidden_name, &id);
    if (r != RX_APP_OK) return app_result_to_sar(r);
    cont = app->create_container(static_cast<uint32_t>(id), k_hidden_name);
    if (!cont) return SAR_MEMORYERR;
  }
  *app_out = app;
  *cont_out = cont;
  return SAR_OK;
}

int destroy_key_everywhere(gm_sc_dev* dev, gm_sc_app* app, gm_sc_cont* cont, uint32_t key_id) {
  const int r = app_destroy_session_key(dev->get_transport(), app->get_app_id(),
                                        static_cast<int>(cont->get_cont_id()),
                                        static_cast<int>(key_id));
  // If the token refuses, no objects are touched, so the caller's objects still match the token.
  if (r != RX_APP_OK) return r;
  // A handle on the destroyed id would otherwise drive whatever key takes
  // the id next.
  while (gm_handle* k = cont->keys().find_if([key_id](gm_handle* o) {
           return static_cast<gm_sc_key*>(o)->get_key_id() == key_id;
         }))
    cont->remove_session_key(k->get_handle());
  while (gm_handle* m = cont->macs().find_if([key_id](gm_handle* o) {
           return static_cast<gm_sc_mac*>(o)->get_key_id() == key_id;
         }))
    cont->remove_mac_key(m->get_handle());
  return RX_APP_OK;
}

ULONG new_session_key(gm_sc_dev* dev, gm_sc_app* app, gm_sc_cont* cont, const BYTE* key,
                      ULONG alg, evict_rule rule, gm_sc_key** out) {
  void* t = dev->get_transport();
  const int app_id = app->get_app_id();
  const int cont_id = static_cast<int>(cont->get_cont_id());
  auto put = [&](int* key_id) {
    return key ? app_set_container_session_key(t, app_id, cont_id, alg, key,
                                               gm_sc_key::get_key_size(alg), key_id)
               : app_gen_container_session_key(t, app_id, cont_id, alg, key_id);
  };
  int key_id = 0;
  int r = put(&key_id);
  // Only this result and status pair triggers eviction; any other failure is mapped below without
  // retrying.
  if (r == 2 && get_last_sw() == k_sw_no_room) {
    uint32_t victim = k_evicted_key_id;
    if (rule == evict_rule::first_key) {
      // The always-true predicate picks the container's first key object, whatever its id.
      gm_handle* first = cont->keys().find_if([](gm_handle*) { return true; });
      // Nothing of ours to give up: the token stays full.
      if (!first) return SAR_NO_ROOM;
      victim = static_cast<gm_sc_key*>(first)->get_key_id();
    }
    const int d = destroy_key_everywhere(dev, app, cont, victim);
    if (d != RX_APP_OK) return app_result_to_sar(d);
    // One retry only: if the token is still full, that failure is mapped below.
    r = put(&key_id);
  }
  if (r != RX_APP_OK) return app_result_to_sar(r);
  gm_sc_key* k = cont->create_session_key(static_cast<uint32_t>(key_id), alg);
  if (!k) {
    // The token key is dropped again so it does not stay on the token without an object that
    // refers to it.
    app_destroy_session_key(t, app_id, cont_id, key_id);
    return SAR_MEMORYERR;
  }
  // Records the owning container on the key object.
  k->set_cont_id(cont->get_cont_id());
  *out = k;
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx
