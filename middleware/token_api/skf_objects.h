// The internal functions behind the application, container, certificate,
// device-authentication and PIN-verification shells (skf_call.h), and the
// helpers they share.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "skf_types.h"
#include "token_api/gm_sc_mgr.h"

namespace rx {
namespace skf {

// Name bounds (bytes, without the terminator).
constexpr size_t k_app_name_max = gm_sc_app::k_name_size - 1;  // 31
constexpr size_t k_new_container_name_max = 39;
constexpr size_t k_container_name_max = 126;
constexpr size_t k_record_pin_max = 16;

// Lists and certificates that come in pieces (status 0x6A9E while more
// follows) are collected up to these totals and this many pieces; beyond
// them the call fails with SAR_FAIL.
constexpr size_t k_list_total_max = 65536;
constexpr size_t k_cert_total_max = 65536;
constexpr int k_pieces_max = 256;

// One piece: fills `buf` (capacity *len) and sets *len; the command
// function's result.
using piece_fn = std::function<int(unsigned char* buf, int* len)>;
// Runs `one` until the token stops answering 0x6A9E or answers an empty
// piece; appends the pieces (each at most `piece_max` bytes) to `out`.
ULONG collect_pieces(const piece_fn& one, int piece_max, size_t total_max,
                     std::vector<unsigned char>* out);
// The size protocol of an output buffer: NULL asks for the size, a short
// buffer gets SAR_BUFFER_TOO_SMALL and the size needed.
ULONG copy_out(const std::vector<unsigned char>& data, BYTE* buf, ULONG* size);

// Handle resolution.
gm_sc_app* find_app(HAPPLICATION h, gm_sc_dev** dev);
gm_sc_cont* find_container(HCONTAINER h, gm_sc_dev** dev, gm_sc_app** app);

// The PIN failure translation: the retry count output (may be null) is set
// from a 63Cx status (SAR_PIN_INCORRECT, or SAR_PIN_LOCKED at 0); other
// status words are mapped.
ULONG pin_failure(int result, ULONG* retry);

// Device authentication translation: 63C1..63CF give the bare count of
// tries left, 63C0 SAR_PIN_LOCKED, other status words are mapped.
ULONG dev_auth_failure(int result);
// Authenticates a connected device with a key of 16, 32, .. bytes (at most
// k_dev_auth_key_max): the 8 challenge bytes zero-padded to the key's
// length, SM4-ECB under the key's first 16 bytes. Other lengths:
// SAR_INVALIDPARAMERR before anything is sent.
constexpr ULONG k_dev_auth_key_max = 256;
ULONG dev_auth_with_key(gm_sc_dev* dev, const BYTE* key, ULONG len);
ULONG change_dev_auth_key(DEVHANDLE h, const BYTE* key, ULONG len);
ULONG dev_auth(DEVHANDLE h, const BYTE* data, ULONG len);
ULONG vkf_dev_auth(DEVHANDLE h, const BYTE* key, ULONG len);
ULONG verify_pin(HAPPLICATION h, ULONG type, const char* pin, ULONG* retry);

}  // namespace skf
}  // namespace rx
