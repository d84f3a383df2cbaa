// Symmetric encryption and decryption on the token: SKF_EncryptInit ...
// SKF_DecryptFinal and the high-speed forms.
//
// The key's stream buffers input; whole-block pieces of at most the
// maximum transmit length go to the update commands, the rest to the final
// command (the token pads and unpads). Each piece's answer is bounded by the
// piece size plus one block before it is appended.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_crypto.h"
#include "skf.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_keys.h"

namespace rx {
namespace skf {

namespace {

// Output gathered from the pieces; wiped when it goes.
struct out_buffer {
  // Holds the output gathered across every piece of one call. The destructor wipes it on every
  // return path, errors included, before the vector frees the memory.
  std::vector<unsigned char> v;
  ~out_buffer() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

using crypt_fn = int (*)(void*, int, int, int, const unsigned char*, int, unsigned char*, int*);

// One command with one piece; its answer appended to `out`.
ULONG run_piece(crypt_fn fn, const key_ref& k, const unsigned char* data, size_t n,
                out_buffer* out) {
  const size_t bs = static_cast<size_t>(k.key->get_block_size());
  // The answer buffer is the piece plus two blocks. For example, n = 1024 and bs = 16 give 1056
  // bytes.
  std::vector<unsigned char> piece(n + 2 * bs);
  // On entry, got is the capacity of piece; the command sets it to the number of bytes it wrote.
  int got = static_cast<int>(piece.size());
  const int r = fn(k.dev->get_transport(), k.app->get_app_id(), static_cast<int>(k.cont->get_cont_id()),
                   static_cast<int>(k.key->get_key_id()), data, static_cast<int>(n), piece.data(), &got);
  if (r != RX_APP_OK) {
    // The scratch piece is wiped on failure too, since the command may already have written part
    // of an answer into it.
    OPENSSL_cleanse(piece.data(), piece.size());
    return app_result_to_sar(r);
  }
  // Only the `got` bytes reported by the command are appended. The rest of the scratch buffer is
  // discarded after wiping.
  out->v.insert(out->v.end(), piece.data(), piece.data() + got);
  OPENSSL_cleanse(piece.data(), piece.size());
  return SAR_OK;
}

// Sends pieces while `piece_len()` gives a length.
template <class PieceLen>
ULONG send_pieces(crypt_fn fn, const key_ref& k, PieceLen piece_len, out_buffer* out) {
  gm_stream_mgr& s = k.key->stream();
  // piece_len() is asked again after each pop. The loop ends once it returns 0, and any bytes left
  // stay in the key's stream for a later update or final call.
  for (size_t n = piece_len(); n > 0; n = piece_len()) {
    if (ULONG rv = run_piece(fn, k, s.get_data_ptr(), n, out)) return rv;
    // Data leaves the stream only after its piece succeeded. On an error the unsent piece stays
    // buffered.
    s.pop_data(n);
  }
  return SAR_OK;
}

// Sends everything buffered as the final command.
ULONG send_final(crypt_fn fn, const key_ref& k, out_buffer* out) {
  gm_stream_mgr& s = k.key->stream();
  const size_t n = s.get_data_len();
  // The final command runs even when n is 0, so the token can still answer the final step with
  // nothing buffered.
  if (ULONG rv = run_piece(fn, k, s.get_data_ptr(), n, out)) return rv;
  s.pop_data(n);
  return SAR_OK;
}

ULONG deliver(const out_buffer& out, BYTE* buf, ULONG* len) {
  // When the gathered output is larger than the caller's buffer, only the needed size is reported;
  // nothing is copied.
  if (out.v.size() > *len) {
    *len = static_cast<ULONG>(out.v.size());
    return SAR_BUFFER_TOO_SMALL;
  }
  // memcpy is skipped for empty output, so a zero-length result never touches buf.
  if (!out.v.empty()) std::memcpy(buf, out.v.data(), out.v.size());
  *len = static_cast<ULONG>(out.v.size());
  return SAR_OK;
}

// The needed length answered for a null buffer or a short one.
ULONG size_answer(size_t need, BYTE* buf, ULONG* len, bool* done) {
  *done = true;
  // A null output buffer is a size query. The length is returned with SAR_OK and done is set, so
  // the caller returns before the key's stream is touched.
  if (!buf) {
    *len = static_cast<ULONG>(need);
    return SAR_OK;
  }
  if (*len < need) {
    *len = static_cast<ULONG>(need);
    return SAR_BUFFER_TOO_SMALL;
  }
  *done = false;
  return SAR_OK;
}

// Modes 4 and 8 take any data length. Every other mode must decrypt whole blocks.
bool stream_mode(const gm_sc_key& k) { return k.get_mode() == 4 || k.get_mode() == 8; }

// push_data returns false when the stream cannot take the input; callers turn that into
// SAR_MEMORYERR.
bool push(gm_sc_key& key, const BYTE* data, ULONG n) { return key.stream().push_data(data, n); }

ULONG init(HANDLE h, const BLOCKCIPHERPARAM& p, bool encrypt) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  // The IV field holds 32 bytes; a longer length would read past it.
  if (p.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
  // The IV length is checked against the key only for encryption. Decryption accepts any length up
  // to MAX_IV_LEN.
  if (encrypt && !k.key->check_iv_len(p.IVLen)) return SAR_INVALIDPARAMERR;
  void* t = k.dev->get_transport();
  // High speed is enabled only for encryption, and the result of that command is ignored.
  if (encrypt) app_dev_enable_high_speed(t, 1);
  auto fn = encrypt ? app_encrypt_init : app_decrypt_init;
  const int r = fn(t, k.app->get_app_id(), static_cast<int>(k.cont->get_cont_id()),
                   static_cast<int>(k.key->get_key_id()), p.IV, static_cast<int>(p.IVLen),
                   p.PaddingType, p.FeedBitLen);
  if (r != RX_APP_OK) return app_result_to_sar(r);
  // The padding type is stored only after the token accepted the init. get_padding_result_len
  // later uses it for size answers.
  k.key->set_padding_type(p.PaddingType);
  // The stream holds twice the device's maximum transmit length, in block units. For example, a
  // maximum of 4096 gives 8192 bytes with bs as the granule.
  k.key->stream().init(2 * static_cast<size_t>(k.dev->get_max_transmit_len()),
                       static_cast<size_t>(k.key->get_block_size()));
  return SAR_OK;
}

ULONG encrypt(HANDLE h, const BYTE* in, ULONG n, BYTE* out, ULONG* out_len) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out_len), buf_ok(in, n))) return rv;
  // The data length is checked before the size answer, so even a size query for a refused length
  // fails.
  if (!k.key->check_alg_data_len(n)) return SAR_INVALIDPARAMERR;
  bool done = false;
  // A one-shot encryption's size is the padded length of n. A size query returns here, leaving the
  // stream as it was.
  ULONG rv = size_answer(k.key->get_padding_result_len(n), out, out_len, &done);
  if (done) return rv;
  if (!push(*k.key, in, n)) return SAR_MEMORYERR;
  out_buffer o;
  gm_stream_mgr& s = k.key->stream();
  // Whole-block pieces go through the update command, and whatever remains goes to the final
  // command, which pads.
  if ((rv = send_pieces(app_encrypt_update, k, [&s] { return s.get_block_data_len(); }, &o))) return rv;
  if ((rv = send_final(app_encrypt_final, k, &o))) return rv;
  // The stream is released only after both commands succeed. On an error, any data not yet sent
  // stays buffered.
  s.release();
  return deliver(o, out, out_len);
}

ULONG encrypt_update(HANDLE h, const BYTE* in, ULONG n, BYTE* out, ULONG* out_len) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out_len), buf_ok(in, n))) return rv;
  gm_stream_mgr& s = k.key->stream();
  bool done = false;
  // The size covers the bytes already buffered plus the new input, because buffered bytes leave
  // with this call's output.
  ULONG rv = size_answer(k.key->get_block_align_result_len(s.get_data_len() + n), out, out_len, &done);
  if (done) return rv;
  if (!push(*k.key, in, n)) return SAR_MEMORYERR;
  out_buffer o;
  // No final command runs here. Bytes short of a whole block stay buffered for the next update or
  // final call.
  if ((rv = send_pieces(app_encrypt_update, k, [&s] { return s.get_block_data_len(); }, &o))) return rv;
  return deliver(o, out, out_len);
}

ULONG encrypt_final(HANDLE h, BYTE* out, ULONG* out_len) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out_len))) return rv;
  gm_stream_mgr& s = k.key->stream();
  bool done = false;
  ULONG rv = size_answer(k.key->get_padding_result_len(s.get_data_len()), out, out_len, &done);
  if (done) return rv;
  // Unlike encrypt, the length check comes after the size answer, so a size query succeeds even
  // for data the check would refuse.
  if (!k.key->check_alg_data_len(s.get_data_len())) return SAR_INVALIDPARAMERR;
  out_buffer o;
  // The buffer can exceed one update piece, so whole-block pieces are sent first and the final
  // command gets the rest.
  if ((rv = send_pieces(app_encrypt_update, k, [&s] { return s.get_block_data_len(); }, &o))) return rv;
  if ((rv = send_final(app_encrypt_final, k, &o))) return rv;
  s.release();
  return deliver(o, out, out_len);
}

ULONG decrypt(HANDLE h, const BYTE* in, ULONG n, BYTE* out, ULONG* out_len) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out_len), buf_ok(in, n))) return rv;
  bool done = false;
  // Decryption asks for a buffer as long as its input, since the answer is the input less any
  // padding.
  ULONG rv = size_answer(n, out, out_len, &done);
  if (done) return rv;
  // Stream modes take any length; block modes whole blocks.
  if (!stream_mode(*k.key) && n % static_cast<ULONG>(k.key->get_block_size()) != 0)
    return SAR_INDATALENERR;
  if (!push(*k.key, in, n)) return SAR_MEMORYERR;
  out_buffer o;
  gm_sc_key* key = k.key;
  // The key pointer is captured so that get_decrypt_data_len chooses each piece length from the
  // key's current state.
  if ((rv = send_pieces(app_decrypt_update, k, [key] { return key->get_decrypt_data_len(); }, &o)))
    return rv;
  if ((rv = send_final(app_decrypt_final, k, &o))) return rv;
  k.key->stream().release();
  return deliver(o, out, out_len);
}

ULONG decrypt_update(HANDLE h, const BYTE* in, ULONG n, BYTE* out, ULONG* out_len) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out_len), buf_ok(in, n))) return rv;
  gm_stream_mgr& s = k.key->stream();
  bool done = false;
  // As with encryption, the size covers the buffered bytes plus the new input.
  ULONG rv = size_answer(k.key->get_block_align_result_len(s.get_data_len() + n), out, out_len, &done);
  if (done) return rv;
  if (!push(*k.key, in, n)) return SAR_MEMORYERR;
  out_buffer o;
  gm_sc_key* key = k.key;
  if ((rv = send_pieces(app_decrypt_update, k, [key] { return key->get_decrypt_data_len(); }, &o)))
    return rv;
  return deliver(o, out, out_len);
}

ULONG decrypt_final(HANDLE h, BYTE* out, ULONG* out_len) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(out_len))) return rv;
  gm_stream_mgr& s = k.key->stream();
  const size_t bs = static_cast<size_t>(k.key->get_block_size());
  bool done = false;
  // The size asked for is everything buffered, since the final command answers for all of it.
  ULONG rv = size_answer(s.get_data_len(), out, out_len, &done);
  if (done) return rv;
  if (!stream_mode(*k.key) && s.get_data_len() % bs != 0) return SAR_INDATALENERR;
  out_buffer o;
  // All but the last block (or the partial rest of a stream mode).
  auto before_last = [&s, bs] {
    const size_t len = s.get_data_len();
    if (len <= bs) return size_t{0};
    const size_t whole = (len - 1) / bs * bs;
    const size_t piece = s.get_block_data_len();
    // The value is capped at get_block_data_len, so no update piece is longer than the stream
    // would otherwise release.
    return whole < piece ? whole : piece;
  };
  if ((rv = send_pieces(app_decrypt_update, k, before_last, &o))) return rv;
  if ((rv = send_final(app_decrypt_final, k, &o))) return rv;
  s.release();
  return deliver(o, out, out_len);
}

// The high-speed forms need a device with a high-speed command size; no
// transport of this platform has one.
ULONG hs_init(HANDLE h, const BLOCKCIPHERPARAM& p, bool encrypt) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  if (p.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
  if (encrypt && !k.key->check_iv_len(p.IVLen)) return SAR_INVALIDPARAMERR;
  // No device command is sent here. The IV, padding type and first-piece flag are kept on the key
  // object, and the stream is sized as in init.
  k.key->set_iv(p.IV, p.IVLen);
  k.key->set_padding_type(p.PaddingType);
  k.key->set_first_piece(1);
  k.key->stream().init(2 * static_cast<size_t>(k.dev->get_max_transmit_len()),
                       static_cast<size_t>(k.key->get_block_size()));
  return SAR_OK;
}

ULONG hs_data(HANDLE h) {
  key_ref k = find_key(h);
  if (!k.key) return SAR_INVALIDHANDLEERR;
  // After the handle check, every high-speed data call fails with SAR_NOTSUPPORTYETERR.
  return SAR_NOTSUPPORTYETERR;
}

}  // namespace

// These wrappers lie outside the anonymous namespace so that other internal code can reach init
// and decrypt without entering skf_call again.
ULONG cipher_init(HANDLE h, const BLOCKCIPHERPARAM& p, bool encrypt) { return init(h, p, encrypt); }

ULONG cipher_decrypt(HANDLE h, const BYTE* in, ULONG n, BYTE* out, ULONG* out_len) {
  return decrypt(h, in, n, out, out_len);
}

}  // namespace skf
}  // namespace rx

using namespace rx::skf;

extern "C" {

RX_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return skf_call([&] { return init(hKey, EncryptParam, true); });
}
RX_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return skf_call([&] { return init(hKey, DecryptParam, false); });
}
RX_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                            ULONG* pulEncryptedLen) {
  return skf_call([&] { return encrypt(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}
RX_EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                  BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return skf_call(
      [&] { return encrypt_update(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}
RX_EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return skf_call([&] { return encrypt_final(hKey, pbEncryptedData, pulEncryptedDataLen); });
}
RX_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                            BYTE* pbData, ULONG* pulDataLen) {
  return skf_call([&] { return decrypt(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}
RX_EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                  BYTE* pbData, ULONG* pulDataLen) {
  return skf_call(
      [&] { return decrypt_update(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}
RX_EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return skf_call([&] { return decrypt_final(hKey, pbDecryptedData, pulDecryptedDataLen); });
}

RX_EXPORT ULONG SKF_EncryptInitHS(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return skf_call([&] { return hs_init(hKey, EncryptParam, true); });
}
RX_EXPORT ULONG SKF_DecryptInitHS(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return skf_call([&] { return hs_init(hKey, DecryptParam, false); });
}
// The data parameters are unnamed and ignored; only the key handle is looked at.
RX_EXPORT ULONG SKF_EncryptHS(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
  return skf_call([&] { return hs_data(hKey); });
}
RX_EXPORT ULONG SKF_EncryptUpdateHS(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
  return skf_call([&] { return hs_data(hKey); });
}
RX_EXPORT ULONG SKF_EncryptFinalHS(HANDLE hKey, BYTE*, ULONG*) {
  return skf_call([&] { return hs_data(hKey); });
}
RX_EXPORT ULONG SKF_DecryptHS(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
  return skf_call([&] { return hs_data(hKey); });
}
RX_EXPORT ULONG SKF_DecryptUpdateHS(HANDLE hKey, BYTE*, ULONG, BYTE*, ULONG*) {
  return skf_call([&] { return hs_data(hKey); });
}
RX_EXPORT ULONG SKF_DecryptFinalHS(HANDLE hKey, BYTE*, ULONG*) {
  return skf_call([&] { return hs_data(hKey); });
}
}
