// The internal functions behind the PIN shells (skf_pin.cpp,
// skf_remote_unlock.cpp).
#pragma once

#include "skf_types.h"

namespace rx {
namespace skf {

constexpr ULONG k_ms_verify_max = 254;
constexpr ULONG k_ms_bytes_max = 126;
constexpr ULONG k_remote_request_max = 31;

ULONG change_pin(HAPPLICATION h, ULONG type, const char* old_pin, const char* new_pin,
                 ULONG* retry);
ULONG unblock_pin(HAPPLICATION h, const char* admin_pin, const char* new_pin, ULONG* retry);
ULONG get_pin_info(HAPPLICATION h, ULONG type, ULONG* max_retries, ULONG* remaining,
                   BOOL* is_default);
ULONG clear_secure_state(HAPPLICATION h);
ULONG verify_pin_ms(HAPPLICATION h, ULONG type, const BYTE* data, ULONG len, ULONG* retry);
ULONG change_pin_ms(HAPPLICATION h, ULONG type, const BYTE* old_data, ULONG old_len,
                    const BYTE* new_data, ULONG new_len, ULONG* retry);
ULONG unblock_pin_ms(HAPPLICATION h, const BYTE* data, ULONG len, const char* new_pin,
                     ULONG* retry);
ULONG gen_remote_unblock_request(HAPPLICATION h, BYTE* buf, ULONG len);
ULONG remote_unblock_pin(HAPPLICATION h, const BYTE* response, ULONG len, ULONG* retry);
ULONG unload_upin(HAPPLICATION h, const char* pin);

// The remote-unlock response with an explicit MAC padding (ex: only when
// the PIN does not fill its blocks).
ULONG gen_remote_unlock_response(const BYTE* request, const char* admin_pin, const char* new_pin,
                                 bool ex, BYTE* out, ULONG* len);

}  // namespace skf
}  // namespace rx
