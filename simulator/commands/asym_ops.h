// The token's RSA and SM2 primitives over OpenSSL's libcrypto. Keys are
// kept in the forms the key-pair slots store (docs/key-pairs.md):
//   RSA public:  modulus (bits/8 bytes) then the public exponent (4, BE)
//   RSA private: PKCS#1 RSAPrivateKey DER
//   SM2 public:  X (32) then Y (32)
//   SM2 private: d (32)
// Every function returns false on a key or input it cannot use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vtok {
namespace asym {

using bytes = std::vector<uint8_t>;

bool rsa_generate(unsigned bits, bytes* pub, bytes* priv);
// Splits a stored public key into modulus and exponent.
bool rsa_public_parts(const bytes& pub, bytes* modulus, uint32_t* e);
// A stored private key from its numbers (all big-endian, unpadded or
// left-padded); the public form is returned too.
bool rsa_from_numbers(const bytes& n, uint32_t e, const bytes& d, const bytes& p, const bytes& q,
                      const bytes& dp, const bytes& dq, const bytes& qinv, bytes* pub, bytes* priv);

// The private numbers of a stored private key, each left-padded to its
// field: d (bits/8), p, q, dp, dq, qinv (bits/16 each), in that order.
bool rsa_private_numbers(const bytes& priv, unsigned bits, bytes* out);

// PKCS#1 v1.5 block type 1 over the data as given (no hashing).
bool rsa_sign_pkcs1(const bytes& priv, const bytes& data, bytes* sig);
bool rsa_verify_pkcs1(const bytes& pub, const bytes& data, const bytes& sig);
// PKCS#1 v1.5 block type 2.
bool rsa_encrypt_pkcs1(const bytes& pub, const bytes& data, bytes* out);
bool rsa_decrypt_pkcs1(const bytes& priv, const bytes& data, bytes* out);
// Raw modular exponentiation; the input is exactly the modulus length.
bool rsa_raw_public(const bytes& pub, const bytes& data, bytes* out);
bool rsa_raw_private(const bytes& priv, const bytes& data, bytes* out);

bool sm2_generate(bytes* pub, bytes* priv);
// The public key X || Y of a private key d.
bool sm2_public_of(const bytes& priv, bytes* pub);
// r || s (32 bytes each) over a 32-byte digest.
bool sm2_sign_digest(const bytes& priv, const bytes& pub, const bytes& digest, bytes* sig);
// r || s over SM3(Z || message), Z computed from the identity and public key.
bool sm2_sign_message(const bytes& priv, const bytes& pub, const bytes& id, const bytes& msg,
                      bytes* sig);
bool sm2_verify_digest(const bytes& pub, const bytes& digest, const bytes& sig);
// Cipher as X (32), Y (32), HASH (32), cipher text (same length as the
// plain text).
bool sm2_encrypt(const bytes& pub, const bytes& plain, bytes* x, bytes* y, bytes* hash,
                 bytes* cipher);
bool sm2_decrypt(const bytes& priv, const bytes& pub, const bytes& x, const bytes& y,
                 const bytes& hash, const bytes& cipher, bytes* plain);

// A private key parsed once, for any number of operations (the functions
// above parse their key on every call). Immutable once made, so one ready
// key may serve several threads.
struct ready_key;
using ready_key_ptr = std::shared_ptr<const ready_key>;
// Null when the stored key cannot be used.
ready_key_ptr rsa_ready(const bytes& priv);
ready_key_ptr sm2_ready(const bytes& priv, const bytes& pub);
// The key's algorithm: 1 RSA, 2 SM2.
uint8_t ready_alg(const ready_key& k);

// As above, with a ready key of the matching algorithm.
bool rsa_sign_pkcs1(const ready_key& k, const bytes& data, bytes* sig);
bool rsa_decrypt_pkcs1(const ready_key& k, const bytes& data, bytes* out);
bool rsa_raw_private(const ready_key& k, const bytes& data, bytes* out);
bool sm2_sign_digest(const ready_key& k, const bytes& digest, bytes* sig);
bool sm2_sign_message(const ready_key& k, const bytes& id, const bytes& msg, bytes* sig);
bool sm2_decrypt(const ready_key& k, const bytes& x, const bytes& y, const bytes& hash,
                 const bytes& cipher, bytes* plain);

}  // namespace asym
}  // namespace vtok
