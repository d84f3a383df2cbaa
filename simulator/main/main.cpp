// rx7100-vtoken: runs the virtual token service and drives it from scripts.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include <cstdlib>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "service/control_client.h"
#include "service/service.h"

namespace {

using nlohmann::json;

// Accepts decimal or 0x-prefixed hexadecimal within [0, max].
bool parse_number(const std::string& text, unsigned long max, unsigned long* out) {
  // std::stoul would accept a leading minus and wrap it to a huge value, so a sign of either kind
  // is refused before parsing.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  try {
    size_t used = 0;
    // Base 0 takes the base from the prefix: "0x1f" gives 31, and a leading 0 reads as octal, so
    // "010" gives 8.
    unsigned long v = std::stoul(text, &used, 0);
    // Trailing characters fail the whole number, so "12ab" is refused rather than read as 12. Text
    // stoul cannot parse, or that overflows, throws and lands in the catch.
    if (used != text.size() || v > max) return false;
    *out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The directory used without --dir: $XDG_RUNTIME_DIR/rx7100-vtoken, or
// /tmp/rx7100-vtoken-UID without an absolute XDG_RUNTIME_DIR. Programs that
// load the library find the service there when RX7100_VTOKEN is not set.
std::string default_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used; an unset, empty or relative one falls through to the
  // /tmp directory.
  if (run && run[0] == '/') {
    std::string dir = run;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // After trailing slashes are trimmed, "/run/x//" becomes "/run/x" and gives
    // "/run/x/rx7100-vtoken". A bare "/" is kept and gives "/rx7100-vtoken".
    if (dir != "/") dir += '/';
    return dir + "rx7100-vtoken";
  }
  // The effective user id gives each user a separate directory under /tmp.
  return "/tmp/rx7100-vtoken-" + std::to_string(::geteuid());
}

// Returns 1, so a caller can end main with return fail(...) and exit with status 1.
int fail(const std::string& msg) {
  std::cerr << "rx7100-vtoken: " << msg << "\n";
  return 1;
}

// Sends one control request; prints the error and returns false on failure.
bool ask(const std::string& dir, const json& req, json* answer) {
  vtok::svc::control_client c;
  std::string err;
  // Each request uses a fresh connection. err holds the message of whichever step failed, and
  // nothing is sent when connecting fails.
  if (!c.connect(dir, &err) || !c.request(req, answer, &err)) {
    fail(err);
    return false;
  }
  return true;
}

void print_log(const json& entries) {
  for (const json& e : entries) {
    // Every field is read with value() and a default, so an entry lacking a field prints empty or
    // 0 instead of throwing.
    std::string what = e.value("what", "");
    std::printf("%llu client=%d %s", static_cast<unsigned long long>(e.value("time", 0ull)),
                e.value("client", 0), what.c_str());
    // Which extra fields print depends on the entry's kind; for sg_io, index is the N of /dev/sgN.
    if (what == "interrupt_out" || what == "interrupt_in") {
      std::printf(" ep=0x%02x", e.value("endpoint", 0));
    } else if (what == "control_out" || what == "control_in") {
      std::printf(" req=%02x/%02x value=0x%04x index=0x%04x", e.value("request_type", 0),
                  e.value("request", 0), e.value("value", 0), e.value("index", 0));
    } else if (what == "sg_io") {
      std::printf(" node=/dev/sg%d direction=%d dxfer_len=%u resid=%d", e.value("index", 0),
                  e.value("sg_direction", 0), e.value("dxfer_len", 0u), e.value("resid", 0));
    } else if (what == "claim" || what == "release" || what == "kernel_driver") {
      std::printf(" interface=%d", e.value("index", 0));
    }
    std::printf(" timeout=%u result=%d", e.value("timeout", 0u), e.value("result", 0));
    std::string bytes = e.value("bytes", "");
    std::string data = e.value("data", "");
    std::string note = e.value("note", "");
    // bytes, data and note appear only when non-empty.
    if (!bytes.empty()) std::printf(" bytes=%s", bytes.c_str());
    if (!data.empty()) std::printf(" data=%s", data.c_str());
    if (!note.empty()) std::printf(" note=\"%s\"", note.c_str());
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"rx7100-vtoken: the virtual token service and its command line.\n"
               "Every command takes the service directory with --dir (default: " + default_dir() + ")."};
  // Exactly one subcommand must be given, so after a successful parse one of the branches below
  // handles it.
  app.require_subcommand(1);
  // The client subcommands share this dir, while serve keeps its own copy in sopt.dir with the
  // same default.
  std::string dir = default_dir();

  auto* serve = app.add_subcommand("serve", "Run the service for DIR (in the foreground unless --background)");
  vtok::svc::service_options sopt;
  sopt.dir = dir;
  serve->add_option("--dir", sopt.dir, "Service directory (created 0700)")->capture_default_str();
  serve->add_flag("--background", sopt.background, "Detach; return once the socket is ready");
  serve->add_option("--log", sopt.log_file, "Log file when detached (default DIR/vtoken.log)");

  auto* plug = app.add_subcommand("plug", "Plug a new token, or the stored one with --serial; prints its serial");
  plug->add_option("--dir", dir, "Service directory")->capture_default_str();
  std::string transport = "hid", pid_text, vid_text, serial;
  int bus = -1, address = -1;
  plug->add_option("--transport", transport, "hid, hidctr or scsi (default hid)")
      ->check(CLI::IsMember({"hid", "hidctr", "scsi"}));
  plug->add_option("--pid", pid_text, "USB product id (default 0xe618)");
  plug->add_option("--vid", vid_text, "USB vendor id (default 0x7e3b)");
  plug->add_option("--serial", serial, "Serial of the token (default: a new one)");
  auto* bus_opt = plug->add_option("--bus", bus, "Bus number")->check(CLI::Range(1, 255));
  auto* addr_opt = plug->add_option("--address", address, "Device address")->check(CLI::Range(1, 127));
  // --address requires --bus, but --bus alone is allowed. -1 marks an option not given, and it is
  // then left out of the request.
  addr_opt->needs(bus_opt);
  int sg_index = -1;
  plug->add_option("--sg-index", sg_index, "scsi tokens: the sg node number N of /dev/sgN (default: the lowest free)")
      ->check(CLI::Range(0, 255));
  std::string label, oem_text, feature_text;
  plug->add_option("--label", label, "Label of a new token (at most 32 bytes)");
  plug->add_option("--oem", oem_text,
                   "OEM data of a new token: text, or hex:HEX for bytes (at most 512; zero padded to 128)");
  plug->add_option("--feature", feature_text, "Feature word of a new token (bit 1: fingerprint sensor; default 1)");

  auto* unplug = app.add_subcommand("unplug", "Unplug a token (its state stays stored)");
  unplug->add_option("--dir", dir, "Service directory")->capture_default_str();
  unplug->add_option("SERIAL", serial, "Token serial")->required();

  bool same_address = false;
  auto* replug = app.add_subcommand("replug", "Unplug and plug a token again (a new address unless --same-address)");
  replug->add_option("--dir", dir, "Service directory")->capture_default_str();
  replug->add_option("SERIAL", serial, "Token serial")->required();
  replug->add_flag("--same-address", same_address, "Keep the bus address");

  auto* list = app.add_subcommand("list", "List stored tokens: serial transport vid:pid bus address plugged|unplugged [/dev/sgN]");
  list->add_option("--dir", dir, "Service directory")->capture_default_str();

  auto* stop = app.add_subcommand("stop", "Stop the service");
  stop->add_option("--dir", dir, "Service directory")->capture_default_str();

  bool reset = false;
  auto* stats = app.add_subcommand("stats", "Print a token's counters, one name=value per line");
  stats->add_option("--dir", dir, "Service directory")->capture_default_str();
  stats->add_option("SERIAL", serial, "Token serial")->required();
  stats->add_flag("--reset", reset, "Zero the counters after printing them");

  auto* log = app.add_subcommand("log", "Print a token's transfer record");
  log->add_option("--dir", dir, "Service directory")->capture_default_str();
  log->add_option("SERIAL", serial, "Token serial")->required();

  // Numbers are taken as text and checked after parsing, so hex forms and the -1 count are
  // accepted and each error gets its own message.
  std::string kind, count_text = "1", param_text, param2_text, skip_text;
  auto* fault = app.add_subcommand(
      "fault",
      "Arm a fault on a token. KIND: claim-busy, no-device-mid-frame, read-timeout, drop-response,\n"
      "bad-signature, header-length-too-big, bad-tag, declared-length-long [--param EXTRA],\n"
      "empty-reports --n N, force-sw --ins INS --sw SW [--skip N];\n"
      "hidctr tokens: control-out-fail, control-in-fail; scsi tokens: sg-check-on-write,\n"
      "sg-check-on-read, sg-wrong-resid --param RESID (32 bits, as int32), sg-short-frame [--param BYTES];\n"
      "or clear (disarms all).\n"
      "COUNT: how many transfers or commands it applies to (default 1; -1: until cleared)");
  fault->add_option("--dir", dir, "Service directory")->capture_default_str();
  fault->add_option("SERIAL", serial, "Token serial")->required();
  fault->add_option("KIND", kind, "Fault kind")->required();
  fault->add_option("COUNT", count_text, "Number of uses (default 1, -1: until cleared)");
  // One option under three names, so --param, --n and --ins all set the same first parameter.
  fault->add_option("--param,--n,--ins", param_text, "First parameter (empty-reports: N; force-sw: INS; declared-length-long: EXTRA; sg-wrong-resid: RESID; sg-short-frame: BYTES)");
  fault->add_option("--param2,--sw", param2_text, "Second parameter (force-sw: the status word)");
  fault->add_option("--skip", skip_text, "force-sw: commands with that INS that run normally first (default 0)");

  bool refuse = false;
  auto* button = app.add_subcommand(
      "button", "Press a token's button: confirms (or with --refuse refuses) the signature it waits for");
  button->add_option("--dir", dir, "Service directory")->capture_default_str();
  button->add_option("SERIAL", serial, "Token serial")->required();
  button->add_flag("--refuse", refuse, "Refuse instead of confirming");

  std::string finger_action, finger_value;
  auto* finger = app.add_subcommand(
      "finger",
      "Script a token's fingerprint sensor. ACTION: place N (finger N, 1-255, lies on the sensor),\n"
      "wrong (a finger matching no template), lift (nothing on the sensor), busy N (the next N\n"
      "start commands answer 6F0D), timeout N (finger-less polls before a verification gives up)");
  finger->add_option("--dir", dir, "Service directory")->capture_default_str();
  finger->add_option("SERIAL", serial, "Token serial")->required();
  finger->add_option("ACTION", finger_action, "place, wrong, lift, busy or timeout")
      ->required()
      ->check(CLI::IsMember({"place", "wrong", "lift", "busy", "timeout"}));
  finger->add_option("N", finger_value, "The finger or count (place, busy, timeout)");

  // On a parse error or --help, CLI11_PARSE returns from main with the exit code CLI11 chooses.
  CLI11_PARSE(app, argc, argv);

  // serve runs the service itself; every other subcommand sends one JSON request over the control
  // socket and prints from the answer.
  if (*serve) return vtok::svc::serve(sopt);

  json answer;
  if (*plug) {
    json req{{"cmd", "plug"}};
    // Options not given are left out of the request, so the service's own defaults apply.
    if (plug->count("--transport")) req["transport"] = transport;
    unsigned long v;
    if (!pid_text.empty()) {
      if (!parse_number(pid_text, 0xFFFF, &v)) return fail("--pid: not a 16-bit number: " + pid_text);
      req["pid"] = v;
    }
    if (!vid_text.empty()) {
      if (!parse_number(vid_text, 0xFFFF, &v)) return fail("--vid: not a 16-bit number: " + vid_text);
      req["vid"] = v;
    }
    if (!serial.empty()) req["serial"] = serial;
    if (bus >= 0) req["bus"] = bus;
    if (address >= 0) req["address"] = address;
    if (sg_index >= 0) req["sg_index"] = sg_index;
    if (plug->count("--label")) {
      if (label.size() > 32) return fail("--label: longer than 32 bytes");
      // Labels are UTF-8 (docs/token-labels.md); the request is JSON, which
      // cannot carry other bytes either.
      try {
        (void)json(label).dump();
      } catch (const json::type_error&) {
        return fail("--label: not UTF-8 text");
      }
      req["label"] = label;
    }
    if (!oem_text.empty()) {
      std::vector<uint8_t> oem(oem_text.begin(), oem_text.end());
      // Without the hex: prefix, the text's own bytes are the OEM data. With it, the digits after
      // the prefix are decoded, so "hex:0a1b" gives the two bytes 0A 1B.
      if (oem_text.rfind("hex:", 0) == 0) {
        const std::string hex = oem_text.substr(4);
        oem.assign(hex.size() / 2, 0);
        size_t n = 0;
        // An empty or odd-length digit string fails, as does any non-hex character; the '\0'
        // separator means the digits are run together.
        if (hex.empty() || hex.size() % 2 ||
            OPENSSL_hexstr2buf_ex(oem.data(), oem.size(), &n, hex.c_str(), '\0') != 1)
          return fail("--oem: bad hex: " + hex);
      }
      // The limit applies to the decoded bytes, so hex: takes up to 1024 digits.
      if (oem.size() > 512) return fail("--oem: longer than 512 bytes");
      // The data goes to the service as hex: two digits per byte plus the NUL OpenSSL writes. For
      // the text "AB" the buffer is 5 bytes, used comes back as 5, and the string is cut to
      // "4142".
      std::string hex(oem.size() * 2 + 1, '\0');
      size_t used = 0;
      OPENSSL_buf2hexstr_ex(&hex[0], hex.size(), &used, oem.data(), oem.size(), '\0');
      hex.resize(used ? used - 1 : 0);
      req["oem_hex"] = hex;
    }
    if (!feature_text.empty()) {
      if (!parse_number(feature_text, 0xFFFF, &v)) return fail("--feature: not a 16-bit number: " + feature_text);
      req["feature"] = v;
    }
    if (!ask(dir, req, &answer)) return 1;
    // Only the serial is printed, so a script can capture it directly.
    std::cout << answer.value("serial", "") << "\n";
    return 0;
  }
  if (*unplug) return ask(dir, {{"cmd", "unplug"}, {"serial", serial}}, &answer) ? 0 : 1;
  if (*replug) {
    if (!ask(dir, {{"cmd", "replug"}, {"serial", serial}, {"same_address", same_address}}, &answer)) return 1;
    std::cout << answer.value("serial", "") << " bus=" << answer.value("bus", 0)
              << " address=" << answer.value("address", 0) << "\n";
    return 0;
  }
  if (*list) {
    if (!ask(dir, {{"cmd", "list"}}, &answer)) return 1;
    // Missing fields print as defaults, -1 for bus and address and unplugged; the sg node is added
    // only for tokens with an sg_index.
    const json tokens = answer.value("tokens", json::array());
    for (const json& t : tokens) {
      std::printf("%s %s %04x:%04x bus=%d address=%d %s", t.value("serial", "").c_str(),
                  t.value("transport", "").c_str(), t.value("vid", 0u), t.value("pid", 0u), t.value("bus", -1),
                  t.value("address", -1), t.value("plugged", false) ? "plugged" : "unplugged");
      const int sg = t.value("sg_index", -1);
      if (sg >= 0) std::printf(" /dev/sg%d", sg);
      std::printf("\n");
    }
    return 0;
  }
  if (*stop) return ask(dir, {{"cmd", "stop"}}, &answer) ? 0 : 1;
  if (*stats) {
    if (!ask(dir, {{"cmd", "stats"}, {"serial", serial}, {"reset", reset}}, &answer)) return 1;
    const json counters = answer.value("stats", json::object());
    // dump() prints each value as JSON, so numbers print bare and strings keep their quotes.
    for (const auto& [name, value] : counters.items()) std::cout << name << "=" << value.dump() << "\n";
    return 0;
  }
  if (*log) {
    if (!ask(dir, {{"cmd", "log"}, {"serial", serial}}, &answer)) return 1;
    const json entries = answer.value("log", json::array());
    print_log(entries);
    return 0;
  }
  if (*button)
    return ask(dir, {{"cmd", "button"}, {"serial", serial}, {"confirm", !refuse}}, &answer) ? 0 : 1;
  if (*finger) {
    json req{{"cmd", "finger"}, {"serial", serial}, {"action", finger_action}};
    // place, busy and timeout need N, and wrong and lift must have none; the comparison catches
    // both mismatches.
    const bool needs_value = finger_action == "place" || finger_action == "busy" || finger_action == "timeout";
    if (needs_value != !finger_value.empty())
      return fail(needs_value ? finger_action + ": a number is needed" : finger_action + ": takes no number");
    unsigned long v;
    if (needs_value) {
      // Every action is checked here only against 0 to 100000, place included.
      if (!parse_number(finger_value, 100000, &v)) return fail("N: not a number from 0 to 100000: " + finger_value);
      req["value"] = v;
    }
    return ask(dir, req, &answer) ? 0 : 1;
  }
  if (*fault) {
    // KIND is sent as typed, hyphenated as in the help text; the command line does not check it.
    json req{{"cmd", "fault"}, {"serial", serial}, {"kind", kind}};
    try {
      size_t used = 0;
      // Base 0 as in parse_number, while stol accepts the sign so -1 parses. Zero, values below -1
      // and values above 1000000 are turned into a throw, so they, trailing text and unparseable
      // input all reach the one message below.
      long c = std::stol(count_text, &used, 0);
      if (used != count_text.size() || c < -1 || c > 1000000 || c == 0) throw std::out_of_range("count");
      req["count"] = c;
    } catch (const std::exception&) {
      return fail("COUNT: expected a number from 1 to 1000000, or -1: " + count_text);
    }
    unsigned long v;
    if (!param_text.empty()) {
      // param and param2 take any 32-bit value; no per-kind range is checked on this side.
      if (!parse_number(param_text, 0xFFFFFFFFul, &v)) return fail("--param: not a number: " + param_text);
      req["param"] = v;
    }
    if (!param2_text.empty()) {
      if (!parse_number(param2_text, 0xFFFFFFFFul, &v)) return fail("--param2: not a number: " + param2_text);
      req["param2"] = v;
    }
    if (!skip_text.empty()) {
      // skip is bounded like COUNT, from 0 to 1000000.
      if (!parse_number(skip_text, 1000000ul, &v)) return fail("--skip: not a number from 0 to 1000000: " + skip_text);
      req["skip"] = v;
    }
    return ask(dir, req, &answer) ? 0 : 1;
  }
  // Reached only if no branch above matched, which require_subcommand(1) rules out after a
  // successful parse.
  return 0;
}
