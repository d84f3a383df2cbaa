/*
 * Forwards USB and SCSI-generic calls over a Unix stream socket to a service in dir_ that belongs
 * to the same user. Each call builds a request starting with an op code, sends it with a 4-byte
 * length prefix, and parses the response with reader, which checks every field and requires that
 * nothing is left over. mu_ serialises all calls, because one connection carries one request and
 * its answer at a time. call_locked() connects lazily with a hello that yields the client id. A
 * broken or late exchange, or a fork, drops the connection and bumps generation_, which makes
 * handles and sg descriptors from the earlier connection stale.
 */
#include "transport/vtoken_client_backend.h"

#include "transport/os_mutex.h"
#include "transport/vtoken_default.h"
#include "transport/vtoken_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace rx {
namespace plat {

namespace {

using namespace vtoken_wire;

// Every response starts with an i32 result; the client takes none above 1 MiB.
constexpr uint32_t kMinResponse = 4;
// Response bodies must be between 4 bytes and 1 MiB; these bounds are applied in recv_msg.
constexpr uint32_t kMaxResponse = 1u << 20;

// A request body: the op code, then the fields.
writer begin_request(uint8_t op) {
  writer w;
  w.u8(op);
  return w;
}

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock is used so that changes to the wall clock do not move deadlines.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, uint64_t deadline) {
  for (;;) {
    const uint64_t now = now_ms();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    pollfd p{fd, events, 0};
    // Each poll waits at most 60000 ms, so the int argument cannot overflow; the loop recomputes
    // the time left. An interrupted or expired poll goes round again, and the deadline check then
    // ends it.
    const int r = ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Sends all of `data` by the deadline.
bool send_all(int fd, const uint8_t* data, size_t n, uint64_t deadline) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL makes a closed peer yield an error instead of SIGPIPE. MSG_DONTWAIT keeps every
    // wait inside wait_ready, under the deadline.
    ssize_t w = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Receives exactly `n` bytes by the deadline.
bool recv_all(int fd, uint8_t* data, size_t n, uint64_t deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, data + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;  // the service closed the connection
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// One request out and its response in, both by the deadline: a service
// that stopped, or sent half a message, cannot hold the caller longer.
bool send_msg(int fd, const std::vector<uint8_t>& body, uint64_t deadline) {
  std::vector<uint8_t> msg;
  msg.reserve(body.size() + 4);
  const uint32_t n = static_cast<uint32_t>(body.size());
  // The length prefix is little-endian; for example, a 5-byte body goes out as 05 00 00 00
  // followed by the body.
  for (int i = 0; i < 4; ++i) msg.push_back(static_cast<uint8_t>(n >> (8 * i)));
  msg.insert(msg.end(), body.begin(), body.end());
  return send_all(fd, msg.data(), msg.size(), deadline);
}

// The answer to a request just sent is never there yet: wait first, then
// take what has come (usually the whole message) in one read. Requests are
// answered one at a time, so nothing beyond this message can be there.
bool recv_msg(int fd, std::vector<uint8_t>* body, uint64_t deadline) {
  uint8_t first[4096];
  size_t got = 0;
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t r = ::recv(fd, first, sizeof first, MSG_DONTWAIT);
    if (r > 0) {
      got = static_cast<size_t>(r);
      break;
    }
    if (r == 0) return false;  // the service closed the connection
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
  // When the first read brought fewer than the 4 prefix bytes, the rest of the prefix is read
  // before n is decoded.
  if (got < 4) {
    if (!recv_all(fd, first + got, 4 - got, deadline)) return false;
    got = 4;
  }
  const uint32_t n = static_cast<uint32_t>(first[0]) | (static_cast<uint32_t>(first[1]) << 8) |
                     (static_cast<uint32_t>(first[2]) << 16) | (static_cast<uint32_t>(first[3]) << 24);
  // For example, n = 3 cannot hold the i32 result and is refused.
  if (n < kMinResponse || n > kMaxResponse) return false;
  const size_t have = got - 4;
  if (have > n) return false;  // more than one answer: the stream is out of step
  body->resize(n);
  if (have) std::memcpy(body->data(), first + 4, have);
  // For example, a first read of 100 bytes with n = 200 leaves have = 96, so 104 more bytes are
  // read.
  return recv_all(fd, body->data() + have, n - have, deadline);
}

// Sets errno as a failed system call does.
int fail_errno(int err) {
  errno = err;
  return -1;
}

struct vt_context : usb_context {};

struct vt_device : usb_device {
  // id is the service's identifier for the device; bus, address and desc are cached from the
  // device list.
  uint64_t id = 0;
  uint8_t bus = 0;
  uint8_t address = 0;
  usb_device_descriptor desc;
};

struct vt_handle : usb_device_handle {
  uint32_t id = 0;
  // generation is the backend's generation_ when the handle was opened; live_handle refuses the
  // handle once the connection has changed.
  uint64_t generation = 0;
};

// Layout: configuration value, interface count, then for each interface an alternate-setting
// count. Each alternate setting carries five bytes and an endpoint count, and each endpoint
// carries address, attributes and a 16-bit packet size. The whole body must be consumed, and
// *config is left unchanged on any failure.
bool read_config(reader& in, usb_config_descriptor* config) {
  usb_config_descriptor c;
  uint8_t n_if;
  if (!in.u8(&c.bConfigurationValue) || !in.u8(&n_if)) return false;
  for (unsigned i = 0; i < n_if; ++i) {
    usb_interface itf;
    uint8_t n_alt;
    if (!in.u8(&n_alt)) return false;
    for (unsigned a = 0; a < n_alt; ++a) {
      usb_interface_descriptor d;
      uint8_t n_ep;
      if (!in.u8(&d.bInterfaceNumber) || !in.u8(&d.bAlternateSetting) || !in.u8(&d.bInterfaceClass) ||
          !in.u8(&d.bInterfaceSubClass) || !in.u8(&d.bInterfaceProtocol) || !in.u8(&n_ep))
        return false;
      for (unsigned e = 0; e < n_ep; ++e) {
        usb_endpoint_descriptor ep;
        if (!in.u8(&ep.bEndpointAddress) || !in.u8(&ep.bmAttributes) || !in.u16(&ep.wMaxPacketSize))
          return false;
        d.endpoints.push_back(ep);
      }
      itf.altsettings.push_back(std::move(d));
    }
    c.interfaces.push_back(std::move(itf));
  }
  if (!in.done()) return false;
  *config = std::move(c);
  return true;
}

}  // namespace

vtoken_client_backend::vtoken_client_backend(std::string dir)
    : dir_(std::move(dir)), fork_generation_(rx::os::fork_generation()) {}

vtoken_client_backend::~vtoken_client_backend() {
  std::lock_guard<std::mutex> lock(mu_);
  disconnect_locked();
}

void vtoken_client_backend::disconnect_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  client_id_ = 0;
  // Bumping generation_ makes live_handle refuse every vt_handle, and sg_io refuse every sg slot,
  // that was opened through the old connection.
  ++generation_;
}

void vtoken_client_backend::check_fork_locked() {
  const unsigned long now = rx::os::fork_generation();
  if (now != fork_generation_) {
    // The descriptor is shared with the parent; this process needs its own
    // connection and its own client identity.
    fork_generation_ = now;
    disconnect_locked();
  }
}

bool vtoken_client_backend::connect_locked() {
  // Only a directory of this user that no one else may enter, and a socket
  // of this user in it: never another user's service (see vtoken_default.h).
  if (!vtoken_dir_private(dir_, ::geteuid())) return false;
  const std::string path = dir_ + "/vtoken.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminator; a longer path fails instead of being cut.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a service whose queue of connections is full refuses at
  // once instead of holding the caller.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Any failure of connect fails the attempt, including one that the non-blocking socket reports
  // at once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // The hello exchange has only margin_ms_ to complete.
  const uint64_t deadline = now_ms() + margin_ms_;
  writer hello = begin_request(op_hello);
  hello.u32(protocol_magic).u16(protocol_version);
  std::vector<uint8_t> resp;
  int32_t result = -1;
  uint32_t id = 0;
  if (!send_msg(fd, hello.body(), deadline) || !recv_msg(fd, &resp, deadline)) {
    ::close(fd);
    return false;
  }
  reader in(resp);
  // The response must be exactly a zero result and a nonzero id. An id of 0 is what client_id_
  // holds while disconnected.
  if (!in.i32(&result) || !in.u32(&id) || !in.done() || result != 0 || id == 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  client_id_ = id;
  return true;
}

unsigned vtoken_client_backend::wait_for(unsigned transfer_timeout_ms) const {
  // A transfer timeout of 0 waits as long as the kernel's own default would.
  const uint64_t t = transfer_timeout_ms == 0 ? kUnboundedTransferMs : transfer_timeout_ms;
  const uint64_t w = t + margin_ms_;
  return static_cast<unsigned>(w > 0xFFFFFFFFu ? 0xFFFFFFFFu : w);
}

uint64_t vtoken_client_backend::requests_sent() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void vtoken_client_backend::set_deadline_margin_ms(unsigned ms) {
  std::lock_guard<std::mutex> lock(mu_);
  margin_ms_ = ms;
}

vtoken_client_backend::call_status vtoken_client_backend::call_locked(const std::vector<uint8_t>& request,
                                                                      std::vector<uint8_t>* response,
                                                                      unsigned wait_ms) {
  // The caller must hold mu_. The fork check comes first, so that a child never uses the parent's
  // connection.
  check_fork_locked();
  if (fd_ < 0 && !connect_locked()) return call_status::unreachable;
  // wait_ms 0 gives the exchange only the margin.
  const uint64_t deadline = now_ms() + (wait_ms ? wait_ms : margin_ms_);
  // requests_ counts every attempt, including those that then fail.
  ++requests_;
  if (!send_msg(fd_, request, deadline) || !recv_msg(fd_, response, deadline)) {
    // Past the deadline, or the stream broke: what is left of the answer
    // would be read as the next one, so the connection goes.
    disconnect_locked();
    return call_status::lost;
  }
  return call_status::ok;
}

uint32_t vtoken_client_backend::client_id() {
  std::lock_guard<std::mutex> lock(mu_);
  check_fork_locked();
  // A failed connection leaves the result at 0.
  if (fd_ < 0) connect_locked();
  return client_id_;
}

bool vtoken_client_backend::live_handle(usb_device_handle* handle, uint32_t* id) {
  // dynamic_cast refuses handles from another backend, and a generation mismatch refuses handles
  // opened over an earlier connection.
  auto* h = dynamic_cast<vt_handle*>(handle);
  if (!h || h->generation != generation_) return false;
  *id = h->id;
  return true;
}

// ---- USB ----

int vtoken_client_backend::usb_init(usb_context** ctx) {
  if (!ctx) return USB_ERROR_INVALID_PARAM;
  *ctx = new vt_context;
  return USB_SUCCESS;
}

void vtoken_client_backend::usb_exit(usb_context* ctx) { delete ctx; }

long vtoken_client_backend::usb_get_device_list(usb_context*, std::vector<usb_device_ref>* list) {
  if (!list) return USB_ERROR_INVALID_PARAM;
  list->clear();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> resp;
  // Any transport failure is reported as USB_ERROR_IO, and the list stays empty after the clear
  // above.
  if (call_locked(begin_request(op_device_list).body(), &resp) != call_status::ok) return USB_ERROR_IO;
  reader in(resp);
  int32_t count;
  if (!in.i32(&count)) return USB_ERROR_IO;
  // A negative count is a libusb-style error and is passed on; more than 1024 devices is treated
  // as a broken answer.
  if (count < 0) return count;
  if (count > 1024) return USB_ERROR_IO;
  std::vector<usb_device_ref> devices;
  for (int32_t i = 0; i < count; ++i) {
    auto d = std::make_shared<vt_device>();
    if (!in.u64(&d->id) || !in.u8(&d->bus) || !in.u8(&d->address) || !in.u16(&d->desc.idVendor) ||
        !in.u16(&d->desc.idProduct) || !in.u16(&d->desc.bcdDevice) || !in.u8(&d->desc.bDeviceClass) ||
        !in.u8(&d->desc.bNumConfigurations))
      return USB_ERROR_IO;
    devices.push_back(std::move(d));
  }
  // The list is replaced only once the whole response has parsed.
  if (!in.done()) return USB_ERROR_IO;
  *list = std::move(devices);
  return static_cast<long>(list->size());
}

int vtoken_client_backend::usb_get_device_descriptor(usb_device* dev, usb_device_descriptor* desc) {
  auto* d = dynamic_cast<vt_device*>(dev);
  if (!d || !desc) return USB_ERROR_INVALID_PARAM;
  *desc = d->desc;
  return USB_SUCCESS;
}

int vtoken_client_backend::config_descriptor(usb_device* dev, uint8_t index, usb_config_descriptor* config) {
  auto* d = dynamic_cast<vt_device*>(dev);
  if (!d || !config) return USB_ERROR_INVALID_PARAM;
  writer req = begin_request(op_config_descriptor);
  // Index 0xFF asks the service for the active configuration, which is why
  // usb_get_config_descriptor refuses that index.
  req.u64(d->id).u8(index);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp) != call_status::ok) return USB_ERROR_IO;
  reader in(resp);
  int32_t result;
  if (!in.i32(&result)) return USB_ERROR_IO;
  // A positive nonzero result becomes USB_ERROR_OTHER, so callers always see a negative code on
  // failure.
  if (result != 0) return result < 0 ? result : USB_ERROR_OTHER;
  return read_config(in, config) ? USB_SUCCESS : USB_ERROR_IO;
}

int vtoken_client_backend::usb_get_active_config_descriptor(usb_device* dev, usb_config_descriptor* config) {
  return config_descriptor(dev, 0xFF, config);
}

int vtoken_client_backend::usb_get_config_descriptor(usb_device* dev, uint8_t index,
                                                     usb_config_descriptor* config) {
  if (index == 0xFF) return USB_ERROR_NOT_FOUND;
  return config_descriptor(dev, index, config);
}

uint8_t vtoken_client_backend::usb_get_bus_number(usb_device* dev) {
  auto* d = dynamic_cast<vt_device*>(dev);
  return d ? d->bus : 0;
}

uint8_t vtoken_client_backend::usb_get_device_address(usb_device* dev) {
  auto* d = dynamic_cast<vt_device*>(dev);
  return d ? d->address : 0;
}

int vtoken_client_backend::usb_open(usb_device* dev, usb_device_handle** handle) {
  auto* d = dynamic_cast<vt_device*>(dev);
  if (!d || !handle) return USB_ERROR_INVALID_PARAM;
  writer req = begin_request(op_open);
  req.u64(d->id);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp) != call_status::ok) return USB_ERROR_IO;
  reader in(resp);
  int32_t result;
  if (!in.i32(&result)) return USB_ERROR_IO;
  if (result != 0) return result < 0 ? result : USB_ERROR_OTHER;
  // The unique_ptr frees the handle when the id cannot be parsed.
  auto h = std::make_unique<vt_handle>();
  if (!in.u32(&h->id) || !in.done()) return USB_ERROR_IO;
  h->generation = generation_;
  *handle = h.release();
  return USB_SUCCESS;
}

void vtoken_client_backend::usb_close(usb_device_handle* handle) {
  if (!handle) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t id;
    if (live_handle(handle, &id)) {
      writer req = begin_request(op_close);
      req.u32(id);
      std::vector<uint8_t> resp;
      call_locked(req.body(), &resp);  // the service releases it with the connection anyway
    }
  }
  // The handle is deleted whether or not it was still live.
  delete handle;
}

int vtoken_client_backend::simple_handle_call(uint8_t op, usb_device_handle* handle, bool with_interface,
                                              int interface_number) {
  if (!handle) return USB_ERROR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(mu_);
  // The fork check comes before live_handle, so that handles inherited over fork() are refused as
  // stale.
  check_fork_locked();
  uint32_t id;
  if (!live_handle(handle, &id)) return USB_ERROR_NO_DEVICE;
  writer req = begin_request(op);
  req.u32(id);
  if (with_interface) req.i32(interface_number);
  std::vector<uint8_t> resp;
  // A lost exchange has already dropped the connection and, with it, the handle's generation, so
  // the call reports USB_ERROR_NO_DEVICE.
  if (call_locked(req.body(), &resp) != call_status::ok) return USB_ERROR_NO_DEVICE;
  reader in(resp);
  int32_t result;
  if (!in.i32(&result) || !in.done()) return USB_ERROR_IO;
  return result;
}

int vtoken_client_backend::usb_kernel_driver_active(usb_device_handle* handle, int interface_number) {
  return simple_handle_call(op_kernel_driver_active, handle, true, interface_number);
}

int vtoken_client_backend::usb_detach_kernel_driver(usb_device_handle* handle, int interface_number) {
  return simple_handle_call(op_detach_kernel_driver, handle, true, interface_number);
}

int vtoken_client_backend::usb_claim_interface(usb_device_handle* handle, int interface_number) {
  return simple_handle_call(op_claim_interface, handle, true, interface_number);
}

int vtoken_client_backend::usb_release_interface(usb_device_handle* handle, int interface_number) {
  return simple_handle_call(op_release_interface, handle, true, interface_number);
}

int vtoken_client_backend::usb_reset_device(usb_device_handle* handle) {
  return simple_handle_call(op_reset_device, handle, false, 0);
}

int vtoken_client_backend::usb_interrupt_transfer(usb_device_handle* handle, uint8_t endpoint, uint8_t* data,
                                                  int length, int* transferred, unsigned int timeout_ms) {
  if (transferred) *transferred = 0;
  if (!handle || length < 0 || static_cast<uint32_t>(length) > max_usb_data || (length > 0 && !data))
    return USB_ERROR_INVALID_PARAM;
  const bool in_dir = (endpoint & 0x80) != 0;
  writer req = begin_request(op_interrupt_transfer);
  std::lock_guard<std::mutex> lock(mu_);
  check_fork_locked();
  uint32_t id;
  if (!live_handle(handle, &id)) return USB_ERROR_NO_DEVICE;
  req.u32(id).u8(endpoint).u32(timeout_ms).u32(static_cast<uint32_t>(length));
  // Only an OUT transfer carries data; an IN transfer sends just the requested length.
  if (!in_dir) req.raw(data, static_cast<size_t>(length));
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp, wait_for(timeout_ms)) != call_status::ok) return USB_ERROR_NO_DEVICE;
  reader in(resp);
  int32_t result;
  uint32_t count;
  if (!in.i32(&result) || !in.u32(&count)) return USB_ERROR_IO;
  if (in_dir) {
    std::vector<uint8_t> got;
    // An IN answer must carry at most length bytes and a count equal to their number; an OUT count
    // must not exceed length.
    if (!in.bytes(&got, static_cast<uint32_t>(length)) || count != got.size()) return USB_ERROR_IO;
    if (!got.empty()) std::memcpy(data, got.data(), got.size());
  } else if (count > static_cast<uint32_t>(length)) {
    return USB_ERROR_IO;
  }
  if (!in.done()) return USB_ERROR_IO;
  // transferred is set only once the whole answer has checked out. A negative result is still
  // returned together with its count.
  if (transferred) *transferred = static_cast<int>(count);
  return result;
}

int vtoken_client_backend::usb_control_transfer(usb_device_handle* handle, uint8_t request_type,
                                                uint8_t request, uint16_t value, uint16_t index,
                                                uint8_t* data, uint16_t length, unsigned int timeout_ms) {
  if (!handle || length > max_usb_data || (length > 0 && !data)) return USB_ERROR_INVALID_PARAM;
  const bool in_dir = (request_type & 0x80) != 0;
  writer req = begin_request(op_control_transfer);
  std::lock_guard<std::mutex> lock(mu_);
  check_fork_locked();
  uint32_t id;
  if (!live_handle(handle, &id)) return USB_ERROR_NO_DEVICE;
  req.u32(id).u8(request_type).u8(request).u16(value).u16(index).u16(length).u32(timeout_ms);
  if (!in_dir && length) req.raw(data, length);
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp, wait_for(timeout_ms)) != call_status::ok) return USB_ERROR_NO_DEVICE;
  reader in(resp);
  int32_t result;
  if (!in.i32(&result)) return USB_ERROR_IO;
  if (in_dir) {
    std::vector<uint8_t> got;
    if (!in.bytes(&got, length)) return USB_ERROR_IO;
    // For IN requests, a non-negative result is the byte count and must match the bytes received.
    if (result >= 0 && static_cast<size_t>(result) != got.size()) return USB_ERROR_IO;
    if (!got.empty()) std::memcpy(data, got.data(), got.size());
  } else if (result > static_cast<int32_t>(length)) {
    return USB_ERROR_IO;
  }
  if (!in.done()) return USB_ERROR_IO;
  return result;
}

size_t vtoken_client_backend::usb_run_steps(usb_device_handle* handle, std::vector<usb_step>& steps) {
  if (steps.empty()) return 0;
  // Batches that are too long, or that have a step larger than max_usb_data, fall back to the base
  // class, which runs the steps one at a time.
  if (steps.size() > max_batch_steps) return backend::usb_run_steps(handle, steps);
  for (const usb_step& s : steps)
    if (s.data.size() > max_usb_data) return backend::usb_run_steps(handle, steps);
  std::lock_guard<std::mutex> lock(mu_);
  check_fork_locked();
  uint32_t id;
  // Reports the batch as failing at its first step: steps[0] gets err, and 1 is returned, so no
  // later step counts as run.
  auto fail_all = [&](int err) {
    steps[0].result = err;
    steps[0].transferred = 0;
    return size_t{1};
  };
  if (!handle) return fail_all(USB_ERROR_INVALID_PARAM);
  if (!live_handle(handle, &id)) return fail_all(USB_ERROR_NO_DEVICE);
  writer req = begin_request(op_batch);
  req.u8(static_cast<uint8_t>(steps.size()));
  uint64_t wait = 0;
  for (const usb_step& s : steps) {
    writer sub;
    switch (s.what) {
      case usb_step::op::claim_interface:
      case usb_step::op::release_interface:
        sub.u8(s.what == usb_step::op::claim_interface ? op_claim_interface : op_release_interface);
        sub.u32(id).i32(s.interface_number);
        break;
      case usb_step::op::interrupt_transfer:
        sub.u8(op_interrupt_transfer).u32(id).u8(s.endpoint).u32(s.timeout_ms);
        sub.u32(static_cast<uint32_t>(s.data.size()));
        if (!(s.endpoint & 0x80)) sub.raw(s.data.data(), s.data.size());
        // The wait adds up the transfer timeouts and counts 0 as kUnboundedTransferMs; claim and
        // release steps add nothing. For example, transfers of 1000 and 500 ms with a margin of
        // 1000 give 2500 ms.
        wait += s.timeout_ms ? s.timeout_ms : kUnboundedTransferMs;
        break;
      case usb_step::op::control_transfer:
        sub.u8(op_control_transfer).u32(id).u8(s.request_type).u8(s.request).u16(s.value).u16(s.index);
        sub.u16(static_cast<uint16_t>(s.data.size())).u32(s.timeout_ms);
        if (!(s.request_type & 0x80)) sub.raw(s.data.data(), s.data.size());
        wait += s.timeout_ms ? s.timeout_ms : kUnboundedTransferMs;
        break;
    }
    req.bytes(sub.body());
  }
  wait += margin_ms_;
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp, static_cast<unsigned>(wait > 0xFFFFFFFFu ? 0xFFFFFFFFu : wait)) !=
      call_status::ok)
    return fail_all(USB_ERROR_NO_DEVICE);
  reader in(resp);
  int32_t result;
  uint8_t run;
  // run is the number of steps the service executed, which must be between 1 and steps.size().
  if (!in.i32(&result) || result != 0 || !in.u8(&run) || run == 0 || run > steps.size()) return fail_all(USB_ERROR_IO);
  for (size_t i = 0; i < run; ++i) {
    usb_step& s = steps[i];
    std::vector<uint8_t> body;
    // Each step's answer is a separate byte string, parsed with its own reader and required to end
    // exactly.
    if (!in.bytes(&body, kMaxResponse)) return fail_all(USB_ERROR_IO);
    reader r(body);
    int32_t rc;
    if (!r.i32(&rc)) return fail_all(USB_ERROR_IO);
    switch (s.what) {
      case usb_step::op::claim_interface:
      case usb_step::op::release_interface:
        if (!r.done()) return fail_all(USB_ERROR_IO);
        s.result = rc;
        break;
      case usb_step::op::interrupt_transfer: {
        uint32_t count;
        if (!r.u32(&count)) return fail_all(USB_ERROR_IO);
        if (s.endpoint & 0x80) {
          std::vector<uint8_t> got;
          if (!r.bytes(&got, static_cast<uint32_t>(s.data.size())) || count != got.size())
            return fail_all(USB_ERROR_IO);
          if (!got.empty()) std::memcpy(s.data.data(), got.data(), got.size());
        } else if (count > s.data.size()) {
          return fail_all(USB_ERROR_IO);
        }
        if (!r.done()) return fail_all(USB_ERROR_IO);
        s.transferred = static_cast<int>(count);
        s.result = rc;
        break;
      }
      case usb_step::op::control_transfer:
        if (s.request_type & 0x80) {
          std::vector<uint8_t> got;
          if (!r.bytes(&got, static_cast<uint32_t>(s.data.size()))) return fail_all(USB_ERROR_IO);
          if (rc >= 0 && static_cast<size_t>(rc) != got.size()) return fail_all(USB_ERROR_IO);
          if (!got.empty()) std::memcpy(s.data.data(), got.data(), got.size());
        } else if (rc > static_cast<int32_t>(s.data.size())) {
          return fail_all(USB_ERROR_IO);
        }
        if (!r.done()) return fail_all(USB_ERROR_IO);
        s.result = rc;
        break;
    }
    // The service stops after the first failed step: only the last may fail.
    if (s.failed() && i + 1 != run) return fail_all(USB_ERROR_IO);
  }
  if (!in.done()) return fail_all(USB_ERROR_IO);
  return run;
}

// ---- SCSI generic ----

bool vtoken_client_backend::sg_node_exists(int index) {
  writer req = begin_request(op_sg_node_exists);
  req.i32(index);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp) != call_status::ok) return false;
  reader in(resp);
  int32_t result;
  // Only a result of 1 counts as present; any failed call reads as false.
  return in.i32(&result) && in.done() && result == 1;
}

int vtoken_client_backend::sg_open(const char* path, int flags) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  // strnlen stops at max_sg_path + 1, so a longer path is never scanned to its end.
  size_t n = ::strnlen(path, max_sg_path + 1);
  if (n > max_sg_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  writer req = begin_request(op_sg_open);
  req.bytes(reinterpret_cast<const uint8_t*>(path), n).i32(flags);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp) != call_status::ok) {
    errno = EIO;
    return -1;
  }
  reader in(resp);
  int32_t result;
  if (!in.i32(&result) || !in.done()) {
    errno = EIO;
    return -1;
  }
  // A negative result carries the negated errno of the service's open.
  if (result < 0) return fail_errno(-result);
  // The returned number is local and not a kernel descriptor. It maps to the service's descriptor
  // together with the current generation.
  int local = next_sg_fd_++;
  sg_fds_[local] = sg_slot{generation_, result};
  return local;
}

int vtoken_client_backend::sg_io(int fd, sg_io_hdr_t* hdr) {
  // The same checks the sg driver makes before it looks at the device.
  if (!hdr) return fail_errno(EFAULT);
  if (hdr->interface_id != 'S') return fail_errno(ENOSYS);
  if (!hdr->cmdp || hdr->cmd_len < 1 || hdr->cmd_len > max_cdb || hdr->iovec_count != 0) return fail_errno(EINVAL);
  const int dir = hdr->dxfer_direction;
  if (dir != SG_DXFER_NONE && dir != SG_DXFER_TO_DEV && dir != SG_DXFER_FROM_DEV) return fail_errno(EINVAL);
  if (dir == SG_DXFER_NONE && hdr->dxfer_len != 0) return fail_errno(EINVAL);
  if (hdr->dxfer_len > max_sg_data) return fail_errno(ENOMEM);
  if (hdr->dxfer_len > 0 && !hdr->dxferp) return fail_errno(EFAULT);
  if (hdr->mx_sb_len > 0 && !hdr->sbp) return fail_errno(EFAULT);
  std::lock_guard<std::mutex> lock(mu_);
  check_fork_locked();
  auto it = sg_fds_.find(fd);
  if (it == sg_fds_.end()) return fail_errno(EBADF);
  // Opened through a connection that is gone: the service released it.
  if (it->second.generation != generation_) return fail_errno(ENODEV);
  const bool to_dev = dir == SG_DXFER_TO_DEV;
  const bool from_dev = dir == SG_DXFER_FROM_DEV;
  // The sense length asked for is capped at max_sense; the response may carry at most that many
  // sense bytes.
  const uint8_t sb_len = std::min<uint8_t>(hdr->mx_sb_len, max_sense);
  writer req = begin_request(op_sg_io);
  req.i32(it->second.remote).i32(dir).u32(hdr->timeout).u8(sb_len);
  req.bytes(hdr->cmdp, hdr->cmd_len).u32(hdr->dxfer_len);
  if (to_dev) req.bytes(static_cast<const uint8_t*>(hdr->dxferp), hdr->dxfer_len);
  std::vector<uint8_t> resp;
  if (call_locked(req.body(), &resp, wait_for(hdr->timeout)) != call_status::ok) return fail_errno(ENODEV);
  reader in(resp);
  int32_t result, resid;
  uint8_t status, masked;
  uint16_t host, driver;
  uint32_t duration, info;
  std::vector<uint8_t> sense, data_in;
  if (!in.i32(&result) || !in.u8(&status) || !in.u8(&masked) || !in.u16(&host) || !in.u16(&driver) ||
      !in.i32(&resid) || !in.u32(&duration) || !in.u32(&info) || !in.bytes(&sense, sb_len) ||
      !in.bytes(&data_in, from_dev ? hdr->dxfer_len : 0) || !in.done())
    return fail_errno(EIO);
  // The remaining fields are copied only when the service's call succeeded; a negative result
  // carries a negated errno.
  if (result != 0) return fail_errno(result < 0 ? -result : EIO);
  hdr->status = status;
  hdr->masked_status = masked;
  hdr->host_status = host;
  hdr->driver_status = driver;
  hdr->msg_status = 0;
  // The residual count is passed on as reported, even when it is
  // implausible: judging it is the transport's business, as with the kernel.
  hdr->resid = resid;
  hdr->duration = duration;
  hdr->info = info;
  // sb_len_wr is the number of sense bytes actually received, which is at most sb_len.
  hdr->sb_len_wr = static_cast<unsigned char>(sense.size());
  if (!sense.empty()) std::memcpy(hdr->sbp, sense.data(), sense.size());
  if (!data_in.empty()) std::memcpy(hdr->dxferp, data_in.data(), data_in.size());
  return 0;
}

int vtoken_client_backend::sg_close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  check_fork_locked();
  auto it = sg_fds_.find(fd);
  if (it == sg_fds_.end()) {
    errno = EBADF;
    return -1;
  }
  // The slot is copied before erase, and the descriptor is forgotten locally in every case that
  // follows.
  sg_slot slot = it->second;
  sg_fds_.erase(it);
  if (slot.generation != generation_) return 0;  // released with its connection
  writer req = begin_request(op_sg_close);
  req.i32(slot.remote);
  std::vector<uint8_t> resp;
  // A lost connection released the descriptor with everything else.
  if (call_locked(req.body(), &resp) != call_status::ok) return 0;
  reader in(resp);
  int32_t result;
  if (!in.i32(&result) || !in.done()) return fail_errno(EIO);
  return result < 0 ? fail_errno(-result) : 0;
}

// ---- presence ----

int vtoken_client_backend::usb_device_count() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> resp;
  if (call_locked(begin_request(op_device_count).body(), &resp) != call_status::ok) return -1;
  reader in(resp);
  int32_t result;
  if (!in.i32(&result) || !in.done()) return -1;
  // Any negative count or transport failure is reported as -1.
  return result < 0 ? -1 : result;
}

// ---- clock ----

uint64_t vtoken_client_backend::monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void vtoken_client_backend::sleep_ms(unsigned int ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left into ts, so a sleep interrupted by a signal resumes for the
  // remainder only.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
}  // namespace rx
