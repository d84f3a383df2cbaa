// Token answers (response data and status word of every APDU) as the
// command layer and the token API decode them: device information, the
// 6A9E-continued lists, container and key records, certificates, SM2 cipher
// records, finger maps. The transport around them is the real HID one.
#include "walk_target.h"

namespace {
struct setting {
  rxfuzz::walk_env env{vtok::transport_kind::hid, rxfuzz::layer::interrupt};
  rxfuzz::apdu_router router{*env.token};
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static setting* s = new setting;
  rxfuzz::run_walk_input(s->env, s->router, data, size);
  return 0;
}
