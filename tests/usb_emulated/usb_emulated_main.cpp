// The test programs of the emulated USB bus run under umockdev's preload
// library, which redirects /sys and /dev to the testbed and carries the
// ioctls of emulated nodes to their handlers. A program started without it
// starts itself again with it (also when ctest runs a single case); a
// sanitizer runtime, which must come first, stays first.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usbfs_bed.h"

namespace {

int find_asan(struct dl_phdr_info* info, size_t, void* out) {
  const char* name = info->dlpi_name;
  if (name && std::strstr(name, "libasan.so")) {
    *static_cast<std::string*>(out) = name;
    return 1;
  }
  return 0;
}

void reexec_under_preload(char** argv) {
  if (std::getenv("RX_USB_EMULATED_REEXEC")) {
    std::fprintf(stderr, "umockdev's preload library did not load\n");
    std::exit(1);
  }
  std::string preload;
  std::string asan;
  dl_iterate_phdr(find_asan, &asan);
  if (!asan.empty()) preload = asan + ":";
  preload += "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("RX_USB_EMULATED_REEXEC", "1", 1);
  execv("/proc/self/exe", argv);
  std::perror("execv");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!usbemu::preload_active()) reexec_under_preload(argv);
  // The production backend, whatever the caller's environment names.
  unsetenv("RX7100_VTOKEN");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
