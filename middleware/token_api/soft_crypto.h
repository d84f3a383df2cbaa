// Software primitives of the middleware, all from OpenSSL's libcrypto:
// digests (SM3, SHA-1, SHA-256, SHA-384, SHA-512, MD5) and block ciphers
// (SM4, DES, 3DES, AES in ECB, CBC, CFB, OFB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rx {
namespace soft {

// Digest by the token API's digest ids: 1 SM3, 2 SHA-1, 4 SHA-256, 0x81
// MD5, 0x82 SHA-384, 0x83 SHA-512. False for another id or a library
// failure.
bool digest(uint32_t alg_id, const unsigned char* data, size_t n, std::vector<unsigned char>* out);

// One-shot cipher by the token's symmetric ids (SM4 0x401-0x408, DES
// 0x80000211/2, 3DES 0x80000221/2 and 0x80000241/2, AES 0x80000111 ...
// 0x80000142). `iv` one block for the chained modes (ignored for ECB);
// `pkcs5` pads (encrypt) / unpads (decrypt) in ECB and CBC. False for an
// unknown id, a wrong key or IV length, unaligned data without padding, bad
// padding, or a library failure.
bool cipher(uint32_t alg_id, bool encrypt, const unsigned char* key, size_t key_len,
            const unsigned char* iv, size_t iv_len, bool pkcs5, const unsigned char* in, size_t n,
            std::vector<unsigned char>* out);

}  // namespace soft
}  // namespace rx
