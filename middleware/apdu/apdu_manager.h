// Command builder `apdu_manager`, reached through get_apdu_mgr() (apdu/apdu_registry.h):
// applications, containers, certificates, files, random.
// Stateless; one instance per process. The create_apdu_* operations are
// added by the Part that specifies the commands.
#pragma once

#include "apdu/apdu_mgr_base.h"

class apdu_manager : public apdu_mgr_base {
 public:
  apdu_manager() = default;
  ~apdu_manager() override = default;

  // GenRandom (80 50 00 00, 2E) with Le = `len` (1 to 65536); a new record
  // (the caller deletes it), or null for a length outside that range.
  apdu* create_apdu_gen_random(int len);

  // Application, container and certificate commands (apdu_manager_app.cpp).
  // Each returns a new record (the caller deletes it), or null when the
  // arguments cannot make one: a null or empty name, a name longer than the
  // command carries, a record or data length out of range. Ids are sent
  // big-endian.
  static constexpr int k_app_name_max = 32;        // application names
  static constexpr int k_container_name_max = 126;  // container names
  static constexpr int k_update_data_max = 1022;    // UpdateApplication bytes

  apdu* create_apdu_create_application(const unsigned char* record, int len);  // 80 20, 3E
  apdu* create_apdu_enum_application();                                       // 80 22, 2E
  apdu* create_apdu_delete_application(const char* name);                     // 80 24, 3E
  apdu* create_apdu_open_application(const char* name);                       // 80 26, 4E
  apdu* create_apdu_close_application(int app_id);                            // 80 28, 3E
  apdu* create_apdu_get_app_ext_info(int app_id);                             // C0 60, 4E
  apdu* create_apdu_update_application(int app_id, const unsigned char* data, int len);  // C0 62
  apdu* create_apdu_create_container(int app_id, const char* name);           // 80 40, 4E
  apdu* create_apdu_open_container(int app_id, const char* name);             // 80 42, 4E
  apdu* create_apdu_close_container(int app_id, int container_id);            // 80 44, 3E
  apdu* create_apdu_enum_containers(int app_id);                              // 80 46, 3E
  apdu* create_apdu_delete_container(int app_id, const char* name);           // 80 48, 3E
  apdu* create_apdu_get_container_info(int app_id, const char* name);         // 80 4A, 4E
  apdu* create_apdu_get_container_name(int app_id, int index);                // C0 74, 4E
  // Le = `le` (1 to 65536).
  apdu* create_apdu_get_container_ext_info(int app_id, int container_id, int tag, int le);  // C0 72
  apdu* create_apdu_set_container_ext_info(int app_id, int container_id, int tag,
                                           const unsigned char* data, int len);  // C0 70
  // The head of the chained import: app id, container id, selector, the
  // total length (4 bytes); the certificate follows in chained parts.
  apdu* create_apdu_import_certificate(int app_id, int container_id, int selector,
                                       int total_len);                        // 80 4C, 3E
  apdu* create_apdu_export_certificate(int app_id, int container_id, int selector);  // 80 4E
  apdu* create_apdu_set_mfs_cursor(int position);                             // C0 52, 1

  // File commands (apdu_manager_file.cpp). Same conventions; offsets and
  // lengths are 0-65535 (a read asks for at least 1 byte), `last` is 0 or 1.
  static constexpr int k_file_record_size = 44;   // CreateFile record
  static constexpr int k_file_info_size = 8;      // SetFileInfo bytes
  static constexpr int k_file_name_max = 32;      // create, delete, information
  static constexpr int k_file_io_name_max = 120;  // read and write commands

  apdu* create_apdu_create_file(int app_id, const unsigned char* record, int len);  // 80 30, 3E
  apdu* create_apdu_delete_file(int app_id, const char* name);                     // 80 32, 3E
  apdu* create_apdu_enum_files(int app_id);                                        // 80 34, 2E
  apdu* create_apdu_get_file_info(int app_id, const char* name);                   // 80 36, 4E
  // The name goes first, in a 32-byte zero-padded field, then the bytes.
  apdu* create_apdu_set_file_info(int app_id, const char* name, const unsigned char* bytes,
                                  int len);                                        // C0 50, 3E
  apdu* create_apdu_read_file(int app_id, const char* name, int offset, int len);  // 80 38, 4E
  apdu* create_apdu_write_file(int app_id, const char* name, int offset,
                               const unsigned char* data, int len);                // 80 3A, 3E
  // Le = `len` (0 is sent as 0000: the token goes by the length field).
  apdu* create_apdu_crypt_read_file(int app_id, int container_id, int key_id, const char* name,
                                    int offset, int len, int last);                // C0 54, 4E
  apdu* create_apdu_crypt_write_file(int app_id, int container_id, int key_id, const char* name,
                                     int offset, const unsigned char* data, int len,
                                     int last);                                    // C0 56, 3E
};
