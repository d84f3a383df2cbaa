#include "apdu/pin_token_mac.h"

#include "apdu/pin_mac.h"

namespace rx {
namespace pin {

namespace {

// Until the token's MAC function is available the same value is computed
// here.
bool token_mac_fn(void*, const unsigned char key[16], const unsigned char iv[16],
                  const unsigned char* data, int len, unsigned char mac[4]) {
  return sm4_cbc_mac(key, iv, data, len, mac_padding::always, mac);
}

}  // namespace

apdu_dev_manager::pin_mac token_mac(void* dev) {
  apdu_dev_manager::pin_mac m;
  m.fn = token_mac_fn;
  m.ctx = dev;
  return m;
}

}  // namespace pin
}  // namespace rx
