// The smart-card minidriver map files "cmapfile" (8 container records of 86
// bytes) and "cardcf" (freshness counters), kept only when g_support_mscng
// is 1.
#include <cstring>

#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_token.h"
#include "skf.h"
#include "skf_files.h"
#include "skf_objects.h"

namespace rx {
namespace p11 {

namespace {

// The map file is exactly the 8 records of 86 bytes: 8 × 86 = 688.
constexpr size_t k_cmap_len = 688, k_cmap_records = 8, k_cmap_record = 86;
constexpr size_t k_cardcf_len = 88;
char k_cmapfile[] = "cmapfile";
char k_cardcf[] = "cardcf";

// A file counts as present when the info query returns SAR_OK; no file details are read.
bool file_exists(HAPPLICATION a, char* name) { return SKF_GetFileInfo(a, name, nullptr) == SAR_OK; }

// Writes the low 16 bits little-endian, for example 2048 becomes bytes 00 08; higher bits are
// dropped.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Rebuilds the whole map on each call from the store's containers, loading them first when none
// are cached. Containers that fail to open or report type 0 are skipped, and at most 8 records are
// written; unused records stay zero. Then the cardcf counters are created or advanced.
CK_RV pkcs11_object_store::construct_cmapfile_for_mscng(const std::string& default_name) {
  if (g_support_mscng != 1) return CKR_OK;
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  if (!file_exists(a, k_cmapfile)) {
    if (ULONG rv = SKF_CreateFile(a, k_cmapfile, k_cmap_len, 0xFF, 0xFF)) return rv;
  }
  if (containers_.empty()) (void)load_token_containers();
  uint8_t map[k_cmap_len] = {};
  size_t filled = 0;
  bool has_default = false;
  for (auto& c : containers_) {
    if (filled == k_cmap_records) break;
    HCONTAINER h = nullptr;
    if (open_container(*c, &h) != CKR_OK) continue;
    BYTE type = 0, sc = 0, ec = 0;
    ULONG sign_bits = 0, exch_bits = 0;
    if (SKF_GetContainerInfo(h, &type, &sign_bits, &exch_bits, &sc, &ec) != SAR_OK || type == 0)
      continue;
    uint8_t* r = map + filled * k_cmap_record;
    // The name in UTF-16LE; names of 40 characters or more stay empty.
    if (c->name.size() < 40)
      for (size_t i = 0; i < c->name.size(); ++i) r[2 * i] = static_cast<uint8_t>(c->name[i]);
    const bool is_default = !default_name.empty() && c->name == default_name;
    has_default = has_default || is_default;
    // Flag 3 marks the default container, 1 any other listed container.
    r[80] = is_default ? 3 : 1;
    r[81] = 0;
    put16(r + 82, sign_bits);
    put16(r + 84, exch_bits);
    ++filled;
  }
  // When no record matched default_name, the first record is made the default.
  if (filled > 0 && !has_default) map[80] = 3;
  if (ULONG rv = SKF_WriteFile(a, k_cmapfile, 0, map, sizeof map)) return rv;

  uint8_t cf[k_cardcf_len] = {};
  if (!file_exists(a, k_cardcf)) {
    if (ULONG rv = SKF_CreateFile(a, k_cardcf, k_cardcf_len, 0xFF, 0x10)) return rv;
  } else {
    ULONG got = sizeof cf;
    if (ULONG rv = SKF_ReadFile(a, k_cardcf, 0, sizeof cf, cf, &got)) return rv;
    // Counters bump in place and wrap: byte 1 at 256, the two 16-bit fields at 65536. A newly
    // created file keeps all zeros.
    cf[1] = static_cast<uint8_t>(cf[1] + 1);
    put16(cf + 2, static_cast<uint32_t>(cf[2] | cf[3] << 8) + 1);
    put16(cf + 4, static_cast<uint32_t>(cf[4] | cf[5] << 8) + 1);
  }
  // Byte 0 is set to 1 on both paths before the write.
  cf[0] = 1;
  if (ULONG rv = SKF_WriteFile(a, k_cardcf, 0, cf, sizeof cf)) return rv;
  return CKR_OK;
}

}  // namespace p11
}  // namespace rx
