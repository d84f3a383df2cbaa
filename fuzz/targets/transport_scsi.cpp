// SCSI generic replies (status, sense data, IN data) of the SCSI transport and everything above it.
#include "walk_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rxfuzz::walk_env* env = new rxfuzz::walk_env(vtok::transport_kind::scsi, rxfuzz::layer::sg);
  rxfuzz::run_walk_input(*env, env->backend, data, size);
  return 0;
}
