/*
 * Shared steps of the RSA and SM2 functions: resolve_container turns a container handle into its
 * device, application, transport and ids. run_answer lets a command function fill a wiped buffer
 * of `cap` bytes and trims it to the length reported. token_answer maps that result to SAR codes;
 * token_answer_raw returns the command layer's code as it is.
 */
#include "token_api/skf_keypair_util.h"

#include <cstring>

#include "rx7100_app.h"
#include "apdu/apdu_settings.h"
#include "token_api/sar_map.h"

namespace rx {
namespace skf {

ULONG resolve_container(HCONTAINER h, ULONG login_err, cont_target* c) {
  c->cont = find_container(h, &c->dev, &c->app);
  if (!c->cont) return SAR_INVALIDHANDLEERR;
  // Passing SAR_OK as login_err turns the login check off; any other value is the code returned
  // when the application has no user logged in.
  if (login_err != SAR_OK && !c->app->get_user_logged_in()) return login_err;
  c->t = c->dev->get_transport();
  c->app_id = c->app->get_app_id();
  c->cont_id = static_cast<int>(c->cont->get_cont_id());
  return SAR_OK;
}

namespace {

int run_answer(const answer_fn& fn, size_t cap, wiped_bytes* out) {
  out->v.assign(cap, 0);
  int n = static_cast<int>(cap);
  const int r = fn(out->v.data(), &n);
  // An answer too big for `cap` is reported as a failed exchange, with the last status set to the
  // decode-failure value.
  if (r == RX_APP_BUFFER_TOO_SMALL) {
    g_last_sw = SW_DECODE_FAILED;
    return RX_APP_EXCHANGE_FAILED;
  }
  if (r != RX_APP_OK) return r;
  // The reported length must fall within 0..cap before it is used to trim the buffer.
  if (n < 0 || static_cast<size_t>(n) > cap) return RX_APP_EXCHANGE_FAILED;
  out->v.resize(static_cast<size_t>(n));
  return RX_APP_OK;
}

}  // namespace

ULONG token_answer(const answer_fn& fn, size_t cap, wiped_bytes* out) {
  const int r = run_answer(fn, cap, out);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

ULONG token_answer_raw(const answer_fn& fn, size_t cap, wiped_bytes* out) {
  return static_cast<ULONG>(run_answer(fn, cap, out));
}

ULONG output(const std::vector<unsigned char>& data, BYTE* out, ULONG* len) {
  return copy_out(data, out, len);
}

}  // namespace skf
}  // namespace rx
