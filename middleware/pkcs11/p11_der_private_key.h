// An RSA private key in DER (PKCS#1 RSAPrivateKey or PKCS#8) turned into
// the token API's private key structure.
#pragma once

#include "skf_asym.h"

// Parses `der` (`length` bytes) with mbed TLS and fills `blob`: AlgID
// 0x10000, BitLen, every number big-endian and right-aligned in its field.
// 0 on success; 1 when the data is not an RSA private key or a number does
// not fit its field (the blob is zeroed then). The parsed key is wiped.
int parse_key_to_RSAPRIVATEKEYBLOB(const unsigned char* der, unsigned long length,
                                   RSAPRIVATEKEYBLOB* blob);
