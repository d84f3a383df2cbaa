// The software MAC module: SM4 CBC-MAC with PBOC padding, used by the PIN
// commands and the remote-unlock responses.
//
// Padding mode 0 appends 0x80 and zero bytes up to the next multiple of 16
// (a whole block of padding when the data is aligned); mode 1 pads only
// unaligned data. The MAC is the first 4 bytes of the last block of SM4-CBC
// under the 16-byte key with the 16-byte initial value.
#pragma once

namespace rx {
namespace skf {

constexpr int k_mac_len = 4;

// The process-wide padding mode (0 at load) that mac_sm4mac_gen uses.
void set_mac_state(int mode);
int get_mac_state();

// Pads `n` bytes in `buf` (capacity `cap`): the new length, or -1 when the
// padding does not fit or the arguments are bad.
int mac_pboc_data_padding(unsigned char* buf, int n, int cap);
int mac_pboc_data_paddingex(unsigned char* buf, int n, int cap);
// The length before the padding: zero bytes back to a 0x80 byte; -1 when a
// non-zero byte other than 0x80 comes first (or there is no 0x80).
int mac_pboc_data_unpadding(const unsigned char* data, int n);

// The 4-byte MAC with the current padding mode: 0, or 1 on bad arguments
// or a library failure (nothing written then). Data of any length.
int mac_sm4mac_gen(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                   int n, unsigned char* out);
int mac_sm4mac_gen_ex(const unsigned char* key, const unsigned char* iv,
                      const unsigned char* data, int n, unsigned char* out);
// As above with an explicit padding mode (0 or 1), the global untouched.
int mac_sm4mac_gen_mode(const unsigned char* key, const unsigned char* iv,
                        const unsigned char* data, int n, int mode, unsigned char* out);

}  // namespace skf
}  // namespace rx
