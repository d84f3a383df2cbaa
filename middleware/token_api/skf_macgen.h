// The token MAC helper of the PIN commands. Runs inside the caller's
// token API call (it takes no lock): the 4-byte MAC of `data` under the
// 16-byte `key` with the 16-byte `iv`, computed by the token (SM4, padding
// 0x80 and zero bytes). Any failure returns its code and leaves `mac`
// untouched; the key and MAC context it made are gone when it returns.
#pragma once

#include "skf_types.h"

extern "C" ULONG SKF_MacGen(DEVHANDLE hDev, const BYTE* pbKey, const BYTE* pbIV,
                            const BYTE* pbData, ULONG ulDataLen, BYTE* pbMac);
