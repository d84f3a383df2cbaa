/*
 * Sets up the process-wide fuzz environment and the APDU hook. The walk_env constructor points
 * lock files at a private temporary directory, plugs one token on the virtual bus, installs the
 * fuzz backend as the platform backend and resets middleware state; the destructor undoes this.
 * Every directory owned_temp_dir makes is listed for removal by an exit handler. apdu_router puts
 * one handler in front of each command a reference card OS knows, answering from fuzz records or
 * from that reference.
 */
#include "fuzz_env.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>
#include <cstring>
#include <stdexcept>

#include "rx7100_app.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/os_mutex.h"
#include "transport/os_presence.h"
#include "transport/platform.h"
#include "transport/transport_reset.h"

namespace rxfuzz {

// backend can take bus and clock here because the header declares clock, bus and backend in that
// order.
walk_env::walk_env(vtok::transport_kind kind, layer which) : backend(bus, clock, which) {
  lock_dir = owned_temp_dir("/tmp", "rx-fuzz-locks");
  rx::os::set_lock_dir(lock_dir.c_str());
  vtok::token_config cfg;
  cfg.transport = kind;
  cfg.serial = "FUZZ0001";
  cfg.feature = 3;  // with a fingerprint sensor
  token = &bus.plug(cfg);
  rx::plat::set(&backend);
  reset_middleware();
}

walk_env::~walk_env() {
  reset_middleware();
  rx::plat::set(nullptr);
  rx::os::set_lock_dir(nullptr);
}

namespace {
std::mutex g_dirs_mu;
std::vector<std::string>* g_dirs = nullptr;

void remove_owned_dirs() {
  std::lock_guard<std::mutex> lock(g_dirs_mu);
  for (const std::string& d : *g_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}
}  // namespace

std::string owned_temp_dir(const char* base, const char* name) {
  std::string dir;
  // tools/fuzz.sh names one directory per run, removed afterwards (a target
  // stopped by libFuzzer does not always run its exit handlers).
  const char* run_dir = std::getenv("RX_FUZZ_TMP");
  if (run_dir != nullptr && run_dir[0] != '\0') base = run_dir;
  // The chosen base is tried first, then /tmp; when both fail, nothing is registered and the
  // caller gets an exception.
  for (const char* b : {base, "/tmp"}) {
    std::string tmpl = std::string(b) + "/" + name + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) {
      dir = tmpl;
      break;
    }
  }
  if (dir.empty()) throw std::runtime_error("mkdtemp failed");
  std::lock_guard<std::mutex> lock(g_dirs_mu);
  if (g_dirs == nullptr) {
    g_dirs = new std::vector<std::string>;
    std::atexit(remove_owned_dirs);
  }
  g_dirs->push_back(dir);
  return dir;
}

void reset_middleware_state() {
  gm_sc_mgr::get_dev_ptr()->clear();
  rx::transport::reset_state();
  rx::os::presence_reset();
  std::strcpy(g_szOEMID, "*");
  set_max_transmit_len(1024);
}

void walk_env::reset_middleware() {
  reset_middleware_state();
  token->os().reset_volatile();
  // The bus keeps a record of every transfer for tests; here it would only
  // grow from input to input.
  token->clear_record();
}

apdu_router::apdu_router(vtok::token& t) : ref_(t.os().persistent()) {
  // Every (CLA, INS) the card OS answers goes through the hook.
  for (int cla = 0; cla < 256; ++cla) {
    for (int ins = 0; ins < 256; ++ins) {
      const auto c = static_cast<uint8_t>(cla), i = static_cast<uint8_t>(ins);
      if (!ref_.has_handler(c, i)) continue;
      // Each hook captures this, so the router must outlive the token's use of these handlers.
      t.os().register_handler(c, i, [this](vtok::card_os&, const vtok::command& cmd) { return answer(cmd); });
    }
  }
}

namespace {
// The command again in the extended form the card OS parses.
std::vector<uint8_t> encode(const vtok::command& c) {
  std::vector<uint8_t> a = {c.cla, c.ins, c.p1, c.p2};
  // Case 4 with 3 data bytes and Le 256 encodes as CLA INS P1 P2 00 00 03, then the data, then 01
  // 00.
  if (c.apdu_case == 1) return a;
  a.push_back(0);
  if (c.apdu_case == 3 || c.apdu_case == 4) {
    a.push_back(static_cast<uint8_t>(c.data.size() >> 8));
    a.push_back(static_cast<uint8_t>(c.data.size()));
    a.insert(a.end(), c.data.begin(), c.data.end());
  }
  if (c.apdu_case == 2 || c.apdu_case == 4) {
    const uint32_t le = c.le >= 65536 ? 0 : c.le;
    a.push_back(static_cast<uint8_t>(le >> 8));
    a.push_back(static_cast<uint8_t>(le));
  }
  return a;
}
}  // namespace

vtok::response apdu_router::answer(const vtok::command& c) {
  vtok::response r;
  if (mode_ == answer_mode::fuzz) {
    std::vector<uint8_t> rec;
    if (in_ == nullptr || !in_->next(&rec) || rec.size() < 2) return vtok::response::status(vtok::sw::no_diagnosis);
    // A record's last two bytes are SW1 SW2 and the rest is data; a record shorter than two bytes
    // answers no_diagnosis.
    r.sw = static_cast<uint16_t>(rec[rec.size() - 2] << 8 | rec[rec.size() - 1]);
    rec.resize(rec.size() - 2);
    r.data = std::move(rec);
    return r;
  }
  const std::vector<uint8_t> bytes = ref_.process(encode(c), c.client);
  // Record mode stores the whole reply with its SW, which is the layout fuzz mode parses.
  if (mode_ == answer_mode::record) out_.record(bytes);
  r.sw = static_cast<uint16_t>(bytes[bytes.size() - 2] << 8 | bytes[bytes.size() - 1]);
  r.data.assign(bytes.begin(), bytes.end() - 2);
  return r;
}

}  // namespace rxfuzz
