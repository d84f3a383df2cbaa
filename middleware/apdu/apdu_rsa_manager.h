// Command builder `apdu_rsa_manager`, reached through get_rsa_mgr() (apdu/apdu_registry.h):
// RSA keys and operations, key-pair and certificate deletion.
// Stateless; one instance per process. The create_apdu_* operations are
// added by the Part that specifies the commands.
#pragma once

#include <cstdint>

#include "apdu/apdu_mgr_base.h"

class apdu_rsa_manager : public apdu_mgr_base {
 public:
  apdu_rsa_manager() = default;
  ~apdu_rsa_manager() override = default;

  // Deletion of a key pair or certificate of a container (selector 1
  // signature, 0 exchange; 0-255). Null for ids or a selector out of range.
  apdu* create_apdu_delete_keypair(int app_id, int container_id, int selector);      // C0 22
  apdu* create_apdu_delete_certificate(int app_id, int container_id, int selector);  // C0 24

  // Key pairs and RSA operations (apdu_keypair_builders.cpp). Key
  // selector: 2 signature pair, 1 exchange pair. Null when an id, a header
  // value or a length is out of range. A public key record is the token's
  // form (docs/key-pairs.md).
  apdu* create_apdu_gen_rsa_keypair(int app_id, int container_id, int bits);          // 80 54
  apdu* create_apdu_gen_rsa_keypair_ex(int app_id, int container_id, int bits, int p1);  // C0 26
  apdu* create_apdu_export_public_key(int app_id, int container_id, int selector);    // 80 88
  apdu* create_apdu_import_ext_rsa_keypair_head(int app_id, int container_id, int selector);  // C0 20
  // ImportRSAKeyPair head (80 56, chained; apdu_transport_builders.cpp):
  // the symmetric algorithm, the wrapped key, the caller's 4-byte value and
  // the length of the encrypted key pair that the chunks carry.
  apdu* create_apdu_import_rsa_keypair_head(int app_id, int container_id, uint32_t alg_id,
                                            const unsigned char* wrapped, int wrapped_len,
                                            uint32_t value, int encrypted_len);
  apdu* create_apdu_rsa_sign_data(int app_id, int container_id, int p1, int p2,
                                  const unsigned char* data, int len);               // 80 58
  apdu* create_apdu_rsa_sign_ex(int app_id, int container_id, int p1, int p2,
                                const unsigned char* data, int len);                 // C0 1C
  apdu* create_apdu_rsa_verify(int p1, int p2, const unsigned char* pub, int pub_len,
                               const unsigned char* data, int len, const unsigned char* sig,
                               int sig_len);                                         // 80 5E
  // RSAVerifyEx: the container's key of selector p1, mode p2.
  apdu* create_apdu_rsa_verify_ex(int app_id, int container_id, int p1, int p2,
                                  const unsigned char* data, int len, const unsigned char* sig,
                                  int sig_len);                                      // C0 1E
  // RSAPublic (C0 14), RSAPrivate (C0 16), RSAEncrypt (C0 18), RSADecrypt (C0 1A).
  apdu* create_apdu_rsa_container_op(int ins, int app_id, int container_id, int selector,
                                     const unsigned char* data, int len);
  // ExRSAPubKeyOperation (P1 0) and ExRSAPubKeyEncrypt (P1 1), 80 60.
  apdu* create_apdu_ext_rsa_pubkey_op(int p1, const unsigned char* pub, int pub_len,
                                      const unsigned char* data, int len);
  // RSASignInteractive (C0 A0, the 2-byte value first) and its cancel.
  apdu* create_apdu_rsa_sign_interactive(int value, int app_id, int container_id, int p1, int p2,
                                         const unsigned char* data, int len);
  apdu* create_apdu_rsa_sign_interactive_cancel(int p1, int p2);

  // The key pair in the token's working memory, RSA (kind 1) or SM2
  // (kind 2): GenExt..KeyPair (C0 80), ExportExt..PubKey (C0 82),
  // ImportExt..KeyPairToRam (C0 84), RSAOperation (C0 86) and ECCOperation
  // (C0 88; mode 1 sends the data length first).
  apdu* create_apdu_gen_ext_keypair(int kind, int bits);
  apdu* create_apdu_export_ext_pubkey(int kind);
  apdu* create_apdu_import_ext_keypair_to_ram(int kind, const unsigned char* key, int len);
  apdu* create_apdu_ram_operation(int kind, int mode, const unsigned char* data, int len);
};
