// Random numbers and digests: SKF_GenRandom, SKF_DigestInit(_Display),
// SKF_DigestUpdate(_Display), SKF_Digest, SKF_DigestFinal, SKF_DigestFile.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_files.h"
#include "rx7100_cmd.h"
#include "rx7100_crypto.h"
#include "skf.h"
#include "token_api/devinfo_convert.h"
#include "token_api/sar_map.h"
#include "token_api/skf_device.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_keys.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

namespace {

// The largest request gen_random makes in one call: 2500 bytes go as 1024, 1024 and 452.
constexpr ULONG k_random_piece = 1024;
// The size of key_block's result: a 4-byte bit length followed by 32-byte X and Y.
constexpr size_t k_key_block = 68;
// digest_init_raw and digest_init_ex refuse longer IDs; 8191 * 8 = 65528 still fits z_input's
// two-byte length.
constexpr ULONG k_max_id_len = 8191;  // the ID length in bits must fit 16 bits
// Room for the digest that app_digest_final or app_digest returns; the length goes in as this size
// and comes back as the actual length.
constexpr size_t k_final_buf = 256;
// digest_file refuses longer names with SAR_NAMELENERR; strnlen stops at 33 bytes, so an overlong
// name is never read further.
constexpr size_t k_file_name_max = 32;
// Firmware before 1.82 cannot compute the Z value itself.
constexpr uint8_t k_z_firmware_minor = 0x52;

// The SM2 curve parameters a, b, xG, yG (GM/T 0003).
constexpr unsigned char k_sm2_params[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// Accepts IDs 1, 2 and 4 and the range 0x80 to 0x83; any other ID fails digest_init_raw's require.
bool check_digest_algid(ULONG alg) {
  return alg == 1 || alg == 2 || alg == 4 || (alg >= 0x80 && alg <= 0x83);
}
// The token's number for an algorithm: 4 is sent as 3, and every other accepted ID is sent
// unchanged.
int dev_alg(ULONG alg) { return alg == 4 ? 3 : static_cast<int>(alg); }

// A null handle yields null without a lookup; unlike connected_dev, this does not check the
// connect flag.
gm_sc_dev* device_of(DEVHANDLE h) {
  return h ? gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h) : nullptr;
}

// The piece size for updates and file hashing: the length connect_dev stored through
// set_max_transmit_len, or 1024 when that value is not positive.
int piece_len() {
  const int l = get_max_transmit_len();
  return l > 0 ? l : 1024;
}

// X and Y are the last 32 bytes of their 64-byte fields.
void put_xy(const ECCPUBLICKEYBLOB& k, std::vector<unsigned char>* out) {
  // Only the low 32 bytes of each coordinate are taken, 64 bytes in all.
  out->insert(out->end(), k.XCoordinate + 32, k.XCoordinate + 64);
  out->insert(out->end(), k.YCoordinate + 32, k.YCoordinate + 64);
}

std::vector<unsigned char> key_block(const ECCPUBLICKEYBLOB& k) {
  // The bit length is capped at 256 and written big-endian, so BitLen 256 gives 00 00 01 00. The
  // 64 coordinate bytes follow, 68 bytes in all.
  const ULONG bits = k.BitLen > 256 ? 256 : k.BitLen;
  std::vector<unsigned char> b = {static_cast<unsigned char>(bits >> 24),
                                  static_cast<unsigned char>(bits >> 16),
                                  static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits)};
  put_xy(k, &b);
  return b;
}

// ENTL || ID || a || b || xG || yG || X || Y.
std::vector<unsigned char> z_input(const ECCPUBLICKEYBLOB& k, const unsigned char* id, ULONG n) {
  // ENTL is the ID length in bits as two big-endian bytes, so a 16-byte ID gives 00 80. The whole
  // input is 2 + n + 128 + 64 bytes.
  const ULONG bits = n * 8;
  std::vector<unsigned char> z = {static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits & 0xFF)};
  z.insert(z.end(), id, id + n);
  z.insert(z.end(), k_sm2_params, k_sm2_params + sizeof k_sm2_params);
  put_xy(k, &z);
  return z;
}

// Digest-update pieces of at most L bytes.
ULONG update_pieces(void* t, const BYTE* data, ULONG n, int display) {
  // An n of zero sends nothing and returns SAR_OK. With L 1024, 2500 bytes go as 1024, 1024 and
  // 452, and the first piece that fails ends the loop.
  const ULONG l = static_cast<ULONG>(piece_len());
  while (n > 0) {
    const ULONG m = n > l ? l : n;
    const int r = app_digest_update(t, data, static_cast<int>(m), display);
    if (r != RX_APP_OK) return app_result_to_sar(r);
    data += m;
    n -= m;
  }
  return SAR_OK;
}

ULONG new_digest(gm_sc_dev* dev, ULONG alg, HANDLE* out) {
  // The digest object is created on the device only after the token accepted the init; later
  // update and final calls find it by this handle.
  gm_sc_digest* d = dev->create_digest(alg);
  if (!d) return SAR_MEMORYERR;
  *out = d->get_handle();
  return SAR_OK;
}

bool wants_z(ULONG alg, const ECCPUBLICKEYBLOB* key, const unsigned char* id, ULONG n) {
  // A Z is prepared only for algorithm 1 with a key, an ID pointer and a nonzero ID length;
  // otherwise the ID is ignored.
  return alg == 1 && key && id && n > 0;
}

// The token computes Z from the key block and the ID.
ULONG digest_init_raw(gm_sc_dev* dev, ULONG alg, const ECCPUBLICKEYBLOB* key,
                      const unsigned char* id, ULONG n, HANDLE* out, int display) {
  if (ULONG rv = require(ptr_ok(out), check_digest_algid(alg), n <= k_max_id_len)) return rv;
  std::vector<unsigned char> block;
  // Without a Z the block stays empty, and the init sends no key block and no ID (a null pointer
  // with length 0).
  if (wants_z(alg, key, id, n)) block = key_block(*key);
  const int r = app_digest_init(dev->get_transport(), dev_alg(alg), block.data(),
                                static_cast<int>(block.size()), block.empty() ? nullptr : id,
                                block.empty() ? 0 : static_cast<int>(n), display);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  return new_digest(dev, alg, out);
}

// Older firmware: the token hashes the Z input, then starts again with Z.
ULONG digest_init_ex(gm_sc_dev* dev, const ECCPUBLICKEYBLOB& key, const unsigned char* id,
                     ULONG n, HANDLE* out) {
  if (ULONG rv = require(ptr_ok(out), n <= k_max_id_len)) return rv;
  void* t = dev->get_transport();
  const std::vector<unsigned char> zin = z_input(key, id, n);
  // The steps run in order: hash z_input with algorithm 1, read back the 32-byte Z, then start a
  // second algorithm-1 digest already fed with Z. The caller's updates therefore hash Z followed
  // by the message. A Z of any other length gives SAR_FAIL.
  int r = app_digest_init(t, 1, nullptr, 0, nullptr, 0, 0);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  if (ULONG rv = update_pieces(t, zin.data(), static_cast<ULONG>(zin.size()), 0)) return rv;
  unsigned char z[64];
  int zlen = sizeof z;
  r = app_digest_final(t, nullptr, 0, z, &zlen);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  if (zlen != 32) return SAR_FAIL;
  r = app_digest_init(t, 1, nullptr, 0, nullptr, 0, 0);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  if (ULONG rv = update_pieces(t, z, 32, 0)) return rv;
  return new_digest(dev, 1, out);
}

ULONG digest_init(DEVHANDLE h, ULONG alg, const ECCPUBLICKEYBLOB* key, const unsigned char* id,
                  ULONG n, HANDLE* out, bool display) {
  gm_sc_dev* dev = device_of(h);
  // Unknown and unconnected handles both give SAR_INVALIDPARAMERR.
  if (!dev || dev->get_connected() != 1) return SAR_INVALIDPARAMERR;
  // The display variant goes straight to the token-computed Z without reading the firmware
  // version.
  if (display) return digest_init_raw(dev, alg, key, id, n, out, 1);
  unsigned char cos[k_cos_devinfo_size] = {};
  if (ULONG rv = read_cos_devinfo(dev->get_transport(), cos)) return rv;
  // The firmware version is two bytes at cos_devinfo::fw_version. Only major 1 with a minor below
  // k_z_firmware_minor builds the Z input on the host, and only when a Z is wanted.
  const uint8_t major = cos[cos_devinfo::fw_version], minor = cos[cos_devinfo::fw_version + 1];
  if (major == 1 && minor < k_z_firmware_minor && wants_z(alg, key, id, n))
    return digest_init_ex(dev, *key, id, n, out);
  return digest_init_raw(dev, alg, key, id, n, out, 0);
}

struct digest_ref {
  gm_sc_dev* dev = nullptr;
  gm_sc_digest* d = nullptr;
};
digest_ref find_digest(HANDLE h) {
  digest_ref r;
  // Besides the digest, find_digest reports its owning device, whose transport the later calls
  // use; a null handle skips the lookup.
  if (h) r.d = gm_sc_mgr::get_dev_ptr()->find_digest(h, &r.dev);
  return r;
}

ULONG digest_update(HANDLE h, const BYTE* data, ULONG n, int display) {
  digest_ref r = find_digest(h);
  if (!r.d) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(buf_ok(data, n))) return rv;
  return update_pieces(r.dev->get_transport(), data, n, display);
}

ULONG copy_digest(const unsigned char* md, int n, BYTE* out, ULONG* len) {
  // When the caller's length is too small, it receives the needed length n and nothing is copied.
  if (*len < static_cast<ULONG>(n)) {
    *len = static_cast<ULONG>(n);
    return SAR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, md, static_cast<size_t>(n));
  *len = static_cast<ULONG>(n);
  return SAR_OK;
}

ULONG digest_final(HANDLE h, BYTE* out, ULONG* len) {
  digest_ref r = find_digest(h);
  if (!r.d) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(len))) return rv;
  // A null output is a length query, answered from the digest object without contacting the token.
  if (!out) {
    *len = static_cast<ULONG>(r.d->get_block_size());
    return SAR_OK;
  }
  unsigned char md[k_final_buf];
  int n = sizeof md;
  const int res = app_digest_final(r.dev->get_transport(), nullptr, 0, md, &n);
  if (res != RX_APP_OK) return app_result_to_sar(res);
  return copy_digest(md, n, out, len);
}

ULONG digest(HANDLE h, const BYTE* data, ULONG n, BYTE* out, ULONG* len) {
  digest_ref r = find_digest(h);
  if (!r.d) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(len), buf_ok(data, n))) return rv;
  if (!out) {
    *len = static_cast<ULONG>(r.d->get_block_size());
    return SAR_OK;
  }
  void* t = r.dev->get_transport();
  unsigned char md[k_final_buf];
  int m = sizeof md;
  const ULONG l = static_cast<ULONG>(piece_len());
  int res;
  // With L 1024, 500 bytes go in one app_digest call. 0 bytes or exactly 1024 bytes go straight to
  // the final. 2500 bytes go as two updates of 1024 and a final carrying 452.
  if (n > 0 && n < l) {
    res = app_digest(t, data, static_cast<int>(n), md, &m);
  } else {
    // Pieces of L while more than L remain; the rest goes with the final.
    while (n > l) {
      if (ULONG rv = update_pieces(t, data, l, 0)) return rv;
      data += l;
      n -= l;
    }
    // A zero remainder passes a null data pointer with length 0.
    res = app_digest_final(t, n ? data : nullptr, static_cast<int>(n), md, &m);
  }
  if (res != RX_APP_OK) return app_result_to_sar(res);
  return copy_digest(md, m, out, len);
}

// The file size, from the token's file information.
ULONG file_size(void* t, int app_id, const char* name, ULONG* size) {
  // The read and write rights come back with the size but are not used.
  unsigned int n = 0, read_rights = 0, write_rights = 0;
  const int r = app_get_file_info(t, app_id, name, &n, &read_rights, &write_rights);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  *size = n;
  return SAR_OK;
}

ULONG digest_file(HANDLE h, HAPPLICATION happ, const char* name, ULONG offset) {
  digest_ref r = find_digest(h);
  if (!r.d) return SAR_INVALIDHANDLEERR;
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(happ, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  // The name must be non-null and non-empty.
  if (ULONG rv = require(ptr_ok(name), name && name[0])) return rv;
  if (strnlen(name, k_file_name_max + 1) > k_file_name_max) return SAR_NAMELENERR;
  void* t = dev->get_transport();
  ULONG size = 0;
  if (ULONG rv = file_size(t, app->get_app_id(), name, &size)) return rv;
  // An offset past the end leaves nothing to hash: refused rather than
  // asking for a negative remainder.
  if (offset > size) return SAR_INVALIDPARAMERR;
  const ULONG l = static_cast<ULONG>(piece_len());
  // Each request hashes one range of the file. With size 3000, offset 100 and L 1024, the pieces
  // start at 100, 1124 and 2148 with lengths 1024, 1024 and 852. An offset equal to the size sends
  // nothing and returns SAR_OK.
  for (ULONG at = offset; at < size;) {
    const ULONG m = size - at > l ? l : size - at;
    const int res = app_digest_file(t, app->get_app_id(), name, static_cast<int>(at), static_cast<int>(m));
    if (res != RX_APP_OK) return app_result_to_sar(res);
    at += m;
  }
  return SAR_OK;
}

}  // namespace

ULONG gen_random(DEVHANDLE h, BYTE* buf, ULONG len) {
  gm_sc_dev* dev = device_of(h);
  if (!dev || !buf) return SAR_INVALIDPARAMERR;
  // A zero length succeeds without contacting the token, but only after the handle and buffer were
  // checked.
  if (len == 0) return SAR_OK;
  // The random bytes are gathered in a temporary buffer and reach `buf` only when every piece
  // succeeds. The temporary buffer is cleansed on both the failure and success paths.
  std::vector<unsigned char> tmp(len);
  for (ULONG at = 0; at < len;) {
    const ULONG m = len - at > k_random_piece ? k_random_piece : len - at;
    const int r = app_gen_random(dev->get_transport(), tmp.data() + at, static_cast<int>(m));
    if (r != RX_APP_OK) {
      OPENSSL_cleanse(tmp.data(), tmp.size());
      return app_result_to_sar(r);
    }
    at += m;
  }
  std::memcpy(buf, tmp.data(), len);
  OPENSSL_cleanse(tmp.data(), tmp.size());
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

RX_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return skf_call([&] { return gen_random(hDev, pbRandom, ulRandomLen); });
}

RX_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                               unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
  return skf_call([&] { return digest_init(hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash, false); });
}
// The _Display variants pass 1 as the display flag to the same internal functions; the plain ones
// pass 0.
RX_EXPORT ULONG SKF_DigestInit_Display(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                       unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
  return skf_call([&] { return digest_init(hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash, true); });
}
RX_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return skf_call([&] { return digest_update(hHash, pbData, ulDataLen, 0); });
}
RX_EXPORT ULONG SKF_DigestUpdate_Display(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return skf_call([&] { return digest_update(hHash, pbData, ulDataLen, 1); });
}
RX_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return skf_call([&] { return digest_final(hHash, pHashData, pulHashLen); });
}
RX_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                           ULONG* pulHashLen) {
  return skf_call([&] { return digest(hHash, pbData, ulDataLen, pbHashData, pulHashLen); });
}
RX_EXPORT ULONG SKF_DigestFile(HANDLE hHash, HAPPLICATION hApplication, LPSTR szFileName,
                               ULONG ulOffset) {
  return skf_call([&] { return digest_file(hHash, hApplication, szFileName, ulOffset); });
}
}
