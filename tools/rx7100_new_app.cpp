// Creates an application on a token through the token API, with the
// factory device-authentication key: rx7100_new_app SERIAL NAME [ADMIN_PIN USER_PIN]
// The name's bytes are passed unchanged. Used by the screenshot tool.
#include <cstdio>
#include <cstring>
#include <string>

#include "skf.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s SERIAL NAME [ADMIN_PIN USER_PIN]\n", argv[0]);
    return 2;
  }
  std::string serial = argv[1], name = argv[2];
  std::string admin = argc == 5 ? argv[3] : "12345678", user = argc == 5 ? argv[4] : "12345678";
  unsigned char key[16] = {'5', '0', '9', '3', '8', '1', '7', '2', '4', '6', '0', '5', '9', '3', '8', '1'};
  DEVHANDLE dev = nullptr;
  ULONG rv = SKF_ConnectDev(serial.data(), &dev);
  if (rv != SAR_OK) {
    std::fprintf(stderr, "SKF_ConnectDev: 0x%08x\n", static_cast<unsigned>(rv));
    return 1;
  }
  rv = VKF_DevAuth(dev, key, sizeof key);
  HAPPLICATION app = nullptr;
  if (rv == SAR_OK) rv = SKF_CreateApplication(dev, name.data(), admin.data(), 10, user.data(), 10, 0xFF, &app);
  if (app) SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  if (rv != SAR_OK) {
    std::fprintf(stderr, "creating the application: 0x%08x\n", static_cast<unsigned>(rv));
    return 1;
  }
  return 0;
}
