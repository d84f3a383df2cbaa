// Key pairs held only in the token's working memory: SKF_GenExtRSAKey,
// SKF_ExtRSAPriKeyOperation, SKF_GenExtECCKeyPair, SKF_ExtECCSign and
// SKF_ExtECCDecrypt. Once their arguments are accepted they return the
// command layer's result (0 success, 1 exchange failed or an answer of the
// wrong size, 2 the token refused) instead of a SAR_* code.
#include <cstring>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_asym.h"
#include "skf_asym.h"
#include "token_api/blob_convert.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_device.h"
#include "token_api/skf_keypair_util.h"

namespace rx {
namespace skf {

namespace {

// Generates RSA and SM2 key pairs inside the token's working memory and hands both halves back to
// the caller in SKF key blobs. It also performs RSA private operations, SM2 signing and SM2
// decryption with a key taken from such a blob. No key is kept on the host between calls. Each
// operation first imports the caller's blob into working memory, as the RSA public part then the
// private part or as one SM2 record built by load_ecc, and only then sends the operation. These
// two constants are also the offsets and lengths of the parts inside RSAPRIVATEKEYBLOB, written by
// gen_ext_rsa and read back by ext_rsa_private.
constexpr size_t k_rsa_public_part = 268;
constexpr size_t k_rsa_private_part = 896;
// load_ecc always sends a record of this many bytes.
constexpr size_t k_ram_ecc_record = 200;

// Reads four bytes as a big-endian number, e.g. 00 00 08 00 gives 2048.
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Generates the pair in working memory, then reads the private part and the public part in two
// separate commands; bits must pass blob::rsa_bits_ok.
ULONG gen_ext_rsa(DEVHANDLE h, ULONG bits, RSAPRIVATEKEYBLOB* blob) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(blob), blob::rsa_bits_ok(bits))) return rv;
  void* t = dev->get_transport();
  wiped_bytes pri, pub;
  ULONG r = token_answer_raw(
      [&](unsigned char* b, int* n) { return app_gen_ext_rsa_keypair(t, static_cast<int>(bits), b, n); },
      k_rsa_private_part, &pri);
  if (r != 0) return r;
  r = token_answer_raw([&](unsigned char* b, int* n) { return app_export_ext_rsa_pubkey(t, b, n); },
                       k_rsa_public_part, &pub);
  if (r != 0) return r;
  // Both answers must be full-size, and bytes 4 to 7 of the public part must repeat the requested
  // size, e.g. 00 00 08 00 for 2048. Otherwise 1 is returned and the blob is left unwritten.
  if (pri.v.size() != k_rsa_private_part || pub.v.size() != k_rsa_public_part ||
      be32(pub.v.data() + 4) != bits)
    return 1;
  unsigned char* out = reinterpret_cast<unsigned char*>(blob);
  std::memcpy(out, pub.v.data(), k_rsa_public_part);
  std::memcpy(out + k_rsa_public_part, pri.v.data(), k_rsa_private_part);
  // Set after the copies, so these fields hold SGD_RSA and the requested size whatever the copied
  // bytes placed there.
  blob->AlgID = SGD_RSA;
  blob->BitLen = bits;
  return 0;
}

ULONG ext_rsa_private(DEVHANDLE h, const RSAPRIVATEKEYBLOB* blob, const BYTE* data, ULONG len,
                      BYTE* out, ULONG* out_len) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(blob), ptr_ok(data), ptr_ok(out_len))) return rv;
  // The input must be exactly BitLen / 8 bytes, e.g. 256 for 2048 bits. Any other length, or an
  // unsupported BitLen, is SAR_INVALIDPARAMERR.
  if (!blob::rsa_bits_ok(blob->BitLen) || len != blob->BitLen / 8) return SAR_INVALIDPARAMERR;
  void* t = dev->get_transport();
  // The public part, then the private part (each fits one command).
  const unsigned char* key = reinterpret_cast<const unsigned char*>(blob);
  // The private part is sent only when the public part was accepted; a nonzero import result is
  // returned unchanged.
  int r = app_import_ext_rsa_keypair_to_ram(t, 0, key, static_cast<int>(k_rsa_public_part));
  if (r == 0)
    r = app_import_ext_rsa_keypair_to_ram(t, 0, key + k_rsa_public_part,
                                          static_cast<int>(k_rsa_private_part));
  if (r != 0) return static_cast<ULONG>(r);
  wiped_bytes res;
  ULONG rv = token_answer_raw(
      [&](unsigned char* b, int* n) { return app_ram_rsa_private(t, data, static_cast<int>(len), b, n); },
      len, &res);
  if (rv != 0) return rv;
  // The result must also be exactly one modulus long; any other size is 1.
  if (res.v.size() != len) return 1;
  return output(res.v, out, out_len);
}

// Reads the private scalar (k_sm2_len bytes) and then X and Y (twice that). The scalar's size is
// checked first, so pub is filled only when it is right. 1 means a wrong size or a point
// ecc_public_from_xy refused.
ULONG gen_ext_ecc(DEVHANDLE h, ECCPRIVATEKEYBLOB* pri, ECCPUBLICKEYBLOB* pub) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(pri), ptr_ok(pub))) return rv;
  void* t = dev->get_transport();
  wiped_bytes d, xy;
  ULONG r = token_answer_raw([&](unsigned char* b, int* n) { return app_gen_ext_ecc_keypair(t, b, n); },
                             blob::k_sm2_len, &d);
  if (r != 0) return r;
  r = token_answer_raw([&](unsigned char* b, int* n) { return app_export_ext_ecc_pubkey(t, b, n); },
                       2 * blob::k_sm2_len, &xy);
  if (r != 0) return r;
  if (d.v.size() != blob::k_sm2_len || !blob::ecc_public_from_xy(xy.v.data(), xy.v.size(), pub))
    return 1;
  pri->BitLen = 256;
  // Right-aligned: the scalar fills the last k_sm2_len bytes of PrivateKey, and the bytes before
  // it are not written here.
  std::memcpy(pri->PrivateKey + sizeof pri->PrivateKey - blob::k_sm2_len, d.v.data(), blob::k_sm2_len);
  return 0;
}

// Loads the private key into working memory: 0x20100, BitLen (host order),
// the 64-byte key field, zeros.
ULONG load_ecc(void* t, const ECCPRIVATEKEYBLOB& pri) {
  wiped_bytes rec;
  // Rebuilt from zero on each call, so every byte after the key field is zero.
  rec.v.assign(k_ram_ecc_record, 0);
  const uint32_t alg = SGD_SM2_1;
  std::memcpy(rec.v.data(), &alg, 4);
  std::memcpy(rec.v.data() + 4, &pri.BitLen, 4);
  std::memcpy(rec.v.data() + 8, pri.PrivateKey, sizeof pri.PrivateKey);
  return static_cast<ULONG>(app_import_ecc_keypair_to_ram(t, rec.v.data(), static_cast<int>(rec.v.size())));
}

ULONG ext_ecc_sign(DEVHANDLE h, const ECCPRIVATEKEYBLOB* pri, const BYTE* hash, ULONG len,
                   ECCSIGNATUREBLOB* sig) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(pri), ptr_ok(hash), ptr_ok(sig))) return rv;
  // This length check comes after the pointer checks, so null pointers are reported first.
  if (len != blob::k_sm2_len) return SAR_INDATALENERR;
  void* t = dev->get_transport();
  // The key is reloaded before every signature; a nonzero load result is returned unchanged and no
  // signing command is sent.
  if (ULONG r = load_ecc(t, *pri)) return r;
  wiped_bytes rs;
  ULONG r = token_answer_raw(
      [&](unsigned char* b, int* n) { return app_ram_ecc_sign(t, hash, static_cast<int>(len), b, n); },
      2 * blob::k_sm2_len, &rs);
  if (r != 0) return r;
  std::memset(sig, 0, sizeof *sig);
  return blob::ecc_signature_from(rs.v.data(), rs.v.size(), sig) ? 0 : 1;
}

ULONG ext_ecc_decrypt(DEVHANDLE h, const ECCPRIVATEKEYBLOB* pri, const ECCCIPHERBLOB* cipher,
                      BYTE* out, ULONG* out_len) {
  gm_sc_dev* dev = connected_dev(h);
  if (ULONG rv = require(dev != nullptr, ptr_ok(pri), ptr_ok(cipher), ptr_ok(out_len))) return rv;
  blob::bytes rec;
  // A blob that cannot be turned into a record within RX_SM2_DECRYPT_MAX is refused before any key
  // is loaded.
  if (!blob::reverse_ecc_cipher(*cipher, RX_SM2_DECRYPT_MAX, &rec)) return SAR_INDATALENERR;
  void* t = dev->get_transport();
  if (ULONG r = load_ecc(t, *pri)) return r;
  wiped_bytes plain;
  ULONG r = token_answer_raw(
      [&](unsigned char* b, int* n) {
        return app_ram_ecc_decrypt(t, rec.data(), static_cast<int>(rec.size()), b, n);
      },
      cipher->CipherLen, &plain);
  if (r != 0) return r;
  // The plaintext must be exactly CipherLen bytes. There is no size query, so out_len is consulted
  // by output only after the token has decrypted.
  if (plain.v.size() != cipher->CipherLen) return 1;
  return output(plain.v, out, out_len);
}

}  // namespace

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

RX_EXPORT ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  return skf_call([&] { return gen_ext_rsa(hDev, ulBitsLen, pBlob); });
}

RX_EXPORT ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                          BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                          ULONG* pulOutputLen) {
  return skf_call([&] {
    return ext_rsa_private(hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

RX_EXPORT ULONG SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pPriBlob,
                                     ECCPUBLICKEYBLOB* pPubBlob) {
  return skf_call([&] { return gen_ext_ecc(hDev, pPriBlob, pPubBlob); });
}

RX_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  return skf_call([&] { return ext_ecc_sign(hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature); });
}

RX_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                  ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                  ULONG* pulPlainTextLen) {
  return skf_call([&] {
    return ext_ecc_decrypt(hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
  });
}

}  // extern "C"
