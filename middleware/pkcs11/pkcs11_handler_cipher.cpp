// Symmetric ciphers with keys imported into the token for one operation,
// symmetric key generation from the token's random numbers, and digests on
// the token.
#include <atomic>
#include <cstring>

#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_token.h"
#include "skf.h"
#include "skf_crypto.h"

namespace rx {
namespace p11 {

namespace {

// The room of a caller's output buffer as the token API's 32-bit length:
// a larger buffer is as good as the largest the token API can name (never
// cut to its low 32 bits, which would call a big buffer too small).
ULONG out_room(CK_ULONG n) { return n > 0xFFFFFFFFul ? 0xFFFFFFFFul : static_cast<ULONG>(n); }

// abandon_token_handles sets this flag; while it is true, handler destructors leave token handles
// unclosed, and resume_token_handles clears it.
std::atomic<bool> g_abandoned{false};

// Only the buffer-size code is translated; every other token code is returned unchanged as the
// CK_RV.
CK_RV cipher_result(ULONG rv) { return rv == SAR_BUFFER_TOO_SMALL ? CKR_BUFFER_TOO_SMALL : rv; }

// AES keys of 24 and 32 bytes have identifiers of their own.
ULONG alg_for_key(const pkcs11_algo& algo, size_t key_len) {
  // Only the low hex digit of the id is kept, so 0x80000112 with a 32-byte key gives 0x80000142.
  // 16-byte keys keep the given id.
  if (algo.alg_id == 0x80000111 || algo.alg_id == 0x80000112) {
    const ULONG mode = algo.alg_id & 0xF;
    if (key_len == 24) return 0x80000120 | mode;
    if (key_len == 32) return 0x80000140 | mode;
  }
  return static_cast<ULONG>(algo.alg_id);
}

// The key length every algorithm of the token takes.
bool key_len_ok(const pkcs11_algo& algo, size_t n) {
  // Every id not listed here takes exactly 16 bytes.
  switch (algo.alg_id) {
    case 0x80000211: case 0x80000212: return n == 8;
    case 0x80000241: case 0x80000242: return n == 24;
    case 0x80000111: case 0x80000112: return n == 16 || n == 24 || n == 32;
    default: return n == 16;
  }
}

}  // namespace

void abandon_token_handles() { g_abandoned = true; }
void resume_token_handles() { g_abandoned = false; }

pkcs11_token_cryption_handler::~pkcs11_token_cryption_handler() {
  if (g_abandoned) return;
  release_handles();
}

pkcs11_token_digest_handler::~pkcs11_token_digest_handler() {
  if (g_abandoned) return;
  close();
}

void pkcs11_token_cryption_handler::release_handles() {
  // Only a handle this handler made by importing a key is closed. A handle taken from the key
  // object is left open.
  if (key_ != nullptr && release_) (void)SKF_CloseHandle(key_);
  key_ = nullptr;
  release_ = false;
}

CK_RV pkcs11_token_cryption_handler::init(bool enc, const pkcs11_algo& algo, const uint8_t* iv,
                                          CK_ULONG iv_len, pkcs11_object& key) {
  const pkcs11_attribute* v = key.find_attribute(CKA_VALUE);
  if (v != nullptr) {
    // Lengths over 64 are refused before the copy into the 64-byte buffer.
    if (v->size() > 64) return CKR_KEY_SIZE_RANGE;
    if (!key_len_ok(algo, v->size())) return CKR_KEY_SIZE_RANGE;
    // The imported key of a previous operation is closed before a new one is made.
    release_handles();
    DEVHANDLE d = nullptr;
    if (CK_RV rv = handler_device(token_, &d)) return rv;
    // The device's own session-key container takes the key.
    uint8_t buf[64] = {};
    // The key is copied into a zeroed buffer, which is wiped right after the import whether it
    // succeeded or not.
    std::memcpy(buf, v->value(), v->size());
    HANDLE h = nullptr;
    const ULONG rv = SKF_SetSymmKey(d, buf, alg_for_key(algo, v->size()), &h);
    secure_wipe(buf, sizeof buf);
    if (rv != SAR_OK) return rv;
    key_ = h;
    release_ = true;
  } else {
    CK_ULONG h = 0;
    // Without a value, the key must carry a nonzero handle in VCOS_CKA_GM_HANDLE; 0 counts as
    // none.
    if (!key.get_ulong(VCOS_CKA_GM_HANDLE, &h) || h == 0) return CKR_KEY_HANDLE_INVALID;
    release_handles();
    key_ = reinterpret_cast<HANDLE>(h);
    release_ = false;
  }
  if (iv_len > MAX_IV_LEN) return CKR_MECHANISM_PARAM_INVALID;
  BLOCKCIPHERPARAM p{};
  if (iv_len != 0) std::memcpy(p.IV, iv, iv_len);
  p.IVLen = static_cast<ULONG>(iv_len);
  p.PaddingType = static_cast<ULONG>(algo.padding);
  // The algorithm's padding type and FeedBitLen 0 go to the token together with the IV.
  p.FeedBitLen = 0;
  const ULONG rv = enc ? SKF_EncryptInit(key_, p) : SKF_DecryptInit(key_, p);
  // A failed init leaves no key handle, so later calls get CKR_OPERATION_NOT_INITIALIZED.
  if (rv != SAR_OK) release_handles();
  return rv;
}

CK_RV pkcs11_token_cryption_handler::encrypt_init(const pkcs11_algo& algo, const uint8_t* iv,
                                                  CK_ULONG iv_len, pkcs11_object& key) {
  return init(true, algo, iv, iv_len, key);
}

CK_RV pkcs11_token_cryption_handler::decrypt_init(const pkcs11_algo& algo, const uint8_t* iv,
                                                  CK_ULONG iv_len, pkcs11_object& key) {
  return init(false, algo, iv, iv_len, key);
}

CK_RV pkcs11_token_cryption_handler::encrypt(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                             CK_ULONG* out_len, bool hs) {
  // key_ is null before init and after a finished operation.
  if (key_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  BYTE* i = const_cast<uint8_t*>(in);
  const ULONG rv = hs ? SKF_EncryptHS(key_, i, static_cast<ULONG>(n), out, &len)
                      : SKF_Encrypt(key_, i, static_cast<ULONG>(n), out, &len);
  *out_len = len;
  // A successful call with an output buffer ends the operation and frees the key. A length query
  // with out == nullptr keeps the key for the real call.
  if (rv == SAR_OK && out != nullptr) release_handles();
  return cipher_result(rv);
}

CK_RV pkcs11_token_cryption_handler::encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                                    CK_ULONG* out_len, bool hs) {
  if (key_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  BYTE* i = const_cast<uint8_t*>(in);
  const ULONG rv = hs ? SKF_EncryptUpdateHS(key_, i, static_cast<ULONG>(n), out, &len)
                      : SKF_EncryptUpdate(key_, i, static_cast<ULONG>(n), out, &len);
  *out_len = len;
  // An update never releases the key, since more updates or a final follow.
  return cipher_result(rv);
}

CK_RV pkcs11_token_cryption_handler::encrypt_final(uint8_t* out, CK_ULONG* out_len) {
  if (key_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  const ULONG rv = SKF_EncryptFinal(key_, out, &len);
  *out_len = len;
  if (rv == SAR_OK && out != nullptr) release_handles();
  return cipher_result(rv);
}

CK_RV pkcs11_token_cryption_handler::decrypt(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                             CK_ULONG* out_len, bool hs) {
  if (key_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  BYTE* i = const_cast<uint8_t*>(in);
  const ULONG rv = hs ? SKF_DecryptHS(key_, i, static_cast<ULONG>(n), out, &len)
                      : SKF_Decrypt(key_, i, static_cast<ULONG>(n), out, &len);
  *out_len = len;
  if (rv == SAR_OK && out != nullptr) release_handles();
  return cipher_result(rv);
}

CK_RV pkcs11_token_cryption_handler::decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                                    CK_ULONG* out_len, bool hs) {
  if (key_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  BYTE* i = const_cast<uint8_t*>(in);
  const ULONG rv = hs ? SKF_DecryptUpdateHS(key_, i, static_cast<ULONG>(n), out, &len)
                      : SKF_DecryptUpdate(key_, i, static_cast<ULONG>(n), out, &len);
  *out_len = len;
  return cipher_result(rv);
}

CK_RV pkcs11_token_cryption_handler::decrypt_final(uint8_t* out, CK_ULONG* out_len) {
  if (key_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  const ULONG rv = SKF_DecryptFinal(key_, out, &len);
  *out_len = len;
  if (rv == SAR_OK && out != nullptr) release_handles();
  return cipher_result(rv);
}

CK_RV pkcs11_token_cryption_handler::generate_symmetric_key2(pkcs11_object& key,
                                                             const pkcs11_algo& algo) {
  // Any size from 1 to 256 bytes passes here; the size for each algorithm comes from
  // generated_size in generate_key.
  if (algo.key_size == 0 || algo.key_size > 256) return CKR_KEY_SIZE_RANGE;
  DEVHANDLE d = nullptr;
  if (CK_RV rv = handler_device(token_, &d)) return rv;
  std::vector<uint8_t> v(algo.key_size);
  // The key value is taken directly from the token's random numbers.
  if (ULONG rv = SKF_GenRandom(d, v.data(), static_cast<ULONG>(v.size()))) return rv;
  key.set_attribute(CKA_VALUE, v.data(), v.size());
  secure_wipe(v.data(), v.size());
  key.set_ulong(CKA_VALUE_LEN, algo.key_size);
  key.set_bool(CKA_LOCAL, true);
  // Handle 0 marks that there is no token key handle; init checks CKA_VALUE first and imports from
  // it.
  key.set_ulong(VCOS_CKA_GM_HANDLE, 0);
  return CKR_OK;
}

// ---- digests ----

void pkcs11_token_digest_handler::close() {
  if (hash_ != nullptr) (void)SKF_CloseHandle(hash_);
  hash_ = nullptr;
}

CK_RV pkcs11_token_digest_handler::digest_init(const pkcs11_algo& algo) {
  // A digest left open by an earlier init is closed first.
  close();
  DEVHANDLE d = nullptr;
  if (CK_RV rv = handler_device(token_, &d)) return rv;
  HANDLE h = nullptr;
  // The token API's reason, not a bare 1 (which would read as CKR_CANCEL).
  if (ULONG rv = SKF_DigestInit(d, static_cast<ULONG>(algo.alg_id), nullptr, nullptr, 0, &h))
    return rv;
  hash_ = h;
  return CKR_OK;
}

CK_RV pkcs11_token_digest_handler::digest_update(const uint8_t* in, CK_ULONG n) {
  if (hash_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  return SKF_DigestUpdate(hash_, const_cast<uint8_t*>(in), static_cast<ULONG>(n));
}

CK_RV pkcs11_token_digest_handler::digest(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                          CK_ULONG* out_len) {
  if (hash_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  const ULONG rv = SKF_Digest(hash_, const_cast<uint8_t*>(in), static_cast<ULONG>(n), out, &len);
  *out_len = len;
  // With out given, the handle is closed after the call; a length query keeps it open.
  if (out != nullptr) close();
  return rv;
}

CK_RV pkcs11_token_digest_handler::digest_final(uint8_t* out, CK_ULONG* out_len) {
  if (hash_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  ULONG len = out_room(*out_len);
  const ULONG rv = SKF_DigestFinal(hash_, out, &len);
  *out_len = len;
  // digest_final closes the handle only after a successful call that has an output buffer.
  if (rv == SAR_OK && out != nullptr) close();
  return rv;
}

}  // namespace p11
}  // namespace rx
