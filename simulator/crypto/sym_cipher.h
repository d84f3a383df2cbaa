// The virtual token's symmetric algorithms and its streaming cipher and MAC
// engines (OpenSSL EVP underneath).
//
// SM4, DES, 3DES and AES are the real algorithms. SM1 and SSF33 have no
// public definition: the token stands them in by SM4 under a key derived
// from the session key (the first 16 bytes of SM3 over a label and the
// key, docs/virtual-token.md). Their outputs therefore differ from a real
// SM1 or SSF33 token; sizes, modes and behaviour are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtok {

enum class sym_mode : uint8_t { ecb = 1, cbc = 2, cfb = 4, ofb = 8, mac = 0x10 };

struct sym_alg {
  uint32_t id;
  size_t key_len;
  size_t block;
  sym_mode mode;
  const char* family;  // "SM1", "SSF33", "SM4", "DES", "3DES2", "3DES3", "AES"
};

// One of the 27 identifiers the token knows; null otherwise.
const sym_alg* find_sym_alg(uint32_t id);

// Cipher material for a key of `alg`: the EVP cipher name for `mode` and the
// key bytes the cipher takes (stand-in derivation, DES widened to 3DES with
// three equal keys). False when the family has no such mode.
bool evp_setup(const sym_alg& alg, sym_mode mode, const std::vector<uint8_t>& key,
               std::string* cipher_name, std::vector<uint8_t>* cipher_key);

// Status words of the engines.
namespace symsw {
constexpr uint16_t ok = 0x9000;
constexpr uint16_t wrong_length = 0x6700;   // unaligned data without padding
constexpr uint16_t bad_padding = 0x6984;    // malformed padding on decryption
constexpr uint16_t wrong_data = 0x6A80;     // IV length, padding type, feedback
constexpr uint16_t no_diagnosis = 0x6F00;   // the library failed
}  // namespace symsw

// A multi-part encryption or decryption: chaining state lives in the EVP
// context across updates. Padding type 1 (PKCS#5) applies to ECB and CBC;
// CFB and OFB are stream modes and never pad.
class cipher_stream {
 public:
  cipher_stream();
  ~cipher_stream();
  cipher_stream(const cipher_stream&) = delete;
  cipher_stream& operator=(const cipher_stream&) = delete;

  uint16_t start(const sym_alg& alg, const std::vector<uint8_t>& key, bool encrypt,
                 const std::vector<uint8_t>& iv, uint32_t padding, uint32_t feedback_bits);
  // Whole blocks out; a partial block stays inside (ECB, CBC).
  uint16_t update(const uint8_t* in, size_t n, std::vector<uint8_t>* out);
  // The rest, padded or unpadded; the stream is finished afterwards.
  uint16_t finish(const uint8_t* in, size_t n, std::vector<uint8_t>* out);
  bool encrypting() const { return encrypt_; }

 private:
  struct impl;
  std::unique_ptr<impl> p_;
  bool encrypt_ = true;
  bool pad_ = false;
  size_t block_ = 16;
  uint64_t fed_ = 0;
};

// CBC-MAC over the family's block cipher: padding 0 appends 0x80 and zero
// bytes up to the next block (always, ISO/IEC 9797-1 method 2), padding 1
// appends PKCS#5 bytes. The MAC is the first 4 bytes of the last block.
class mac_stream {
 public:
  static constexpr size_t mac_len = 4;

  uint16_t start(const sym_alg& alg, const std::vector<uint8_t>& key,
                 const std::vector<uint8_t>& iv, uint32_t padding);
  uint16_t update(const uint8_t* in, size_t n);
  // The MAC of everything fed so far; the state is left as it was, so a
  // refused answer can be asked for again.
  uint16_t finish(std::vector<uint8_t>* mac);
  ~mac_stream();

 private:
  uint16_t run_blocks(const uint8_t* in, size_t n);
  std::string cipher_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> state_;
  std::vector<uint8_t> pending_;
  size_t block_ = 16;
  uint32_t padding_ = 0;
};

}  // namespace vtok
