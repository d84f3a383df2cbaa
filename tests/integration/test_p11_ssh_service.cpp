// SSH with a key on the token, the way people log in with it: the module's
// keys listed by ssh-keygen -D under their labels; a test sshd of its own
// (config, host key, authorized keys and pid file in the temporary
// directory, a loopback port) that accepts ssh -I <module> and ssh through
// ssh-agent after ssh-add -s <module>; a wrong PIN refused at the cost of
// one try; ssh-keygen -Y sign/verify of a file through the agent. The PIN
// reaches ssh through SSH_ASKPASS. Every client runs under `timeout`.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "client_daemons.h"
#include "p11_clients_fixture.h"
#include "skf.h"
#include "skf_pin.h"
#include "skf_service_fixture.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUserPin = "user-pin-1";

class P11Ssh : public p11cli::clients_test {
 protected:
  void SetUp() override {
    for (const char* t : {"ssh", "ssh-keygen", "ssh-agent", "ssh-add", "pkcs11-tool"})
      if (!have_tool(t)) GTEST_SKIP() << t << " is not installed (openssh-client, opensc)";
    if (::access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " is not installed (openssh-server)";
    p11cli::clients_test::SetUp();
    if (HasFatalFailure()) return;
    svc_.plug({"--serial", "SSH1", "--label", "ssh token"});
    make_app("SSH1", "so-pin-12", kUserPin);
    if (HasFatalFailure()) return;
    run_result r = run(tool_login() + "--keypairgen --key-type rsa:2048 --id 5353 --label 'login key'");
    ASSERT_EQ(0, r.status) << r.out;

    // The PIN through SSH_ASKPASS; every prompt is recorded.
    set_pin(kUserPin);
    write_file("askpass", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + work_ + "/prompts'\ncat '" + work_ + "/pin'\n");
    ::chmod((work_ + "/askpass").c_str(), 0700);
  }
  void TearDown() override {
    sshd_.stop();
    agent_.stop();
    if (!work_.empty()) p11cli::clients_test::TearDown();
  }

  std::string tool_login() const {
    return "timeout -k 5 120 pkcs11-tool --module '" + module() + "' --slot 0 --login --pin " + kUserPin + " ";
  }
  std::string path(const std::string& f) const { return work_ + "/" + f; }
  void write_file(const std::string& f, const std::string& text) {
    std::ofstream o(path(f), std::ios::binary | std::ios::trunc);
    o << text;
  }
  void set_pin(const std::string& pin) {
    write_file("pin", pin + "\n");
    ::chmod(path("pin").c_str(), 0600);
  }
  std::string askpass_env() const {
    return "SSH_ASKPASS='" + path("askpass") + "' SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ";
  }
  int prompts() const {
    const std::string s = p11cli::slurp(path("prompts"));
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }

  // The token's remaining user PIN tries, read through the token API.
  ULONG user_pin_tries() {
    skfsvc::library_session lib(svc_.dir());
    char list[1024];
    ULONG size = sizeof list;
    EXPECT_EQ(SAR_OK, SKF_EnumDev(TRUE, list, &size));
    DEVHANDLE d = nullptr;
    EXPECT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("SSH1"), &d));
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SAR_OK, SKF_OpenApplication(d, const_cast<char*>("RX7100RSA"), &app));
    ULONG max = 0, left = 0;
    BOOL is_default = FALSE;
    EXPECT_EQ(SAR_OK, SKF_GetPINInfo(app, USER_TYPE, &max, &left, &is_default));
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
    return left;
  }

  // The token's public key as sshd's authorized_keys line (the one whose
  // comment is the key's label).
  std::string token_key_line() {
    run_result r = run("timeout -k 5 60 ssh-keygen -D '" + module() + "'");
    EXPECT_EQ(0, r.status) << r.out;
    const size_t at = r.out.find(" login key\n");
    if (at == std::string::npos) return {};
    const size_t begin = r.out.rfind('\n', at);
    return r.out.substr(begin == std::string::npos ? 0 : begin + 1, at + 11 - (begin == std::string::npos ? 0 : begin + 1));
  }

  // Starts the test's sshd on a free loopback port, which accepts only
  // the token's key for the user running the test.
  void start_sshd() {
    const std::string key = token_key_line();
    ASSERT_FALSE(key.empty()) << "no key labelled 'login key' in ssh-keygen -D";
    write_file("authorized_keys", key);
    run_result r = run("timeout -k 5 30 ssh-keygen -q -t ed25519 -N '' -f '" + path("host_key") + "'");
    ASSERT_EQ(0, r.status) << r.out;
    if (::getuid() == 0) {
      // sshd run by root needs its privilege separation directory; the
      // package's service creates it at each boot, as this does.
      struct stat st {};
      if (::stat("/run/sshd", &st) != 0) {
        ASSERT_EQ(0, ::mkdir("/run/sshd", 0755));
      }
    }
    port_ = p11cli::free_loopback_port();
    ASSERT_NE(0, port_);
    write_file("sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + path("host_key") +
                   "\nPidFile " + path("sshd.pid") + "\nAuthorizedKeysFile " + path("authorized_keys") +
                   "\nUsePAM no\nStrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                   "AllowUsers " + user() + "\n");
    // The client knows exactly this host key.
    std::string host = p11cli::slurp(path("host_key.pub"));
    write_file("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host);
    r = run("timeout -k 5 30 " + std::string(kSshd) + " -t -f '" + path("sshd_config") + "'");
    if (r.status != 0) GTEST_SKIP() << "sshd cannot run here: " << r.out;
    ASSERT_TRUE(sshd_.start("", std::string(kSshd) + " -D -e -f '" + path("sshd_config") + "'", path("sshd.log")));
    const int port = port_;
    ASSERT_TRUE(sshd_.wait_until([port] { return p11cli::tcp_accepts(port); })) << sshd_.log();
    // sshd run by another user than root serves only that user, and only
    // when the account may log in (a shell, not locked); a probe without
    // keys shows whether it does.
    run_result probe = run("timeout -k 5 30 ssh -F /dev/null -o BatchMode=yes -o PreferredAuthentications=none"
                           " -o IdentityAgent=none -o StrictHostKeyChecking=yes -o UserKnownHostsFile='" +
                           path("known_hosts") + "' -o GlobalKnownHostsFile=/dev/null -p " + std::to_string(port_) +
                           " " + user() + "@127.0.0.1 true");
    const std::string log = sshd_.log();
    const size_t refused = log.find(" not allowed because ");
    if (refused != std::string::npos) {
      const size_t b = log.rfind('\n', refused);
      const size_t e = log.find('\n', refused);
      GTEST_SKIP() << "sshd refuses the account running the test: "
                   << log.substr(b == std::string::npos ? 0 : b + 1, e - (b == std::string::npos ? 0 : b + 1));
    }
  }

  static std::string user() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "root";
  }

  // ssh to the test's sshd running `command`; `how` chooses the key source
  // (-I <module>, or -o IdentityAgent=<socket>). No IdentitiesOnly: with it
  // OpenSSH 9.2 drops the keys of a -I provider and offers none.
  run_result ssh(const std::string& how, const std::string& command) {
    return run(askpass_env() + "timeout -k 5 60 ssh -F /dev/null " + how +
               " -o BatchMode=no -o PasswordAuthentication=no"
               " -o KbdInteractiveAuthentication=no -o StrictHostKeyChecking=yes -o UserKnownHostsFile='" +
               path("known_hosts") + "' -o GlobalKnownHostsFile=/dev/null -o ConnectTimeout=20 -p " +
               std::to_string(port_) + " " + user() + "@127.0.0.1 " + command);
  }
  std::string with_module() const { return "-o IdentityAgent=none -I '" + module() + "'"; }

  // ssh-agent on a socket in the temporary directory, allowed to load
  // the module.
  void start_agent() {
    std::string env = p11cli::module_env();
    if (!env.empty()) {
      // ssh-agent is setgid, so the loader drops LD_PRELOAD before it
      // starts ssh-pkcs11-helper, which loads the module: a wrapper named
      // by SSH_PKCS11_HELPER puts it back.
      write_file("pkcs11-helper", "#!/bin/sh\n" + env + "exec /usr/lib/openssh/ssh-pkcs11-helper \"$@\"\n");
      ::chmod(path("pkcs11-helper").c_str(), 0700);
      env += "SSH_PKCS11_HELPER='" + path("pkcs11-helper") + "' ";
    }
    ASSERT_TRUE(agent_.start(env + "RX7100_VTOKEN='" + svc_.dir() + "' RX7100_LOCK_DIR='" + work_ + "/' ",
                             "ssh-agent -D -a '" + path("agent.sock") + "' -P '" + module() + "'", path("agent.log")));
    const std::string sock = path("agent.sock");
    ASSERT_TRUE(agent_.wait_until([sock] { return p11cli::unix_accepts(sock); })) << agent_.log();
  }
  std::string agent_env() const { return "SSH_AUTH_SOCK='" + path("agent.sock") + "' "; }
  // ssh-add -s with the PIN of the askpass file; the agent then lists the
  // token's key under its label.
  void add_token_to_agent() {
    run_result r = run(agent_env() + askpass_env() + "timeout -k 5 60 ssh-add -s '" + module() + "'");
    ASSERT_EQ(0, r.status) << r.out << "\n" << agent_.log();
    r = run(agent_env() + "timeout -k 5 30 ssh-add -L");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" login key")) << r.out;
  }

  p11cli::daemon_process sshd_;
  p11cli::daemon_process agent_;
  int port_ = 0;
};

TEST_F(P11Ssh, KeygenListsTheTokenKeysByLabel) {
  run_result r = run(tool_login() + "--keypairgen --key-type rsa:1024 --id 5354 --label 'second key'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run("timeout -k 5 60 ssh-keygen -D '" + module() + "'");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" login key\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" second key\n")) << r.out;
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t p = r.out.find("ssh-rsa "); p != std::string::npos; p = r.out.find("ssh-rsa ", p + 1)) ++n;
    return n;
  }()) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("A public object")) << r.out;
}

TEST_F(P11Ssh, LoginWithTheModule) {
  start_sshd();
  if (IsSkipped() || HasFatalFailure()) return;
  run_result r = ssh(with_module(), "echo ok");
  EXPECT_EQ(0, r.status) << r.out << "\n" << sshd_.log();
  EXPECT_NE(std::string::npos, r.out.find("ok\n")) << r.out;
  EXPECT_EQ(1, prompts()) << p11cli::slurp(path("prompts"));
}

TEST_F(P11Ssh, WrongPinIsRefusedAndCostsOneTry) {
  start_sshd();
  if (IsSkipped() || HasFatalFailure()) return;
  const ULONG before = user_pin_tries();
  ASSERT_GT(before, 1u);
  set_pin("not-the-pin");
  run_result r = ssh(with_module(), "echo ok");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("ok\n")) << r.out;
  EXPECT_EQ(before - 1, user_pin_tries()) << r.out;

  // ssh-add refuses the provider as well, for one more try.
  start_agent();
  r = run(agent_env() + askpass_env() + "timeout -k 5 60 ssh-add -s '" + module() + "'");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_EQ(before - 2, user_pin_tries()) << r.out;
  r = run(agent_env() + "timeout -k 5 30 ssh-add -l");
  EXPECT_EQ(std::string::npos, r.out.find("login key")) << r.out;

  // The right PIN still works and gives the tries back.
  set_pin(kUserPin);
  r = ssh(with_module(), "echo ok");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(before, user_pin_tries());
}

TEST_F(P11Ssh, LoginThroughTheAgent) {
  start_sshd();
  if (IsSkipped() || HasFatalFailure()) return;
  start_agent();
  if (HasFatalFailure()) return;
  add_token_to_agent();
  if (HasFatalFailure()) return;
  EXPECT_EQ(1, prompts()) << p11cli::slurp(path("prompts"));

  run_result r = ssh("-o IdentityAgent='" + path("agent.sock") + "'", "echo ok");
  EXPECT_EQ(0, r.status) << r.out << "\n" << sshd_.log();
  EXPECT_NE(std::string::npos, r.out.find("ok\n")) << r.out;
  // The agent holds the login: a second connection asks for no PIN.
  r = ssh("-o IdentityAgent='" + path("agent.sock") + "'", "echo again");
  EXPECT_NE(std::string::npos, r.out.find("again\n")) << r.out;
  EXPECT_EQ(1, prompts()) << p11cli::slurp(path("prompts"));
}

// A file signed the way git signs commits with an SSH key: the public key
// names the agent's key. No sshd involved.
TEST_F(P11Ssh, FileSignedThroughTheAgentVerifies) {
  start_agent();
  if (HasFatalFailure()) return;
  add_token_to_agent();
  if (HasFatalFailure()) return;
  write_file("signing_key.pub", token_key_line());
  write_file("message", "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n\nsigned through the agent\n");
  run_result r = run(agent_env() + "timeout -k 5 60 ssh-keygen -Y sign -f '" + path("signing_key.pub") +
                     "' -n file '" + path("message") + "'");
  ASSERT_EQ(0, r.status) << r.out;
  const std::string sig = p11cli::slurp(path("message.sig"));
  EXPECT_EQ(0u, sig.find("-----BEGIN SSH SIGNATURE-----")) << sig;
  write_file("allowed_signers", "user@example.org " + p11cli::slurp(path("signing_key.pub")));
  // (sh -c keeps the message as standard input of ssh-keygen)
  const std::string verify = "timeout -k 5 30 sh -c \"ssh-keygen -Y verify -f '" + path("allowed_signers") +
                             "' -I user@example.org -n file -s '" + path("message.sig") + "' < ";
  r = run(verify + "'" + path("message") + "'\"");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Good \"file\" signature for user@example.org")) << r.out;
  // One changed byte and the signature no longer holds.
  write_file("changed", "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n\nsigned through the agenT\n");
  r = run(verify + "'" + path("changed") + "'\"");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Good \"file\" signature")) << r.out;
}

}  // namespace
