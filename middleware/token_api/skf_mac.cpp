// MACs on the token: SKF_MacInit, SKF_Mac, SKF_MacUpdate, SKF_MacFinal and
// the helper SKF_MacGen.
#include <openssl/crypto.h>

#include <cstring>

#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "skf.h"
#include "token_api/mac_sm4.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_keys.h"
#include "token_api/skf_macgen.h"

namespace rx {
namespace skf {

namespace {

// Algorithm id under which mac_gen puts its key into the hidden container.
constexpr ULONG k_sm4_ecb = 0x401;
// Size of the local buffer that receives the token's MAC answer.
constexpr int k_mac_answer_max = 16;

// A MAC object with its owners; the accessors supply the four values every MAC command takes.
struct mac_ref {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = nullptr;
  gm_sc_mac* mac = nullptr;
  void* t() const { return dev->get_transport(); }
  int app_id() const { return app->get_app_id(); }
  int cont_id() const { return static_cast<int>(cont->get_cont_id()); }
  int key_id() const { return static_cast<int>(mac->get_key_id()); }
};

mac_ref find_mac(HANDLE h) {
  mac_ref r;
  // A zero handle leaves every field null, so callers test only `mac`.
  if (h) r.mac = gm_sc_mgr::get_dev_ptr()->find_mac(h, &r.dev, &r.app, &r.cont);
  return r;
}

ULONG piece_len() {
  const int l = get_max_transmit_len();
  // Falls back to 1024 when the transmit length is not positive.
  return l > 0 ? static_cast<ULONG>(l) : 1024;
}

// Sends the data in chunks of at most piece_len bytes; for example, 2500 bytes with l = 1024 go as
// 1024, 1024 and 452. With n = 0 nothing is sent, and the first failing chunk ends the loop with
// its mapped code.
ULONG update_pieces(const mac_ref& m, const BYTE* data, ULONG n) {
  const ULONG l = piece_len();
  while (n > 0) {
    const ULONG k = n > l ? l : n;
    const int r = app_mac_update(m.t(), m.app_id(), m.cont_id(), m.key_id(), data, static_cast<int>(k));
    if (r != RX_APP_OK) return app_result_to_sar(r);
    data += k;
    n -= k;
  }
  return SAR_OK;
}

// The token's MAC answer (at most 16 bytes), then the caller's length check.
ULONG deliver(const unsigned char* mac, int n, BYTE* out, ULONG* len) {
  // This check comes after the token has produced the MAC.
  if (*len < static_cast<ULONG>(n)) {
    *len = static_cast<ULONG>(n);
    return SAR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, mac, static_cast<size_t>(n));
  *len = static_cast<ULONG>(n);
  return SAR_OK;
}

ULONG start_mac(gm_sc_dev* dev, gm_sc_app* app, gm_sc_cont* cont, gm_sc_key* key,
                const BLOCKCIPHERPARAM& p, gm_sc_mac** out) {
  // Rejects an oversized IV before anything is sent.
  if (p.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
  const int r = app_mac_init(dev->get_transport(), app->get_app_id(),
                             static_cast<int>(cont->get_cont_id()), static_cast<int>(key->get_key_id()),
                             p.IV, static_cast<int>(p.IVLen), p.PaddingType, p.FeedBitLen);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // The MAC object is made only after the token accepts the init; it carries the key's id and
  // algorithm.
  gm_sc_mac* m = cont->create_mac_key(key->get_key_id(), key->get_alg_id());
  if (!m) return SAR_MEMORYERR;
  *out = m;
  return SAR_OK;
}

ULONG mac_init(HANDLE h, const BLOCKCIPHERPARAM* p, HANDLE* out) {
  key_ref k = find_key(h);
  // The handle is checked before the pointers, so an unknown key reports SAR_INVALIDHANDLEERR even
  // when p or out is null.
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(p), ptr_ok(out))) return rv;
  gm_sc_mac* m = nullptr;
  if (ULONG rv = start_mac(k.dev, k.app, k.cont, k.key, *p, &m)) return rv;
  *out = m->get_handle();
  return SAR_OK;
}

ULONG mac_update(HANDLE h, const BYTE* data, ULONG n) {
  mac_ref m = find_mac(h);
  if (!m.mac) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(buf_ok(data, n))) return rv;
  return update_pieces(m, data, n);
}

ULONG mac_final_into(const mac_ref& m, unsigned char* mac, int* n) {
  // Finalises with no further data; n goes in as the buffer capacity and comes back as the MAC
  // length.
  const int r = app_mac_final(m.t(), m.app_id(), m.cont_id(), m.key_id(), nullptr, 0, mac, n);
  return r == RX_APP_OK ? SAR_OK : app_result_to_sar(r);
}

ULONG mac_final(HANDLE h, BYTE* out, ULONG* len) {
  mac_ref m = find_mac(h);
  if (!m.mac) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(len))) return rv;
  // A null output asks for the size only: the block size is returned without contacting the token.
  if (!out) {
    *len = static_cast<ULONG>(gm_sc_mac::get_block_size());
    return SAR_OK;
  }
  unsigned char mac[k_mac_answer_max];
  int n = sizeof mac;
  if (ULONG rv = mac_final_into(m, mac, &n)) return rv;
  return deliver(mac, n, out, len);
}

ULONG mac_one_shot(HANDLE h, const BYTE* data, ULONG n, BYTE* out, ULONG* len) {
  mac_ref m = find_mac(h);
  if (!m.mac) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(len), buf_ok(data, n))) return rv;
  if (!out) {
    *len = static_cast<ULONG>(gm_sc_mac::get_block_size());
    return SAR_OK;
  }
  const ULONG l = piece_len();
  unsigned char mac[k_mac_answer_max];
  int got = sizeof mac;
  // Data of 1..l bytes goes in one command. Zero bytes, or more than one piece, goes through
  // update_pieces and a final; with n = 0 only the final is sent.
  if (n > 0 && n <= l) {
    const int r = app_mac(m.t(), m.app_id(), m.cont_id(), m.key_id(), data, static_cast<int>(n), mac, &got);
    if (r != RX_APP_OK) return app_result_to_sar(r);
  } else {
    if (ULONG rv = update_pieces(m, data, n)) return rv;
    if (ULONG rv = mac_final_into(m, mac, &got)) return rv;
  }
  return deliver(mac, got, out, len);
}

}  // namespace

ULONG mac_gen(DEVHANDLE h, const BYTE* key, const BYTE* iv, const BYTE* data, ULONG len,
              BYTE* out) {
  gm_sc_dev* dev = h ? gm_sc_mgr::get_dev_ptr()->get_dev_by_handle(h) : nullptr;
  if (!dev) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(key), ptr_ok(iv), ptr_ok(out), buf_ok(data, len))) return rv;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = nullptr;
  // A null app makes hidden_container use the device's hidden application.
  if (ULONG rv = hidden_container(dev, nullptr, &app, &cont)) return rv;
  gm_sc_key* k = nullptr;
  // Under first_key, a full token gives up the hidden container's first key, which fails with
  // SAR_NO_ROOM when that container holds none.
  if (ULONG rv = new_session_key(dev, app, cont, key, k_sm4_ecb, evict_rule::first_key, &k))
    return rv;
  const uint32_t key_id = k->get_key_id();

  BLOCKCIPHERPARAM p{};
  // iv is 16 bytes (checked non-null above); the copy is wiped right after start_mac.
  std::memcpy(p.IV, iv, 16);
  p.IVLen = 16;
  p.PaddingType = 0;
  gm_sc_mac* m = nullptr;
  // If start_mac fails, m stays null and the cleanup below still runs for the key.
  ULONG rv = start_mac(dev, app, cont, k, p, &m);
  OPENSSL_cleanse(p.IV, sizeof p.IV);
  unsigned char mac[k_mac_answer_max];
  int n = sizeof mac;
  if (rv == SAR_OK) {
    mac_ref ref{dev, app, cont, m};
    rv = update_pieces(ref, data, len);
    if (rv == SAR_OK) rv = mac_final_into(ref, mac, &n);
    // A MAC must have its 4 bytes; anything shorter would send garbage.
    if (rv == SAR_OK && n < k_mac_len) rv = SAR_FAIL;
  }
  // The key and its MAC context go whatever happened, so the hidden
  // container does not fill up call by call.
  if (destroy_key_everywhere(dev, app, cont, key_id) != RX_APP_OK) {
    // The token kept the key; our objects go all the same.
    cont->remove_session_key(k->get_handle());
    if (m) cont->remove_mac_key(m->get_handle());
  }
  // Only the first k_mac_len bytes go out, and only on success; on failure `out` is left as it
  // was.
  if (rv == SAR_OK) std::memcpy(out, mac, k_mac_len);
  // The local MAC copy is wiped on every path.
  OPENSSL_cleanse(mac, sizeof mac);
  return rv;
}

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

RX_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  // skf_call runs the internal function under the common wrapper and returns its code.
  return skf_call([&] { return mac_init(hKey, pMacParam, phMac); });
}
RX_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                        ULONG* pulMacLen) {
  return skf_call([&] { return mac_one_shot(hMac, pbData, ulDataLen, pbMacData, pulMacLen); });
}
RX_EXPORT ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return skf_call([&] { return mac_update(hMac, pbData, ulDataLen); });
}
RX_EXPORT ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return skf_call([&] { return mac_final(hMac, pbMacData, pulMacDataLen); });
}

ULONG SKF_MacGen(DEVHANDLE hDev, const BYTE* pbKey, const BYTE* pbIV, const BYTE* pbData,
                 ULONG ulDataLen, BYTE* pbMac) {
  // The unlocked wrapper is used because this helper runs inside a caller's token API call.
  return skf_call_unlocked([&] { return mac_gen(hDev, pbKey, pbIV, pbData, ulDataLen, pbMac); });
}
}
