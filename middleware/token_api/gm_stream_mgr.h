// The block buffer of a session key: input not yet sent to the token.
// Data is appended at the end and taken from the front; the buffer grows as
// needed and is wiped whenever it is freed or shrunk.
#pragma once

#include <cstddef>
#include <vector>

class gm_stream_mgr {
 public:
  gm_stream_mgr() = default;
  ~gm_stream_mgr() { release(); }
  gm_stream_mgr(const gm_stream_mgr&) = delete;
  gm_stream_mgr& operator=(const gm_stream_mgr&) = delete;

  // A zeroed buffer of `capacity` bytes and an empty window.
  void init(size_t capacity, size_t block_size);
  // False when the buffer cannot grow (out of memory): nothing appended.
  bool push_data(const unsigned char* data, size_t n);
  size_t get_data_len() const { return end_ - start_; }
  const unsigned char* get_data_ptr() const { return buf_.data() + start_; }
  // 0 without a block size or with less than a block buffered; else the
  // whole-block part, at most the maximum piece length.
  size_t get_block_data_len() const;
  // Removes n bytes from the front; nothing when fewer are buffered.
  void pop_data(size_t n);
  void release();

  void set_max_piece(size_t n) { max_piece_ = n; }
  size_t get_max_piece() const { return max_piece_; }
  size_t get_block_size() const { return block_; }

 private:
  std::vector<unsigned char> buf_;
  size_t start_ = 0, end_ = 0;
  size_t block_ = 0;
  size_t max_piece_ = 1024;
};
