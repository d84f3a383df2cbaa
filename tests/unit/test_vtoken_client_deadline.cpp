// The service client never waits past a request's deadline: against a fake
// service that stops answering, answers half a message or never greets, each
// call fails within the transfer timeout plus the margin, the connection is
// dropped, and the next call connects again.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport/vtoken_client_backend.h"
#include "transport/vtoken_wire.h"

namespace {

using namespace rx::vtoken_wire;
using rx::plat::vtoken_client_backend;

// What the fake service does with one request.
enum class act { answer, silent, half, no_hello };

struct step {
  act what;
  std::vector<uint8_t> body;  // the answer (act::answer)
};

// A fake service on DIR/vtoken.sock: each connection gets the next script;
// a script answers HELLO (unless it starts with act::no_hello) and then
// plays its steps, one per request. A silent or half step stalls the
// connection until the test ends.
class fake_service {
 public:
  explicit fake_service(std::vector<std::vector<step>> scripts) : scripts_(std::move(scripts)) {
    char tmpl[] = "/tmp/rx-vtfake-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string path = dir_ + "/vtoken.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listen_fd_, 8));
    thread_ = std::thread([this] { run(); });
  }
  ~fake_service() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }
  const std::string& dir() const { return dir_; }
  int requests() const { return requests_.load(); }

 private:
  void run() {
    for (const auto& script : scripts_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      conns_.push_back(fd);
      std::vector<uint8_t> req;
      if (read_message(fd, 1, 1 << 20, &req) != read_status::ok) continue;  // HELLO
      size_t i = 0;
      if (!script.empty() && script[0].what == act::no_hello) continue;
      writer hello;
      hello.i32(0).u32(static_cast<uint32_t>(conns_.size()));
      write_message(fd, hello.body());
      for (; i < script.size(); ++i) {
        if (read_message(fd, 1, 1 << 20, &req) != read_status::ok) break;
        ++requests_;
        const step& s = script[i];
        if (s.what == act::answer) {
          write_message(fd, s.body);
          continue;
        }
        if (s.what == act::half) {
          const uint8_t part[] = {20, 0, 0, 0, 1, 2, 3};  // 20 bytes announced, 3 sent
          (void)!::send(fd, part, sizeof part, MSG_NOSIGNAL);
        }
        break;  // stalls: the next connection is served meanwhile
      }
      if (stop_) return;
    }
  }

  std::vector<std::vector<step>> scripts_;
  std::string dir_;
  int listen_fd_ = -1;
  std::vector<int> conns_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

std::vector<uint8_t> device_list_answer(int32_t count) {
  writer w;
  w.i32(count);
  return w.body();
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

constexpr unsigned k_margin = 150;

TEST(VtokenClientDeadline, AStalledOrHalfSentAnswerFailsTheCallByItsDeadline) {
  const struct {
    const char* name;
    act what;
  } cases[] = {{"no answer", act::silent}, {"half an answer", act::half}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // First connection stalls; the second answers normally.
    fake_service svc({{{c.what, {}}}, {{act::answer, device_list_answer(0)}}});
    vtoken_client_backend client(svc.dir());
    client.set_deadline_margin_ms(k_margin);
    std::vector<rx::plat::usb_device_ref> list;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx::plat::USB_ERROR_IO, client.usb_get_device_list(nullptr, &list));
    const long long ms = elapsed_ms(t0);
    EXPECT_GE(ms, k_margin - 10);
    EXPECT_LT(ms, 3000);
    // The connection was dropped; the next call connects again and works.
    EXPECT_EQ(0, client.usb_get_device_list(nullptr, &list));
    EXPECT_EQ(2, svc.requests());
  }
}

TEST(VtokenClientDeadline, ATransferWaitsItsOwnTimeoutPlusTheMargin) {
  writer open_ok;
  open_ok.i32(4);  // the service's descriptor
  fake_service svc({{{act::answer, open_ok.body()}, {act::silent, {}}}});
  vtoken_client_backend client(svc.dir());
  client.set_deadline_margin_ms(k_margin);
  const int fd = client.sg_open("/dev/sg0", 2);
  ASSERT_GE(fd, 0);
  unsigned char cdb[12] = {0xFE, 0x02};
  unsigned char buf[64];
  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  hdr.cmdp = cdb;
  hdr.cmd_len = sizeof cdb;
  hdr.dxfer_direction = SG_DXFER_FROM_DEV;
  hdr.dxferp = buf;
  hdr.dxfer_len = sizeof buf;
  hdr.timeout = 300;
  const auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(-1, client.sg_io(fd, &hdr));
  EXPECT_EQ(ENODEV, errno);
  const long long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 300 + k_margin - 10);
  EXPECT_LT(ms, 4000);
}

TEST(VtokenClientDeadline, AServiceThatNeverGreetsIsUnreachable) {
  fake_service svc({{{act::no_hello, {}}}});
  vtoken_client_backend client(svc.dir());
  client.set_deadline_margin_ms(k_margin);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, client.usb_device_count());
  EXPECT_LT(elapsed_ms(t0), 3000);
}

}  // namespace
