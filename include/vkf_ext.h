/*
 * Token API vendor extensions (VKF_*): device search configuration, device
 * counting and registration, formatting, OEM data, sectors, the raw
 * hardware serial number, the extension attributes of applications and
 * containers, and the token's vendor settings (USB identity, CD-ROM
 * partition, reader name and ATR, display, buttons, LEDs, Bluetooth).
 *
 * Every function returns a 32-bit result code (skf_types.h) unless stated
 * otherwise, and holds the process lock of the token API. An unknown device
 * handle gives SAR_INVALIDPARAMERR; a failing token command gives its
 * status word mapped as everywhere in the token API.
 *
 * The vendor settings are sent as pass-through command blocks; the token's
 * acknowledgement of such a block is not judged, so SAR_OK means that the
 * block was delivered.
 */
#ifndef VKF_EXT_H
#define VKF_EXT_H

#include "rx_export.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- discovery configuration ---- */

/* Stores the device criteria string (at most 1023 bytes kept) and the OEM
 * filter (at most 63 bytes kept), each only when non-NULL and non-empty.
 * Always 0. */
RX_EXPORT ULONG VKF_SetEnumDeviceString(LPSTR szDeviceCriteria, LPSTR szOemId);

/* ---- device objects ---- */

/* Runs a discovery and returns the number of devices found (a count, not a
 * result code). phDevs NULL: nothing else changes. Otherwise every device
 * handle of the process is closed and one new, unnamed and unconnected
 * device object is made per device found; their handles are stored in
 * phDevs, which must hold as many handles as the count a NULL call
 * returned plus any token plugged since; the number of handles stored is
 * returned. VKF_ConnectDev opens such a device. */
RX_EXPORT ULONG VKF_GetDeviceCount(DEVHANDLE* phDevs);
/* Registers a device the caller opened itself (hOSDev, its OS handle) under
 * szName (at most 263 bytes). This platform cannot adopt devices opened
 * elsewhere: the registration fails (never SAR_OK without a handle) and
 * nothing is left behind. */
RX_EXPORT ULONG VKF_AddConnectedDev(LPSTR szName, HANDLE hOSDev, DEVHANDLE* phDev);
/* Opens the transport of a device object (for example one made by
 * VKF_GetDeviceCount) and marks it connected. */
RX_EXPORT ULONG VKF_ConnectDev(DEVHANDLE hDev);
/* The device's OS path into szPath, which must hold 256 bytes: 0, or 1 when
 * the path cannot be read (unknown device: SAR_INVALIDPARAMERR). */
RX_EXPORT ULONG VKF_GetDevOSPath(DEVHANDLE hDev, LPSTR szPath);
/* The device's OS handle (NULL on this platform). */
RX_EXPORT ULONG VKF_GetDevOSHandle(DEVHANDLE hDev, HANDLE* phOSDev);
/* 1 for the HID transports, 0 for the SCSI transport. No command. */
RX_EXPORT ULONG VKF_GetDeviceType(DEVHANDLE hDev, ULONG* pulType);

/* ---- formatting ---- */

/* Formats the token with a new card file system. The device information
 * record is built from pDevInfo (manufacturer, issuer, label, serial
 * number, versions, capabilities); its total space is pDevInfo->TotalSpace
 * when non-zero and below the token's file-system capacity, else that
 * capacity. At most 32 bytes of pbKey (ulKeyLen bytes, the new device
 * authentication key first) go into a zeroed 32-byte field. ulParam (0-255)
 * and the two bytes are passed to the token. Every application, container
 * and key handle of the token is stale afterwards. */
RX_EXPORT ULONG VKF_FormatDev(DEVHANDLE hDev, DEVINFO* pDevInfo, BYTE* pbKey, ULONG ulKeyLen,
                              ULONG ulParam, BYTE bParam1, BYTE bParam2);
/* Formats the token again with its current device information and the
 * factory device authentication key. ulReserved is not used. */
RX_EXPORT ULONG SKF_FormatDev(DEVHANDLE hDev, ULONG ulReserved);
/* Formats every token present, one after the other: format, device
 * authentication with pbKey (16, 32, .. bytes), then szOem (at most 64
 * characters, zero padded to 128 bytes) written at OEM offset 0. The first
 * failure stops the loop and is returned (earlier tokens stay formatted);
 * on success *pulCount receives the number of tokens found. */
RX_EXPORT ULONG VKF_FormatAllDev(DEVINFO* pDevInfo, BYTE* pbKey, ULONG ulKeyLen, LPSTR szOem,
                                 ULONG ulParam, BYTE bParam, ULONG* pulCount);
/* The token's format status byte (1 formatted, 0 blank on the tokens of
 * this family). */
RX_EXPORT ULONG VKF_GetDevFormatStatus(DEVHANDLE hDev, ULONG* pulStatus);
/* The token's maximum file-system capacity in bytes. */
RX_EXPORT ULONG VKF_GetFSMaxCap(DEVHANDLE hDev, ULONG* pulCapacity);

/* ---- serial numbers and OEM data ---- */

/* The token's raw hardware serial number (up to 256 bytes). A NULL buffer
 * gets the length; a shorter buffer gets the needed length and
 * SAR_BUFFER_TOO_SMALL. */
RX_EXPORT ULONG VKF_GetRawHWSN(DEVHANDLE hDev, BYTE* pbSerial, ULONG* pulLen);
/* Sets the serial number (1 to 32 bytes, no zero byte inside). */
RX_EXPORT ULONG VKF_SetSerialNumber(DEVHANDLE hDev, BYTE* pbSerial, ULONG ulLen);
/* Reads ulLen bytes of OEM data at ulOffset in pieces of the maximum
 * transmit length. *pulDataLen: on entry the capacity of pbData (smaller
 * than ulLen: SAR_BUFFER_TOO_SMALL and *pulDataLen = ulLen); on return the
 * number of bytes read (the token may hold fewer). */
RX_EXPORT ULONG VKF_ReadOemInfo(DEVHANDLE hDev, ULONG ulOffset, ULONG ulLen, BYTE* pbData,
                                ULONG* pulDataLen);
/* Writes ulLen bytes of OEM data at ulOffset in pieces of the maximum
 * transmit length; pieces written before a failing one stay written. */
RX_EXPORT ULONG VKF_WriteOemInfo(DEVHANDLE hDev, ULONG ulOffset, ULONG ulLen, BYTE* pbData);

/* ---- sectors of the CD-ROM partition (2048 bytes each) ---- */

#define VKF_SECTOR_SIZE 2048
/* ulCount (1 to 65535) sectors from ulFirst into / from pbData (ulCount *
 * 2048 bytes). SCSI devices only: on a HID device SAR_INVALIDPARAMERR and
 * nothing is sent. */
RX_EXPORT ULONG VKF_ReadSectors(DEVHANDLE hDev, ULONG ulFirst, ULONG ulCount, BYTE* pbData);
RX_EXPORT ULONG VKF_WriteSectors(DEVHANDLE hDev, ULONG ulFirst, ULONG ulCount, BYTE* pbData);

/* ---- maintenance ---- */

/* Locks the token's card OS for good with the caller's bytes (1 to 256). */
RX_EXPORT ULONG VKF_LockDev(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen);
/* Returns the token to its boot loader. */
RX_EXPORT ULONG VKF_EraseFirmware(DEVHANDLE hDev);

/* ---- USB identity, reader and CD-ROM settings ---- */

/* The USB vendor and product ids (each 0-0xFFFF) the token presents from
 * its next plug on. */
RX_EXPORT ULONG VKF_SetUSBVIDPID(DEVHANDLE hDev, ULONG ulVid, ULONG ulPid);
/* The USB vendor text (1 to 32 bytes). */
RX_EXPORT ULONG VKF_SetUSBVendor(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen);
/* USB (reader) name (1 to 128 bytes), then ATR (1 to 128 bytes), then, when
 * ulDisableCD is non-zero, the CD-ROM partition disabled. The first failure
 * stops and is returned. */
RX_EXPORT ULONG VKF_SetReaderSettings(DEVHANDLE hDev, BYTE* pbName, ULONG ulNameLen, BYTE* pbATR,
                                      ULONG ulATRLen, ULONG ulDisableCD);
/* At most 64 bytes of pbName sent as the USB name. */
RX_EXPORT ULONG VKF_SetCDHIDBubble(DEVHANDLE hDev, BYTE* pbName, ULONG ulLen);
/* HID devices only: at most 64 bytes of pbText sent with the set-inquiry
 * command. On a SCSI device SAR_INVALIDPARAMERR and nothing is sent. */
RX_EXPORT ULONG VKF_SetHIDBubble(DEVHANDLE hDev, BYTE* pbText, ULONG ulLen);
/* SCSI devices only: the 24-byte SCSI INQUIRY text, blank filled: at most 8
 * bytes of szVendor, then at most 16 bytes of szProduct (either may be
 * NULL: blanks). On a HID device SAR_INVALIDPARAMERR and nothing is sent. */
RX_EXPORT ULONG VKF_SetInquiryString(DEVHANDLE hDev, LPSTR szVendor, LPSTR szProduct);
/* Disables the CD-ROM partition. */
RX_EXPORT ULONG VKF_DisableCDROM(DEVHANDLE hDev);
/* *pulRW = 1 when the CD-ROM partition is writable, else 0. */
RX_EXPORT ULONG VKF_Get_RW_CD(DEVHANDLE hDev, ULONG* pulRW);
/* ulRW 0: writable; any other value: read-only. */
RX_EXPORT ULONG VKF_Set_RW_CD(DEVHANDLE hDev, ULONG ulRW);

/* ---- buttons, display, LEDs ---- */

/* The last button pressed on the token (0: none). */
RX_EXPORT ULONG VKF_GetLatestBtn(DEVHANDLE hDev, ULONG* pulKey);
/* Shows the bytes (1 to 2048) on the token's display. */
RX_EXPORT ULONG VKF_LCDTest(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen);
/* The display template (up to 2048 bytes). A NULL buffer gets the length;
 * a shorter buffer gets the needed length and SAR_BUFFER_TOO_SMALL. */
RX_EXPORT ULONG VKF_GetTemplate(DEVHANDLE hDev, BYTE* pbData, ULONG* pulLen);
RX_EXPORT ULONG VKF_SetTemplate(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen);
/* LED ulSelector (0-255) set to ulValue. */
RX_EXPORT ULONG VKF_LedControl(DEVHANDLE hDev, ULONG ulSelector, ULONG ulValue);

/* ---- Bluetooth module ---- */

/* The low byte of ulValue is the sleep setting. */
RX_EXPORT ULONG VKF_Ble_DisableSleep(DEVHANDLE hDev, ULONG ulValue);
RX_EXPORT ULONG VKF_Ble_SetLogo(DEVHANDLE hDev, BYTE* pbData, ULONG ulLen);
/* The pairing code (at most 32 bytes, zero padded). */
RX_EXPORT ULONG VKF_Ble_SetAuthCode(DEVHANDLE hDev, BYTE* pbCode, ULONG ulLen);
/* The broadcast name into szName, which must hold 17 bytes (at most 16
 * characters and a terminator). */
RX_EXPORT ULONG VKF_Ble_GetBroadcastName(DEVHANDLE hDev, LPSTR szName);
/* The broadcast name: 1 to 16 bytes without a zero byte. */
RX_EXPORT ULONG VKF_Ble_SetBroadcastName(DEVHANDLE hDev, BYTE* pbName, ULONG ulLen);

/* ---- extension attributes (no command) ---- */

#define VKF_ATTR_NO_PIN_CHECK 0x80002001u  /* clears the PIN-check flag */
#define VKF_ATTR_NO_CERT_CHECK 0x80002002u /* clears the certificate-check flag */
#define VKF_ATTR_LOGGED_IN 0x80002003u     /* sets the user-logged-in flag */
#define VKF_ATTR_LOGGED_OUT 0x80002004u    /* clears the user-logged-in flag */

/* Changes the application handle's login flags as named above; other
 * values do nothing. Unknown application: SAR_FAIL. */
RX_EXPORT ULONG VKF_SetApplicationExtAtttr(HAPPLICATION hApplication, ULONG ulAttr);
/* VKF_ATTR_NO_PIN_CHECK and VKF_ATTR_NO_CERT_CHECK act on the container's
 * application; other values and the last two arguments do nothing.
 * Unknown container: SAR_FAIL. */
RX_EXPORT ULONG VKF_SetContainerExtAtttr(HCONTAINER hContainer, ULONG ulAttr, ULONG ulReserved1,
                                         ULONG ulReserved2);

#ifdef __cplusplus
}
#endif

#endif /* VKF_EXT_H */
