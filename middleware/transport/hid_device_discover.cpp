/*
 * Finds the USB devices whose vendor and product ids appear in a comma-separated HID list and
 * writes their paths into a name table, using the backend from rx::plat::get(). discover_devices
 * lists devices with the shared enumeration context and calls inquiry_identify on each. It also
 * raises the shared insert flag when the number of matches changes.
 */
#include "transport/hid_device_discover.h"

#include <cstdio>
#include <cstring>

#include "transport/hid_usb.h"

using rx::plat::backend;
using rx::plat::usb_device_ref;

bool hid_device_discover::communicate_with_ctr_report(rx::plat::usb_device* dev) {
  return rx::hid::is_ctr_layout(rx::plat::get(), dev);
}

int hid_device_discover::inquiry_identify(const std::vector<usb_device_ref>& list, size_t index,
                                          const char* hid_list, char* name) {
  backend& be = rx::plat::get();
  rx::plat::usb_device* dev = list[index].get();
  rx::plat::usb_device_descriptor desc;
  // A device whose descriptor cannot be read is skipped (1).
  if (be.usb_get_device_descriptor(dev, &desc) != 0) return 1;

  char entries[kHidListEntries][kNameLen];
  std::memset(entries, 0, sizeof(entries));
  split_hid_strings(hid_list, entries, kHidListEntries);

  char id[64];
  // The id compared with the list entries: vendor 0x1234 and product 0x0001 give
  // "vid_1234&pid_0001".
  std::snprintf(id, sizeof(id), "vid_%04x&pid_%04x", desc.idVendor, desc.idProduct);
  for (int i = 0; i < kHidListEntries; ++i) {
    if (entries[i][0] == 0 || std::strcmp(entries[i], id) != 0) continue;
    return rx::hid::device_path(be, dev, name, kNameLen) ? 0 : 1;
  }
  return 1;
}

int hid_device_discover::discover_devices(const char* hid_list, char (*names)[kNameLen],
                                          int capacity) {
  backend& be = rx::plat::get();
  int err = 0;
  rx::plat::usb_context* ctx = rx::hid::enum_context(&err);
  // A negative result tells the device manager the listing failed; a null context without an error
  // code becomes USB_ERROR_OTHER.
  if (!ctx) return err < 0 ? err : rx::plat::USB_ERROR_OTHER;

  std::vector<usb_device_ref> list;
  long n = be.usb_get_device_list(ctx, &list);
  if (n < 0) return static_cast<int>(n);

  int count = 0;
  // Stops at capacity; devices beyond it are not examined.
  for (size_t i = 0; i < list.size() && count < capacity; ++i) {
    char name[kNameLen] = {0};
    if (inquiry_identify(list, i, hid_list, name) == 0) {
      std::memcpy(names[count], name, kNameLen);
      ++count;
    }
  }

  // The insert flag: raised on a change of the count, except for a first
  // pass that finds none.
  if (count != previous_count_ && !(previous_count_ == -1 && count == 0))
    rx::hid::insert_flag() = 1;
  // Kept for the next pass's comparison: 2 then 3 raises the flag, a first pass (from -1) finding
  // 0 does not.
  previous_count_ = count;
  list.clear();  // drops the references (libusb_free_device_list(list, 1))
  return count;
}
