/*
 * Implements the session key, MAC and digest handle objects. Each constructor tags its object with
 * a handle type through init_handle. The session key keeps its IV and key value in fixed buffers,
 * which OPENSSL_cleanse wipes on every replacement and on destruction. Its length helpers derive
 * results from the algorithm's block size, the mode bits and the padding type.
 */
#include "token_api/gm_sc_key.h"

#include <openssl/crypto.h>

#include <cstring>

#include "rx7100_app.h"

gm_sc_key::gm_sc_key(uint32_t key_id, uint32_t alg_id) : key_id_(key_id), alg_id_(alg_id) {
  init_handle(HT_SESSION_KEY);
  // The stream's piece size is get_max_transmit_len, or 1024 when that reports 0 or less.
  stream_.set_max_piece(static_cast<size_t>(get_max_transmit_len() > 0 ? get_max_transmit_len() : 1024));
}

gm_sc_key::~gm_sc_key() {
  OPENSSL_cleanse(iv_, sizeof iv_);
  OPENSSL_cleanse(key_value_, sizeof key_value_);
  (void)reserved_;
}

bool gm_sc_key::set_key_value(const unsigned char* v, size_t n) {
  // A length beyond the buffer, or a null pointer with a non-zero length, is refused and the old
  // value stays; n 0 clears the key.
  if (n > sizeof key_value_ || (!v && n > 0)) return false;
  OPENSSL_cleanse(key_value_, sizeof key_value_);
  if (n > 0) std::memcpy(key_value_, v, n);
  key_value_len_ = static_cast<uint32_t>(n);
  return true;
}

// Ids not listed here get 16.
int gm_sc_key::get_key_size(uint32_t alg_id) {
  switch (alg_id) {
    case 0x80000121:
    case 0x80000122:
    case 0x80000241:
    case 0x80000242:
      return 24;
    case 0x80000141:
    case 0x80000142:
      return 32;
    case 0x80000211:
    case 0x80000212:
      return 8;
    default:
      return 16;
  }
}

int gm_sc_key::get_block_size(uint32_t alg_id) {
  switch (alg_id) {
    case 0x80000211:
    case 0x80000212:
    case 0x80000221:
    case 0x80000222:
    case 0x80000241:
    case 0x80000242:
      return 8;
    default:
      return 16;
  }
}

bool gm_sc_key::set_iv(const unsigned char* iv, size_t n) {
  if (n > k_max_iv || (!iv && n)) return false;
  OPENSSL_cleanse(iv_, sizeof iv_);
  if (n) std::memcpy(iv_, iv, n);
  iv_len_ = static_cast<uint32_t>(n);
  return true;
}

size_t gm_sc_key::get_padding_result_len(size_t n) const {
  const size_t bs = static_cast<size_t>(get_block_size());
  // With 16-byte blocks and padding 1, n 32 gives 48 and n 20 gives 32; without padding, n 20 also
  // gives 32.
  if (padding_ == 1 && n % bs == 0) return n + bs;
  return (n + bs - 1) / bs * bs;
}

size_t gm_sc_key::get_block_align_result_len(size_t n) const {
  const size_t bs = static_cast<size_t>(get_block_size());
  // With 16-byte blocks, n 20 gives 16 and n 15 gives 0.
  return n / bs * bs;
}

bool gm_sc_key::check_alg_data_len(size_t n) const {
  const uint32_t m = get_mode();
  // Only modes 1 and 2 demand whole blocks; any other mode, or padding type 1, accepts every
  // length.
  if (padding_ != 1 && (m == 1 || m == 2) && n % static_cast<size_t>(get_block_size()) != 0)
    return false;
  return true;
}

bool gm_sc_key::check_iv_len(size_t n) const {
  switch (alg_id_) {
    case 0x102: case 0x104: case 0x108:
    case 0x202: case 0x204: case 0x208:
    case 0x402: case 0x404: case 0x408:
      // The listed ids need an IV of exactly one block; every other id accepts any length.
      return n == static_cast<size_t>(get_block_size());
    default:
      return true;
  }
}

size_t gm_sc_key::get_decrypt_data_len() const {
  const size_t len = stream_.get_block_data_len();
  if (padding_ != 1) return len;
  const size_t bs = static_cast<size_t>(get_block_size());
  // The last block stays buffered, also when the piece is cut short.
  if (stream_.get_data_len() - len >= bs) return len;
  return len >= bs ? len - bs : 0;
}

gm_sc_mac::gm_sc_mac(uint32_t key_id, uint32_t alg_id, uint32_t cont_id)
    : key_id_(key_id), alg_id_(alg_id), cont_id_(cont_id) {
  init_handle(HT_MAC);
}

gm_sc_digest::gm_sc_digest(uint32_t alg_id) : alg_id_(alg_id) { init_handle(HT_DIGEST); }

// Id 4 is sent as 3; every other id passes through unchanged.
uint32_t gm_sc_digest::get_dev_alg_id() const { return alg_id_ == 4 ? 3 : alg_id_; }

int gm_sc_digest::get_block_size() const {
  switch (alg_id_) {
    case 1:
    case 3:
    case 4:
      return 32;
    case 2:
      return 20;
    case 0x81:
      return 16;
    case 0x82:
      return 48;
    case 0x83:
      return 64;
    default:
      // An unknown id yields 0.
      return 0;
  }
}
