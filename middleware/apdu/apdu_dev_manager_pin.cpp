// apdu_dev_manager: the PIN commands.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "apdu/apdu_dev_manager.h"
#include "token_api/mac_sm4.h"

namespace {

// Only the first 8 bytes of `random` are encrypted, so the caller must supply at least that many
// readable bytes.
constexpr int kRandomUsed = 8;
// Shorter PINs are zero-padded to this length before hashing, and the change key always hashes
// exactly this many bytes.
constexpr int kMinHashed = 16;
// Length of the MAC tag appended after the encrypted block.
constexpr int kMacLen = 4;

// Hashes `n` bytes with SHA-1 and copies the first 16 digest bytes into `key`. On failure `key` is
// left untouched. The digest buffer is wiped on both paths.
bool sha1_prefix(const unsigned char* data, size_t n, unsigned char key[16]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  const bool ok = EVP_Digest(data, n, digest, &dlen, EVP_sha1(), nullptr) == 1 && dlen >= 16;
  if (ok) std::memcpy(key, digest, 16);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

// Accepts 0-65535, the range of the two-byte app id field written by put_app_id.
bool app_id_ok(int app_id) { return app_id >= 0 && app_id <= 0xFFFF; }
bool pin_type_ok(int t) { return t == 0 || t == 1; }

// Writes the app id high byte first.
void put_app_id(std::vector<unsigned char>& d, int app_id) {
  d.push_back(static_cast<unsigned char>(app_id >> 8));
  d.push_back(static_cast<unsigned char>(app_id & 0xFF));
}

// Clears the vector's bytes when it leaves scope, so the encrypted PIN block and MAC do not remain
// in freed memory.
struct wiped_vec {
  std::vector<unsigned char> v;
  ~wiped_vec() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

// A zero-initialised 16-byte key that is wiped when it leaves scope, on every return path.
struct wiped_key {
  unsigned char b[16] = {};
  ~wiped_key() { OPENSSL_cleanse(b, sizeof b); }
};

// A record carrying `data` (wiped by the caller's vector).
apdu* with_data(apdu* a, const std::vector<unsigned char>& data) {
  // Sets the data on the given record and hands the same record back, so the builders can
  // construct and fill it in one expression.
  a->set_lc_data(data.data(), static_cast<int>(data.size()));
  return a;
}

// Padding mode 0 (always), the mode the token checks, whatever the MAC
// module's process-wide mode is.
bool local_mac_fn(void*, const unsigned char key[16], const unsigned char iv[16],
                  const unsigned char* data, int len, unsigned char mac[4]) {
  // Always passes padding mode 0 to the MAC module. A nonzero result from the module becomes
  // false, which stops the command.
  return rx::skf::mac_sm4mac_gen_mode(key, iv, data, len, 0, mac) == 0;
}

}  // namespace

// Example: PIN "1234" gives n = 4, so SHA-1 runs over "1234" followed by 12 zero bytes. A 20-byte
// PIN is hashed as its 20 bytes. A PIN longer than 32 bytes is capped by strnlen, so only its
// first 32 bytes count.
bool apdu_dev_manager::pin_verify_key(const char* pin, unsigned char key[16]) {
  if (!pin || !key) return false;
  const size_t n = strnlen(pin, k_pin_max);
  if (n == 0) return false;
  unsigned char buf[k_pin_max] = {};
  std::memcpy(buf, pin, n);
  const size_t hashed = n < static_cast<size_t>(kMinHashed) ? kMinHashed : n;
  const bool ok = sha1_prefix(buf, hashed, key);
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

// Unlike the verify key, this always hashes exactly 16 bytes. Any two PINs that share their first
// 16 bytes therefore get the same change key.
bool apdu_dev_manager::pin_change_key(const char* pin, unsigned char key[16]) {
  if (!pin || !key) return false;
  const size_t n = strnlen(pin, kMinHashed);
  if (n == 0) return false;
  unsigned char buf[kMinHashed] = {};
  std::memcpy(buf, pin, n);
  const bool ok = sha1_prefix(buf, sizeof buf, key);
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

// The context stays null because local_mac_fn ignores it.
apdu_dev_manager::pin_mac apdu_dev_manager::local_mac() {
  pin_mac m;
  m.fn = local_mac_fn;
  return m;
}

// The data is the 2-byte app id followed by the 16-byte block, 18 bytes in all. The PIN is checked
// inside pin_verify_key, after the other arguments.
apdu* apdu_dev_manager::create_apdu_verify_pin(const unsigned char* random, int pin_type,
                                               int app_id, const char* pin) {
  if (!random || !pin_type_ok(pin_type) || !app_id_ok(app_id)) return nullptr;
  wiped_key key;
  if (!pin_verify_key(pin, key.b)) return nullptr;
  int block_len = 0;
  unsigned char* block = sm_encrypt(key.b, random, kRandomUsed, &block_len);
  if (!block) return nullptr;
  apdu* a = nullptr;
  // A block of any other length is wiped and freed, and null is returned.
  if (block_len == 16) {
    wiped_vec data;
    put_app_id(data.v, app_id);
    data.v.insert(data.v.end(), block, block + 16);
    a = with_data(new apdu(APDU_CASE_3E, 0x80, 0x18, 0x00, pin_type, "VerifyPin"), data.v);
  }
  // The block is wiped before std::free on both the success and the rejection paths.
  OPENSSL_cleanse(block, block_len);
  std::free(block);
  return a;
}

// Shared by ChangePin, UnblockPin and ReloadPin. The MAC is computed over the plaintext new PIN
// before it is encrypted. The key is not null-checked here; the callers supply a derived key or
// check it themselves.
apdu* apdu_dev_manager::create_pin_update(int cla, int ins, int p1, int p2, const char* name,
                                          int app_id, const unsigned char key[16],
                                          const unsigned char iv[16], const char* new_pin,
                                          pin_mac mac) {
  if (!new_pin || !iv) return nullptr;
  // A new PIN longer than 64 bytes is silently cut to its first 64 bytes, and both the MAC and the
  // block use that cut text.
  const int n = static_cast<int>(strnlen(new_pin, k_new_pin_max));
  if (n == 0) return nullptr;
  const unsigned char* text = reinterpret_cast<const unsigned char*>(new_pin);
  // Stays four zero bytes when no MAC function is given.
  unsigned char tag[kMacLen] = {};
  // A MAC that cannot be computed stops the command before it is sent.
  if (mac.fn && !mac.fn(mac.ctx, key, iv, text, n, tag)) return nullptr;
  int block_len = 0;
  unsigned char* block = sm_encrypt(key, text, n, &block_len);
  if (!block) return nullptr;
  apdu* a = nullptr;
  // Requires the block to be at most 122 bytes, so app id (2), block and MAC (4) fit within
  // k_pin_cmd_max. A larger block yields null after the block is wiped.
  if (2 + block_len + kMacLen <= k_pin_cmd_max) {
    wiped_vec data;
    put_app_id(data.v, app_id);
    data.v.insert(data.v.end(), block, block + block_len);
    data.v.insert(data.v.end(), tag, tag + kMacLen);
    a = with_data(new apdu(APDU_CASE_3E, cla, ins, p1, p2, name), data.v);
  }
  OPENSSL_cleanse(block, block_len);
  std::free(block);
  return a;
}

apdu* apdu_dev_manager::create_apdu_gen_remote_unlock_request(int len) {
  // Le runs from 1 to 65536, the largest response length an extended command can ask for.
  if (len <= 0 || len > 65536) return nullptr;
  apdu* a = new apdu(APDU_CASE_2E, 0x80, 0x50, 0x01, 0x00, "GenRandom");
  a->set_le(len);
  return a;
}

apdu* apdu_dev_manager::create_apdu_verify_pin_ms(int app_id, int pin_type,
                                                  const unsigned char* bytes, int len) {
  // The caller's bytes are copied unchanged after the app id, giving at most 2 + 254 = 256 bytes
  // of data.
  if (!app_id_ok(app_id) || !pin_type_ok(pin_type) || !bytes || len <= 0 || len > k_ms_verify_max)
    return nullptr;
  wiped_vec data;
  put_app_id(data.v, app_id);
  data.v.insert(data.v.end(), bytes, bytes + len);
  return with_data(new apdu(APDU_CASE_3E, 0x80, 0x18, 0x01, pin_type, "VerifyPin_MS"), data.v);
}

apdu* apdu_dev_manager::create_apdu_change_pin(const unsigned char* iv, int pin_type, int app_id,
                                               const char* old_pin, const char* new_pin,
                                               pin_mac mac) {
  if (!pin_type_ok(pin_type) || !app_id_ok(app_id)) return nullptr;
  wiped_key key;
  // The old PIN is checked here through pin_change_key, and the IV and new PIN are checked in
  // create_pin_update.
  if (!pin_change_key(old_pin, key.b)) return nullptr;
  return create_pin_update(0x84, 0x16, 0x00, pin_type, "ChangePin", app_id, key.b, iv, new_pin,
                           mac);
}

apdu* apdu_dev_manager::create_apdu_change_pin_ms(int app_id, int pin_type,
                                                  const unsigned char* bytes, int len,
                                                  const unsigned char* bytes2, int len2) {
  if (!app_id_ok(app_id) || !pin_type_ok(pin_type) || !bytes || len <= 0 ||
      len > k_ms_bytes_max || !bytes2 || len2 <= 0)
    return nullptr;
  // A longer second item is silently cut to 16 bytes rather than rejected.
  if (len2 > k_ms_second_max) len2 = k_ms_second_max;
  wiped_vec data;
  put_app_id(data.v, app_id);
  data.v.insert(data.v.end(), bytes, bytes + len);
  data.v.insert(data.v.end(), bytes2, bytes2 + len2);
  return with_data(new apdu(APDU_CASE_3E, 0x84, 0x16, 0x01, pin_type, "ChangePin_ms"), data.v);
}

apdu* apdu_dev_manager::create_apdu_unblock_pin(const unsigned char* iv, int app_id,
                                                const char* admin_pin, const char* new_pin,
                                                pin_mac mac) {
  // UnblockPin takes no PIN type, so P2 is fixed at zero.
  if (!app_id_ok(app_id)) return nullptr;
  wiped_key key;
  if (!pin_change_key(admin_pin, key.b)) return nullptr;
  return create_pin_update(0x84, 0x1A, 0x00, 0x00, "UnblockPin", app_id, key.b, iv, new_pin, mac);
}

apdu* apdu_dev_manager::create_apdu_unblock_pin_ms(int app_id, const unsigned char* bytes, int len,
                                                   const char* text) {
  if (!app_id_ok(app_id) || !bytes || len <= 0 || len > k_ms_bytes_max || !text) return nullptr;
  // The text is cut to 16 bytes, and an empty text is rejected.
  const size_t n = strnlen(text, k_ms_second_max);
  if (n == 0) return nullptr;
  wiped_vec data;
  put_app_id(data.v, app_id);
  data.v.insert(data.v.end(), bytes, bytes + len);
  data.v.insert(data.v.end(), text, text + n);
  return with_data(new apdu(APDU_CASE_3E, 0x84, 0x1A, 0x00, 0x01, "UnblockPin_MS"), data.v);
}

apdu* apdu_dev_manager::create_apdu_remote_unblock_pin(int app_id, const unsigned char* bytes,
                                                       int len) {
  if (!app_id_ok(app_id) || !bytes || len <= 0 || len > k_ms_bytes_max) return nullptr;
  wiped_vec data;
  put_app_id(data.v, app_id);
  data.v.insert(data.v.end(), bytes, bytes + len);
  return with_data(new apdu(APDU_CASE_3E, 0x84, 0x1A, 0x01, 0x00, "RemoteUnblockPin"), data.v);
}

apdu* apdu_dev_manager::create_apdu_reload_pin(const unsigned char* key, int app_id,
                                               const char* new_pin, pin_mac mac) {
  if (!key || !app_id_ok(app_id)) return nullptr;
  // The same 16 bytes serve as both the block key and the MAC's initial value.
  return create_pin_update(0xC4, 0x34, 0x00, 0x00, "ReloadPin", app_id, key, key, new_pin, mac);
}

apdu* apdu_dev_manager::create_apdu_get_pin_info(int pin_type, int app_id) {
  if (!pin_type_ok(pin_type) || !app_id_ok(app_id)) return nullptr;
  // A plain vector is enough here because the data holds only the app id.
  std::vector<unsigned char> data;
  put_app_id(data, app_id);
  apdu* a = with_data(new apdu(APDU_CASE_4E, 0x80, 0x14, 0x00, pin_type, "GetPinInfo"), data);
  a->set_le(3);
  return a;
}

apdu* apdu_dev_manager::create_apdu_clear_secure_state(int app_id, int selector) {
  // The selector goes into P1, so it must fit one byte.
  if (!app_id_ok(app_id) || selector < 0 || selector > 0xFF) return nullptr;
  std::vector<unsigned char> data;
  put_app_id(data, app_id);
  return with_data(new apdu(APDU_CASE_3E, 0x80, 0x1C, selector, 0x00, "ClearSecureState"), data);
}
