/*
 * Computes a 4-byte SM4 CBC-MAC in software. The data is copied into a scratch buffer one block
 * longer, padded in the chosen mode, chained through soft::cipher, and the MAC is taken from the
 * last block. A process-wide atomic mode feeds the two plain entry points, while
 * mac_sm4mac_gen_mode takes the mode as an argument.
 */
#include "token_api/mac_sm4.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "token_api/soft_crypto.h"

namespace rx {
namespace skf {

namespace {

constexpr int k_block = 16;
std::atomic<int> g_mac_state{0};

// Example: n 20 gives 32, with 0x80 at byte 20 and zeros after it; n 32 gives 48 when always is
// set and stays 32 otherwise, and n 0 likewise stays 0.
int pad(unsigned char* buf, int n, int cap, bool always) {
  if (!buf || n < 0 || cap < n) return -1;
  if (!always && n % k_block == 0) return n;
  const int total = (n / k_block + 1) * k_block;
  if (total > cap) return -1;
  buf[n] = 0x80;
  std::memset(buf + n + 1, 0, static_cast<size_t>(total - n - 1));
  return total;
}

}  // namespace

void set_mac_state(int mode) { g_mac_state = mode; }
int get_mac_state() { return g_mac_state; }

int mac_pboc_data_padding(unsigned char* buf, int n, int cap) { return pad(buf, n, cap, true); }
int mac_pboc_data_paddingex(unsigned char* buf, int n, int cap) { return pad(buf, n, cap, false); }

int mac_pboc_data_unpadding(const unsigned char* data, int n) {
  if (!data || n <= 0) return -1;
  // Example: bytes 41 41 41 41 80 00 00 with n 7 return 4, the index of the 0x80; all zeros return
  // -1.
  for (int i = n - 1; i >= 0; --i) {
    if (data[i] == 0x00) continue;
    return data[i] == 0x80 ? i : -1;
  }
  return -1;
}

int mac_sm4mac_gen_mode(const unsigned char* key, const unsigned char* iv,
                        const unsigned char* data, int n, int mode, unsigned char* out) {
  // The upper bound keeps n plus one block within int, so the scratch size still fits the int
  // passed to the padding.
  if (!key || !iv || !out || n < 0 || (!data && n) || n > 0x7FFFFF00 - k_block) return 1;
  std::vector<unsigned char> work(static_cast<size_t>(n) + k_block);
  if (n) std::memcpy(work.data(), data, static_cast<size_t>(n));
  // Any mode other than 1 takes the always-padding form; the extra block in the buffer means the
  // padding always fits.
  const int len = mode == 1 ? mac_pboc_data_paddingex(work.data(), n, static_cast<int>(work.size()))
                            : mac_pboc_data_padding(work.data(), n, static_cast<int>(work.size()));
  int rv = 1;
  if (len == 0) {
    // Nothing to chain: the state is the initial value.
    std::memcpy(out, iv, k_mac_len);
    rv = 0;
  } else if (len > 0) {
    std::vector<unsigned char> cbc;
    if (soft::cipher(0x402, true, key, 16, iv, 16, false, work.data(), static_cast<size_t>(len), &cbc) &&
        cbc.size() == static_cast<size_t>(len)) {
      std::memcpy(out, cbc.data() + len - k_block, k_mac_len);
      rv = 0;
    }
    if (!cbc.empty()) OPENSSL_cleanse(cbc.data(), cbc.size());
  }
  OPENSSL_cleanse(work.data(), work.size());
  return rv;
}

int mac_sm4mac_gen(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                   int n, unsigned char* out) {
  return mac_sm4mac_gen_mode(key, iv, data, n, get_mac_state(), out);
}

int mac_sm4mac_gen_ex(const unsigned char* key, const unsigned char* iv,
                      const unsigned char* data, int n, unsigned char* out) {
  return mac_sm4mac_gen_mode(key, iv, data, n, get_mac_state(), out);
}

}  // namespace skf
}  // namespace rx
