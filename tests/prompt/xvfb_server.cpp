/*
 * Runs a private Xvfb child on a display number the server picks itself. start forks; the child
 * execs Xvfb with -displayfd pointing at a pipe's write end, and the parent reads that pipe up to
 * a newline to learn ":N". stop ends the child with SIGTERM and falls back to SIGKILL. start calls
 * stop first, so one instance owns at most one child. shared_server keeps one instance per depth
 * in a static map for the rest of the process.
 */
#include "xvfb_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace prompt_test {

bool xvfb_server::start(int depth, int width, int height) {
  stop();
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return false;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  const std::string fd_arg = std::to_string(fds[1]);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // On Linux the child gets SIGTERM when its parent dies, so a crashed test run does not leave a
    // server running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd_arg.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    // Reached only if execlp fails, for example when Xvfb is not on PATH. The child's exit closes
    // the last write end, and the parent's read returns 0, which it reports as a failure.
    _exit(127);
  }
  // The parent drops its own write end; otherwise EOF could never arrive and a dead child would
  // only be noticed at the 20 s deadline.
  close(fds[1]);
  pid_ = pid;

  // The server writes its display number and a newline once it accepts
  // connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char c;
    ssize_t got = read(fds[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    number += c;
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    error_ = "Xvfb did not start (is the xvfb package installed? tools/install-deps.sh installs it)";
    stop();
    return false;
  }
  number.pop_back();
  name_ = ":" + number;
  return true;
}

void xvfb_server::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // The loop allows 200 polls of 10 ms, about 2 s, for a clean exit before the SIGKILL.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  name_.clear();
}

xvfb_server* shared_server(int depth) {
  static std::map<int, std::unique_ptr<xvfb_server>> servers;
  // operator[] creates an empty slot. A failed start leaves it null, so a later call for the same
  // depth tries again.
  auto& slot = servers[depth];
  if (!slot) {
    auto server = std::make_unique<xvfb_server>();
    if (!server->start(depth)) {
      ADD_FAILURE() << server->error();
      return nullptr;
    }
    slot = std::move(server);
  }
  return slot.get();
}

}  // namespace prompt_test
