// SM2 key agreement: SKF_GenerateAgreementDataWithECC (sponsor, step 1),
// SKF_GenerateAgreementDataAndKeyWithECC(Ex) (responder) and
// SKF_GenerateKeyWithECC(Ex) (sponsor, step 2). Public keys travel as SM2
// public key records; temporary public keys come back as X || Y. The
// agreement handle is a session key object holding the token's number for
// the agreement; the agreed keys are ordinary session key objects.
#include <cstring>

#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "skf_transport.h"
#include "token_api/blob_convert.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_keypair_util.h"
#include "token_api/skf_keys.h"

namespace rx {
namespace skf {

namespace {

// Buffer for the X || Y answer. A longer answer yields RX_APP_BUFFER_TOO_SMALL in temp_answer.
constexpr size_t k_temp_answer_max = 132;
constexpr ULONG k_id_max = 8191;  // the token counts ID bits in 16 bits
// Bound on the token key numbers that key_object accepts.
constexpr uint32_t k_key_id_max = 0xFFFF;

// The agreed key or agreement as an object of the container; a number the
// command layer cannot address again is refused (and given back).
ULONG key_object(const cont_target& c, unsigned int number, ULONG alg, HANDLE* out) {
  // Zero, or a number above 0xFFFF, fails with SAR_FAIL before any object is made.
  if (number == 0 || number > k_key_id_max) return SAR_FAIL;
  gm_sc_key* k = c.cont->create_session_key(number, alg);
  // If the object cannot be made, the token's key is destroyed so it does not remain without a
  // handle, and SAR_MEMORYERR is returned.
  if (!k) {
    app_destroy_session_key(c.t, c.app_id, c.cont_id, static_cast<int>(number));
    return SAR_MEMORYERR;
  }
  k->set_cont_id(c.cont->get_cont_id());
  *out = k->get_handle();
  return SAR_OK;
}

// Folds both ID checks into one ULONG, so callers compare it with SAR_OK inside their own require.
ULONG id_ok(const BYTE* id, ULONG len) { return require(buf_ok(id, len), len_ok(len, k_id_max)); }

// Runs a command answering X || Y and a number; fills the temporary key.
ULONG temp_answer(const cont_target& c, const std::function<int(unsigned char*, int*, unsigned*)>& fn,
                  ECCPUBLICKEYBLOB* temp, unsigned int* number) {
  // Sized for the largest accepted answer. n carries the size in and comes back as the answer
  // length.
  unsigned char buf[k_temp_answer_max];
  int n = static_cast<int>(sizeof buf);
  const int r = fn(buf, &n, number);
  // A too-large answer destroys the token object named by the low 16 bits of *number and returns
  // SAR_FAIL.
  if (r == RX_APP_BUFFER_TOO_SMALL) {
    app_destroy_session_key(c.t, c.app_id, c.cont_id, static_cast<int>(*number & 0xFFFF));
    return SAR_FAIL;
  }
  // Any other command failure maps straight to a SAR code with no destroy.
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // The answer must convert into a public key blob. If it does not, the same cleanup runs as for a
  // too-large answer.
  if (!blob::ecc_public_from_xy(buf, static_cast<size_t>(n), temp)) {
    app_destroy_session_key(c.t, c.app_id, c.cont_id, static_cast<int>(*number & 0xFFFF));
    return SAR_FAIL;
  }
  return SAR_OK;
}

// Sponsor step 1 resolves the container, checks the arguments and normalises the algorithm, then
// gets the temporary key and the agreement number.
ULONG agreement_data(HCONTAINER h, ULONG alg, ECCPUBLICKEYBLOB* temp, const BYTE* id, ULONG id_len,
                     HANDLE* out) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(temp), ptr_ok(out), id_ok(id, id_len) == SAR_OK)) return rv;
  // The converted id is what the token, the check and the created object all receive.
  alg = convert_alg_id(alg);
  if (!check_symm_algid(alg)) return SAR_INVALIDPARAMERR;
  unsigned int handle = 0;
  ULONG rv = temp_answer(
      c,
      [&](unsigned char* b, int* n, unsigned* num) {
        return app_gen_agreement_data_with_ecc(c.t, c.app_id, c.cont_id, static_cast<unsigned>(alg),
                                               id, static_cast<int>(id_len), b, n, num);
      },
      temp, &handle);
  if (rv != SAR_OK) return rv;
  // The agreement handle is a key object whose key id is the token's agreement number;
  // key_with_ecc reads it back as that number.
  return key_object(c, handle, alg, out);
}

// For the responder, the sponsor's public and temporary keys go to the token as records. The
// answer holds the responder's temporary key and the agreed key's number.
ULONG agreement_data_and_key(HCONTAINER h, ULONG alg, const ECCPUBLICKEYBLOB* sponsor,
                             const ECCPUBLICKEYBLOB* sponsor_temp, ECCPUBLICKEYBLOB* temp,
                             const BYTE* id, ULONG id_len, const BYTE* sponsor_id,
                             ULONG sponsor_id_len, HANDLE* out, bool ex, ULONG value) {
  cont_target c;
  if (ULONG rv = resolve_container(h, SAR_OK, &c)) return rv;
  if (ULONG rv = require(ptr_ok(sponsor), ptr_ok(sponsor_temp), ptr_ok(temp), ptr_ok(out),
                         id_ok(id, id_len) == SAR_OK, id_ok(sponsor_id, sponsor_id_len) == SAR_OK))
    return rv;
  alg = convert_alg_id(alg);
  if (!check_symm_algid(alg)) return SAR_INVALIDPARAMERR;
  // Records of the sponsor keys are built before the command so that their sizes can be passed
  // with them.
  blob::bytes pub, tmp;
  blob::ecc_public_record(*sponsor, &pub);
  blob::ecc_public_record(*sponsor_temp, &tmp);
  unsigned int key = 0;
  ULONG rv = temp_answer(
      c,
      [&](unsigned char* b, int* n, unsigned* num) {
        const int pl = static_cast<int>(pub.size()), tl = static_cast<int>(tmp.size());
        const int il = static_cast<int>(id_len), sl = static_cast<int>(sponsor_id_len);
        const unsigned a = static_cast<unsigned>(alg);
        // The Ex form adds a flag, and any nonzero value is sent as 1.
        return ex ? app_gen_agreement_data_and_key_with_ecc_ex(
                        c.t, c.app_id, c.cont_id, static_cast<int>(value != 0), a, pub.data(), pl,
                        tmp.data(), tl, id, il, sponsor_id, sl, b, n, num)
                  : app_gen_agreement_data_and_key_with_ecc(c.t, c.app_id, c.cont_id, a,
                                                            pub.data(), pl, tmp.data(), tl, id,
                                                            il, sponsor_id, sl, b, n, num);
      },
      temp, &key);
  if (rv != SAR_OK) return rv;
  // The agreed key becomes a session key object using the converted algorithm.
  return key_object(c, key, alg, out);
}

// Sponsor step 2 takes the agreement handle instead of a container, so the target is assembled
// from the found key's device, application and container.
ULONG key_with_ecc(HANDLE h, const ECCPUBLICKEYBLOB* peer, const ECCPUBLICKEYBLOB* peer_temp,
                   const BYTE* id, ULONG id_len, HANDLE* out, bool ex, ULONG value) {
  key_ref k = find_key(h);
  // An unknown handle fails before any argument is checked.
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(peer), ptr_ok(peer_temp), ptr_ok(out),
                         id_ok(id, id_len) == SAR_OK))
    return rv;
  // There is no resolve_container call here; every target field comes from the objects found with
  // the key.
  cont_target c;
  c.dev = k.dev;
  c.app = k.app;
  c.cont = k.cont;
  c.t = k.dev->get_transport();
  c.app_id = k.app->get_app_id();
  c.cont_id = static_cast<int>(k.cont->get_cont_id());
  blob::bytes pub, tmp;
  blob::ecc_public_record(*peer, &pub);
  blob::ecc_public_record(*peer_temp, &tmp);
  unsigned int key = 0;
  const int pl = static_cast<int>(pub.size()), tl = static_cast<int>(tmp.size());
  // The agreement number the token returned in step 1.
  const unsigned handle = k.key->get_key_id();
  const int r = ex ? app_gen_key_with_ecc_ex(c.t, c.app_id, c.cont_id, static_cast<int>(value != 0),
                                             handle, pub.data(), pl, tmp.data(), tl, id,
                                             static_cast<int>(id_len), &key)
                   : app_gen_key_with_ecc(c.t, c.app_id, c.cont_id, handle, pub.data(), pl,
                                          tmp.data(), tl, id, static_cast<int>(id_len), &key);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // The agreed key takes the algorithm stored on the agreement object, and the agreement handle is
  // left open.
  return key_object(c, key, k.key->get_alg_id(), out);
}

}  // namespace

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

// Each entry runs its whole step under the process lock through skf_call.
RX_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                 ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                 BYTE* pbID, ULONG ulIDLen,
                                                 HANDLE* phAgreementHandle) {
  return skf_call([&] {
    return agreement_data(hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen,
                          phAgreementHandle);
  });
}

// hContainer is typed as HANDLE here but is resolved as a container.
RX_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  return skf_call([&] {
    return agreement_data_and_key(hContainer, ulAlgId, pSponsorECCPubKeyBlob,
                                  pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                                  pbSponsorID, ulSponsorIDLen, phKeyHandle, false, 0);
  });
}

// The Ex form passes ulValue on as the extra flag.
RX_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECCEx(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle,
    ULONG ulValue) {
  return skf_call([&] {
    return agreement_data_and_key(hContainer, ulAlgId, pSponsorECCPubKeyBlob,
                                  pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                                  pbSponsorID, ulSponsorIDLen, phKeyHandle, true, ulValue);
  });
}

RX_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                       ULONG ulIDLen, HANDLE* phKeyHandle) {
  return skf_call([&] {
    return key_with_ecc(hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                        phKeyHandle, false, 0);
  });
}

// The Ex form passes ulValue on as the extra flag for the second sponsor step.
RX_EXPORT ULONG SKF_GenerateKeyWithECCEx(HANDLE hAgreementHandle,
                                         ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                         ULONG ulIDLen, HANDLE* phKeyHandle, ULONG ulValue) {
  return skf_call([&] {
    return key_with_ecc(hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                        phKeyHandle, true, ulValue);
  });
}

}  // extern "C"
