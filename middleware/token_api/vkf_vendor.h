// The internal functions behind the VKF_* vendor shells that other parts of
// the token API (and the tests) reach without the exported frame. All run
// under the process lock (token_api/skf_call.h).
#pragma once

#include <cstddef>
#include <memory>

#include "skf_types.h"

class gm_sc_dev;

namespace rx {
namespace skf {

// Size of the key field of the format command.
constexpr size_t k_format_key_size = 32;

// A device object by handle, connected or not; null when unknown.
gm_sc_dev* known_dev(DEVHANDLE h);

// OEM data in pieces of the maximum transmit length through the transport
// device `t`. read: `*len` in/out (see VKF_ReadOemInfo); write: the first
// failing piece is mapped, earlier ones stay written.
ULONG read_oem_pieces(void* t, ULONG offset, ULONG want, BYTE* buf, ULONG* len);
ULONG write_oem_pieces(void* t, ULONG offset, ULONG len, const BYTE* data);

// Sends the format command through `t` with `cos` and at most 32 bytes of
// `key` in a zeroed (and afterwards wiped) 32-byte field.
ULONG send_format(void* t, const unsigned char* cos, const BYTE* key, ULONG key_len, ULONG param,
                  BYTE b1, BYTE b2);

// Steps 2 to 4 of registering a caller's device: `dev` (bound to the
// transport device `t`, which the registration owns) is marked connected,
// named and configured from the token's short device information, checked
// against the OEM filter and appended to the device list; its handle goes
// to *out. On every failure the device object is destroyed and the
// transport device closed and deleted; the result is never SAR_OK then.
ULONG register_bound_dev(std::unique_ptr<gm_sc_dev> dev, void* t, DEVHANDLE* out);

}  // namespace skf
}  // namespace rx
