/*
 * Token API vendor extensions used by the PKCS#11 module: device search
 * configuration and the raw hardware serial number.
 */
#ifndef VKF_EXT_H
#define VKF_EXT_H

#include "rx_export.h"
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

#ifdef __cplusplus
}
#endif

#endif /* VKF_EXT_H */
