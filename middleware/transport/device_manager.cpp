/*
 * Keeps the process's device objects in a singly linked list and reconciles it with each discovery
 * pass. update_devices gathers paths from the HID discoverer (third criteria field) and the SCSI
 * discoverer (first field) into one name table. It then marks listed devices present and closes
 * and marks unlisted ones removed, then creates objects for new paths. Removed objects stay in the
 * list until destroy_removed_deviced deletes them. The void* positions used for iteration are node
 * pointers, valid only while their node is in the list.
 */
#include "transport/device_manager.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "transport/device_factory.h"
#include "transport/hid_device_discover.h"
#include "transport/hid_usb.h"
#include "transport/os_thread.h"
#include "transport/platform.h"

device_manager::device_manager() : hid_(new hid_device_discover()), scsi_(make_scsi_discoverer()) {
  // criteria_ holds an empty string until the first update_devices.
  std::memset(criteria_, 0, sizeof(criteria_));
}

device_manager::~device_manager() {
  // Devices are closed and deleted before the discoverers and the contexts they may use are
  // released.
  clear_devices();
  delete hid_;
  delete scsi_;
  // The library is being unloaded (or the process ends): the libusb
  // contexts and the backends go too, unless a thread of ours still runs
  // and may use them (a slot monitor not stopped by C_Finalize).
  if (thread_live_count() == 0) {
    rx::hid::release_contexts();
    rx::plat::release_default_backends();
  }
}

int device_manager::split_enum_strings(const char* criteria, char* f1, char* f2, char* f3) {
  // Same tokenising as the base helper but without trimming.
  std::vector<std::string> t;
  if (criteria) {
    // At most kCriteriaMax characters are read, so an unterminated string is not overrun.
    std::string work(criteria, strnlen(criteria, kCriteriaMax));
    size_t i = 0;
    while (i < work.size()) {
      while (i < work.size() && work[i] == ',') ++i;
      if (i >= work.size()) break;
      size_t j = work.find(',', i);
      if (j == std::string::npos) j = work.size();
      // Each field runs up to the next comma and leading commas are skipped, so ",,a,,b" gives the
      // fields "a" and "b".
      t.push_back(work.substr(i, j - i));
      i = j;
    }
  }
  if (t.empty()) return 1;
  std::snprintf(f1, kNameLen, "%s", t[0].c_str());
  if (t.size() < 2) return 2;
  std::snprintf(f2, kNameLen, "%s", t[1].c_str());
  // The third field is optional; when absent, f3 is left as passed.
  if (t.size() >= 3) std::snprintf(f3, kCriteriaMax, "%s", t[2].c_str());
  return 0;
}

int device_manager::discover_devices(const char* criteria, char (*names)[kNameLen], int capacity) {
  char f1[kNameLen] = {0}, f2[kNameLen] = {0}, f3[kCriteriaMax] = {0};
  // Fewer than two fields finds nothing; of the fields, only the first and third drive discovery
  // below.
  if (split_enum_strings(criteria, f1, f2, f3) != 0) return 0;
  int total = 0;
  usb_listing_failed_ = false;
  if (f3[0] != 0) {
    // HID names fill the table first; a negative count is a listing error, recorded and counted as
    // zero names.
    int n = hid_->discover_devices(f3, names, capacity);
    usb_listing_failed_ = n < 0;
    total = n < 0 ? 0 : n;
  }
  if (f1[0] != 0 && total < capacity) {
    // SCSI names go after the HID ones, into the room left; a negative SCSI result adds nothing.
    int n = scsi_->discover_devices(f1, names + total, capacity - total);
    if (n > 0) total += n;
  }
  return total;
}

int device_manager::contains_string(const char* str, char (*names)[kNameLen], int count) {
  // -1 for a null string or no match, else the first matching index.
  if (!str) return -1;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(names[i], str) == 0) return i;
  return -1;
}

device_base* device_manager::get_device_by_path(const char* path) {
  if (!path) return nullptr;
  for (node* n = head_; n; n = n->next) {
    const char* p = n->dev->get_dev_path();
    if (p && std::strcmp(p, path) == 0) return n->dev;
  }
  return nullptr;
}

device_base* device_manager::create_device(const char* path) {
  // Creating an existing path returns the existing object, so a path never gets two objects.
  if (device_base* d = get_device_by_path(path)) return d;
  device_base* d;
  // "hidctr" is tested first because every such path also contains "hid".
  if (std::strstr(path, "hidctr"))
    d = make_hidctr_device(path);
  else if (std::strstr(path, "hid"))
    d = make_hid_device(path);
  else
    d = make_scsi_device(path);
  if (!d) return nullptr;
  // Appended at the tail, so list order is creation order.
  node* n = new node{d, nullptr};
  if (tail_)
    tail_->next = n;
  else
    head_ = n;
  tail_ = n;
  return d;
}

namespace {
// The USB (HID) devices, as create_device tells them from the sg nodes.
bool is_usb_path(const char* path) { return path && std::strstr(path, "hid"); }
}  // namespace

int device_manager::detect_removed_devices(char (*names)[kNameLen]) {
  int removed = 0;
  for (node* n = head_; n; n = n->next) {
    // Without a USB device list nothing is known about the USB devices:
    // they keep their state (and stay open) until a listing succeeds.
    if (usb_listing_failed_ && is_usb_path(n->dev->get_dev_path())) continue;
    // The whole table is searched; unused entries are zero-filled by update_devices and match no
    // device path.
    if (contains_string(n->dev->get_dev_path(), names, kNameTableEntries) < 0) {
      // A missing device is closed but not deleted; destroy_removed_deviced frees it later, so
      // pointers callers hold stay valid until then.
      n->dev->set_dev_state(DEV_STATE_REMOVED);
      n->dev->close();
      ++removed;
    } else {
      // Any listed device returns to present, including one marked arrived on the previous pass.
      n->dev->set_dev_state(DEV_STATE_PRESENT);
    }
  }
  return removed;
}

int device_manager::detect_new_devices(int count, char (*names)[kNameLen]) {
  int added = 0;
  for (int i = 0; i < count; ++i) {
    // Known paths are skipped so that they are not counted as added.
    if (get_device_by_path(names[i])) continue;
    device_base* d = create_device(names[i]);
    if (!d) continue;
    d->set_dev_state(DEV_STATE_ARRIVED);
    ++added;
  }
  return added;
}

int device_manager::update_devices(int* removed, int* added, const char* criteria) {
  // The kept copy is truncated to 255 characters; discovery reads the
  // caller's string (up to 1024 characters).
  std::snprintf(criteria_, sizeof(criteria_), "%s", criteria ? criteria : "");
  char names[kNameTableEntries][kNameLen];
  std::memset(names, 0, sizeof(names));
  int count = discover_devices(criteria, names, kNameTableEntries);
  int r = detect_removed_devices(names);
  int a = detect_new_devices(count, names);
  if (removed) *removed = r;
  if (added) *added = a;
  // The number of names found, not the number of objects in the list.
  return count;
}

int device_manager::enum_and_create_devices(const char* criteria) {
  int removed = 0, added = 0;
  name_count_ = update_devices(&removed, &added, criteria);
  // Nothing found because the USB devices could not be listed is not "no
  // device": -1.
  if (name_count_ == 0 && usb_listing_failed_) return -1;
  return name_count_;
}

int device_manager::get_device_number() {
  int n = 0;
  for (node* p = head_; p; p = p->next) ++n;
  return n;
}

device_base* device_manager::get_device(int index) {
  // Indexes count from the head in list order and are bounded by the latest name count.
  if (index < 0 || index >= name_count_) return nullptr;
  int i = 0;
  for (node* p = head_; p; p = p->next, ++i)
    if (i == index) return p->dev;
  return nullptr;
}

device_base* device_manager::get_first_device(void*& pos) {
  pos = head_;
  return head_ ? head_->dev : nullptr;
}

device_base* device_manager::get_next_device(void*& pos) {
  // A null position starts from the head, so iteration can begin with either call.
  if (!pos) return get_first_device(pos);
  // pos must be a node handed out by get_first_device or get_next_device that is still in the
  // list.
  node* n = static_cast<node*>(pos)->next;
  pos = n;
  return n ? n->dev : nullptr;
}

device_base* device_manager::get_device_by_position(void* pos) {
  return pos ? static_cast<node*>(pos)->dev : nullptr;
}

int device_manager::destroy_removed_deviced() {
  bool again = true;
  while (again) {
    again = false;
    node* prev = nullptr;
    for (node* n = head_; n; prev = n, n = n->next) {
      if (n->dev->get_dev_state() != DEV_STATE_REMOVED) continue;
      if (prev)
        prev->next = n->next;
      else
        head_ = n->next;
      // When the tail goes, its predecessor becomes the tail, or null when the list empties.
      if (tail_ == n) tail_ = prev;
      // n cannot be advanced from after it is deleted, which is why the scan starts over.
      delete n->dev;
      delete n;
      again = true;  // restart from the head
      break;
    }
  }
  return 0;
}

void device_manager::clear_devices() {
  node* n = head_;
  // The list is detached first, so it is already empty while the objects are closed and deleted.
  head_ = tail_ = nullptr;
  while (n) {
    node* next = n->next;
    n->dev->close();
    delete n->dev;
    delete n;
    n = next;
  }
  name_count_ = 0;
}

namespace {
device_manager& the_manager() {
  // Function-local static: built on the first call and destroyed at process end or library unload,
  // which runs the destructor above.
  static device_manager m;
  return m;
}
// Constructed when the library is loaded.
[[maybe_unused]] device_manager* const g_manager_at_load = &the_manager();
}  // namespace

device_manager* os_selector::get_device_discover() { return &the_manager(); }
