// SKF_CreateFile, SKF_DeleteFile, SKF_EnumFiles, SKF_GetFileInfo,
// SKF_SetFileInfo, SKF_ReadFile, SKF_WriteFile, SKF_EncryptWriteFile and
// SKF_EncryptReadFile.
#include <algorithm>
#include <cstring>
#include <vector>

#include "rx7100_app.h"
#include "rx7100_files.h"
#include "skf.h"
#include "token_api/sar_map.h"
#include "token_api/skf_args.h"
#include "token_api/skf_call.h"
#include "token_api/skf_objects.h"

namespace rx {
namespace skf {

namespace {

// Maps SKF file calls onto the token's file commands for one application. Plain calls resolve an
// HAPPLICATION with find_app to its device and application and check names, rights and spans. They
// then split reads and writes into pieces of the token's transmit limit, capped at 65535.
// Encrypted calls resolve a key handle to its device, application, container and key, use half
// that piece size, and flag the closing command of a transfer. span_ok holds offsets and lengths
// to 2-byte positions, and token results go through app_result_to_sar. File names are at most this
// many bytes.
constexpr size_t k_file_name_max = 32;
// create_file refuses 65536 and above with SAR_INDATALENERR.
constexpr ULONG k_file_size_limit = 65536;  // sizes are below this
constexpr ULONG k_position_max = 65535;     // offsets and lengths are 2 bytes
// enum_files asks for the name list in pieces of at most this many bytes.
constexpr int k_list_piece_max = 2048;

// The only rights values create_file accepts. read_file itself acts on 0x10, which needs a user
// login, and 0x01, which needs an admin login.
bool rights_ok(ULONG r) {
  switch (r) {
    case 0x00: case 0x01: case 0x10: case 0x11: case 0xFF: return true;
    default: return false;
  }
}

// An offset and a length whose every piece stays addressable with 2 bytes.
bool span_ok(ULONG offset, ULONG len) {
  // Bounding offset first lets len be tested against 65535 - offset without overflow. E.g. offset
  // 65000 with len 600 fails, since only 535 remain.
  return offset <= k_position_max && len <= k_position_max - offset;
}

// Most significant byte first: 1000 becomes 00 00 03 E8.
void put_be32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Least significant byte first: 0x10 becomes 10 00 00 00.
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The piece size of plain reads and writes: the limit of the token the
// file is on (never the process-wide value, which follows the most recent
// connection).
ULONG piece_len(const gm_sc_dev* dev) {
  // A limit of 0 comes back as 0, which every chunking caller turns into SAR_FAIL.
  return std::min<ULONG>(dev->get_max_transmit_len(), k_position_max);
}

struct file_info {
  unsigned int size = 0, read = 0, write = 0;
};

// Fetches the file's size and its read and write rights.
ULONG get_info(gm_sc_dev* dev, gm_sc_app* app, const char* name, file_info* out) {
  const int r = app_get_file_info(dev->get_transport(), app->get_app_id(), name, &out->size,
                                  &out->read, &out->write);
  return r == 0 ? SAR_OK : app_result_to_sar(r);
}

}  // namespace

// The check order decides the error. A missing or empty name is SAR_INVALIDPARAMERR. A name over
// 32 bytes is SAR_NAMELENERR, and strnlen stops at 33. A size of 65536 or more is
// SAR_INDATALENERR, and a rights value rights_ok rejects is SAR_INVALIDPARAMERR.
ULONG create_file(HAPPLICATION h, const char* name, ULONG size, ULONG read, ULONG write) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (!name || name[0] == '\0') return SAR_INVALIDPARAMERR;
  if (strnlen(name, k_file_name_max + 1) > k_file_name_max) return SAR_NAMELENERR;
  if (size >= k_file_size_limit) return SAR_INDATALENERR;
  if (!rights_ok(read) || !rights_ok(write)) return SAR_INVALIDPARAMERR;
  // Starts zeroed, so shorter names are zero-padded and a 32-byte name fills its field with no
  // terminator. Writes reach byte 43, so RX_FILE_RECORD_LEN must be at least 44.
  unsigned char record[RX_FILE_RECORD_LEN] = {};
  std::memcpy(record, name, strnlen(name, k_file_name_max));
  // The size is stored big-endian and both rights little-endian, e.g. size 1000 and read 0x10
  // store 00 00 03 E8 and 10 00 00 00.
  put_be32(record + 32, size);
  put_le32(record + 36, read);
  put_le32(record + 40, write);
  const int r = app_create_file(dev->get_transport(), app->get_app_id(), record, sizeof record);
  return r == 0 ? SAR_OK : app_result_to_sar(r);
}

ULONG delete_file(HAPPLICATION h, const char* name) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(name_ok(name, k_file_name_max))) return rv;
  const int r = app_delete_file(dev->get_transport(), app->get_app_id(), name);
  return r == 0 ? SAR_OK : app_result_to_sar(r);
}

ULONG enum_files(HAPPLICATION h, char* list, ULONG* size) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(ptr_ok(size))) return rv;
  std::vector<unsigned char> names;
  void* t = dev->get_transport();
  const int id = app->get_app_id();
  // Collects the list piece by piece, up to k_list_total_max bytes in all, before copy_out applies
  // the caller's buffer and size.
  const ULONG rv = collect_pieces(
      [t, id](unsigned char* buf, int* len) { return app_enum_files(t, id, buf, len); },
      k_list_piece_max, k_list_total_max, &names);
  if (rv != SAR_OK) return rv;
  return copy_out(names, reinterpret_cast<BYTE*>(list), size);
}

ULONG get_file_info(HAPPLICATION h, const char* name, FILEATTRIBUTE* info) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(name_ok(name, k_file_name_max))) return rv;
  file_info fi;
  if (ULONG rv = get_info(dev, app, name, &fi)) return rv;
  // A null info is allowed: the token is still asked, its error is returned, and nothing is
  // filled.
  if (info) {
    std::memset(info, 0, sizeof *info);
    // Copied after zeroing and bounded by FileName, so shorter names end with a zero.
    std::memcpy(info->FileName, name, strnlen(name, sizeof info->FileName));
    info->FileSize = fi.size;
    info->ReadRights = fi.read;
    info->WriteRights = fi.write;
  }
  return SAR_OK;
}

ULONG set_file_info(HAPPLICATION h, const char* name, const BYTE* bytes) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(name_ok(name, k_file_name_max), ptr_ok(bytes))) return rv;
  const int r = app_set_file_info(dev->get_transport(), app->get_app_id(), name, bytes,
                                  SKF_FILE_INFO_LEN);
  return r == 0 ? SAR_OK : app_result_to_sar(r);
}

ULONG read_file(HAPPLICATION h, const char* name, ULONG offset, ULONG size, BYTE* buf, ULONG* len) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(name_ok(name, k_file_name_max), ptr_ok(len), span_ok(offset, size)))
    return rv;
  // Checked before the token is asked. Even a size query with a null buf gets SAR_BUFFER_TOO_SMALL
  // and size back when *len is smaller.
  if (*len < size) {
    *len = size;
    return SAR_BUFFER_TOO_SMALL;
  }
  *len = size;
  file_info fi;
  if (ULONG rv = get_info(dev, app, name, &fi)) return rv;
  // With buf null, *len becomes the file's size rather than the requested size.
  if (!buf) {
    *len = fi.size;
    return SAR_OK;
  }
  // Only read rights 0x10 and 0x01 are checked, against the application's user and admin login
  // state; other values read without a check.
  if ((fi.read == 0x10 && !app->get_user_logged_in()) ||
      (fi.read == 0x01 && !app->get_admin_logged_in()))
    return SAR_USER_NOT_LOGGED_IN;

  const ULONG piece = piece_len(dev);
  if (piece == 0) return SAR_FAIL;
  ULONG done = 0;
  // Reads at most one piece per command and stops at a short answer. E.g. with a 1024-byte piece,
  // size 2500 and the file ending 2200 bytes past offset, reads give 1024, 1024 and 152, so *len
  // is 2200.
  while (done < size) {
    const ULONG want = std::min(piece, size - done);
    int got = static_cast<int>(want);
    const int r = app_read_file(dev->get_transport(), app->get_app_id(), name,
                                static_cast<int>(offset + done), &got, buf + done);
    if (r != 0) return app_result_to_sar(r);
    done += static_cast<ULONG>(got);
    if (static_cast<ULONG>(got) < want) break;  // the end of the file
  }
  *len = done;
  return SAR_OK;
}

ULONG write_file(HAPPLICATION h, const char* name, ULONG offset, const BYTE* data, ULONG size) {
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = find_app(h, &dev);
  if (!app) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(name_ok(name, k_file_name_max), buf_ok(data, size), span_ok(offset, size)))
    return rv;
  const ULONG piece = piece_len(dev);
  if (piece == 0) return SAR_FAIL;
  // A size of 0 sends no command and returns SAR_OK.
  for (ULONG done = 0; done < size;) {
    const ULONG n = std::min(piece, size - done);
    const int r = app_write_file(dev->get_transport(), app->get_app_id(), name,
                                 static_cast<int>(offset + done), data + done, static_cast<int>(n));
    if (r != 0) return app_result_to_sar(r);
    done += n;
  }
  return SAR_OK;
}

namespace {

// A session key with the ids the encrypted file commands carry.
struct key_ref {
  // dev, app and cont are the owners find_key reports for the key.
  gm_sc_dev* dev = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_cont* cont = nullptr;
  gm_sc_key* key = nullptr;
  // E.g. a transmit limit of 4096 gives 2048. A limit of 1 gives 0, which both encrypted calls
  // refuse with SAR_FAIL.
  ULONG half = 0;  // the piece size: half the token's transmit limit
};

bool find_key_ref(HANDLE h, key_ref* k) {
  if (!h) return false;
  // A null handle is refused before the lookup; the key's owners come back through the out
  // pointers.
  k->key = gm_sc_mgr::get_dev_ptr()->find_key(h, &k->dev, &k->app, &k->cont);
  if (!k->key) return false;
  k->half = piece_len(k->dev) / 2;
  return true;
}

int crypt_write(const key_ref& k, const char* name, ULONG offset, const BYTE* data, ULONG n,
                int last) {
  return app_crypt_write_file(k.dev->get_transport(), k.app->get_app_id(), k.cont->get_cont_id(),
                              static_cast<int>(k.key->get_key_id()), name,
                              static_cast<int>(offset), data, static_cast<int>(n), last);
}

int crypt_read(const key_ref& k, const char* name, ULONG offset, BYTE* buf, ULONG want, ULONG* got,
               int last) {
  // n carries the requested length in and the delivered length out; on failure *got is set to 0.
  int n = static_cast<int>(want);
  const int r = app_crypt_read_file(k.dev->get_transport(), k.app->get_app_id(),
                                    k.cont->get_cont_id(), static_cast<int>(k.key->get_key_id()),
                                    name, static_cast<int>(offset), &n, buf, last);
  *got = r == 0 ? static_cast<ULONG>(n) : 0;
  return r;
}

}  // namespace

// Sends full half-size pieces with last 0, then always one closing command with last 1 holding the
// remainder. With half 2048, 5000 bytes go as 2048, 2048 and 904, and 4096 bytes as 2048, 2048 and
// an empty closing piece.
ULONG encrypt_write_file(HANDLE h, const char* name, ULONG offset, const BYTE* data, ULONG size) {
  key_ref k;
  if (!find_key_ref(h, &k)) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(name_ok(name, k_file_name_max), buf_ok(data, size), span_ok(offset, size)))
    return rv;
  if (k.half == 0) return SAR_FAIL;
  ULONG done = 0;
  for (; size - done >= k.half; done += k.half)
    if (int r = crypt_write(k, name, offset + done, data + done, k.half, 0))
      return app_result_to_sar(r);
  // The rest, possibly nothing, closes the write.
  if (int r = crypt_write(k, name, offset + done, data ? data + done : nullptr, size - done, 1))
    return app_result_to_sar(r);
  return SAR_OK;
}

// Unlike read_file, buf must not be null, so there is no size query. A *len below size gets
// SAR_BUFFER_TOO_SMALL with size.
ULONG encrypt_read_file(HANDLE h, const char* name, ULONG offset, ULONG size, BYTE* buf,
                        ULONG* len) {
  key_ref k;
  if (!find_key_ref(h, &k)) return SAR_INVALIDHANDLEERR;
  if (ULONG rv = require(name_ok(name, k_file_name_max), ptr_ok(len), ptr_ok(buf),
                         span_ok(offset, size)))
    return rv;
  if (*len < size) {
    *len = size;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (k.half == 0) return SAR_FAIL;
  ULONG done = 0, got = 0;
  if (size >= k.half) {
    // Full half-size pieces go with last 0 while a whole piece remains, stopping at a short
    // answer. E.g. half 2048 and size 5000 read 2048 and 2048, then a closing request for 904.
    while (size - done >= k.half) {
      if (int r = crypt_read(k, name, offset + done, buf + done, k.half, &got, 0))
        return app_result_to_sar(r);
      done += got;
      if (got < k.half) break;  // the end of the file
    }
  }
  // The final request asks for what is left of the caller's size, so what
  // it delivers stays inside the buffer.
  if (int r = crypt_read(k, name, offset + done, buf + done, size - done, &got, 1))
    return app_result_to_sar(r);
  done += got;
  *len = done;
  return SAR_OK;
}

}  // namespace skf
}  // namespace rx

extern "C" {

// Each export passes its arguments unchanged to the matching rx::skf function, run through
// skf_call.
RX_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                               ULONG ulReadRights, ULONG ulWriteRights) {
  return rx::skf::skf_call([&] {
    return rx::skf::create_file(hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights);
  });
}

RX_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return rx::skf::skf_call([&] { return rx::skf::delete_file(hApplication, szFileName); });
}

RX_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return rx::skf::skf_call([&] { return rx::skf::enum_files(hApplication, szFileList, pulSize); });
}

RX_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                FILEATTRIBUTE* pFileInfo) {
  return rx::skf::skf_call(
      [&] { return rx::skf::get_file_info(hApplication, szFileName, pFileInfo); });
}

RX_EXPORT ULONG SKF_SetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, BYTE* pbFileInfo) {
  return rx::skf::skf_call(
      [&] { return rx::skf::set_file_info(hApplication, szFileName, pbFileInfo); });
}

RX_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                             ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  return rx::skf::skf_call([&] {
    return rx::skf::read_file(hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
  });
}

RX_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                              BYTE* pbData, ULONG ulSize) {
  return rx::skf::skf_call(
      [&] { return rx::skf::write_file(hApplication, szFileName, ulOffset, pbData, ulSize); });
}

RX_EXPORT ULONG SKF_EncryptWriteFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                     ULONG ulSize) {
  return rx::skf::skf_call(
      [&] { return rx::skf::encrypt_write_file(hKey, szFileName, ulOffset, pbData, ulSize); });
}

RX_EXPORT ULONG SKF_EncryptReadFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                    BYTE* pbOutData, ULONG* pulOutLen) {
  return rx::skf::skf_call([&] {
    return rx::skf::encrypt_read_file(hKey, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
  });
}

}  // extern "C"
