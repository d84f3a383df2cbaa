// Command functions: RSA and SM2 key pairs, signatures and asymmetric
// encryption.
#include "apdu/apdu_chain.h"
#include "apdu/apdu_registry.h"
#include "apdu/app_cmd_util.h"
#include "rx7100_asym.h"

using rx::cmd::apdu_ptr;

namespace {

// One exchange whose answer goes to out with the in-out length rule. The
// record is wiped afterwards (it may carry plain text or key material).
int with_output(void* h, apdu_ptr a, unsigned char* out, int* out_len) {
  if (!out_len || *out_len < 0 || !a) return rx::cmd::refuse();
  int r = rx::cmd::exchange(h, a.get());
  if (r == 0) r = rx::cmd::judge();
  if (r == 0) {
    int n = 0;
    a->get_response_data(&n);
    // *out_len becomes the answer length even when copy_response failed, so a short buffer still
    // learns the size needed. On an exchange or status failure it is left as given.
    r = rx::cmd::copy_response(*a, out, *out_len, nullptr);
    *out_len = n < 0 ? 0 : n;
  }
  rx::cmd::wipe(a.get());
  return r;
}

// For commands whose outcome is only the status word. Any answer data is dropped, and the record
// is wiped on every path.
int without_output(void* h, apdu_ptr a) {
  int r = rx::cmd::exchange(h, a.get());
  if (r == 0) r = rx::cmd::judge();
  rx::cmd::wipe(a.get());
  return r;
}

// The ECC-in-RAM functions near the end also go through rsa(), with selector 2 where the RSA ones
// use 1.
apdu_rsa_manager* rsa() { return get_rsa_mgr(); }
apdu_ecc_manager* ecc() { return get_ecc_mgr(); }

}  // namespace

extern "C" {

int app_gen_rsa_keypair(void* h, int app_id, int container_id, int bits, unsigned char* out,
                        int* out_len) {
  // bits goes to the builder as given; no range is checked here.
  return with_output(h, apdu_ptr(rsa()->create_apdu_gen_rsa_keypair(app_id, container_id, bits)),
                     out, out_len);
}

int app_gen_rsa_keypair_ex(void* h, int app_id, int container_id, int bits, int p1,
                           unsigned char* out, int* out_len) {
  // As app_gen_rsa_keypair, with an extra p1 handed straight to the builder.
  return with_output(
      h, apdu_ptr(rsa()->create_apdu_gen_rsa_keypair_ex(app_id, container_id, bits, p1)), out,
      out_len);
}

int app_gen_ecc_keypair(void* h, int app_id, int container_id, int bits, unsigned char* out,
                        int* out_len) {
  return with_output(h, apdu_ptr(ecc()->create_apdu_gen_ecc_keypair(app_id, container_id, bits)),
                     out, out_len);
}

// Built by the RSA manager; selector is passed through as given.
int app_export_public_key(void* h, int app_id, int container_id, int selector,
                          unsigned char* out, int* out_len) {
  return with_output(
      h, apdu_ptr(rsa()->create_apdu_export_public_key(app_id, container_id, selector)), out,
      out_len);
}

int app_import_ext_rsa_keypair(void* h, int app_id, int container_id, int selector,
                               const unsigned char* key, int len) {
  // Null or empty key material is refused before the header is built. The key bytes are not in the
  // header but are handed to app_transmit_chained with it.
  if (!key || len <= 0) return rx::cmd::refuse();
  apdu_ptr head(rsa()->create_apdu_import_ext_rsa_keypair_head(app_id, container_id, selector));
  if (!head) return rx::cmd::refuse();
  return app_transmit_chained(h, head.get(), key, len);
}

int app_import_ext_ecc_keypair(void* h, int app_id, int container_id, int selector,
                               const unsigned char* key, int len) {
  // The key material goes in a single command, with no local check on key or len.
  return without_output(h, apdu_ptr(ecc()->create_apdu_import_ext_ecc_keypair(
                               app_id, container_id, selector, key, len)));
}

int app_rsa_sign_data(void* h, int app_id, int container_id, int p1, int p2,
                      const unsigned char* data, int len, unsigned char* out, int* out_len) {
  return with_output(
      h, apdu_ptr(rsa()->create_apdu_rsa_sign_data(app_id, container_id, p1, p2, data, len)), out,
      out_len);
}

int app_rsa_sign_ex(void* h, int app_id, int container_id, int p1, int p2,
                    const unsigned char* data, int len, unsigned char* out, int* out_len) {
  return with_output(
      h, apdu_ptr(rsa()->create_apdu_rsa_sign_ex(app_id, container_id, p1, p2, data, len)), out,
      out_len);
}

// The verification result is carried only by the status word: the result is 0 when judge accepts
// the status and judge's code otherwise.
int app_rsa_verify(void* h, int p1, int p2, const unsigned char* pub, int pub_len,
                   const unsigned char* data, int len, const unsigned char* sig, int sig_len) {
  return without_output(h, apdu_ptr(rsa()->create_apdu_rsa_verify(p1, p2, pub, pub_len, data, len,
                                                                  sig, sig_len)));
}

int app_rsa_verify_ex(void* h, int app_id, int container_id, int p1, int p2,
                      const unsigned char* data, int len, const unsigned char* sig, int sig_len) {
  return without_output(h, apdu_ptr(rsa()->create_apdu_rsa_verify_ex(app_id, container_id, p1, p2,
                                                                     data, len, sig, sig_len)));
}

// Each expansion defines one extern C function with this signature. The four differ only in the
// instruction value given as the builder's first argument.
#define RX_RSA_CONTAINER_OP(fn, ins)                                                           \
  int fn(void* h, int app_id, int container_id, int selector, const unsigned char* data,        \
         int len, unsigned char* out, int* out_len) {                                          \
    return with_output(h,                                                                      \
                       apdu_ptr(rsa()->create_apdu_rsa_container_op(ins, app_id, container_id, \
                                                                    selector, data, len)),     \
                       out, out_len);                                                          \
  }
RX_RSA_CONTAINER_OP(app_rsa_public, 0x14)
RX_RSA_CONTAINER_OP(app_rsa_private, 0x16)
RX_RSA_CONTAINER_OP(app_rsa_encrypt_pkcs1, 0x18)
RX_RSA_CONTAINER_OP(app_rsa_decrypt_pkcs1, 0x1A)
#undef RX_RSA_CONTAINER_OP

int app_rsa_ext_rsa_encrypt(void* h, const unsigned char* pub, int pub_len,
                            const unsigned char* data, int len, unsigned char* out, int* out_len) {
  // Passes a leading 1 to the builder; app_rsa_ext_rsa_pubkey_operation is the same call with 0.
  return with_output(h, apdu_ptr(rsa()->create_apdu_ext_rsa_pubkey_op(1, pub, pub_len, data, len)),
                     out, out_len);
}

int app_rsa_ext_rsa_pubkey_operation(void* h, const unsigned char* pub, int pub_len,
                                     const unsigned char* data, int len, unsigned char* out,
                                     int* out_len) {
  return with_output(h, apdu_ptr(rsa()->create_apdu_ext_rsa_pubkey_op(0, pub, pub_len, data, len)),
                     out, out_len);
}

int app_ecc_sign_data(void* h, int app_id, int container_id, int mode, const unsigned char* id,
                      int id_len, const unsigned char* data, int len, unsigned char* out,
                      int* out_len) {
  // Gives false and p2 0 to the builder, while app_ecc_sign_data_ex passes true and the caller's
  // p2.
  return with_output(h,
                     apdu_ptr(ecc()->create_apdu_ecc_sign_data(false, app_id, container_id, mode,
                                                               0, id, id_len, data, len)),
                     out, out_len);
}

int app_ecc_sign_data_ex(void* h, int app_id, int container_id, int mode, int p2,
                         const unsigned char* id, int id_len, const unsigned char* data, int len,
                         unsigned char* out, int* out_len) {
  return with_output(h,
                     apdu_ptr(ecc()->create_apdu_ecc_sign_data(true, app_id, container_id, mode,
                                                               p2, id, id_len, data, len)),
                     out, out_len);
}

int app_ecc_verify(void* h, const unsigned char* pub, int pub_len, const unsigned char* data,
                   int len, const unsigned char* sig, int sig_len) {
  // As with RSA verification, the outcome is only the status word.
  return without_output(
      h, apdu_ptr(ecc()->create_apdu_ecc_verify(pub, pub_len, data, len, sig, sig_len)));
}

int app_ext_ecc_encrypt(void* h, const unsigned char* pub, int pub_len, const unsigned char* data,
                        int len, unsigned char* out, int* out_len) {
  return with_output(h, apdu_ptr(ecc()->create_apdu_ext_ecc_encrypt(pub, pub_len, data, len)), out,
                     out_len);
}

int app_ecc_private_decrypt(void* h, int app_id, int container_id, int selector,
                            const unsigned char* cipher, int len, unsigned char* out,
                            int* out_len) {
  return with_output(h,
                     apdu_ptr(ecc()->create_apdu_ecc_private_decrypt(app_id, container_id,
                                                                     selector, cipher, len)),
                     out, out_len);
}

// value goes to the builder first; the matching cancel command takes only p1 and p2 and returns
// status only.
int app_rsa_sign_data_interactive(void* h, int value, int app_id, int container_id, int p1, int p2,
                                  const unsigned char* data, int len, unsigned char* out,
                                  int* out_len) {
  return with_output(h,
                     apdu_ptr(rsa()->create_apdu_rsa_sign_interactive(value, app_id, container_id,
                                                                      p1, p2, data, len)),
                     out, out_len);
}

int app_rsa_sign_data_interactive_cancel(void* h, int p1, int p2) {
  return without_output(h, apdu_ptr(rsa()->create_apdu_rsa_sign_interactive_cancel(p1, p2)));
}

int app_ecc_sign_data_interactive(void* h, int value, int app_id, int container_id, int mode,
                                  int p2, const unsigned char* id, int id_len,
                                  const unsigned char* data, int len, unsigned char* out,
                                  int* out_len) {
  // Same shape as the RSA interactive signature, with id and id_len added before the data.
  return with_output(h,
                     apdu_ptr(ecc()->create_apdu_ecc_sign_interactive(
                         value, app_id, container_id, mode, p2, id, id_len, data, len)),
                     out, out_len);
}

int app_ecc_sign_data_interactive_cancel(void* h, int p1, int p2) {
  return without_output(h, apdu_ptr(ecc()->create_apdu_ecc_sign_interactive_cancel(p1, p2)));
}

// Key pairs outside containers use selector 1 for RSA here and 2 for the ECC counterparts below,
// both through the RSA manager.
int app_gen_ext_rsa_keypair(void* h, int bits, unsigned char* out, int* out_len) {
  return with_output(h, apdu_ptr(rsa()->create_apdu_gen_ext_keypair(1, bits)), out, out_len);
}

int app_export_ext_rsa_pubkey(void* h, unsigned char* out, int* out_len) {
  return with_output(h, apdu_ptr(rsa()->create_apdu_export_ext_pubkey(1)), out, out_len);
}

// flag is ignored: the builder always gets selector 1.
int app_import_ext_rsa_keypair_to_ram(void* h, int flag, const unsigned char* key, int len) {
  (void)flag;
  return without_output(h, apdu_ptr(rsa()->create_apdu_import_ext_keypair_to_ram(1, key, len)));
}

int app_ram_rsa_private(void* h, const unsigned char* data, int len, unsigned char* out,
                        int* out_len) {
  // The second argument is 1 for this private-key operation and 0 for app_ram_rsa_public.
  return with_output(h, apdu_ptr(rsa()->create_apdu_ram_operation(1, 1, data, len)), out, out_len);
}

int app_ram_rsa_public(void* h, const unsigned char* data, int len, unsigned char* out,
                       int* out_len) {
  return with_output(h, apdu_ptr(rsa()->create_apdu_ram_operation(1, 0, data, len)), out, out_len);
}

int app_gen_ext_ecc_keypair(void* h, unsigned char* out, int* out_len) {
  // The ECC size is fixed at 256 bits, with selector 2 as in every ECC-in-RAM call here.
  return with_output(h, apdu_ptr(rsa()->create_apdu_gen_ext_keypair(2, 256)), out, out_len);
}

int app_export_ext_ecc_pubkey(void* h, unsigned char* out, int* out_len) {
  return with_output(h, apdu_ptr(rsa()->create_apdu_export_ext_pubkey(2)), out, out_len);
}

// Imports through the RSA manager with selector 2, with no local check on key or len.
int app_import_ecc_keypair_to_ram(void* h, const unsigned char* key, int len) {
  return without_output(h, apdu_ptr(rsa()->create_apdu_import_ext_keypair_to_ram(2, key, len)));
}

int app_ram_ecc_sign(void* h, const unsigned char* data, int len, unsigned char* out, int* out_len) {
  // With selector 2, the second argument is 0 to sign and 1 to decrypt (app_ram_ecc_decrypt).
  return with_output(h, apdu_ptr(rsa()->create_apdu_ram_operation(2, 0, data, len)), out, out_len);
}

int app_ram_ecc_decrypt(void* h, const unsigned char* data, int len, unsigned char* out,
                        int* out_len) {
  return with_output(h, apdu_ptr(rsa()->create_apdu_ram_operation(2, 1, data, len)), out, out_len);
}

}  // extern "C"
