// The process-wide setting of the walk targets: a private lock directory, a
// virtual clock, a bus with one plugged token and the fuzz backend
// installed as the platform backend. Built once per process (libFuzzer runs
// every input in the same process); reset_middleware() brings the
// middleware's process-wide state back to its load-time values between
// inputs, so every input starts from the same state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "card_os.h"
#include "clock.h"
#include "fuzz_backend.h"
#include "fuzz_input.h"
#include "token.h"
#include "virtual_bus.h"

namespace rxfuzz {

// A directory made under `base` ("/dev/shm" or "/tmp") named `name`-XXXXXX
// and removed when the process exits normally; falls back to /tmp.
std::string owned_temp_dir(const char* base, const char* name);

// The middleware's process-wide state back at its load-time values: no
// device objects, no token API objects, default OEM filter and transmit
// length.
void reset_middleware_state();

struct walk_env {
  walk_env(vtok::transport_kind kind, layer which);
  ~walk_env();
  walk_env(const walk_env&) = delete;
  walk_env& operator=(const walk_env&) = delete;

  void reset_middleware();

  std::string lock_dir;
  vtok::virtual_clock clock;
  vtok::virtual_bus bus{clock};
  fuzz_backend backend;
  vtok::token* token = nullptr;
};

// Routes every command the token's card OS knows through one hook: in
// `fuzz` mode the answers (data and SW1 SW2) are the input's records, in
// `record` mode the commands run on a reference card OS whose answers are
// recorded, in `pass` mode they run on the reference card OS only. Chaining
// stays the token's own.
class apdu_router {
 public:
  explicit apdu_router(vtok::token& t);

  void set_mode(answer_mode m) { mode_ = m; }
  void set_input(record_reader* in) { in_ = in; }
  record_writer& recorded() { return out_; }
  vtok::card_os& reference() { return ref_; }

 private:
  vtok::response answer(const vtok::command& c);

  vtok::card_os ref_;
  answer_mode mode_ = answer_mode::pass;
  record_reader* in_ = nullptr;
  record_writer out_;
};

}  // namespace rxfuzz
