/*
 * Installs every command family's handlers on a card_os by calling each family's register function
 * in turn; a family whose register function is not called here has no handlers.
 */
#include "commands/commands.h"

namespace vtok {

void register_standard_commands(card_os& os) {
  register_random_commands(os);
  register_device_info_commands(os);
  register_dev_auth_commands(os);
  register_factory_commands(os);
  register_oem_commands(os);
  register_vendor_raw_commands(os);
  register_application_commands(os);
  register_container_commands(os);
  register_certificate_commands(os);
  register_pin_verify_commands(os);
  register_pin_commands(os);
  register_file_commands(os);
  register_crypt_file_commands(os);
  register_session_key_commands(os);
  register_cipher_commands(os);
  register_digest_commands(os);
  register_mac_commands(os);
  register_keypair_commands(os);
  register_finger_commands(os);
}

}  // namespace vtok
