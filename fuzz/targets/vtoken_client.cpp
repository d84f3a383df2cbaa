// The other side of the virtual token service's wire protocol: the
// library's client backend reading the service's answers. A stand-in
// service on the socket greets every connection and answers each request
// with the next record of the input; the token API walk (scenario picked by
// the first byte) drives the client. When the records run out the stand-in
// closes the connection. The client's clock is virtual, so its retry pauses
// cost nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "token_walk.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/vtoken_client_backend.h"
#include "transport/vtoken_wire.h"

namespace {

using namespace rx::vtoken_wire;

class virtual_clock_client : public rx::plat::vtoken_client_backend {
 public:
  using vtoken_client_backend::vtoken_client_backend;
  uint64_t monotonic_ms() override { return clock_.now_ms(); }
  void sleep_ms(unsigned int ms) override { clock_.sleep_ms(ms); }

 private:
  vtok::virtual_clock clock_;
};

class stand_in_service {
 public:
  stand_in_service() {
    dir_ = rxfuzz::owned_temp_dir("/tmp", "rx-fuzz-cli");
    const std::string path = dir_ + "/vtoken.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
      std::abort();
    std::thread([this] { serve(); }).detach();
  }
  const std::string& dir() const { return dir_; }

  void set_input(const uint8_t* d, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    in_ = rxfuzz::record_reader(d, n);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connection(fd);
      ::close(fd);
    }
  }

  void connection(int fd) {
    std::vector<uint8_t> req;
    if (read_message(fd, 1, 1u << 20, &req) != read_status::ok) return;
    writer hello;
    hello.i32(0).u32(1);
    if (!write_message(fd, hello.body())) return;
    for (;;) {
      if (read_message(fd, 1, 1u << 20, &req) != read_status::ok) return;
      std::vector<uint8_t> resp;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!in_.next(&resp)) return;  // out of answers: the service goes away
      }
      if (!write_message(fd, resp)) return;
    }
  }

  std::string dir_;
  int listen_fd_ = -1;
  std::mutex mu_;
  rxfuzz::record_reader in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static stand_in_service* service = [] {
    auto* s = new stand_in_service;
    rx::os::set_lock_dir(s->dir().c_str());
    return s;
  }();
  if (size < 1) return 0;
  service->set_input(data + 1, size - 1);
  {
    virtual_clock_client client(service->dir());
    rx::plat::set(&client);
    rxfuzz::reset_middleware_state();
    rxfuzz::run_walk(data[0]);
    rxfuzz::reset_middleware_state();
    rx::plat::set(nullptr);
  }
  return 0;
}
