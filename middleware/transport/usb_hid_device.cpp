/*
 * Drives a USB HID device through the platform backend. open takes the first listed device that
 * find_device accepts and detaches any kernel driver from iface_. Requests are framed by
 * build_request_frame and sent as OUT reports of at most kChunk bytes. device_io sends the claim,
 * the OUT reports and the first IN read as one usb_run_steps batch. It holds the IN report for
 * take_prefetched_in only while its own receive_data runs.
 */
#include "transport/usb_hid_device.h"

#include <algorithm>
#include <cstring>

#include "transport/hid_frame.h"
#include "transport/hid_raw.h"
#include "transport/hid_usb.h"

using namespace rx;
using plat::backend;

namespace {
constexpr int kDefaultCommTimeout = 10000;
constexpr unsigned kDefaultRawTimeout = 5000;
}  // namespace

usb_hid_device::usb_hid_device(const char* path) : device_common(path, kDefaultCommTimeout) {}

usb_hid_device::~usb_hid_device() { close(); }

int usb_hid_device::close() {
  if (handle_) {
    // A handle made by a backend that is no longer installed cannot be
    // closed through another one; it is forgotten.
    if (owner_ == &plat::get()) owner_->usb_close(handle_);
    handle_ = nullptr;
    owner_ = nullptr;
  }
  return 0;
}

int usb_hid_device::open() {
  // Any earlier handle is closed first, so open can be called again.
  close();
  plat::usb_context* ctx = nullptr;
  int r = hid::init_io_context(&ctx);
  if (r < 0) return r;
  backend& be = plat::get();
  std::vector<plat::usb_device_ref> list;
  if (be.usb_get_device_list(ctx, &list) < 0) return 1;

  int result = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!find_device(list, i)) continue;
    plat::usb_device_handle* h = nullptr;
    r = be.usb_open(list[i].get(), &h);
    // An open failure ends the search at once with the backend's error; later devices are not
    // tried.
    if (r < 0 || !h) return r < 0 ? r : plat::USB_ERROR_OTHER;
    handle_ = h;
    owner_ = &be;
    // 0 means no kernel driver holds the interface. 1 triggers a detach, whose result is returned,
    // and a negative value is returned as the error. When no device matches, the result is 0 and
    // no handle is set.
    result = be.usb_kernel_driver_active(h, iface_);
    if (result == 1) result = be.usb_detach_kernel_driver(h, iface_);
    break;
  }
  return result;
}

void usb_hid_device::release() {
  if (handle_) plat::get().usb_release_interface(handle_, iface_);
}

unsigned usb_hid_device::raw_report_timeout() const {
  // A communication timeout of zero or less falls back to 5000 ms.
  return comm_timeout_ > 0 ? static_cast<unsigned>(comm_timeout_) : kDefaultRawTimeout;
}

int usb_hid_device::send_raw_data(const unsigned char* cdb, int cdb_len,
                                  const unsigned char* data, long len) {
  return rx::hid::send_raw_report(handle_, iface_, raw_out_endpoint(), cdb, cdb_len, data, len,
                                  raw_report_timeout());
}

int usb_hid_device::receive_raw_data(const unsigned char*, int, unsigned char* buf, long* len) {
  return rx::hid::receive_raw_report(handle_, iface_, raw_in_endpoint(), buf, len,
                                     raw_report_timeout());
}

int usb_hid_device::cmd_write_data(const uint8_t* frame, int total) {
  int r = claim_for_write();
  if (r != 0) return r;
  // Example: total = 2 * kChunk + 5 gives two full reports, the first flagged first, then a 5-byte
  // report flagged last. With total = 2 * kChunk, the second full report is flagged last. A frame
  // shorter than kChunk is one report flagged both.
  const int full = total / hid::kChunk;
  const int rem = total % hid::kChunk;
  for (int i = 0; i < full; ++i) {
    if (cmd_write(frame + i * hid::kChunk, hid::kChunk, i == 0, i == full - 1 && rem == 0) != 0) {
      // A failed report releases the interface; after success the interface stays claimed.
      release();
      return 1;
    }
  }
  if (rem != 0 && cmd_write(frame + full * hid::kChunk, rem, full == 0, true) != 0) {
    release();
    return 1;
  }
  return 0;
}

int usb_hid_device::send_data(const unsigned char* data, int len) {
  if (!handle_) return 1;
  // An empty payload may come with a null pointer; anything over kMaxCommand is refused before
  // framing.
  if (len < 0 || len > hid::kMaxCommand || (len > 0 && !data)) return 1;
  uint8_t frame[hid::kFrameHeader + hid::kMaxCommand];
  int total = hid::build_request_frame(data, len, frame);
  if (total < 0) return 1;
  return cmd_write_data(frame, total) == 0 ? 0 : 1;
}

int usb_hid_device::receive_data(unsigned char* buf, int* len) {
  if (!handle_) return hid::RECV_READ_FAILED;
  uint8_t frame[hid::kMaxFrame] = {0};
  int total = 0;
  if (cmd_read_data(frame, hid::kMaxFrame, &total) != 0) return hid::RECV_READ_FAILED;
  return hid::parse_response_frame(frame, total, buf, len);
}

bool usb_hid_device::take_prefetched_in(int* result, int* transferred, uint8_t* report) {
  if (!has_prefetched_in_) return false;
  // One-shot: the flag is cleared first, so a second call returns false.
  has_prefetched_in_ = false;
  *result = prefetched_in_.result;
  *transferred = prefetched_in_.transferred;
  // At most kReportSize bytes are copied, so report must hold that many.
  const size_t n = prefetched_in_.data.size() < static_cast<size_t>(hid::kReportSize)
                       ? prefetched_in_.data.size()
                       : static_cast<size_t>(hid::kReportSize);
  if (n > 0) std::memcpy(report, prefetched_in_.data.data(), n);
  return true;
}

int usb_hid_device::device_io(const unsigned char* cmd, int cmd_len, unsigned char* resp,
                              int* resp_len) {
  // What send_data checks.
  if (!handle_) return 1;
  if (cmd_len < 0 || cmd_len > hid::kMaxCommand || (cmd_len > 0 && !cmd)) return 1;
  uint8_t frame[hid::kFrameHeader + hid::kMaxCommand];
  const int total = hid::build_request_frame(cmd, cmd_len, frame);
  if (total < 0) return 1;

  // Claim, the frame's OUT reports (as cmd_write_data cuts them), the first
  // IN report.
  std::vector<plat::usb_step> steps;
  plat::usb_step claim;
  claim.what = plat::usb_step::op::claim_interface;
  claim.interface_number = iface_;
  steps.push_back(claim);
  const int full = total / hid::kChunk;
  const int rem = total % hid::kChunk;
  for (int i = 0; i < full; ++i)
    steps.push_back(out_step(frame + i * hid::kChunk, hid::kChunk, i == 0, i == full - 1 && rem == 0));
  if (rem != 0) steps.push_back(out_step(frame + full * hid::kChunk, rem, full == 0, true));
  const size_t first_out = 1;
  // Index 0 claims, 1 up to in_index - 1 are the OUT reports, and in_index reads the first IN
  // report.
  const size_t in_index = steps.size();
  steps.push_back(in_step());

  backend& be = plat::get();
  size_t run = be.usb_run_steps(handle_, steps);
  if (run > 0 && steps[0].failed()) {
    // The claim's own retries, then the rest of the batch.
    const int r = retry_claim(steps[0].result);
    if (r != 0) return 1;
    std::vector<plat::usb_step> rest(steps.begin() + 1, steps.end());
    // The +1 counts the claim again, so run keeps indexing the full steps vector. The results are
    // then copied back for the checks below.
    run = be.usb_run_steps(handle_, rest) + 1;
    std::copy(rest.begin(), rest.end(), steps.begin() + 1);
  }
  for (size_t i = first_out; i < in_index; ++i) {
    // An OUT report that never ran because an earlier step failed counts as failed, like one that
    // after_out_step rejects.
    if (i >= run || after_out_step(steps[i]) != 0) {
      release();
      return 1;
    }
  }
  // The IN step is held even when it failed; its result travels with it.
  if (run > in_index) {
    prefetched_in_ = std::move(steps[in_index]);
    has_prefetched_in_ = true;
  }
  const int r = receive_data(resp, resp_len);
  // Cleared so that take_prefetched_in returns false once device_io is done.
  has_prefetched_in_ = false;
  return r != 0 ? 2 : 0;
}

int usb_hid_device::reconnect() {
  if (!handle_) return 1;
  return plat::get().usb_reset_device(handle_);
}
