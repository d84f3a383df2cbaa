#include "apdu/pin_token_mac.h"

#include "token_api/skf_macgen.h"

namespace rx {
namespace pin {

namespace {

// SKF_MacGen takes no lock: it runs inside the caller's token API call.
bool token_mac_fn(void* dev, const unsigned char key[16], const unsigned char iv[16],
                  const unsigned char* data, int len, unsigned char mac[4]) {
  if (!dev || len < 0) return false;
  return SKF_MacGen(static_cast<DEVHANDLE>(dev), key, iv, data, static_cast<ULONG>(len), mac) ==
         SAR_OK;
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
