// Command functions: PIN verification.
#include "apdu/apdu_registry.h"
#include "apdu/app_cmd_util.h"
#include "rx7100_objects.h"

using rx::cmd::apdu_ptr;

extern "C" {

int app_verify_pin(void* h, const unsigned char* random, int pin_type, int app_id,
                   const char* pin) {
  apdu_ptr a(get_apdu_dev_mgr()->create_apdu_verify_pin(random, pin_type, app_id, pin));
  const int r = rx::cmd::exchange(h, a.get());
  rx::cmd::wipe(a.get());
  return r != 0 ? 1 : rx::cmd::judge();
}

}  // extern "C"
