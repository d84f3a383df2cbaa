/*
 * Token API: RSA and SM2 key pairs, signatures and asymmetric encryption.
 *
 * The structures are packed and in host byte order; numbers are
 * right-aligned in their fixed fields. For 256-bit SM2 values only the last
 * 32 bytes of each 64-byte field carry data: the functions write those and
 * leave the first 32 bytes as they were (pass zeroed structures), except
 * where a function says it zeroes the structure.
 *
 * Output buffers: NULL asks for the length (the token runs the operation
 * first); a shorter length gets SAR_BUFFER_TOO_SMALL and the length needed.
 *
 * The SKF_Ext* functions return the command layer's result instead of a
 * SAR_* code once their arguments are accepted: 0 success, 1 the exchange
 * failed or the answer had the wrong size, 2 the token refused.
 */
#ifndef SKF_ASYM_H
#define SKF_ASYM_H

#include "rx_export.h"
#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define SGD_RSA 0x00010000u
#define SGD_SM2_1 0x00020100u
#define SGD_SM2_3 0x00020400u
#define SGD_SM2_2 0x00020200u

#pragma pack(push, 1)

typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[64];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[64];
  BYTE s[64];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* CipherLen bytes of cipher text follow HASH; allocate the structure with
 * room for them. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[64];
  BYTE YCoordinate[64];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
static_assert(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB is 164 bytes and the cipher");
#endif

/* The longest SM2 plain text SKF_ExtECCEncrypt takes, and the longest
 * cipher the private-key decryptions take. */
#define RX_SM2_ENCRYPT_MAX 1024
#define RX_SM2_DECRYPT_MAX 256

/* ---- RSA ---- */

/* Generates the container's RSA signature key pair (1024 or 2048 bits;
 * user login). */
RX_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
/* The same for the key pair of ulKeyType (2 signature, 1 exchange). */
RX_EXPORT ULONG SKF_GenRSAKeyPairEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulBitsLen,
                                    RSAPUBLICKEYBLOB* pBlob);
/* Imports a plain RSA key pair (1024 or 2048 bits) as the key pair of
 * ulKeyType; user login. */
RX_EXPORT ULONG SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, ULONG ulKeyType,
                                        RSAPRIVATEKEYBLOB* pBlob);
/* PKCS#1 v1.5 signature of the data as given (at most 245 bytes; callers
 * pass a DigestInfo or a bare digest) with the signature key; user login. */
RX_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                BYTE* pbSignature, ULONG* pulSignLen);
RX_EXPORT ULONG SKF_RSASignEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulMode, BYTE* pbData,
                              ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
/* Checks a signature of SKF_RSASignData with the token (SAR_HASHNOTEQUALERR
 * when it does not verify). */
RX_EXPORT ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
RX_EXPORT ULONG SKF_ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, ULONG ulMode,
                                 BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                 ULONG ulSignLen);
/* Checks a signature with the container's own key of ulKeyType (2
 * signature, 1 exchange) on the token; SAR_HASHNOTEQUALERR when it does
 * not verify. */
RX_EXPORT ULONG SKF_RSAVerifyEx(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulMode,
                                BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                ULONG ulSignLen);
/* PKCS#1 v1.5 encryption / decryption with the container's key pair. */
RX_EXPORT ULONG SKF_RSAEncrypt(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                               ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);
RX_EXPORT ULONG SKF_RSADecrypt(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                               ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);
RX_EXPORT ULONG SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     BYTE* pbOut, ULONG* pulOutLen);
/* Raw RSA with the container's key pair (input of the modulus length). */
RX_EXPORT ULONG SKF_RSAPrivateOperation(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                                        ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);
RX_EXPORT ULONG SKF_RSAPublicOperation(HCONTAINER hContainer, ULONG ulKeyType, BYTE* pbData,
                                       ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);
/* Raw public operation / PKCS#1 encryption with a caller's public key. */
RX_EXPORT ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                          BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                          ULONG* pulOutputLen);
RX_EXPORT ULONG SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                  BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                  ULONG* pulOutputLen);

/* ---- public keys ---- */

/* The public key of the signature (bSignFlag TRUE) or exchange key pair:
 * an ECCPUBLICKEYBLOB (132 bytes) or an RSAPUBLICKEYBLOB (268 bytes). */
RX_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                    ULONG* pulBlobLen);

/* ---- SM2 ---- */

/* Generates the container's SM2 signature key pair (ulAlgId SGD_SM2_1 or
 * SGD_SM2_2; user login, else SAR_USER_NOT_VERIFIED). */
RX_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
/* Imports a plain SM2 key pair as the key pair of ulKeyType; user login on
 * the token. */
RX_EXPORT ULONG SKF_ImportExtECCKeyPair(HCONTAINER hContainer, ULONG ulKeyType,
                                        ECCPUBLICKEYBLOB* pPubBlob, ECCPRIVATEKEYBLOB* pPriBlob);
/* Signs a 32-byte digest (SAR_MODULUSLENERR otherwise) with the signature
 * key; the signature structure is zeroed first. */
RX_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                ECCSIGNATUREBLOB* pSignature);
/* As SKF_ECCSignData with the caller's value passed to the token; a digest
 * that is not 32 bytes gives SAR_INDATALENERR. */
RX_EXPORT ULONG SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG ulValue, BYTE* pbData,
                                  ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
RX_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
RX_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                 ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
/* SM2 encryption of 1..RX_SM2_ENCRYPT_MAX bytes; pCipherText must have
 * room for ulPlainTextLen cipher bytes. */
RX_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                  BYTE* pbPlainText, ULONG ulPlainTextLen,
                                  ECCCIPHERBLOB* pCipherText);
/* Decryption with the exchange key (user login); a NULL output receives
 * CipherLen; CipherLen 0 or above RX_SM2_DECRYPT_MAX: SAR_INDATALENERR. */
RX_EXPORT ULONG SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText,
                                     BYTE* pbData, ULONG* pulDataLen);
/* The same with the key pair of ulKeyType, no login check here. */
RX_EXPORT ULONG SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, ULONG ulKeyType,
                                       ECCCIPHERBLOB* pCipherText, BYTE* pbData,
                                       ULONG* pulDataLen);
/* SKF_ECCPrvKeyDecrypt without the process lock (for callers that hold it). */
RX_EXPORT ULONG SKF_ECCPrvKeyDecryptNoMutex(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText,
                                            BYTE* pbData, ULONG* pulDataLen);
/* As SKF_ECCPrvKeyDecryptEx with the user login required. */
RX_EXPORT ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType,
                                  ECCCIPHERBLOB* pCipherText, BYTE* pbData, ULONG* pulDataLen);

/* ---- key pairs in the token's working memory ---- */

/* The token generates an RSA key pair (1024 or 2048 bits) in its working
 * memory and hands over both parts. */
RX_EXPORT ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
/* Loads the key pair into working memory and runs the raw private
 * operation on a block of the modulus length. */
RX_EXPORT ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                          BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                          ULONG* pulOutputLen);
RX_EXPORT ULONG SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pPriBlob,
                                     ECCPUBLICKEYBLOB* pPubBlob);
/* Signs a 32-byte digest (SAR_INDATALENERR otherwise) with a caller's SM2
 * private key loaded into working memory. */
RX_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
/* Decrypts with a caller's SM2 private key (CipherLen 1..RX_SM2_DECRYPT_MAX,
 * SAR_INDATALENERR otherwise). */
RX_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                  ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                  ULONG* pulPlainTextLen);

/* ---- interactive signing ---- */

/* Signs once the user confirms on the token: the command is repeated about
 * once a second while the token waits, ulTimeOut + 5 times at most (0 to
 * 65535; the last answer decides, SAR_FINGER_CONTINUE when the user never
 * pressed). ulTimeOut (ULONG)-5 signs nothing: the RSA form answers 1024
 * zero bytes under the size protocol, the SM2 form zero r and s. Other
 * threads may use the token between attempts; a container closed meanwhile
 * ends the wait with SAR_INVALIDHANDLEERR. The RSA form needs the user
 * login and takes 1..245 bytes; the SM2 form a 32-byte digest
 * (SAR_INDATALENERR). */
RX_EXPORT ULONG SKF_RSASignDataInteractive(HCONTAINER hContainer, ULONG ulKeyType, ULONG ulAlgId,
                                           BYTE* pbData, ULONG ulDataLen, ULONG ulTimeOut,
                                           BYTE* pbSignature, ULONG* pulSignLen);
RX_EXPORT ULONG SKF_ECCSignDataInteractive(HCONTAINER hContainer, ULONG ulAlgId, ULONG ulTimeOut,
                                           BYTE* pbData, ULONG ulDataLen,
                                           ECCSIGNATUREBLOB* pSignature);
/* Tells the token to forget a pending confirmation (RSA: user login). */
RX_EXPORT ULONG SKF_RSASignDataInteractiveCancel(HCONTAINER hContainer, ULONG ulKeyType);
RX_EXPORT ULONG SKF_ECCSignDataInteractiveCancel(HCONTAINER hContainer);

#ifdef __cplusplus
}
#endif

#endif /* SKF_ASYM_H */
