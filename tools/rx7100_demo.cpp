// Lists the tokens through the token API and prints each token's device
// information, then sends one raw GenRandom through the command library.
// On the first token it then creates an application and a container,
// imports the DER certificate named by RX7100_DEMO_CERT into it, lists the
// applications and containers and exports the certificate again (to the
// file named by RX7100_DEMO_CERT_OUT, when set). Last it logs in to that
// application with the default user PIN and changes it.
// Run it with RX7100_VTOKEN naming a running rx7100-vtoken service
// directory (tools/demo.sh does that).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "skf.h"

namespace {

// These bytes are sent unchanged by gen_random. A reply counts as good only if it ends in status
// 90 00.
const unsigned char kGenRandom[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};

// The DEVINFO text fields may fill their arrays with no terminator, so strnlen stops at the array
// size.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The names of a list "a\0b\0\0".
std::vector<std::string> names_of(const char* list, ULONG size) {
  // For example, "a\0bc\0\0" with size 6 gives "a" at 0 and "bc" at 2, and the empty name at 5
  // ends the loop.
  std::vector<std::string> names;
  for (ULONG i = 0; i < size && list[i] != '\0';) {
    const size_t n = strnlen(list + i, size - i);
    names.emplace_back(list + i, n);
    i += static_cast<ULONG>(n) + 1;
  }
  return names;
}

// Connects, reads the device information and prints it. Returns false if either call fails, and
// disconnects whenever the connect succeeded.
bool describe(const std::string& name) {
  DEVHANDLE h = nullptr;
  ULONG rv = SKF_ConnectDev(const_cast<char*>(name.c_str()), &h);
  if (rv != SAR_OK) {
    std::printf("  SKF_ConnectDev: 0x%08X\n", static_cast<unsigned>(rv));
    return false;
  }
  DEVINFO info;
  rv = SKF_GetDevInfo(h, &info);
  if (rv != SAR_OK) {
    std::printf("  SKF_GetDevInfo: 0x%08X\n", static_cast<unsigned>(rv));
    SKF_DisConnectDev(h);
    return false;
  }
  std::printf("  manufacturer:     %s\n", field(info.Manufacturer, sizeof info.Manufacturer).c_str());
  std::printf("  issuer:           %s\n", field(info.Issuer, sizeof info.Issuer).c_str());
  std::printf("  label:            %s\n", field(info.Label, sizeof info.Label).c_str());
  std::printf("  serial number:    %s\n", field(info.SerialNumber, sizeof info.SerialNumber).c_str());
  std::printf("  version:          %u.%u (hardware %u.%u, firmware %u.%u)\n", info.Version.major,
              info.Version.minor, info.HWVersion.major, info.HWVersion.minor,
              info.FirmwareVersion.major, info.FirmwareVersion.minor);
  std::printf("  space:            %u of %u bytes free\n", static_cast<unsigned>(info.FreeSpace),
              static_cast<unsigned>(info.TotalSpace));
  std::printf("  max buffer size:  %u (ECC %u)\n", static_cast<unsigned>(info.MaxBufferSize),
              static_cast<unsigned>(info.MaxECCBufferSize));
  SKF_DisConnectDev(h);
  return true;
}

// One raw command through the command library on the token of that name.
bool gen_random(const std::string& name) {
  void* h = app_get_dev_by_name(name.c_str());
  if (!h || app_connect_device(h) != 0) return false;
  unsigned char resp[RX_MAX_RESPONSE];
  // len goes in as the capacity of resp and comes back as the reply length.
  int len = sizeof resp;
  const int rc = app_transmit(h, kGenRandom, sizeof kGenRandom, resp, &len);
  std::printf("  app_transmit GenRandom(8):");
  if (rc != 0) {
    std::printf(" failed (%d), status %04X\n", rc, static_cast<unsigned>(get_last_sw()));
    return false;
  }
  // The last two bytes are labelled as the status word. For example, a 10-byte reply prints 8 data
  // bytes, then " | SW 90 00".
  for (int i = 0; i < len; ++i) std::printf("%s%02X", i == len - 2 ? " | SW " : " ", resp[i]);
  std::printf("\n");
  return len >= 2 && resp[len - 2] == 0x90 && resp[len - 1] == 0x00;
}

// The factory device authentication key of the virtual token.
unsigned char kAuthKey[16] = {'5', '0', '9', '3', '8', '1', '7', '2',
                              '4', '6', '0', '5', '9', '3', '8', '1'};
// These are writable arrays because the token API takes char* arguments.
char kAppName[] = "DEMO-APP";
char kAdminPin[] = "admin-12345";
char kUserPin[] = "user-123456";
char kContainerName[] = "demo-container";

// Prints the call name padded to 26 columns, then "ok" or the hexadecimal result, and returns
// whether it succeeded.
bool ok(const char* what, ULONG rv) {
  std::printf("  %-26s %s", what, rv == SAR_OK ? "ok\n" : "");
  if (rv != SAR_OK) std::printf("0x%08X\n", static_cast<unsigned>(rv));
  return rv == SAR_OK;
}

void print_list(const char* what, const std::vector<char>& list, ULONG size) {
  std::printf("  %-26s", what);
  const std::vector<std::string> names = names_of(list.data(), size);
  if (names.empty()) std::printf(" (none)");
  for (const std::string& n : names) std::printf(" \"%s\"", n.c_str());
  std::printf("\n");
}

// Returns an empty vector when the file cannot be opened or is empty. objects treats that as
// having no certificate.
std::vector<BYTE> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An application with a container holding a certificate, listed back.
bool objects(const std::string& name) {
  const char* cert_path = std::getenv("RX7100_DEMO_CERT");
  const std::vector<BYTE> cert = cert_path ? read_file(cert_path) : std::vector<BYTE>();
  std::printf("applications on token %s\n", name.c_str());
  DEVHANDLE dev = nullptr;
  if (!ok("SKF_ConnectDev", SKF_ConnectDev(const_cast<char*>(name.c_str()), &dev))) return false;
  // Each later step is chained with good &&, so after the first failure the remaining calls are
  // skipped. The handles are still closed at the end.
  bool good = ok("VKF_DevAuth", VKF_DevAuth(dev, kAuthKey, sizeof kAuthKey));
  HAPPLICATION app = nullptr;
  good = good && ok("SKF_CreateApplication", SKF_CreateApplication(dev, kAppName, kAdminPin, 10,
                                                                    kUserPin, 10, 0xFF, &app));
  ULONG retry = 0;
  // The user PIN is verified before the container is created.
  good = good && ok("SKF_VerifyPIN (user)", SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry));
  HCONTAINER cont = nullptr;
  good = good && ok("SKF_CreateContainer", SKF_CreateContainer(app, kContainerName, &cont));
  if (good && cert.empty()) {
    std::printf("  no certificate to import (RX7100_DEMO_CERT)\n");
    good = false;
  }
  good = good && ok("SKF_ImportCertificate", SKF_ImportCertificate(cont, TRUE, const_cast<BYTE*>(cert.data()),
                                                                    static_cast<ULONG>(cert.size())));
  if (good) {
    std::vector<char> list(1024);
    ULONG size = static_cast<ULONG>(list.size());
    if (ok("SKF_EnumApplication", SKF_EnumApplication(dev, list.data(), &size)))
      print_list("  applications:", list, size);
    else
      good = false;
    // size is reset because the previous enumeration overwrote it with the returned length.
    size = static_cast<ULONG>(list.size());
    if (ok("SKF_EnumContainer", SKF_EnumContainer(app, list.data(), &size)))
      print_list("  containers:", list, size);
    else
      good = false;
    BYTE type = 0, sign_cert = 0, exch_cert = 0;
    ULONG sign_bits = 0, exch_bits = 0;
    if (ok("SKF_GetContainerInfo", SKF_GetContainerInfo(cont, &type, &sign_bits, &exch_bits,
                                                        &sign_cert, &exch_cert)))
      std::printf("    type %u, signature certificate %s, exchange certificate %s\n", type,
                  sign_cert ? "present" : "absent", exch_cert ? "present" : "absent");
    else
      good = false;
    ULONG len = 0;
    // The call comes before && good, so the length query runs even if an earlier listing failed.
    // The export is done in two calls: first with a null buffer to get the length, then into back,
    // which is trimmed to the returned length.
    good = ok("SKF_ExportCertificate", SKF_ExportCertificate(cont, TRUE, nullptr, &len)) && good;
    std::vector<BYTE> back(len);
    good = good && SKF_ExportCertificate(cont, TRUE, back.data(), &len) == SAR_OK;
    back.resize(len);
    std::printf("    certificate: %u bytes imported, %u exported, %s\n",
                static_cast<unsigned>(cert.size()), static_cast<unsigned>(back.size()),
                back == cert ? "identical" : "DIFFERENT");
    // The round trip only counts if the exported bytes match the imported file exactly.
    good = good && back == cert;
    // The exported bytes are written out whether or not they matched.
    if (const char* out = std::getenv("RX7100_DEMO_CERT_OUT")) {
      std::ofstream f(out, std::ios::binary);
      f.write(reinterpret_cast<const char*>(back.data()), static_cast<std::streamsize>(back.size()));
    }
  }
  if (cont) SKF_CloseContainer(cont);
  if (app) SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return good;
}

// Logs in with the default user PIN of the demo application and changes it.
bool pins(const std::string& name) {
  // Expects the user PIN that objects set. Once this function succeeds the PIN is new_pin, and
  // fingers depends on that.
  std::printf("PINs of %s on token %s\n", kAppName, name.c_str());
  DEVHANDLE dev = nullptr;
  if (!ok("SKF_ConnectDev", SKF_ConnectDev(const_cast<char*>(name.c_str()), &dev))) return false;
  HAPPLICATION app = nullptr;
  bool good = ok("SKF_OpenApplication", SKF_OpenApplication(dev, kAppName, &app));
  ULONG max = 0, left = 0, retry = 0;
  BOOL is_default = FALSE;
  good = good && ok("SKF_GetPINInfo (user)",
                    SKF_GetPINInfo(app, USER_TYPE, &max, &left, &is_default));
  if (good) std::printf("    %lu of %lu tries left, default PIN: %s\n", static_cast<unsigned long>(left),
                        static_cast<unsigned long>(max), is_default ? "yes" : "no");
  good = good && ok("SKF_VerifyPIN (default)", SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry));
  char new_pin[] = "demo-user-654321";
  good = good && ok("SKF_ChangePIN (user)", SKF_ChangePIN(app, USER_TYPE, kUserPin, new_pin, &retry));
  good = good && ok("SKF_GetPINInfo (user)",
                    SKF_GetPINInfo(app, USER_TYPE, &max, &left, &is_default));
  if (good) std::printf("    default PIN: %s\n", is_default ? "yes" : "no");
  // The old PIN is expected to fail with SAR_PIN_INCORRECT. The retry count left afterwards is
  // printed.
  const ULONG old_rv = SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry);
  std::printf("    the old PIN: 0x%08X, %lu tries left\n", static_cast<unsigned>(old_rv),
              static_cast<unsigned long>(retry));
  good = good && old_rv == SAR_PIN_INCORRECT;
  good = good && ok("SKF_VerifyPIN (new)", SKF_VerifyPIN(app, USER_TYPE, new_pin, &retry));
  if (app) SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return good;
}

// Enrols the finger lying on the sensor for the user of the demo
// application, then logs in with it (an empty PIN) instead of the PIN.
bool fingers(const std::string& name) {
  std::printf("fingerprints of %s on token %s\n", kAppName, name.c_str());
  DEVHANDLE dev = nullptr;
  if (!ok("SKF_ConnectDev", SKF_ConnectDev(const_cast<char*>(name.c_str()), &dev))) return false;
  HAPPLICATION app = nullptr;
  // This must equal new_pin from pins.
  char user_pin[] = "demo-user-654321";
  char no_pin[] = "";
  ULONG retry = 0, progress = 0, rv = SAR_OK;
  bool good = ok("SKF_OpenApplication", SKF_OpenApplication(dev, kAppName, &app));
  good = good && ok("SKF_VerifyPIN (user)", SKF_VerifyPIN(app, USER_TYPE, user_pin, &retry));
  good = good && ok("SKF_EnrollFingerInit", SKF_EnrollFingerInit(app, USER_TYPE, 1));
  // At most 10 samples are taken, and the loop stops at the first result other than
  // SAR_FINGER_CONTINUE. If all 10 return continue, rv still holds that value and ok reports it as
  // a failure.
  for (int i = 0; good && i < 10; ++i) {
    rv = SKF_EnrollFinger(app, USER_TYPE, 1, &progress);
    if (rv != SAR_FINGER_CONTINUE) break;
    std::printf("    enrolment: sample %lu taken\n", static_cast<unsigned long>(progress));
  }
  good = good && ok("SKF_EnrollFinger", rv);
  // The login state is cleared, so the following verify with an empty PIN has to authenticate on
  // its own.
  good = good && ok("SKF_ClearSecureState", SKF_ClearSecureState(app));
  good = good && ok("SKF_VerifyPIN (fingerprint)", SKF_VerifyPIN(app, USER_TYPE, no_pin, &retry));
  unsigned char map[32] = {};
  // len goes in as the capacity of map and comes back as the number of slot bytes. Each nonzero
  // byte prints as "#".
  ULONG len = sizeof map, v1 = 0, v2 = 0, v3 = 0, left = 0;
  good = good && ok("SKF_GetFingerInfo", SKF_GetFingerInfo(app, USER_TYPE, &v1, &v2, &v3, &left, map, &len));
  if (good) {
    std::printf("    slots:");
    for (ULONG i = 0; i < len; ++i) std::printf(" %s", map[i] ? "#" : ".");
    std::printf("  (%lu tries left)\n", static_cast<unsigned long>(left));
  }
  if (app) SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return good;
}

}  // namespace

int main() {
  const char* dir = std::getenv("RX7100_VTOKEN");
  std::printf("RX7100_VTOKEN=%s\n", dir ? dir : "(unset: real USB devices)");

  ULONG size = 0;
  // The first call, with a null buffer, only asks for the list size.
  ULONG rv = SKF_EnumDev(TRUE, nullptr, &size);
  if (rv != SAR_OK) {
    std::printf("SKF_EnumDev: 0x%08X\n", static_cast<unsigned>(rv));
    return 1;
  }
  // One extra zero byte keeps the list terminated even if the returned list lacks its final
  // terminator.
  std::vector<char> list(size + 1, '\0');
  // The fetch is skipped when the size is zero, and the empty list then gives no names.
  rv = size ? SKF_EnumDev(TRUE, list.data(), &size) : SAR_OK;
  if (rv != SAR_OK) {
    std::printf("SKF_EnumDev: 0x%08X\n", static_cast<unsigned>(rv));
    return 1;
  }
  const std::vector<std::string> names = names_of(list.data(), size);
  std::printf("SKF_EnumDev: %zu token(s)\n", names.size());
  if (names.empty()) return 1;

  int failures = 0;
  // Every token is described and sent GenRandom. The object, PIN and fingerprint steps run only on
  // the first token, in this order, because each one relies on the state the previous one left
  // behind.
  for (const std::string& name : names) {
    std::printf("token %s\n", name.c_str());
    if (!describe(name)) ++failures;
    if (!gen_random(name)) ++failures;
  }
  if (!objects(names.front())) ++failures;
  if (!pins(names.front())) ++failures;
  if (!fingers(names.front())) ++failures;
  std::printf("%s\n", failures ? "demo: some calls failed" : "demo: every token answered");
  // The exit status is 1 if any step failed.
  return failures ? 1 : 0;
}
