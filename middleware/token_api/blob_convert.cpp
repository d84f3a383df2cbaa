/*
 * Converts between the fixed-size GM/T 0016 structures and the token's byte records. Writers build
 * each record by appending big-endian counts through put32 and copying the right-aligned tail of
 * each fixed field through last. Readers check the record length and its header values before they
 * copy into those same tails, so a record and the reader for it agree on offsets.
 */
#include "token_api/blob_convert.h"

#include <cstring>

namespace rx {
namespace blob {

namespace {

// Most significant byte first: 0x00000100 is appended as 00 00 01 00.
void put32(bytes* v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<unsigned char>(x >> s));
}

// Inverse of put32; p must point at four readable bytes.
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The last `n` bytes of a fixed field.
template <size_t N>
const unsigned char* last(const unsigned char (&field)[N], size_t n) {
  // A pointer n bytes before the end of an N-byte field, so values shorter than the field are read
  // and written right-aligned; n must not exceed N.
  return field + N - n;
}
template <size_t N>
unsigned char* last(unsigned char (&field)[N], size_t n) {
  return field + N - n;
}

}  // namespace

bool rsa_public_record(const RSAPUBLICKEYBLOB& b, bytes* out) {
  if (!rsa_bits_ok(b.BitLen)) return false;
  // 1024 bits give a 128-byte modulus and 2048 bits a 256-byte one.
  const size_t k = b.BitLen / 8;
  out->clear();
  put32(out, b.BitLen);
  out->insert(out->end(), last(b.Modulus, k), last(b.Modulus, k) + k);
  // The exponent field is copied whole and unchanged, so its byte order is the structure's own.
  out->insert(out->end(), b.PublicExponent, b.PublicExponent + MAX_RSA_EXPONENT_LEN);
  return true;
}

bool rsa_public_from_key(uint32_t bits, const unsigned char* key, size_t n, RSAPUBLICKEYBLOB* b) {
  if (!rsa_bits_ok(bits)) return false;
  const size_t k = bits / 8;
  // The answer must be exactly the modulus followed by the exponent field; any other length fails
  // before `b` is touched.
  if (n != k + MAX_RSA_EXPONENT_LEN) return false;
  b->AlgID = SGD_RSA;
  b->BitLen = bits;
  // Zeroing first leaves the unused leading bytes of a 1024-bit modulus at zero ahead of the
  // right-aligned value.
  std::memset(b->Modulus, 0, sizeof b->Modulus);
  std::memcpy(last(b->Modulus, k), key, k);
  std::memcpy(b->PublicExponent, key + k, MAX_RSA_EXPONENT_LEN);
  return true;
}

// BitLen is written as stored, without any check, and the record is always k_ecc_record_len (68)
// bytes.
void ecc_public_record(const ECCPUBLICKEYBLOB& b, bytes* out) {
  out->clear();
  put32(out, b.BitLen);
  out->insert(out->end(), last(b.XCoordinate, k_sm2_len), last(b.XCoordinate, k_sm2_len) + k_sm2_len);
  out->insert(out->end(), last(b.YCoordinate, k_sm2_len), last(b.YCoordinate, k_sm2_len) + k_sm2_len);
}

bool ecc_public_from_xy(const unsigned char* xy, size_t n, ECCPUBLICKEYBLOB* b) {
  if (n != 2 * k_sm2_len) return false;
  // BitLen is fixed at 256 whatever the source key.
  b->BitLen = 256;
  std::memcpy(last(b->XCoordinate, k_sm2_len), xy, k_sm2_len);
  std::memcpy(last(b->YCoordinate, k_sm2_len), xy + k_sm2_len, k_sm2_len);
  return true;
}

void ecc_signature_record(const ECCSIGNATUREBLOB& s, bytes* out) {
  // assign replaces any earlier content of `out`, giving r then s, 64 bytes in all.
  out->assign(last(s.r, k_sm2_len), last(s.r, k_sm2_len) + k_sm2_len);
  out->insert(out->end(), last(s.s, k_sm2_len), last(s.s, k_sm2_len) + k_sm2_len);
}

bool ecc_signature_from(const unsigned char* rs, size_t n, ECCSIGNATUREBLOB* s) {
  if (n != 2 * k_sm2_len) return false;
  std::memcpy(last(s->r, k_sm2_len), rs, k_sm2_len);
  std::memcpy(last(s->s, k_sm2_len), rs + k_sm2_len, k_sm2_len);
  return true;
}

bool reverse_ecc_cipher(const ECCCIPHERBLOB& c, size_t max_cipher, bytes* out) {
  // An empty cipher or one longer than max_cipher is refused before `out` is cleared.
  if (c.CipherLen == 0 || c.CipherLen > max_cipher) return false;
  out->clear();
  // Layout offsets: 0 bits, 4 the 04 byte, 5 X, 37 Y, 69 HASH, 101 length, 105 the cipher; the
  // reader checks the same offsets.
  put32(out, 256);
  out->push_back(0x04);
  out->insert(out->end(), last(c.XCoordinate, k_sm2_len), last(c.XCoordinate, k_sm2_len) + k_sm2_len);
  out->insert(out->end(), last(c.YCoordinate, k_sm2_len), last(c.YCoordinate, k_sm2_len) + k_sm2_len);
  out->insert(out->end(), c.HASH, c.HASH + sizeof c.HASH);
  put32(out, c.CipherLen);
  out->insert(out->end(), c.Cipher, c.Cipher + c.CipherLen);
  return true;
}

bool reverse_to_ecc_cipher(const unsigned char* rec, size_t n, size_t expected_cipher,
                           ECCCIPHERBLOB* c) {
  // The record must be the 105-byte head plus exactly the expected cipher: with 16 expected, n
  // must be 121.
  if (n < k_ecc_cipher_head || n - k_ecc_cipher_head != expected_cipher) return false;
  // The bit count, the 04 byte and the length field must all match what reverse_ecc_cipher writes.
  if (get32(rec) != 256 || rec[4] != 0x04 || get32(rec + 101) != expected_cipher) return false;
  std::memcpy(last(c->XCoordinate, k_sm2_len), rec + 5, k_sm2_len);
  std::memcpy(last(c->YCoordinate, k_sm2_len), rec + 37, k_sm2_len);
  std::memcpy(c->HASH, rec + 69, sizeof c->HASH);
  c->CipherLen = static_cast<ULONG>(expected_cipher);
  std::memcpy(c->Cipher, rec + k_ecc_cipher_head, expected_cipher);
  return true;
}

void ecc_import_record(const ECCPUBLICKEYBLOB& pub, const ECCPRIVATEKEYBLOB& pri, bytes* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&pub);
  // The public structure goes out as its raw bytes in host order, BitLen included, with no
  // big-endian conversion.
  out->assign(p, p + sizeof pub);
  out->insert(out->end(), pri.PrivateKey, pri.PrivateKey + sizeof pri.PrivateKey);
}

bool reverse_ecc_enveloped_keyblob(const ENVELOPEDKEYBLOB& b, bytes* out) {
  const ECCCIPHERBLOB& c = b.ECCCipherBlob;
  if (c.CipherLen == 0 || c.CipherLen > k_enveloped_cipher_max) return false;
  // The bit count is capped: ulBits 512 is written as 256.
  const uint32_t bits = b.ulBits > 256 ? 256 : b.ulBits;
  out->assign({0x00, 0x02, 0x04, 0x00});
  put32(out, b.ulSymmAlgID);
  put32(out, bits);
  out->push_back(0x04);
  out->insert(out->end(), last(c.XCoordinate, k_sm2_len), last(c.XCoordinate, k_sm2_len) + k_sm2_len);
  out->insert(out->end(), last(c.YCoordinate, k_sm2_len), last(c.YCoordinate, k_sm2_len) + k_sm2_len);
  out->insert(out->end(), c.HASH, c.HASH + sizeof c.HASH);
  put32(out, c.CipherLen);
  out->insert(out->end(), c.Cipher, c.Cipher + c.CipherLen);
  put32(out, bits);
  out->insert(out->end(), last(b.PubKey.XCoordinate, k_sm2_len),
              last(b.PubKey.XCoordinate, k_sm2_len) + k_sm2_len);
  out->insert(out->end(), last(b.PubKey.YCoordinate, k_sm2_len),
              last(b.PubKey.YCoordinate, k_sm2_len) + k_sm2_len);
  // With 256 bits this length field holds 32, the size of the private key tail that follows.
  put32(out, bits / 8);
  out->insert(out->end(), last(b.cbEncryptedPriKey, k_sm2_len),
              last(b.cbEncryptedPriKey, k_sm2_len) + k_sm2_len);
  return true;
}

}  // namespace blob
}  // namespace rx
