/*
 * Holds pending bytes as a window from start_ to end_ inside buf_: push_data appends at end_,
 * get_block_data_len says how much of the front is whole blocks within one piece, and pop_data
 * drops that much from the front once it has been used. Each move, shrink or free wipes the bytes
 * it leaves behind.
 */
#include "token_api/gm_stream_mgr.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

void gm_stream_mgr::init(size_t capacity, size_t block_size) {
  release();
  buf_.assign(capacity, 0);
  block_ = block_size;
}

bool gm_stream_mgr::push_data(const unsigned char* data, size_t n) {
  if (n == 0) return true;
  if (!data) return false;
  // Example: a 32-byte buffer with window 10..30 and 20 bytes pushed: the 20 bytes move to the
  // front, then 40 > 32 grows the buffer to 40 + 1024 bytes.
  if (end_ + n > buf_.size()) {
    // Keep the data at the front, then grow to what is needed plus one
    // piece.
    const size_t len = end_ - start_;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, len);
      OPENSSL_cleanse(buf_.data() + len, buf_.size() - len);
      start_ = 0;
      end_ = len;
    }
    if (end_ + n > buf_.size()) {
      std::vector<unsigned char> bigger;
      try {
        bigger.assign(end_ + n + max_piece_, 0);
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (end_) std::memcpy(bigger.data(), buf_.data(), end_);
      if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
      buf_.swap(bigger);
    }
  }
  std::memcpy(buf_.data() + end_, data, n);
  end_ += n;
  return true;
}

size_t gm_stream_mgr::get_block_data_len() const {
  const size_t len = get_data_len();
  if (block_ == 0 || len < block_) return 0;
  // With block 16, 50 bytes give 48, while 2000 bytes exceed the piece and give 1024.
  const size_t whole = len / block_ * block_;
  if (whole < max_piece_) return whole;
  // A piece is whole blocks too.
  return max_piece_ / block_ * block_;
}

void gm_stream_mgr::pop_data(size_t n) {
  const size_t len = get_data_len();
  if (n > len || n == 0) return;
  std::memmove(buf_.data(), buf_.data() + start_ + n, len - n);
  OPENSSL_cleanse(buf_.data() + (len - n), buf_.size() - (len - n));
  start_ = 0;
  end_ = len - n;
}

void gm_stream_mgr::release() {
  if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
  buf_.clear();
  buf_.shrink_to_fit();
  start_ = end_ = 0;
}
