/*
 * Token API: key transport and SM2 key agreement.
 *
 * Key pairs wrapped under session keys, session keys exported under RSA or
 * SM2 public keys and imported from such ciphers, and the GM/T 0003 key
 * agreement between a sponsor and a responder. The token does every
 * private-key step; session keys made here are ordinary session key handles
 * (close them with SKF_CloseHandle).
 *
 * Structures as in skf_asym.h: packed, host byte order, numbers
 * right-aligned; an ECCCIPHERBLOB must have room for its cipher bytes.
 */
#ifndef SKF_TRANSPORT_H
#define SKF_TRANSPORT_H

#include "rx_export.h"
#include "skf_asym.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* An SM2 key pair for import: the private key (in the last 32 bytes of
 * cbEncryptedPriKey) encrypted with a symmetric key of ulSymmAlgID (ECB, or
 * CBC with a zero IV), that key SM2-encrypted under the container's
 * signature public key in ECCCipherBlob (CipherLen 1..64 bytes follow). */
typedef struct Struct_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB is 372 bytes and the cipher");
#endif

/* The longest cipher an ENVELOPEDKEYBLOB carries. */
#define RX_ENVELOPED_CIPHER_MAX 64

/* ---- wrapped RSA key pairs ---- */

/* Imports the container's exchange key pair. With no wrapped key (NULL, 0)
 * and ulSymAlgId 0 the data is a plain RSAPRIVATEKEYBLOB (shorter data:
 * SAR_INDATALENERR). Otherwise pbWrappedKey is a session key of ulSymAlgId
 * encrypted (PKCS#1 v1.5) under the container's exchange public key and
 * pbEncryptedData is encrypted under that session key: an RSAPRIVATEKEYBLOB
 * padded to a whole number of key-size units (the token unwraps it), any
 * other length a DER private key (the library unwraps and parses it). The
 * 2-key 3DES ids 0x1002 and 0x2002 take the _RUZU form. */
RX_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                     ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                     ULONG ulEncryptedDataLen);
/* The token unwraps (user login, else SAR_USER_NOT_VERIFIED). */
RX_EXPORT ULONG SKF_ImportRSAKeyPairRAW(HCONTAINER hContainer, ULONG ulSymAlgId,
                                        BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                        BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* The library unwraps the session key on the token, decrypts a DER private
 * key (PKCS#5 padding, else none) and imports it. */
RX_EXPORT ULONG SKF_ImportRSAKeyPairDER(HCONTAINER hContainer, ULONG ulSymAlgId,
                                        BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                        BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* As _DER; 0x1002 and 0x2002 take the 16-byte key as 3-key 3DES-CBC (its
 * first 8 bytes repeated) with the IV 00 01 .. 07. */
RX_EXPORT ULONG SKF_ImportRSAKeyPairDER_RUZU(HCONTAINER hContainer, ULONG ulSymAlgId,
                                             BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                             BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* As _DER with direct commands in one hold of the lock (user login, else
 * SAR_USER_NOT_VERIFIED; data a whole number of blocks, else
 * SAR_INDATALENERR). */
RX_EXPORT ULONG SKF_ImportRSAKeyPairDER_R(HCONTAINER hContainer, ULONG ulSymAlgId,
                                          BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                          BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);

/* ---- SM2 key pair ---- */

/* Imports the enveloped key pair as the exchange pair (user login, else
 * SAR_USER_NOT_VERIFIED; CipherLen 0 or above RX_ENVELOPED_CIPHER_MAX:
 * SAR_INDATALENERR). A ulBits above 256 is written back as 256. */
RX_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);

/* ---- session keys under public keys ---- */

/* The token makes a session key of ulAlgId and wraps it (PKCS#1 v1.5) under
 * the public key; the key handle is made only when the wrapped key is
 * delivered (a length query or a short buffer destroys the token's key). */
RX_EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                        RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen, HANDLE* phSessionKey);
RX_EXPORT ULONG SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                                BYTE* pbData, ULONG* pulDataLen);
/* The same under an SM2 public key; pData needs room for the key's bytes. */
RX_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                        ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                        HANDLE* phSessionKey);
RX_EXPORT ULONG SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                PECCCIPHERBLOB pData);
RX_EXPORT ULONG SKF_ECCExportSessionKeyByHandleEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                  PECCCIPHERBLOB pData);

/* ---- session keys from ciphers ---- */

/* A session key wrapped under the container's key pair of ulKeyType: an
 * ECCCIPHERBLOB for an SM2 container, a PKCS#1 v1.5 block (at most 1024
 * bytes) otherwise. */
RX_EXPORT ULONG SKF_ImportSessionKeyEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulAlgId,
                                       BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
/* SKF_ImportSessionKeyEx with the exchange pair; an SM2 cipher whose
 * CipherLen is not 16 is decrypted on the token and set as a plain key. */
RX_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                     ULONG ulWrapedLen, HANDLE* phKey);
/* Decrypts an SM2 cipher with the exchange key (user login) without the
 * process lock; the plain key goes to pbKey (in-out *pulKeyLen) and to a
 * key handle that keeps the value. */
RX_EXPORT ULONG SKF_ImportSessionKeyWithKey(HCONTAINER hContainer, ULONG ulReserved,
                                            ULONG ulAlgId, ECCCIPHERBLOB* pCipher,
                                            ULONG ulReserved2, HANDLE* phKey, BYTE* pbKey,
                                            ULONG* pulKeyLen);

/* ---- SM2 key agreement (container's signature key pair) ---- */

/* Sponsor, step 1: a temporary key pair; its public key (BitLen 256) and an
 * agreement handle (close it with SKF_CloseHandle when done). */
RX_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                 ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                 BYTE* pbID, ULONG ulIDLen,
                                                 HANDLE* phAgreementHandle);
/* Responder: its temporary public key and the agreed session key. */
RX_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
/* Sponsor, step 2: the same session key from the responder's keys and ID. */
RX_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                       ULONG ulIDLen, HANDLE* phKeyHandle);
/* The same with a value passed to the token (a value of 0 sends P1 1). */
RX_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECCEx(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle,
    ULONG ulValue);
RX_EXPORT ULONG SKF_GenerateKeyWithECCEx(HANDLE hAgreementHandle,
                                         ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                         ULONG ulIDLen, HANDLE* phKeyHandle, ULONG ulValue);

#ifdef __cplusplus
}
#endif

#endif /* SKF_TRANSPORT_H */
