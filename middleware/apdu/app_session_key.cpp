// Session-key command functions.
#include "apdu/app_session_key.h"

#include "apdu/apdu_registry.h"
#include "apdu/app_crypto_util.h"

using rx::cmd::apdu_ptr;

namespace {
apdu_key_manager& keys() { return *get_key_mgr(); }
}  // namespace

extern "C" {

int app_gen_container_session_key(void* h, int app_id, int container_id, unsigned int alg_id,
                                  int* key_id) {
  // The key id from the answer goes out through key_id by way of run_for_key_id.
  return rx::cmd::run_for_key_id(
      h, apdu_ptr(keys().create_apdu_gen_session_key(app_id, container_id, alg_id)), key_id);
}

int app_set_container_session_key(void* h, int app_id, int container_id, unsigned int alg_id,
                                  const unsigned char* key, int key_len, int* key_id) {
  // Set and import pass a trailing true to run_for_key_id, which the generate and from-file forms
  // leave out.
  return rx::cmd::run_for_key_id(
      h,
      apdu_ptr(keys().create_apdu_set_session_key(app_id, container_id, alg_id, key, key_len)),
      key_id, true);
}

int app_set_session_key_from_file(void* h, int app_id, int container_id, unsigned int alg_id,
                                  int file_app_id, const char* name, int* key_id) {
  // file_app_id and name are passed to the builder as given.
  return rx::cmd::run_for_key_id(h,
                                 apdu_ptr(keys().create_apdu_set_session_key_from_file(
                                     app_id, container_id, alg_id, file_app_id, name)),
                                 key_id);
}

int app_import_session_key(void* h, int app_id, int container_id, int selector,
                           unsigned int alg_id, const unsigned char* blob, int len, int* key_id) {
  return rx::cmd::run_for_key_id(h,
                                 apdu_ptr(keys().create_apdu_import_session_key(
                                     app_id, container_id, selector, alg_id, blob, len)),
                                 key_id, true);
}

int app_destroy_session_key(void* h, int app_id, int container_id, int key_id) {
  // Destroying yields no key id, so plain run is used and only the status matters.
  return rx::cmd::run(
      h, apdu_ptr(keys().create_apdu_destroy_session_key(app_id, container_id, key_id)));
}
}
