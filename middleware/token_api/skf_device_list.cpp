/*
 * Names the tokens the device manager knows and filters them by their OEM information.
 * device_criteria and oem_filter take bounded copies of the two exported configuration strings.
 * list_tokens collects the device handles in one state and connects each device. It applies
 * oem_accepted through accepted_by_oem, reads the short record, and names the device after its
 * serial field, appending that name to a name_list. name_list keeps NUL-separated names in a fixed
 * buffer and holds one byte back for the final NUL that terminate adds. Refused devices are marked
 * removed and are destroyed in a single pass after the loop.
 */
#include "token_api/skf_device_list.h"

#include <cstring>

#include "rx7100_app.h"
#include "rx7100_cmd.h"
#include "skf.h"
#include "token_api/devinfo_convert.h"
#include "token_api/skf_device.h"
#include "token_api/vk_utility.h"
#include "transport/device_manager.h"

extern "C" {
// These exported data objects can be overwritten by a host, so they are read only through the
// bounded copies below.
RX_EXPORT char g_szDeviceID[SKF_DEVICE_CRITERIA_SIZE] =
    "rx7100,vid_7e3b&pid_db08|vid_7e3b&pid_e618|vid_7e3b&pid_f603,"
    "vid_7e3b&pid_e618|vid_7e3b&pid_f603";
RX_EXPORT char g_szOEMID[SKF_OEM_FILTER_SIZE] = "*";
}

namespace rx {
namespace skf {

namespace {

constexpr size_t k_oem_entries_max = 5;
constexpr size_t k_oem_entry_size = 32;  // 31 characters and a NUL
constexpr size_t k_filter_text_max = 1024;

// Reads at most size - 1 characters, so a buffer without a NUL still yields a string: size 8 gives
// at most 7 characters.
std::string bounded(const char* text, size_t size) {
  return std::string(text, strnlen(text, size - 1));
}

}  // namespace

std::string device_criteria() { return bounded(g_szDeviceID, sizeof g_szDeviceID); }

bool criteria_usable(const std::string& criteria) {
  char f1[kNameLen] = {0}, f2[kNameLen] = {0}, f3[kCriteriaMax] = {0};
  return device_manager::split_enum_strings(criteria.c_str(), f1, f2, f3) == 0;
}

std::string oem_filter() { return bounded(g_szOEMID, sizeof g_szOEMID); }

bool name_list::append(const char* name) {
  const size_t n = name ? std::strlen(name) : 0;
  // Room for the name, its NUL and the list's final NUL.
  if (n == 0 || n + 2 > buf_.size() - len_) return false;
  // With capacity 10 and len_ 0, an 8-character name fits because 8 + 2 = 10; len_ becomes 9,
  // which leaves the last byte for terminate.
  std::memcpy(buf_.data() + len_, name, n);
  buf_[len_ + n] = '\0';
  len_ += n + 1;
  return true;
}

void name_list::terminate() {
  if (len_ < buf_.size()) buf_[len_++] = '\0';
}

bool oem_accepted(const unsigned char* oem, size_t len, const char* filter) {
  char text[k_oem_info_size + 1] = {};
  const size_t n = len < k_oem_info_size ? len : k_oem_info_size;
  if (oem && n > 0 && oem[0] != 0xFF) std::memcpy(text, oem, n);
  // OEM information that is missing or starts with 0xFF leaves text empty, and the token is
  // accepted. text is one byte longer than the largest copy, so it is always terminated. A null
  // filter rejects any token that has OEM text.
  if (text[0] == '\0') return true;
  if (!filter) return false;
  if (std::strcmp(filter, "*") == 0) return true;

  std::vector<vk_utility::split_entry> table(vk_utility::k_split_entries_max);
  const std::string f(filter, strnlen(filter, k_filter_text_max));
  const int count = vk_utility::split_strings(",", f.c_str(), table.data());
  for (int i = 0; i < count && static_cast<size_t>(i) < k_oem_entries_max; ++i) {
    char entry[k_oem_entry_size] = {};
    std::memcpy(entry, table[i], strnlen(table[i], k_oem_entry_size - 1));
    if (std::strcmp(text, entry) == 0) return true;
  }
  return false;
}

namespace {

// Opens the device and applies the OEM filter: true to go on listing it.
// A token whose OEM information cannot be read is accepted.
bool accepted_by_oem(void* h, const std::string& filter) {
  unsigned char oem[k_oem_info_size] = {};
  int len = sizeof oem;
  if (app_read_oem_info(h, 0, oem, &len) != RX_APP_OK) return true;
  if (len < 0 || static_cast<size_t>(len) > sizeof oem) len = sizeof oem;
  return oem_accepted(oem, static_cast<size_t>(len), filter.c_str());
}

}  // namespace

size_t list_tokens(int state, name_list& out) {
  // The handles first: deleting devices must not disturb the iteration.
  std::vector<void*> devices;
  void* h = nullptr;
  for (app_get_first_dev(&h, state); h; app_get_next_dev(&h, state)) devices.push_back(h);

  const std::string filter = oem_filter();
  bool refused_any = false;
  for (void* dev : devices) {
    // A device that does not open, or does not answer its short record, is skipped but kept. Only
    // OEM refusals are marked removed, and they are destroyed together after the loop.
    if (app_connect_device(dev) != 0) continue;
    if (!accepted_by_oem(dev, filter)) {
      app_disconnect_device(dev);
      app_set_dev_state(dev, RX_DEV_STATE_REMOVED);
      refused_any = true;
      continue;
    }
    unsigned char info[k_short_devinfo_size] = {};
    if (read_short_devinfo(dev, info) != SAR_OK) continue;
    // Twice the field size and zero-filled, so the copied serial is always NUL-terminated.
    char name[2 * short_devinfo::text_size] = {};
    std::memcpy(name, info + short_devinfo::serial, short_devinfo::text_size);
    app_set_dev_name(dev, name);
    int type = 0;
    app_get_dev_type(dev, &type);
    out.append(name);
  }
  if (refused_any) app_destroy_removed_devs();
  // This count includes each name's NUL but no final NUL.
  return out.length();
}

}  // namespace skf
}  // namespace rx
