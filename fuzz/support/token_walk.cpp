/*
 * Drives the token API through six fixed scenarios and creates the token content they read.
 * run_walk maps any int to a scenario; all but the PKCS#11 one connect to the first listed device
 * through SKF, run one group of SKF and VKF calls and disconnect. Most return codes are ignored,
 * so each call runs on whatever the earlier answers left. prepare_token_content must run first on
 * a working token: it authenticates to the device and creates the application, an SM2 container
 * with a certificate, an RSA container and a file. It then adds a data object through the PKCS#11
 * module.
 */
#include "token_walk.h"

#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_asym.h"
#include "skf_crypto.h"
#include "skf_files.h"
#include "skf_finger.h"
#include "skf_objects.h"
#include "skf_pin.h"
#include "skf_transport.h"
#include "pkcs11/pkcs11_core.h"
#include "rx7100_pkcs11.h"
#include "vkf_ext.h"

namespace rxfuzz {

namespace {

constexpr ULONG k_sm4_ecb = 0x401;

char* cs(const char* s) { return const_cast<char*>(s); }

unsigned char k_factory_auth_key[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                                        '4', '6', '0', '5', '9', '3', '8', '1'};

// Connects to the first token listed; nullptr when there is none.
DEVHANDLE connect_first() {
  // Zeroed so that an enumeration that writes nothing reads as empty; the last byte is forced to
  // NUL before the name is used.
  char list[1024] = {};
  ULONG size = sizeof list;
  if (SKF_EnumDev(TRUE, list, &size) != SAR_OK || list[0] == '\0') return nullptr;
  list[sizeof list - 1] = '\0';
  DEVHANDLE dev = nullptr;
  // SKF device lists are NUL-separated names, so passing the buffer names its first device.
  if (SKF_ConnectDev(list, &dev) != SAR_OK) return nullptr;
  return dev;
}

HAPPLICATION open_app(DEVHANDLE dev, bool login) {
  HAPPLICATION app = nullptr;
  if (SKF_OpenApplication(dev, cs(k_walk_app), &app) != SAR_OK) return nullptr;
  if (login) {
    ULONG retry = 0;
    // A refused PIN is not an error here: the application is still returned and later calls run
    // without login.
    SKF_VerifyPIN(app, USER_TYPE, cs(k_walk_user_pin), &retry);
  }
  return app;
}

void device_scenario(DEVHANDLE dev) {
  DEVINFO info;
  SKF_GetDevInfo(dev, &info);
  char label[32] = {}, serial[33] = {};  // at most 32 bytes are written to each
  VKF_GetDevInfo(dev, label, serial);
  ULONG caps = 0, feature = 0;
  VKF_GetDeviceCaps(dev, &info, &caps, &feature);
  ULONG state = 0;
  SKF_GetDevState(serial, &state);
  BYTE oem[128];
  ULONG oem_len = sizeof oem;
  VKF_ReadOemInfo(dev, 0, sizeof oem, oem, &oem_len);
  BYTE rnd[32];
  SKF_GenRandom(dev, rnd, sizeof rnd);
  ULONG value = 0;
  VKF_GetDeviceType(dev, &value);
  VKF_GetDevFormatStatus(dev, &value);
  VKF_GetFSMaxCap(dev, &value);
  BYTE buf[512];
  ULONG len = sizeof buf;
  VKF_GetRawHWSN(dev, buf, &len);
  // Raw vendor answers (HID tokens).
  VKF_GetLatestBtn(dev, &value);
  // len is reset before each reuse because the previous call may lower it to the bytes it
  // returned.
  len = sizeof buf;
  VKF_GetTemplate(dev, buf, &len);
  char name[17] = {};  // exactly what the function may write
  VKF_Ble_GetBroadcastName(dev, name);
}

void objects_scenario(DEVHANDLE dev) {
  char names[2048];
  ULONG size = sizeof names;
  SKF_EnumApplication(dev, names, &size);
  size = 0;
  SKF_EnumApplication(dev, nullptr, &size);  // the length query
  HAPPLICATION app = open_app(dev, false);
  if (app == nullptr) return;
  ULONG max = 0, remain = 0;
  BOOL is_default = FALSE;
  SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &is_default);
  SKF_GetPINInfo(app, ADMIN_TYPE, &max, &remain, &is_default);
  size = sizeof names;
  SKF_EnumContainer(app, names, &size);
  // A container that fails to open is skipped, and the other one is still queried.
  for (const char* name : {k_walk_sm2, k_walk_rsa}) {
    HCONTAINER c = nullptr;
    if (SKF_OpenContainer(app, cs(name), &c) != SAR_OK) continue;
    ULONG type = 0;
    SKF_GetContainerType(c, &type);
    BYTE t = 0, sign_cert = 0, exch_cert = 0;
    ULONG sign_bits = 0, exch_bits = 0;
    SKF_GetContainerInfo(c, &t, &sign_bits, &exch_bits, &sign_cert, &exch_cert);
    SKF_CloseContainer(c);
  }
  SKF_CloseApplication(app);
}

void keys_scenario(DEVHANDLE dev) {
  HAPPLICATION app = open_app(dev, true);
  if (app == nullptr) return;
  HCONTAINER c = nullptr;
  if (SKF_OpenContainer(app, cs(k_walk_sm2), &c) == SAR_OK) {
    std::vector<BYTE> blob(2048);
    for (BOOL sign : {TRUE, FALSE}) {
      // The sign pair comes first, then the exchange pair; each export starts from the full
      // 2048-byte size.
      ULONG len = static_cast<ULONG>(blob.size());
      SKF_ExportPublicKey(c, sign, blob.data(), &len);
      len = static_cast<ULONG>(blob.size());
      SKF_ExportCertificate(c, sign, blob.data(), &len);
    }
    ULONG len = 0;
    SKF_ExportCertificate(c, TRUE, nullptr, &len);  // the length query
    BYTE digest[32];
    std::memset(digest, 0x5A, sizeof digest);
    ECCSIGNATUREBLOB sig;
    SKF_ECCSignData(c, digest, sizeof digest, &sig);
    ECCPUBLICKEYBLOB pub;
    ULONG pub_len = sizeof pub;
    // The exchange public key wraps a new session key; its handle is closed only when the export
    // succeeded.
    if (SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&pub), &pub_len) == SAR_OK) {
      std::vector<BYTE> cipher(sizeof(ECCCIPHERBLOB) + 256);
      HANDLE key = nullptr;
      if (SKF_ECCExportSessionKey(c, k_sm4_ecb, &pub, reinterpret_cast<PECCCIPHERBLOB>(cipher.data()),
                                  &key) == SAR_OK)
        SKF_CloseHandle(key);
    }
    SKF_CloseContainer(c);
  }
  if (SKF_OpenContainer(app, cs(k_walk_rsa), &c) == SAR_OK) {
    std::vector<BYTE> blob(2048);
    ULONG len = static_cast<ULONG>(blob.size());
    SKF_ExportPublicKey(c, TRUE, blob.data(), &len);
    BYTE data[20];
    std::memset(data, 0x33, sizeof data);
    // blob is reused as the signature output, so len goes back to its full size first.
    len = static_cast<ULONG>(blob.size());
    SKF_RSASignData(c, data, sizeof data, blob.data(), &len);
    SKF_CloseContainer(c);
  }
  SKF_CloseApplication(app);
}

void files_scenario(DEVHANDLE dev) {
  HAPPLICATION app = open_app(dev, true);
  if (app == nullptr) return;
  char names[2048];
  ULONG size = sizeof names;
  SKF_EnumFiles(app, names, &size);
  FILEATTRIBUTE attr;
  SKF_GetFileInfo(app, cs(k_walk_file), &attr);
  std::vector<BYTE> data(4096);
  ULONG got = static_cast<ULONG>(data.size());
  // Reads up to 4096 bytes from offset 0, then 16 bytes at offset 8 of the 300-byte file that
  // prepare_token_content writes.
  SKF_ReadFile(app, cs(k_walk_file), 0, static_cast<ULONG>(data.size()), data.data(), &got);
  got = 16;
  SKF_ReadFile(app, cs(k_walk_file), 8, 16, data.data(), &got);
  SKF_CloseApplication(app);
}

void fingers_scenario(DEVHANDLE dev) {
  HAPPLICATION app = open_app(dev, false);
  if (app == nullptr) return;
  // The user fingerprints and then the admin fingerprints go through the same calls.
  for (ULONG who : {static_cast<ULONG>(USER_TYPE), static_cast<ULONG>(ADMIN_TYPE)}) {
    ULONG v1 = 0, v2 = 0, v3 = 0, retry = 0;
    BYTE map[256];
    ULONG map_len = sizeof map;
    SKF_GetFingerInfo(app, who, &v1, &v2, &v3, &retry, map, &map_len);
    ULONG count = 0;
    SKF_GetFingerCount(app, who, &count);
    SKF_HasFinger(app, who);
    BYTE desc[256];
    ULONG desc_len = sizeof desc;
    char cont[128];
    ULONG cont_len = sizeof cont;
    VKF_GetFingerDescriptor(app, who, 1, desc, &desc_len, cont, &cont_len);
    char short_name[SKF_FINGER_CONTAINER_NAME_BUFFER];
    ULONG length = 0;
    SKF_GetFingerDescriptor(app, who, 1, desc, short_name, &length);
  }
  SKF_CloseApplication(app);
}

// The PKCS#11 module over the token: slot and token information, login,
// and every object the module builds from the token's containers and files
// (data-object headers and values, certificates, public keys).
template <class Fn>
void with_pkcs11_session(Fn fn) {
  g_mondev_with_thread = 0;
  if (C_Initialize(nullptr) != CKR_OK) return;
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  // Only the first slot with a token present is used; with none, the module is only initialised
  // and finalised.
  if (C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n > 0) {
    CK_TOKEN_INFO ti;
    C_GetTokenInfo(slots[0], &ti);
    CK_SESSION_HANDLE s = 0;
    if (C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK) {
      // The login result is ignored, so fn runs in the session even when the PIN was refused.
      C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(cs(k_walk_user_pin)), std::strlen(k_walk_user_pin));
      fn(s);
      C_Logout(s);
      C_CloseSession(s);
    }
  }
  C_Finalize(nullptr);
  rx::p11::g_pkcs11_core.reset();
}

void pkcs11_scenario() {
  with_pkcs11_session([](CK_SESSION_HANDLE s) {
    CK_OBJECT_HANDLE objs[32];
    CK_ULONG got = 0;
    // A null template of length 0 matches every object the session can see.
    if (C_FindObjectsInit(s, nullptr, 0) != CKR_OK) return;
    C_FindObjects(s, objs, 32, &got);
    C_FindObjectsFinal(s);
    for (CK_ULONG i = 0; i < got && i < 32; ++i) {
      CK_OBJECT_CLASS cls = 0;
      std::vector<CK_BYTE> label(256), id(256), value(8192), app(256), oid(256), modulus(512),
          point(256), subject(1024);
      // All attributes are requested at once into fixed buffers; those an object lacks, or that
      // don't fit, are marked unavailable in the template.
      CK_ATTRIBUTE t[] = {
          {CKA_CLASS, &cls, sizeof cls},
          {CKA_LABEL, label.data(), label.size()},
          {CKA_ID, id.data(), id.size()},
          {CKA_VALUE, value.data(), value.size()},
          {CKA_APPLICATION, app.data(), app.size()},
          {CKA_OBJECT_ID, oid.data(), oid.size()},
          {CKA_MODULUS, modulus.data(), modulus.size()},
          {CKA_EC_POINT, point.data(), point.size()},
          {CKA_SUBJECT, subject.data(), subject.size()},
      };
      C_GetAttributeValue(s, objs[i], t, sizeof t / sizeof t[0]);
    }
  });
}

}  // namespace

void run_walk(int n) {
  // The double modulo keeps negative n in range: n = -1 gives ((-1 % 6) + 6) % 6 = 5, the PKCS#11
  // scenario.
  const int scenario = ((n % k_walk_scenarios) + k_walk_scenarios) % k_walk_scenarios;
  // The PKCS#11 scenario makes no SKF connection of its own.
  if (scenario == 5) {
    pkcs11_scenario();
    return;
  }
  DEVHANDLE dev = connect_first();
  if (dev == nullptr) return;
  // Scenarios 0 to 3 have their own cases, so the default arm is scenario 4.
  switch (scenario) {
    case 0: device_scenario(dev); break;
    case 1: objects_scenario(dev); break;
    case 2: keys_scenario(dev); break;
    case 3: files_scenario(dev); break;
    default: fingers_scenario(dev); break;
  }
  SKF_DisConnectDev(dev);
}

bool prepare_token_content(const unsigned char* cert, unsigned long cert_len) {
  DEVHANDLE dev = connect_first();
  if (dev == nullptr) return false;
  // Each later step runs only while ok holds; handles are closed and the device is disconnected
  // whichever step failed.
  bool ok = VKF_DevAuth(dev, k_factory_auth_key, sizeof k_factory_auth_key) == SAR_OK;
  HAPPLICATION app = nullptr;
  ok = ok && SKF_CreateApplication(dev, cs(k_walk_app), cs(k_walk_admin_pin), 6, cs(k_walk_user_pin), 6,
                                   0xFF, &app) == SAR_OK;
  ULONG retry = 0;
  ok = ok && SKF_VerifyPIN(app, USER_TYPE, cs(k_walk_user_pin), &retry) == SAR_OK;
  HCONTAINER c = nullptr;
  ECCPUBLICKEYBLOB ecc;
  ok = ok && SKF_CreateContainer(app, cs(k_walk_sm2), &c) == SAR_OK;
  ok = ok && SKF_GenECCKeyPair(c, SGD_SM2_1, &ecc) == SAR_OK;
  // The certificate goes in as the SM2 container's sign certificate.
  ok = ok && SKF_ImportCertificate(c, TRUE, const_cast<BYTE*>(cert), cert_len) == SAR_OK;
  if (c) SKF_CloseContainer(c);
  c = nullptr;
  RSAPUBLICKEYBLOB rsa;
  ok = ok && SKF_CreateContainer(app, cs(k_walk_rsa), &c) == SAR_OK;
  // The RSA container gets a 1024-bit pair and no certificate.
  ok = ok && SKF_GenRSAKeyPair(c, 1024, &rsa) == SAR_OK;
  if (c) SKF_CloseContainer(c);
  std::vector<BYTE> data(300);
  // Bytes are i * 7 truncated to 8 bits: 0, 7, 14, ... 252, then 3 at i = 37 (259 - 256).
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  ok = ok && SKF_CreateFile(app, cs(k_walk_file), static_cast<ULONG>(data.size()), 0xFF, 0x11) == SAR_OK;
  ok = ok && SKF_WriteFile(app, cs(k_walk_file), 0, data.data(), static_cast<ULONG>(data.size())) == SAR_OK;
  if (app) SKF_CloseApplication(app);
  // The SKF connection is closed before the PKCS#11 module opens a session for the data object.
  SKF_DisConnectDev(dev);
  // A data object through the PKCS#11 module (a "PUBOBJ" file).
  CK_RV created = CKR_GENERAL_ERROR;
  with_pkcs11_session([&created](CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "fuzz data", application[] = "fuzz";
    CK_BYTE value[40];
    for (size_t i = 0; i < sizeof value; ++i) value[i] = static_cast<CK_BYTE>(i);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},           {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &no, sizeof no},           {CKA_LABEL, label, sizeof label - 1},
                        {CKA_APPLICATION, application, sizeof application - 1},
                        {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 0;
    created = C_CreateObject(s, t, sizeof t / sizeof t[0], &h);
  });
  return ok && created == CKR_OK;
}

}  // namespace rxfuzz
