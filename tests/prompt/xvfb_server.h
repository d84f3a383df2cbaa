// A private Xvfb server for one test process: started on a free display
// number (the server picks it, -displayfd), stopped with the process.
#pragma once

#include <sys/types.h>

#include <string>

namespace prompt_test {

class xvfb_server {
 public:
  xvfb_server() = default;
  xvfb_server(const xvfb_server&) = delete;
  xvfb_server& operator=(const xvfb_server&) = delete;
  ~xvfb_server() { stop(); }

  // Starts "Xvfb -screen 0 WIDTHxHEIGHTxDEPTH". Returns false with a reason
  // in error() when the server cannot be started.
  bool start(int depth, int width = 640, int height = 480);
  void stop();

  // The display name, ":N".
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};

// The server of the given depth for this process, started on first use and
// kept until the process ends. Null (with a failed test) when it cannot start.
xvfb_server* shared_server(int depth);

}  // namespace prompt_test
