// VKF_SetEnumDeviceString: the device criteria and OEM filter that every
// discovery pass of the token API uses.
#include <cstring>

#include "skf.h"
#include "token_api/skf_call.h"
#include "vkf_ext.h"

namespace {

// Copies `text` into `out` (size bytes, always terminated) when it is
// non-NULL and non-empty.
void store_if_given(const char* text, char* out, size_t size) {
  if (text == nullptr || text[0] == '\0') return;
  const size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  std::memset(out + n, 0, size - n);
}

}  // namespace

extern "C" {

RX_EXPORT ULONG VKF_SetEnumDeviceString(LPSTR szDeviceCriteria, LPSTR szOemId) {
  // Under the process lock: discovery passes read both strings under it.
  rx::skf::skf_call([&] {
    store_if_given(szDeviceCriteria, g_szDeviceID, sizeof g_szDeviceID);
    store_if_given(szOemId, g_szOEMID, sizeof g_szOEMID);
    return static_cast<ULONG>(SAR_OK);
  });
  return SAR_OK;
}

}  // extern "C"
