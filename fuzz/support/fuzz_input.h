// The input format of the walk targets: a selector byte, then records, each
// a big-endian 16-bit length and that many bytes. A record is one answer of
// the token (one report, one control transfer, one SCSI reply or one APDU
// response, by target). The seed recorder writes the same format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rxfuzz {

class record_reader {
 public:
  record_reader() = default;
  record_reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  // The next byte, or 0 when the input is used up.
  uint8_t byte() { return pos_ < n_ ? p_[pos_++] : 0; }
  // The next record; false when the input is used up. A length running past
  // the end takes what is left.
  bool next(std::vector<uint8_t>* out) {
    if (n_ - pos_ < 2) {
      pos_ = n_;
      return false;
    }
    size_t len = (static_cast<size_t>(p_[pos_]) << 8) | p_[pos_ + 1];
    pos_ += 2;
    if (len > n_ - pos_) len = n_ - pos_;
    out->assign(p_ + pos_, p_ + pos_ + len);
    pos_ += len;
    return true;
  }
  bool exhausted() const { return pos_ >= n_; }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
};

class record_writer {
 public:
  void byte(uint8_t b) { out_.push_back(b); }
  void record(const uint8_t* p, size_t n) {
    if (n > 0xFFFF) n = 0xFFFF;
    out_.push_back(static_cast<uint8_t>(n >> 8));
    out_.push_back(static_cast<uint8_t>(n));
    out_.insert(out_.end(), p, p + n);
  }
  void record(const std::vector<uint8_t>& v) { record(v.data(), v.size()); }
  const std::vector<uint8_t>& bytes() const { return out_; }
  void clear() { out_.clear(); }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace rxfuzz
