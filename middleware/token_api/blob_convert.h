// Conversions between the GM/T 0016 key, signature and cipher structures
// (host order, fixed right-aligned fields) and the token's big-endian
// records (docs/key-pairs.md). Every reader checks the record's length
// against its layout and returns false on any mismatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skf_asym.h"
#include "skf_transport.h"

namespace rx {
namespace blob {

using bytes = std::vector<unsigned char>;

constexpr size_t k_sm2_len = 32;
constexpr size_t k_ecc_record_len = 4 + 2 * k_sm2_len;  // bits, X, Y
constexpr size_t k_ecc_cipher_head = 105;

inline bool rsa_bits_ok(uint32_t bits) { return bits == 1024 || bits == 2048; }

// RSA public key record: bits (4), modulus (bits/8), exponent (4).
bool rsa_public_record(const RSAPUBLICKEYBLOB& b, bytes* out);
// Fills `b` from a key answer: modulus (bits/8) then exponent (4).
bool rsa_public_from_key(uint32_t bits, const unsigned char* key, size_t n, RSAPUBLICKEYBLOB* b);

// SM2 public key record: bits (4), X (32), Y (32).
void ecc_public_record(const ECCPUBLICKEYBLOB& b, bytes* out);
// Writes BitLen 256 and the last 32 bytes of X and Y from X || Y (64 bytes).
bool ecc_public_from_xy(const unsigned char* xy, size_t n, ECCPUBLICKEYBLOB* b);

// r || s (64 bytes) from / into the signature structure's fields.
void ecc_signature_record(const ECCSIGNATUREBLOB& s, bytes* out);
bool ecc_signature_from(const unsigned char* rs, size_t n, ECCSIGNATUREBLOB* s);

// Cipher record: 256 (4), 04, X, Y, HASH (32 each), length (4), cipher.
// The cipher length must be 1..max_cipher.
bool reverse_ecc_cipher(const ECCCIPHERBLOB& c, size_t max_cipher, bytes* out);
// Reads a cipher record of exactly `expected_cipher` cipher bytes into
// `c` (which has room for them).
bool reverse_to_ecc_cipher(const unsigned char* rec, size_t n, size_t expected_cipher,
                           ECCCIPHERBLOB* c);

// Import record of a plain SM2 key pair: the public key structure (132
// bytes) as it is, then the 64-byte private key field; 196 bytes.
void ecc_import_record(const ECCPUBLICKEYBLOB& pub, const ECCPRIVATEKEYBLOB& pri, bytes* out);

// Enveloped SM2 key record: 00 02 04 00, ulSymmAlgID (4), ulBits (4, at
// most 256), 04, cipher X, Y, HASH (32 each), cipher length L (4), the
// cipher, ulBits again, public X, Y, ulBits/8 (4), the last 32 bytes of
// cbEncryptedPriKey: 217 + L bytes. L must be 1..k_enveloped_cipher_max.
constexpr size_t k_enveloped_fixed = 217;
constexpr size_t k_enveloped_cipher_max = RX_ENVELOPED_CIPHER_MAX;
bool reverse_ecc_enveloped_keyblob(const ENVELOPEDKEYBLOB& b, bytes* out);

}  // namespace blob
}  // namespace rx
