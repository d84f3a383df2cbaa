// Turning token status words and command-function results into token API
// result codes.
#pragma once

#include "skf_types.h"

namespace rx {
namespace skf {

// The status word table: 0x9000 is SAR_OK; a status word without an entry
// is returned unchanged (0x6A8D comes back as 0x6A8D). The command layer's
// pseudo status words are never returned as they are: 0x8001 (the command
// could not be built) is SAR_INVALIDPARAMERR; 0x8002, 0x8003 and 0x8004 (the
// device is gone, sending or receiving failed) are SAR_DEVICE_REMOVED; 0x8005
// (an answer without a status word) is SAR_FAIL.
ULONG sw_to_sar(unsigned int sw);

// The result of a command function (0 ok, 1 exchange failed, 2 status not
// accepted, 3 answer does not fit) with the status word it left. Never
// SAR_OK for a non-zero result: a failure whose status word reads as success
// (result 3 after 0x9000, or a pseudo status 0) becomes SAR_FAIL.
ULONG app_result_to_sar(int result, unsigned int sw);
// As above with the command layer's last status word.
ULONG app_result_to_sar(int result);

}  // namespace skf
}  // namespace rx

// The last status word of the command layer, mapped by sw_to_sar. Meant for
// use after a failed command; a last status word of 0 (never a token answer)
// gives SAR_FAIL rather than SAR_OK.
ULONG get_last_sw_err();
