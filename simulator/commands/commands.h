// Registration of the card OS commands. Each command family lives in its
// own file under commands/ and exposes one register_* function; add the
// call to register_standard_commands() in commands.cpp.
#pragma once

namespace vtok {

class card_os;

void register_standard_commands(card_os& os);

void register_random_commands(card_os& os);       // GenRandom
void register_device_info_commands(card_os& os);  // GetDevInfo, SetLabel, LedControl, ...
void register_dev_auth_commands(card_os& os);     // DevAuth, ChangeDevAuthKey(Ex)
void register_factory_commands(card_os& os);      // Format, GetFSMaxCap, LockCos, ...
void register_oem_commands(card_os& os);          // ReadOemInfo, WriteOemInfo
void register_vendor_raw_commands(card_os& os);   // raw vendor pass-through commands
void register_application_commands(card_os& os);  // Create/Open/Enum/DeleteApplication, ...
void register_container_commands(card_os& os);    // Create/Open/EnumContainers, ...
void register_certificate_commands(card_os& os);  // Import/ExportCertificate, DeleteKeyPair, ...
void register_pin_verify_commands(card_os& os);   // VerifyPin
void register_pin_commands(card_os& os);          // ChangePin, UnblockPin, GetPinInfo, ...
void register_file_commands(card_os& os);         // Create/Delete/EnumFiles, Read/WriteFile, ...
void register_crypt_file_commands(card_os& os);   // CryptReadFile, CryptWriteFile
void register_session_key_commands(card_os& os);  // SetSessionKey, DestroySessionKey
void register_cipher_commands(card_os& os);       // Encrypt*/Decrypt* Init, Update, Final
void register_digest_commands(card_os& os);       // DigestInit, DigestUpdate, Digest(Final)
void register_mac_commands(card_os& os);          // MacInit, MacUpdate, Mac, MacFinal
void register_keypair_commands(card_os& os);      // RSA and SM2 key pairs and operations
void register_finger_commands(card_os& os);       // the fingerprint commands and the sensor

}  // namespace vtok
