/*
 * Token API: session keys, symmetric ciphers, digests, MACs and random
 * numbers (included by skf.h). The token does the cryptography; the
 * library keeps the per-key state, buffers partial blocks and cuts data
 * into command-sized pieces.
 *
 * Symmetric algorithm ids: SM1 0x101-0x110, SSF33 0x201-0x210, SM4
 * 0x401-0x410 (ECB, CBC, CFB, OFB, MAC), DES 0x80000211/2, 2-key 3DES
 * 0x80000221/2, 3-key 3DES 0x80000241/2, AES 0x80000111/2 (128),
 * 0x80000121/2 (192), 0x80000141/2 (256); also 1, 2, 0x801, 0x802, 0x1001,
 * 0x1002, 0x2001, 0x2002, 0x4001, 0x4002, 0x8001, 0x8002, 0x10001, 0x10002
 * for the DES, 3DES and AES ids. Others: SAR_INVALIDPARAMERR.
 *
 * Output buffers: NULL asks for the length; a length shorter than needed
 * gets SAR_BUFFER_TOO_SMALL with the length needed.
 */
#ifndef SKF_CRYPTO_H
#define SKF_CRYPTO_H

#include "rx_export.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Digest algorithm ids. */
#ifndef SGD_SM3
#define SGD_SM3 0x00000001
#endif
#ifndef SGD_SHA1
#define SGD_SHA1 0x00000002
#endif
#ifndef SGD_SHA256
#define SGD_SHA256 0x00000004
#endif
#ifndef SGD_MD5
#define SGD_MD5 0x00000081
#endif
#ifndef SGD_SHA384
#define SGD_SHA384 0x00000082
#endif
#ifndef SGD_SHA512
#define SGD_SHA512 0x00000083
#endif

/* ---- random numbers ---- */

RX_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);

/* ---- session keys ---- */

/* A device-level key in the token's hidden container. */
RX_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
/* A plain key (the algorithm's key size in bytes) in the container. When
 * the container's key slots are full, the token's key 8 of the container is
 * destroyed (with any key or MAC handle on it) and the key set again. */
RX_EXPORT ULONG SKF_SetSessionKey(HCONTAINER hContainer, BYTE* pbKey, ULONG ulAlgID,
                                  HANDLE* phKey);
/* As SKF_SetSessionKey for callers that already run inside this interface
 * (takes no lock). */
RX_EXPORT ULONG SKF_SetSessionKeyNoMutex(HCONTAINER hContainer, BYTE* pbKey, ULONG ulAlgID,
                                         HANDLE* phKey);
/* The token generates the key. */
RX_EXPORT ULONG SKF_GenerateSessionKey(HCONTAINER hContainer, ULONG ulAlgID, HANDLE* phKey);
RX_EXPORT ULONG SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgID, HANDLE* phKey);
/* A key the token reads from a file of the application. */
RX_EXPORT ULONG SKF_SetSessionKeyFromFile(HAPPLICATION hApplication, LPSTR szFileName,
                                          ULONG ulParam, ULONG ulReserved, ULONG ulAlgID,
                                          HANDLE* phKey);
/* Destroys every session key of the token and every key and MAC handle of
 * the device. */
RX_EXPORT ULONG SKF_ClearSymmKey(DEVHANDLE hDev);

/* ---- symmetric cipher ----
 * IVLen above 32: SAR_INVALIDPARAMERR. ECB and CBC data without padding
 * must be whole blocks (SAR_INVALIDPARAMERR when encrypting,
 * SAR_INDATALENERR when decrypting); malformed padding on decryption:
 * SAR_INDATAERR. */

RX_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
RX_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                            ULONG* pulEncryptedLen);
RX_EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                  BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
RX_EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
RX_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
RX_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                            BYTE* pbData, ULONG* pulDataLen);
RX_EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                  BYTE* pbData, ULONG* pulDataLen);
RX_EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

/* The high-speed forms, for tokens with a high-speed command size. On a
 * device without one the data functions return SAR_NOTSUPPORTYETERR. */
RX_EXPORT ULONG SKF_EncryptInitHS(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
RX_EXPORT ULONG SKF_EncryptHS(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                              ULONG* pulEncryptedLen);
RX_EXPORT ULONG SKF_EncryptUpdateHS(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                    BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
RX_EXPORT ULONG SKF_EncryptFinalHS(HANDLE hKey, BYTE* pbEncryptedData,
                                   ULONG* pulEncryptedDataLen);
RX_EXPORT ULONG SKF_DecryptInitHS(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
RX_EXPORT ULONG SKF_DecryptHS(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                              BYTE* pbData, ULONG* pulDataLen);
RX_EXPORT ULONG SKF_DecryptUpdateHS(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                    BYTE* pbData, ULONG* pulDataLen);
RX_EXPORT ULONG SKF_DecryptFinalHS(HANDLE hKey, BYTE* pbDecryptedData,
                                   ULONG* pulDecryptedDataLen);

/* ---- digests ---- */

/* With an ECC public key and a user ID, an SM3 digest starts with the
 * signer's Z value (GM/T 0009). The digest handle stays valid after a
 * final step; SKF_CloseHandle ends it. */
RX_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                               unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
/* As SKF_DigestInit; the token shows the data being hashed. */
RX_EXPORT ULONG SKF_DigestInit_Display(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                       unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
RX_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                           ULONG* pulHashLen);
RX_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
RX_EXPORT ULONG SKF_DigestUpdate_Display(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
RX_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
/* The token hashes the file from `ulOffset` to its end (an offset past the
 * end: SAR_INVALIDPARAMERR). */
RX_EXPORT ULONG SKF_DigestFile(HANDLE hHash, HAPPLICATION hApplication, LPSTR szFileName,
                               ULONG ulOffset);

/* ---- MAC ----
 * A 4-byte CBC-MAC computed by the token under the session key. Padding
 * type 0 appends 0x80 and zero bytes to the next block (always); 1 appends
 * PKCS#5 bytes. The MAC handle is closed with SKF_CloseHandle, which
 * leaves the key handle valid. */
RX_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
RX_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                        ULONG* pulMacLen);
RX_EXPORT ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
RX_EXPORT ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

#ifdef __cplusplus
}
#endif

#endif /* SKF_CRYPTO_H */
