/*
 * Token API: files of an application (included by skf.h).
 *
 * File names are 1 to 32 bytes. File sizes are below 65536, and offsets and
 * lengths travel to the token as 2 bytes: a call whose offset plus length
 * passes 65535 is refused with SAR_INVALIDPARAMERR before anything is sent.
 * Reading and writing go in pieces of the maximum transmit length of the
 * token the file is on (half of it for the encrypted forms); a failure in
 * the middle leaves the earlier pieces written (or delivered).
 *
 * Rights (read and write): SECURE_NEVER_ACCOUNT (0x00), SECURE_ADM_ACCOUNT
 * (0x01), SECURE_USER_ACCOUNT (0x10), 0x11 (administrator or user),
 * SECURE_ANYONE_ACCOUNT (0xFF). The token enforces them against the PINs
 * verified in the application, and the application's create-file rights
 * for creating and deleting files and for SKF_SetFileInfo.
 */
#ifndef SKF_FILES_H
#define SKF_FILES_H

#include "rx_export.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* File information (numbers in host order). The name is zero padded and not
 * terminated when it fills the field. */
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;
#pragma pack(pop)

/* The bytes of SKF_SetFileInfo: read rights, then write rights, each 4
 * bytes least significant first. */
#define SKF_FILE_INFO_LEN 8

/* A name of 33 bytes or more: SAR_NAMELENERR; a size of 65536 or more:
 * SAR_INDATALENERR; rights other than the five values: SAR_INVALIDPARAMERR.
 * The file is zero-filled. */
RX_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                               ULONG ulReadRights, ULONG ulWriteRights);
RX_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
/* The names, each followed by a NUL, and one more NUL; size 0 when there is
 * no file. NULL buffer: the size; a short buffer: SAR_BUFFER_TOO_SMALL with
 * the size needed. */
RX_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
/* pFileInfo may be NULL (the file's existence is still checked). */
RX_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                FILEATTRIBUTE* pFileInfo);
/* Changes the file's read and write rights (SKF_FILE_INFO_LEN bytes at
 * pbFileInfo). */
RX_EXPORT ULONG SKF_SetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, BYTE* pbFileInfo);
/* Reads ulSize bytes at ulOffset. *pulOutLen below ulSize:
 * SAR_BUFFER_TOO_SMALL with ulSize in it and nothing sent. pbOutData NULL:
 * *pulOutLen receives the file's size. Otherwise *pulOutLen receives the
 * bytes read, fewer than ulSize at the end of the file. Files readable by
 * the user only (0x10) or the administrator only (0x01) need that PIN
 * verified through this application handle: SAR_USER_NOT_LOGGED_IN. */
RX_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                             ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
/* Writes ulSize bytes at ulOffset (inside the file's size). pbData NULL
 * with a non-zero size: SAR_INVALIDPARAMERR. */
RX_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                              BYTE* pbData, ULONG ulSize);
/* Writes through the token's encryption under the session key (of the
 * key's application); reading back with SKF_EncryptReadFile under the same
 * key gives the data again, however either call was cut into pieces. */
RX_EXPORT ULONG SKF_EncryptWriteFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                     ULONG ulSize);
/* Reads and decrypts under the session key. *pulOutLen below ulSize:
 * SAR_BUFFER_TOO_SMALL with ulSize in it; pbOutData NULL:
 * SAR_INVALIDPARAMERR. */
RX_EXPORT ULONG SKF_EncryptReadFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                    BYTE* pbOutData, ULONG* pulOutLen);

#ifdef __cplusplus
}
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");
#endif

#endif /* SKF_FILES_H */
