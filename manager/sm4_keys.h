// The 16-byte keys the manager gives the token's SM4 engine: the device
// authentication key (the token family's device key, which initialisation
// answers the device's challenge with) and the self-check key and initial
// vector. They are put together at run time into a buffer that wipes itself.
#pragma once

#include <cstddef>

// Symmetric algorithm identifiers (GM/T 0006) the manager uses.
#ifndef SGD_SM1_ECB
#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#endif
#ifndef SGD_SMS4_ECB
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#endif

class sm4_key_text {
 public:
  static constexpr std::size_t size = 16;
  sm4_key_text() = default;
  ~sm4_key_text();
  sm4_key_text(const sm4_key_text&) = delete;
  sm4_key_text& operator=(const sm4_key_text&) = delete;
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[size] = {};
};

// The device authentication key: 16 ASCII decimal digits.
void makeDeviceAuthKey(sm4_key_text& out);
// The self-check key and initial vector: 16 ASCII decimal digits each.
void makeSelfCheckKey(sm4_key_text& out);
void makeSelfCheckIv(sm4_key_text& out);
