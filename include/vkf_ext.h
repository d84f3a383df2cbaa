/*
 * Token API vendor extensions used by the PKCS#11 module: device search
 * configuration and the raw hardware serial number.
 */
#ifndef VKF_EXT_H
#define VKF_EXT_H

#include "rx_export.h"
#include "skf_asym.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the device criteria string (at most 1023 bytes kept) and the OEM
 * filter (at most 63 bytes kept), each only when non-NULL and non-empty.
 * Always 0. */
RX_EXPORT ULONG VKF_SetEnumDeviceString(LPSTR szDeviceCriteria, LPSTR szOemId);

/* The token's raw hardware serial number (up to 256 bytes). A NULL buffer
 * gets the length; a shorter buffer gets the needed length and
 * SAR_BUFFER_TOO_SMALL. */
RX_EXPORT ULONG VKF_GetRawHWSN(DEVHANDLE hDev, BYTE* pbSerial, ULONG* pulLen);

/* Parses a DER RSA private key (PKCS#1 or PKCS#8, unencrypted) into the
 * private key structure: AlgID 0x10000, BitLen, every number big-endian and
 * right-aligned in its field. 0 on success; 1 when the data is not an RSA
 * private key or a number does not fit its field. */
RX_EXPORT ULONG VKF_X509Der2RSAPRIVATEKEYBLOB(BYTE* pbDer, ULONG ulDerLen,
                                              RSAPRIVATEKEYBLOB* pBlob);

#ifdef __cplusplus
}
#endif

#endif /* VKF_EXT_H */
