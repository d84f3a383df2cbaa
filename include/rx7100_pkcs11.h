/*
 * PKCS#11 module: the standard types and functions come from the PKCS#11
 * header that p11-kit ships; this header adds the vendor constants, the
 * packed token-initialisation record, the vendor function table and the
 * exported configuration data.
 */
#ifndef RX7100_PKCS11_H
#define RX7100_PKCS11_H

#include <p11-kit/pkcs11.h>

#include "rx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Vendor key types (also exported as g_CKK_SM1, g_CKK_SM2, g_CKK_SM4). */
#define CKK_SM1 0x84000010UL
#define CKK_SM2 0x84000020UL
#define CKK_SM4 0x84000040UL

/* The PKCS#11 v2.20 name of CKA_SUB_PRIME_BITS. */
#ifndef CKA_SUBPRIME_BITS
#define CKA_SUBPRIME_BITS CKA_SUB_PRIME_BITS
#endif

/* Vendor object class and attributes. */
#define VCOS_CKO_MSCONTAINER 0x80000064UL    /* class name listed for a token container */
#define VCOS_CKA_FILE_NAME 0x80000065UL      /* token file holding a data object */
#define VCOS_CKA_CONTAINER_NAME 0x80000066UL /* token container of a key or certificate, with NUL */
#define VCOS_CKA_KEY_SPEC 0x80000067UL       /* 1 exchange key, 2 signature key; missing: 1 */
#define VCOS_CKA_GM_HANDLE 0x80000068UL      /* token API key handle of a secret key */
#define VCOS_CKA_APP_NAME 0x80000001UL       /* application name */
#define CKA_SM2SIGN_ZA 0x80000069UL          /* SM2 signer identity value Z (32 bytes) */

RX_EXPORT extern const CK_ULONG g_CKA_SM2SIGN_ZA;
RX_EXPORT extern const CK_ULONG g_CKK_SM1;
RX_EXPORT extern const CK_ULONG g_CKK_SM2;
RX_EXPORT extern const CK_ULONG g_CKK_SM4;

/* Vendor mechanisms (also exported as g_CKM_SM2 ... g_CKM_SM4_CBC_PAD). */
#define CKM_SM2 0x83000000UL
#define CKM_SM3_SM2 0x83000001UL
#define CKM_SM1_KEY_GEN 0x83000100UL
#define CKM_SM1_ECB 0x83000101UL
#define CKM_SM1_CBC 0x83000102UL
#define CKM_SM1_CBC_PAD 0x83000103UL
#define CKM_SM3 0x83000300UL
#define CKM_SM4_KEY_GEN 0x83000400UL
#define CKM_SM4_ECB 0x83000401UL
#define CKM_SM4_CBC 0x83000402UL
#define CKM_SM4_CBC_PAD 0x83000403UL

RX_EXPORT extern CK_ULONG g_CKM_SM2;
RX_EXPORT extern CK_ULONG g_CKM_SM3_SM2;
RX_EXPORT extern CK_ULONG g_CKM_SM1_KEY_GEN;
RX_EXPORT extern CK_ULONG g_CKM_SM1_ECB;
RX_EXPORT extern CK_ULONG g_CKM_SM1_CBC;
RX_EXPORT extern CK_ULONG g_CKM_SM1_CBC_PAD;
RX_EXPORT extern CK_ULONG g_CKM_SM3;
RX_EXPORT extern CK_ULONG g_CKM_SM4_KEY_GEN;
RX_EXPORT extern CK_ULONG g_CKM_SM4_ECB;
RX_EXPORT extern CK_ULONG g_CKM_SM4_CBC;
RX_EXPORT extern CK_ULONG g_CKM_SM4_CBC_PAD;

/* Names of object classes and attribute types (diagnostics): a value, then
 * its NUL-terminated name. */
typedef struct pkcs11_type_name {
  CK_ULONG type;
  char name[64];
} pkcs11_type_name;

RX_EXPORT extern const pkcs11_type_name object_types[9];
RX_EXPORT extern const pkcs11_type_name attribute_types[103];

/* Defaults of C_InitToken and the argument of V_FormatToken (166 bytes). */
#pragma pack(push, 1)
typedef struct CK_TOKEN_INIT_PARAM {
  unsigned char label[32];
  unsigned char manufacturer[32];
  unsigned char issuer[32];
  unsigned char soPin[32];   /* NUL-terminated */
  unsigned char userPin[32]; /* NUL-terminated */
  unsigned char userPinRetry;
  unsigned char soPinRetry;
  unsigned char userPinMinLen;
  unsigned char userPinMaxLen;
  unsigned char soPinMinLen;
  unsigned char soPinMaxLen;
} CK_TOKEN_INIT_PARAM;
#pragma pack(pop)

/* Answer of V_GetUserInfo. */
typedef struct V_USER_INFO {
  CK_ULONG ulRemainRetries;
  CK_ULONG ulMaxRetries;
  CK_BYTE bCountLow;
  CK_BYTE bFinalTry;
  CK_BYTE bLocked;
  CK_BYTE bDefaultPin;
} V_USER_INFO;

typedef V_USER_INFO* V_USER_INFO_PTR;

/* The vendor functions. */
RX_EXPORT CK_RV V_GetUserInfo(CK_SLOT_ID slotID, CK_USER_TYPE userType, V_USER_INFO* pInfo);
RX_EXPORT CK_RV V_UnblockUserPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pSoPin,
                                 CK_ULONG ulSoPinLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen);
RX_EXPORT CK_RV V_SetTokenLabel(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pLabel);
RX_EXPORT CK_RV V_FormatToken(CK_SESSION_HANDLE hSession, CK_TOKEN_INIT_PARAM* pParam);
RX_EXPORT CK_RV V_CreateContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName);
RX_EXPORT CK_RV V_DeleteContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName);
RX_EXPORT CK_RV V_EnumContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pNames, CK_ULONG_PTR pulLen);
/* Outputs: container type (0 empty, 1 RSA, 2 SM2), signature and exchange
 * key bits, signature and exchange certificate flags; the sixth output, if
 * given, receives 0. Each output may be NULL. */
RX_EXPORT CK_RV V_GetContainerInfo(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName, CK_ULONG_PTR p1,
                                   CK_ULONG_PTR p2, CK_ULONG_PTR p3, CK_ULONG_PTR p4,
                                   CK_ULONG_PTR p5, CK_ULONG_PTR p6);
RX_EXPORT CK_RV V_WriteSectors(CK_SESSION_HANDLE hSession, CK_ULONG ulStart, CK_ULONG ulCount,
                               CK_BYTE_PTR pBuffer);
RX_EXPORT CK_RV V_ReadSectors(CK_SESSION_HANDLE hSession, CK_ULONG ulStart, CK_ULONG ulCount,
                              CK_BYTE_PTR pBuffer);
RX_EXPORT CK_RV V_ReloadObjects(CK_SESSION_HANDLE hSession);
RX_EXPORT CK_RV V_CreateFile(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName, CK_ULONG ulSize,
                             CK_ULONG ulReadRights, CK_ULONG ulWriteRights);
RX_EXPORT CK_RV V_DeleteFile(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName);
RX_EXPORT CK_RV V_WriteFile(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName, CK_ULONG ulOffset,
                            CK_BYTE_PTR pData, CK_ULONG ulLen);
RX_EXPORT CK_RV V_ReadFile(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName, CK_ULONG ulOffset,
                           CK_ULONG ulLen, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLen);
RX_EXPORT CK_RV V_GetFileInfo(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pName, CK_ULONG_PTR pulSize,
                              CK_ULONG_PTR pulReadRights, CK_ULONG_PTR pulWriteRights);
RX_EXPORT CK_RV V_GetApplicationInfo(CK_SLOT_ID slotID, CK_CHAR_PTR pAppName, CK_BYTE_PTR pb1,
                                     CK_BYTE_PTR pb2, CK_BYTE_PTR pb3, CK_BYTE_PTR pb4,
                                     CK_ULONG_PTR pulState);
RX_EXPORT CK_RV V_SetEnumString(CK_CHAR_PTR pCriteria, CK_CHAR_PTR pOemId, CK_CHAR_PTR pAppName);
RX_EXPORT CK_RV V_ConstructMSCMapFiles(CK_SLOT_ID slotID, CK_CHAR_PTR pContainerName);
RX_EXPORT CK_RV V_RemoteUnblockUserPinMS(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                         CK_ULONG ulLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulRetry);
RX_EXPORT CK_RV V_SetInqString(CK_SLOT_ID slotID, CK_CHAR_PTR pVendor, CK_CHAR_PTR pProduct);
RX_EXPORT CK_RV V_GetDevCaps(CK_SLOT_ID slotID, CK_ULONG_PTR pulCaps, CK_ULONG_PTR pulFeature);
RX_EXPORT CK_RV V_RemoteUnblockUserPin(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                       CK_ULONG ulLen);
RX_EXPORT CK_RV V_ForceLogout(CK_SLOT_ID slotID);

struct V_FUNCTION_LIST;
RX_EXPORT CK_RV V_GetExtFunctionList(struct V_FUNCTION_LIST** ppList);

/* Version 1.0, then 25 slots: the first 20 filled in this order, the last
 * five null. */
typedef struct V_FUNCTION_LIST {
  CK_VERSION version;
  CK_RV (*V_GetUserInfo)(CK_SLOT_ID, CK_USER_TYPE, V_USER_INFO*);
  CK_RV (*V_GetExtFunctionList)(struct V_FUNCTION_LIST**);
  CK_RV (*V_UnblockUserPin)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
  CK_RV (*V_SetTokenLabel)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR);
  CK_RV (*V_FormatToken)(CK_SESSION_HANDLE, CK_TOKEN_INIT_PARAM*);
  CK_RV (*V_CreateContainer)(CK_SESSION_HANDLE, CK_CHAR_PTR);
  CK_RV (*V_DeleteContainer)(CK_SESSION_HANDLE, CK_CHAR_PTR);
  CK_RV (*V_EnumContainer)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG_PTR);
  CK_RV (*V_GetContainerInfo)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG_PTR, CK_ULONG_PTR,
                              CK_ULONG_PTR, CK_ULONG_PTR, CK_ULONG_PTR, CK_ULONG_PTR);
  CK_RV (*V_WriteSectors)(CK_SESSION_HANDLE, CK_ULONG, CK_ULONG, CK_BYTE_PTR);
  CK_RV (*V_ReadSectors)(CK_SESSION_HANDLE, CK_ULONG, CK_ULONG, CK_BYTE_PTR);
  CK_RV (*V_ReloadObjects)(CK_SESSION_HANDLE);
  CK_RV (*V_CreateFile)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG, CK_ULONG, CK_ULONG);
  CK_RV (*V_DeleteFile)(CK_SESSION_HANDLE, CK_CHAR_PTR);
  CK_RV (*V_WriteFile)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG);
  CK_RV (*V_ReadFile)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  CK_RV (*V_GetFileInfo)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_ULONG_PTR, CK_ULONG_PTR, CK_ULONG_PTR);
  CK_RV (*V_GetApplicationInfo)(CK_SLOT_ID, CK_CHAR_PTR, CK_BYTE_PTR, CK_BYTE_PTR, CK_BYTE_PTR,
                                CK_BYTE_PTR, CK_ULONG_PTR);
  CK_RV (*V_SetEnumString)(CK_CHAR_PTR, CK_CHAR_PTR, CK_CHAR_PTR);
  CK_RV (*V_ConstructMSCMapFiles)(CK_SLOT_ID, CK_CHAR_PTR);
  void* reserved[5];
} V_FUNCTION_LIST;

/* Exported configuration, read by the module; a host may overwrite it
 * before C_Initialize. */
RX_EXPORT extern char g_p11_device_criteria[1024];
RX_EXPORT extern char g_p11_oem_id[64];
RX_EXPORT extern char g_pkcs11_app_name[64];
RX_EXPORT extern char g_default_app_name[64];
RX_EXPORT extern char g_oemId[64];
RX_EXPORT extern unsigned char g_mondev_with_thread;
RX_EXPORT extern unsigned char g_is_support_high_speed;
RX_EXPORT extern unsigned char g_check_pin_inited_flag;
RX_EXPORT extern unsigned char g_support_mscng;
RX_EXPORT extern char g_cert_issuer[128];
RX_EXPORT extern unsigned char g_dev_auth_key[32];
RX_EXPORT extern CK_TOKEN_INIT_PARAM g_device_init_param;
RX_EXPORT extern CK_TOKEN_INFO g_oem_token_info;

#ifdef __cplusplus
}
#endif

#endif /* RX7100_PKCS11_H */
