// HID control-channel reports: the reassembly of the control-channel transport and everything above it.
#include "walk_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rxfuzz::walk_env* env = new rxfuzz::walk_env(vtok::transport_kind::hidctr, rxfuzz::layer::control);
  rxfuzz::run_walk_input(*env, env->backend, data, size);
  return 0;
}
