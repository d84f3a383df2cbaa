/*
 * Drives one HID device over interrupt endpoints for the Linux transport. Frames are split into
 * fixed-size reports whose first byte holds a payload length and first/last flags. find_device
 * recognises the device in a USB list by its path and scans its descriptors once for interface and
 * endpoints, which cmd_write, cmd_read and the step builders then use. transfer_timeout sets the
 * timeout from comm_timeout_, short_timeout_ and the global insert flag, and every transfer result
 * updates short_timeout_: a timeout switches later transfers to 3000 ms, a success switches back.
 * cmd_read_data reassembles a frame from successive reports under an overall deadline.
 */
#include "transport/linux_device_hid.h"

#include <cstdio>
#include <cstring>

#include "transport/hid_frame.h"
#include "transport/hid_usb.h"

using namespace rx;
using plat::backend;

namespace {
constexpr int kClaimRetries = 50;
constexpr unsigned kClaimRetryMs = 20;
}  // namespace

linux_device_hid::linux_device_hid(const char* path) : usb_hid_device(path) {}

bool linux_device_hid::find_device(const std::vector<plat::usb_device_ref>& list, size_t index) {
  backend& be = plat::get();
  plat::usb_device* dev = list[index].get();
  plat::usb_device_descriptor desc;
  if (be.usb_get_device_descriptor(dev, &desc) != 0) return false;
  char path[kDevPathLen];
  // The same naming as discovery, so a path matches only the same device at the same bus and
  // address.
  if (!hid::device_path(be, dev, path, sizeof(path)) || std::strcmp(path, path_) != 0)
    return false;

  // A nonzero interface class marks a finished scan; the endpoints found then are kept.
  if (iface_class_ != 0) return true;  // scanned before

  // Defaults when the descriptors give nothing better: interface 0, endpoint 1 both ways.
  iface_ = 0;
  ep_in_ = 1;
  ep_out_ = 1;
  if (desc.bNumConfigurations == 0) return true;
  for (int c = 0; c < desc.bNumConfigurations; ++c) {
    plat::usb_config_descriptor cfg;
    if (be.usb_get_config_descriptor(dev, static_cast<uint8_t>(c), &cfg) != 0) continue;
    for (size_t i = 0; i < cfg.interfaces.size(); ++i) {
      // iface_ follows the interface being scanned, so it ends on the one with the first HID
      // alternate setting, or on the last scanned when none is HID.
      iface_ = static_cast<uint8_t>(i);
      for (const plat::usb_interface_descriptor& alt : cfg.interfaces[i].altsettings) {
        for (const plat::usb_endpoint_descriptor& ep : alt.endpoints) {
          // Bit 7 set means an IN endpoint; the low two bits of bmAttributes are the transfer
          // type. Later endpoints overwrite earlier ones.
          if (ep.bEndpointAddress & 0x80) {
            ep_in_ = ep.bEndpointAddress;
            in_type_ = ep.bmAttributes & 0x03;
          } else {
            ep_out_ = ep.bEndpointAddress;
            out_type_ = ep.bmAttributes & 0x03;
          }
        }
        if (alt.bInterfaceClass == plat::USB_CLASS_HID) {
          iface_class_ = plat::USB_CLASS_HID;
          return true;
        }
      }
    }
  }
  // Also true when no HID setting was found; iface_class_ then stays 0 and the scan runs again
  // next time.
  return true;
}

unsigned linux_device_hid::transfer_timeout() {
  // Never below 5000 ms: a comm_timeout_ of 2000 becomes 5000.
  if (comm_timeout_ < 5000) comm_timeout_ = 5000;
  int& flag = hid::insert_flag();
  if (flag) {
    // The first transfer of any device after discovery changed the count consumes the flag; only
    // that device switches to the short timeout.
    flag = 0;
    short_timeout_ = 1;
  }
  // Overwrites comm_timeout_; after a later success the floor above raises it back to 5000.
  if (short_timeout_) comm_timeout_ = 3000;
  return static_cast<unsigned>(comm_timeout_);
}

int linux_device_hid::claim_with_retries(int retries, bool go_on_if_all_fail) {
  const int r = plat::get().usb_claim_interface(handle_, iface_);
  if (r == 0) return 0;
  return claim_retries_after(r, retries, go_on_if_all_fail);
}

int linux_device_hid::claim_retries_after(int first, int retries, bool go_on_if_all_fail) {
  backend& be = plat::get();
  int r = first;
  // Up to `retries` further attempts 20 ms apart, ending early when the device is gone.
  for (int i = 0; i < retries; ++i) {
    be.sleep_ms(kClaimRetryMs);
    r = be.usb_claim_interface(handle_, iface_);
    if (r == 0) return 0;
    if (r == plat::USB_ERROR_NO_DEVICE) return 1;
  }
  return go_on_if_all_fail ? 0 : r;
}

int linux_device_hid::cmd_write(const uint8_t* chunk, int len, bool first, bool last) {
  if (len > hid::kChunk || len < 0) return 1;
  uint8_t report[hid::kReportSize] = {0};
  // Byte 0 is the length ORed with the flags: a 10-byte chunk that is both first and last gives 10
  // | kFlagFirst | kFlagLast.
  report[0] = static_cast<uint8_t>(len | (first ? hid::kFlagFirst : 0) | (last ? hid::kFlagLast : 0));
  if (len > 0) std::memcpy(report + 1, chunk, len);
  unsigned timeout = transfer_timeout();
  int transferred = 0;
  int r = plat::get().usb_interrupt_transfer(handle_, ep_out_, report, hid::kReportSize,
                                            &transferred, timeout);
  if (r == 0) {
    short_timeout_ = 0;
    return 0;
  }
  // Only a timeout selects the short timeout; other errors leave it as it was.
  if (r == plat::USB_ERROR_TIMEOUT) short_timeout_ = 1;
  return 2;
}

int linux_device_hid::claim_for_write() { return claim_with_retries(kClaimRetries, false); }

int linux_device_hid::retry_claim(int first) { return claim_retries_after(first, kClaimRetries, false); }

plat::usb_step linux_device_hid::out_step(const uint8_t* chunk, int len, bool first, bool last) {
  plat::usb_step s;
  s.what = plat::usb_step::op::interrupt_transfer;
  s.endpoint = ep_out_;
  s.data.assign(hid::kReportSize, 0);
  // An out-of-range length sends an empty report instead of failing.
  if (len < 0 || len > hid::kChunk) len = 0;  // cut by device_io, never longer
  s.data[0] = static_cast<uint8_t>(len | (first ? hid::kFlagFirst : 0) | (last ? hid::kFlagLast : 0));
  if (len > 0) std::memcpy(s.data.data() + 1, chunk, static_cast<size_t>(len));
  s.timeout_ms = transfer_timeout();
  // Cleared before the step runs; after_out_step sets it again if the transfer timed out.
  short_timeout_ = 0;  // as after a report that went out
  return s;
}

plat::usb_step linux_device_hid::in_step() {
  plat::usb_step s;
  s.what = plat::usb_step::op::interrupt_transfer;
  // Bit 7 gives the IN direction.
  s.endpoint = static_cast<uint8_t>(ep_in_ | 0x80);
  s.data.assign(hid::kReportSize, 0);
  s.timeout_ms = transfer_timeout();
  return s;
}

int linux_device_hid::after_out_step(const plat::usb_step& s) {
  if (s.result == 0) {
    short_timeout_ = 0;
    return 0;
  }
  if (s.result == plat::USB_ERROR_TIMEOUT) short_timeout_ = 1;
  return 2;
}

int linux_device_hid::cmd_read(uint8_t* payload, int* len, bool* first, bool* last) {
  uint8_t report[hid::kReportSize] = {0};
  int transferred = 0;
  int r;
  // A report already read ahead is consumed first; the endpoint is read only when there is none.
  if (!take_prefetched_in(&r, &transferred, report)) {
    unsigned timeout = transfer_timeout();
    r = plat::get().usb_interrupt_transfer(handle_, static_cast<uint8_t>(ep_in_ | 0x80), report,
                                          hid::kReportSize, &transferred, timeout);
  }
  if (r != 0) {
    if (r == plat::USB_ERROR_TIMEOUT) short_timeout_ = 1;
    return 1;
  }
  short_timeout_ = 0;
  if (transferred < 1 || transferred > hid::kReportSize) return 1;  // not even the flags byte
  const int n = report[0] & hid::kLengthMask;
  // For example, 10 bytes received carry at most 9 payload bytes, so a header announcing 12 is
  // rejected.
  if (n > transferred - 1) return 1;  // announces payload the report did not carry
  *first = (report[0] & hid::kFlagFirst) != 0;
  *last = (report[0] & hid::kFlagLast) != 0;
  *len = n;
  if (n > 0) std::memcpy(payload, report + 1, static_cast<size_t>(n));
  return 0;
}

int linux_device_hid::cmd_read_data(uint8_t* frame, int capacity, int* total) {
  backend& be = plat::get();
  // The overall deadline of one reassembly: twice the transfer timeout in
  // force when it starts (the first report may take up to one timeout, the
  // rest get at least as long again), measured with the seam's clock. As a
  // clock-independent bound, the number of reports without payload is
  // limited to one per millisecond of that budget.
  const uint64_t budget = 2ull * transfer_timeout();
  const uint64_t deadline = be.monotonic_ms() + budget;
  uint64_t empty_reports = 0;
  int got = 0;
  for (;;) {
    uint8_t payload[hid::kChunk];
    int n = 0;
    bool first = false, last = false;
    if (cmd_read(payload, &n, &first, &last) != 0) break;
    if (got + n > capacity) break;  // the frame would overrun the buffer
    std::memcpy(frame + got, payload, n);
    got += n;
    if (last) {
      *total = got;
      // The device is released on both exits: after the last report, and after any break.
      release();
      return 0;
    }
    // Only empty reports count against this bound; reports with payload are limited by capacity
    // and the deadline.
    if (n == 0 && ++empty_reports > budget) break;
    if (be.monotonic_ms() >= deadline) break;
  }
  release();
  return 1;
}

