// Known answers computed once with the openssl command line (enc -nopad /
// enc with its PKCS#7 padding, dgst), independently of this code base.
//   plain48 = bytes 0x00..0x2F; plainN = bytes 0..N-1;
//   macN    = bytes (i*5+1) & 0xFF, i < N; longN = bytes (i*7+3) & 0xFF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kat {

// Reads the string two hex digits at a time, so "0a1b" gives {0x0a, 0x1b}. An odd last character
// is dropped, an empty string gives an empty vector, and std::stoi throws when a pair does not
// start with a hex digit.
inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}
// Byte i is (i * mul + add) & 0xFF. seq(3, 7, 3) gives 03 0A 11, the start of longN in the header,
// and seq(n, 5, 1) gives macN.
inline std::vector<uint8_t> seq(size_t n, unsigned mul = 1, unsigned add = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * mul + add) & 0xFF);
  return v;
}

// The key lengths in bytes are half the digit counts: 16, 8, 24 and 32. The IVs are 16 and 8
// bytes.
constexpr const char* kKey16 = "0123456789abcdeffedcba9876543210";
constexpr const char* kKey8 = "133457799bbcdff1";
constexpr const char* kKey24 = "0123456789abcdeffedcba987654321089abcdef01234567";
constexpr const char* kKey32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kIv16 = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kIv8 = "a0a1a2a3a4a5a6a7";

// One row per block cipher and mode. The 96 hex digits of cipher48 are 48 bytes, the length of
// plain48. SM4 and AES rows use the 16-byte IV, DES rows the 8-byte one, and 3DES2 and 3DES3 take
// the 16- and 24-byte keys.
struct cipher_case {
  const char* name;
  uint32_t alg;  // the token's id
  const char* key;
  const char* iv;  // "" for ECB
  const char* cipher48;  // plain48, no padding
};

inline const std::vector<cipher_case>& cipher_cases() {
  static const std::vector<cipher_case> v = {
      {"SM4-ECB", 0x401, kKey16, "", "06989c613da668ad2a8df782e1a8f96a4b910651754b5553f10cfa0c8a09e9e5f42952cf94ac83688437c9b671d6c7fa"},
      {"SM4-CBC", 0x402, kKey16, kIv16, "2677f46b09c122cc975533105bd4a22ad9ee98830e69745c9827f934a19621f8db45a48645909eefda6bae89a72e659b"},
      {"SM4-CFB", 0x404, kKey16, kIv16, "06999e6239a36eaa2284fd89eda5f765cab243c911b87479b3c487b45ecea6584a2eeb378d6d612d5dd97f412d7f6713"},
      {"SM4-OFB", 0x408, kKey16, kIv16, "06999e6239a36eaa2284fd89eda5f765e3fe505fa3964c6a7946f68fc13ef63f7b66ba6bab2c210f18c72e0d089d70cd"},
      {"DES-ECB", 0x80000211, kKey8, "", "de605cc9f08f676f67d24af8bfcfa1f375570f8106e31d0ebe7925eb3953f7ec72d189f99c6e1810616e4dba1ee095b2"},
      {"DES-CBC", 0x80000212, kKey8, kIv8, "40364f2fcd17425c6981d55b1c32b494d9abfbc2e49427955af6832b8f60872ccaa6af8936f2016a78e045d0310a9e0c"},
      {"3DES2-ECB", 0x80000221, kKey16, "", "52c5c0705d9089e1decfc0f111152b1250594b674ff31cefbfb5b8adbbec3e2a4804a7846e5ab98023eee48345a2d65e"},
      {"3DES2-CBC", 0x80000222, kKey16, kIv8, "82ff61cbf99284fb76db662f2b25061dc5550e3793658528480e95ea3558c6ec2046be174ce6d28e82f5825f82f5890e"},
      {"3DES3-ECB", 0x80000241, kKey24, "", "98f447d72bee8df778de5f04c528a5dc658aa9d1395c3fd7506c4de805a0c9a11f8f65042bfc9f60bdc98efae360830e"},
      {"3DES3-CBC", 0x80000242, kKey24, kIv8, "30787d6334fd4397f3aec6770985b94d48a811e8eaf85931f899d37339378c4e6e7b01ca9803cc47809a0283eb6fae19"},
      {"AES128-ECB", 0x80000111, kKey16, "", "5a79623c5ebcfa03df175574382a4a1ef78f251ccaad1ef10ccce752dfb37f7366b447136b9e58b54c5cb679d6104594"},
      {"AES128-CBC", 0x80000112, kKey16, kIv16, "d5c825a21f04643b43e2df3278a762f76b11f59b836f4b149bb76d8f6fade88fff86805d27f4f9ea5634e237694b5ef4"},
      {"AES192-ECB", 0x80000121, kKey24, "", "8530326afb007bb2212e0bc013d719e9cc8c37038643241cfc4816d3e32bfdb17ac6d258e6e50bb47d9db043530a4092"},
      {"AES192-CBC", 0x80000122, kKey24, kIv16, "00cb642502ebef5e6b51da5c2cf1335add566929ff75325aca6334422c07a1f7d4a79d56a1f76870da7cd2d5fc216b2a"},
      {"AES256-ECB", 0x80000141, kKey32, "", "5a6e045708fb7196f02e553d02c3a692e9c3ef8ab23453e6f0749cd636e7a88e61a6936e4e8f101c1cc1f993b542a0d4"},
      {"AES256-CBC", 0x80000142, kKey32, kIv16, "f29000b62a499fd0a9f39a6add2e77809543b86fc046fa883a9446b82e47d12da144fc255aad45bf681d3a3773a325c2"},
  };
  return v;
}

// SM4-CBC (kKey16, kIv16) with PKCS#7 padding of plainN.
struct padded_case {
  size_t n;
  const char* cipher;
};
inline const std::vector<padded_case>& sm4_cbc_padded() {
  static const std::vector<padded_case> v = {
      {0, "4b910651754b5553f10cfa0c8a09e9e5"},
      {15, "4d950697534850c92dca2e02785d5ef4"},
      {16, "2677f46b09c122cc975533105bd4a22a3b880e6867772522ae55d2f0ae7478ae"},
      {17, "2677f46b09c122cc975533105bd4a22afa0d4b95a5e96da824f52031975c7efc"},
  };
  return v;
}
// DES-CBC (kKey8, kIv8) with padding: plain7, plain8.
constexpr const char* kDesCbcPad7 = "fb9df6b523c0f342";
// The padded plain7 fits in one 8-byte block. plain8 needs a second, whole block of padding, and
// its first block matches DES-CBC in cipher_cases.
constexpr const char* kDesCbcPad8 = "40364f2fcd17425c64b80b728d3ce880";
// SM4-CFB of plain15 (no padding in a stream mode).
constexpr const char* kSm4Cfb15 = "06999e6239a36eaa2284fd89eda5f7";

// len is the digest size in bytes, half the length of each hex string. long3000 is the digest of
// the 3000-byte longN input described in the header.
struct digest_case {
  const char* name;
  uint32_t alg;  // token API digest id
  size_t len;
  const char* abc;
  const char* long3000;
};
inline const std::vector<digest_case>& digest_cases() {
  static const std::vector<digest_case> v = {
      {"SM3", 1, 32, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", "833b26af710554b2e6f835cd1d584102594817f9187c54775e122c847dd71d1e"},
      {"SHA1", 2, 20, "a9993e364706816aba3e25717850c26c9cd0d89d", "ff0f60646fbaea7c324c3f247b4f9871dac279c2"},
      {"SHA256", 4, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "f541874101876255b4baf3a739778d04cb9cba25ffa38b30bc1fb8b0701f2a45"},
      {"MD5", 0x81, 16, "900150983cd24fb0d6963f7d28e17f72", "bb3132c5a6978faf98b3c4c00122cc2f"},
      {"SHA384", 0x82, 48, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7", "8cbb1224fee33a18888371ed0366eb9a4e98f02d9e1cea2248f1d02fe59a3a6ec7460e7fdaee0f8c834c09f1a858a40f"},
      {"SHA512", 0x83, 64, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f", "0a4028b91c43c49a178493c4b78b2c66e9fb1dd891a4db769d601abfd739a5a1aba5f6c23c6fcf48a381617764213c96f1d16d86501953669c6cd1a651e4d110"},
  };
  return v;
}

// An SM2 public key, the ID "1234567812345678", its Z value and
// SM3(Z || "abc").
constexpr const char* kSm2X = "f5d1eae289eb274648a972fa23a0a428a516810aed23475dd6e07d640ed36c84";
constexpr const char* kSm2Y = "d4529ee3af4d1f666f6c4e479fee9b83d2a616bb051078733fe983ec68515f3e";
constexpr const char* kSm2Id = "1234567812345678";
constexpr const char* kSm2Z = "90a766fa5a2f194a28e569706b5d823d82ba0807c6de4a3b4c6e11f72edb3120";
constexpr const char* kSm3ZAbc = "ee8caf99c50d3f1ca9e38965b5e0331493abbd049126c5fc035dc9cbc076a344";

// SM4 CBC-MAC (kKey16, kIv16) of macN: first 4 bytes of the last block.
struct mac_case {
  // mac holds 8 hex digits, the 4 bytes kept. The two n = 16 rows differ because type 0 adds a
  // whole padding block to aligned data and type 1 adds none. With type 0, 20 bytes are padded to
  // 32 and 12000 to 12016.
  size_t n;
  int padding;  // 0: 0x80 then zeros always; 1: only when unaligned (PBOC)
  const char* mac;
};
inline const std::vector<mac_case>& pboc_macs() {
  static const std::vector<mac_case> v = {
      {20, 0, "1522db69"}, {16, 0, "567e5ef7"}, {16, 1, "eed4aa1d"},
      {12000, 0, "7de3543f"}, {5, 1, "f2f9d5cb"}, {3000, 0, "c163d775"},
  };
  return v;
}
// The same with PKCS#7 padding (the token's MAC padding type 1).
constexpr const char* kPkcsMac20 = "6a2e52a7";
// With PKCS#7 padding, 20 bytes become 32, and 3000 = 187 x 16 + 8 becomes 3008.
constexpr const char* kPkcsMac3000 = "49896f60";

}  // namespace kat
