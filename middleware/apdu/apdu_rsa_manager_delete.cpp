// apdu_rsa_manager: deletion of a container's key pair or certificate.
#include "apdu/apdu_rsa_manager.h"

namespace {

// Shared body of both deletes, which differ only in INS and name. The selector goes in P1, and the
// data is app id then container id, 4 bytes big-endian: app 1 and container 2 give 00 01 00 02.
apdu* delete_command(int ins, const char* name, int app_id, int container_id, int selector) {
  if (app_id < 0 || app_id > 0xFFFF || container_id < 0 || container_id > 0xFFFF || selector < 0 ||
      selector > 0xFF)
    return nullptr;
  const unsigned char ids[4] = {static_cast<unsigned char>(app_id >> 8),
                                static_cast<unsigned char>(app_id & 0xFF),
                                static_cast<unsigned char>(container_id >> 8),
                                static_cast<unsigned char>(container_id & 0xFF)};
  apdu* a = new apdu(APDU_CASE_3E, 0xC0, ins, selector, 0x00, name);
  a->set_lc_data(ids, sizeof ids);
  return a;
}

}  // namespace

apdu* apdu_rsa_manager::create_apdu_delete_keypair(int app_id, int container_id, int selector) {
  // INS 0x22 here versus 0x24 for certificates is the only difference in the command.
  return delete_command(0x22, "DeleteKeyPair", app_id, container_id, selector);
}

apdu* apdu_rsa_manager::create_apdu_delete_certificate(int app_id, int container_id, int selector) {
  return delete_command(0x24, "DeleteCertificate", app_id, container_id, selector);
}
