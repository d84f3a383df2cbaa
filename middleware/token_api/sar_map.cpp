/*
 * Maps token status words to API result codes through one table. The two app_result_to_sar forms
 * add the rule that a failed command never maps to SAR_OK, and get_last_sw_err applies the table
 * to the command layer's last status word.
 */
#include "token_api/sar_map.h"

#include "rx7100_app.h"

namespace rx {
namespace skf {

ULONG sw_to_sar(unsigned int sw) {
  switch (sw) {
    case 0x9000: return SAR_OK;
    // Several status words share one code, so the mapping cannot be reversed: 0x6A91 and 0x6A94
    // both give SAR_COS_6A91.
    case 0x6581:
    case 0x6A86:
    case 0x6E00: return SAR_UNKNOWNERR;
    case 0x6700: return SAR_INDATALENERR;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    case 0x6983: return SAR_PIN_LOCKED;
    case 0x6984: return SAR_INDATAERR;
    case 0x6A80: return SAR_INVALIDPARAMERR;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6A88:
    case 0x6A8B: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A89: return SAR_APPLICATION_EXISTS;
    case 0x6A8C:
    case 0x6A95: return SAR_KEYNOTFOUNTERR;
    case 0x6A91:
    case 0x6A94: return SAR_COS_6A91;
    case 0x6A92: return SAR_FILE_ALREADY_EXIST;
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6A96: return SAR_CERTNOTFOUNTERR;
    case 0x6A98: return SAR_HASHNOTEQUALERR;
    case 0x6A9A: return SAR_COS_6A9A;
    case 0x6B00: return SAR_INCORRECT_P1P2;
    case 0x6E01: return SAR_BUFFER_TOO_SMALL;
    case 0x6E02: return SAR_COS_6E02;
    case 0x6F01:
    case 0x6F0D: return SAR_FINGER_CONTINUE;
    case 0x6F02:
    case 0x6F0C: return SAR_FINGER_WAITING;
    case 0x6F09: return SAR_FINGER_EXISTS;
    case 0x6F0A: return SAR_FINGER_NONE;
    case 0x6F0B: return SAR_FINGER_6F0B;
    // The command layer's pseudo status words: the exchange failed before
    // or after the token answered. None of them is a token API code.
    case RX_SW_ENCODE_FAILED: return SAR_INVALIDPARAMERR;
    case RX_SW_UNKNOWN_HANDLE:
    case RX_SW_SEND_FAILED:
    case RX_SW_RECEIVE_FAILED: return SAR_DEVICE_REMOVED;
    case RX_SW_DECODE_FAILED: return SAR_FAIL;
    default: return static_cast<ULONG>(sw);
  }
}

ULONG app_result_to_sar(int result, unsigned int sw) {
  // Result 0 wins: whatever status word is passed is ignored.
  if (result == 0) return SAR_OK;
  const ULONG rv = sw_to_sar(sw);
  return rv == SAR_OK ? SAR_FAIL : rv;
}

// Reads get_last_sw at call time, so it must run before any further command replaces that status
// word.
ULONG app_result_to_sar(int result) {
  return app_result_to_sar(result, static_cast<unsigned int>(get_last_sw()));
}

}  // namespace skf
}  // namespace rx

ULONG get_last_sw_err() {
  const unsigned int sw = static_cast<unsigned int>(get_last_sw());
  // The check comes first because the table's default would return 0 unchanged.
  if (sw == 0) return SAR_FAIL;
  return rx::skf::sw_to_sar(sw);
}
