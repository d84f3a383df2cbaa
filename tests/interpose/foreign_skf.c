/* A second library exporting some of the token API's names, as another
 * vendor's GM/T 0016 library would in the same process. Every function
 * fails, so a call that lands here instead of in our own library shows. */
#include <stdint.h>

#define FOREIGN_FAIL 0x0A000001u

uint32_t SKF_EnumDev(int present, char* list, uint32_t* size) {
  (void)present;
  (void)list;
  if (size) *size = 0;
  return FOREIGN_FAIL;
}
uint32_t SKF_ConnectDev(char* name, void** dev) {
  (void)name;
  if (dev) *dev = 0;
  return FOREIGN_FAIL;
}
uint32_t SKF_VerifyPIN(void* app, uint32_t type, char* pin, uint32_t* retry) {
  (void)app;
  (void)type;
  (void)pin;
  if (retry) *retry = 0;
  return FOREIGN_FAIL;
}
uint32_t SKF_RSASignEx(void* cont, uint32_t key, uint32_t alg, const unsigned char* data, uint32_t len,
                       unsigned char* sig, uint32_t* sig_len) {
  (void)cont;
  (void)key;
  (void)alg;
  (void)data;
  (void)len;
  (void)sig;
  if (sig_len) *sig_len = 0;
  return FOREIGN_FAIL;
}
