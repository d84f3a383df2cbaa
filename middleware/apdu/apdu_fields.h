// Building command data field by field (numbers big-endian), with the
// checks the builders share. Key material passes through these buffers, so
// they are wiped when they go.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "apdu/apdu.h"

namespace rx {
namespace cmd {

// The largest command data of an extended APDU.
constexpr int k_max_lc = 65535;

inline bool id16_ok(int v) { return v >= 0 && v <= 0xFFFF; }
inline bool bytes_ok(const void* p, int len) { return len >= 0 && (p || len == 0); }

class field_writer {
 public:
  ~field_writer() {
    if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
  }
  field_writer& u16(uint32_t v) {
    buf_.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    buf_.push_back(static_cast<unsigned char>(v & 0xFF));
    return *this;
  }
  field_writer& u32(uint32_t v) {
    u16(v >> 16);
    return u16(v & 0xFFFF);
  }
  field_writer& bytes(const unsigned char* p, int n) {
    if (p && n > 0) buf_.insert(buf_.end(), p, p + n);
    return *this;
  }
  // `n` bytes of `p` zero-padded to `width`.
  field_writer& padded(const unsigned char* p, int n, int width) {
    bytes(p, n);
    for (int i = n; i < width; ++i) buf_.push_back(0);
    return *this;
  }
  int size() const { return static_cast<int>(buf_.size()); }
  const unsigned char* data() const { return buf_.data(); }

  // A new record carrying the data (null when the data does not fit an
  // extended APDU, or is empty where the case needs data).
  apdu* make(int apdu_case, unsigned char cla, int ins, int p1, int p2, const char* name) const {
    if (size() > k_max_lc) return nullptr;
    if ((apdu_case == APDU_CASE_3E || apdu_case == APDU_CASE_4E) && size() == 0) return nullptr;
    apdu* a = new apdu(apdu_case, cla, ins, p1, p2, name);
    if (size() > 0) a->set_lc_data(data(), size());
    return a;
  }

 private:
  std::vector<unsigned char> buf_;
};

}  // namespace cmd
}  // namespace rx
