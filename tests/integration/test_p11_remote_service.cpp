// The module served to other processes by `p11-kit server` on a Unix socket
// in the temporary directory, the way a token on a laptop serves a remote
// machine or a container: a second process with P11_KIT_SERVER_ADDRESS and
// p11-kit-client.so lists the token, logs in, signs (checked by OpenSSL
// against the public key read the same way) and reads a certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "client_daemons.h"
#include "p11_clients_fixture.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

constexpr const char* kClientModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";

class P11Remote : public p11cli::clients_test {
 protected:
  void SetUp() override {
    for (const char* t : {"p11-kit", "pkcs11-tool", "openssl"})
      if (!have_tool(t)) GTEST_SKIP() << t << " is not installed (p11-kit, opensc, openssl)";
    if (::access(kClientModule, R_OK) != 0) GTEST_SKIP() << kClientModule << " is missing (p11-kit-modules)";
    p11cli::clients_test::SetUp();
    if (HasFatalFailure()) return;
    svc_.plug({"--serial", "REMOTE1", "--label", "remote token"});
    make_app("REMOTE1", "so-pin-12", "user-pin-1");
    if (HasFatalFailure()) return;
    // A key pair and a certificate, written through the module directly.
    run_result r = run(local() + "--login --pin user-pin-1 --keypairgen --key-type rsa:2048 --id 7070 --label far");
    ASSERT_EQ(0, r.status) << r.out;
    r = run("timeout -k 5 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + path("ca.pem") + "' -outform DER -out '" +
            path("cert.der") + "' -subj '/CN=served cert' -days 30");
    ASSERT_EQ(0, r.status) << r.out;
    r = run(local() + "--login --pin user-pin-1 --write-object '" + path("cert.der") +
            "' --type cert --id 7071 --label served");
    ASSERT_EQ(0, r.status) << r.out;
  }
  void TearDown() override {
    server_.stop();
    if (!work_.empty()) p11cli::clients_test::TearDown();
  }

  std::string path(const std::string& f) const { return work_ + "/" + f; }
  std::string local() const { return "timeout -k 5 120 pkcs11-tool --module '" + module() + "' "; }
  // pkcs11-tool of the other process, which sees the token only through
  // the server's socket.
  std::string remote() const {
    return "P11_KIT_SERVER_ADDRESS='unix:path=" + path("p11kit.sock") + "' timeout -k 5 60 pkcs11-tool --module " +
           kClientModule + " ";
  }

  // `p11-kit server` in the foreground on the temporary directory's socket.
  bool serve(const std::string& uri) {
    if (!server_.start(p11cli::module_env() + "RX7100_VTOKEN='" + svc_.dir() + "' RX7100_LOCK_DIR='" + work_ + "/' ",
                       "p11-kit server -f --provider '" + module() + "' -n '" + path("p11kit.sock") + "' '" + uri +
                           "'",
                       path("server.log")))
      return false;
    const std::string sock = path("p11kit.sock");
    return server_.wait_until([sock] { return p11cli::unix_accepts(sock); });
  }

  p11cli::daemon_process server_;
};

TEST_F(P11Remote, ServedTokenListsLogsInSignsAndReadsCertificates) {
  // Everything the module offers (the test's one token).
  ASSERT_TRUE(serve("pkcs11:")) << server_.log();
  run_result r = run(remote() + "--list-token-slots");
  ASSERT_EQ(0, r.status) << r.out << server_.log();
  EXPECT_NE(std::string::npos, r.out.find("serial num         : REMOTE1")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("remote token")) << r.out;

  // Private objects only after a login through the socket.
  r = run(remote() + "--list-objects --type privkey");
  EXPECT_EQ(std::string::npos, r.out.find("label:      far")) << r.out;
  r = run(remote() + "--login --pin user-pin-1 --list-objects --type privkey");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("label:      far")) << r.out;

  // A signature made on the token through the server, checked by OpenSSL
  // with the public key read through the server too.
  {
    std::ofstream(path("msg")) << "signed on a token plugged into another machine\n";
  }
  r = run(remote() + "--login --pin user-pin-1 --sign --id 7070 -m SHA256-RSA-PKCS --input-file '" + path("msg") +
          "' --output-file '" + path("sig") + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(remote() + "--read-object --type pubkey --id 7070 --output-file '" + path("pub.der") + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run("timeout -k 5 30 openssl dgst -sha256 -verify '" + path("pub.der") + "' -keyform DER -signature '" + path("sig") + "' '" +
          path("msg") + "'");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Verified OK")) << r.out;

  // The certificate comes back byte for byte.
  r = run(remote() + "--read-object --type cert --id 7071 --output-file '" + path("back.der") + "'");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(p11cli::slurp(path("cert.der")), p11cli::slurp(path("back.der")));

  // ssh takes the client module like any other: the key under its label.
  if (have_tool("ssh-keygen")) {
    r = run("P11_KIT_SERVER_ADDRESS='unix:path=" + path("p11kit.sock") + "' timeout -k 5 60 ssh-keygen -D " +
            kClientModule);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ssh-rsa ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" far\n")) << r.out;
  }

  // A wrong PIN is refused through the socket as well.
  r = run(remote() + "--login --pin wrong-pin --list-objects --type privkey");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CKR_PIN_INCORRECT")) << r.out;
}

// The filter people write names the token by its label or serial.
TEST_F(P11Remote, FilterByLabelOrSerialServesTheToken) {
  for (const char* uri : {"pkcs11:serial=REMOTE1", "pkcs11:token=remote%20token"}) {
    SCOPED_TRACE(uri);
    server_.stop();
    ::unlink(path("p11kit.sock").c_str());
    ASSERT_TRUE(serve(uri)) << server_.log();
    run_result r = run(remote() + "--list-token-slots");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("serial num         : REMOTE1")) << r.out;
  }
}

// A filter that names no token serves nothing.
TEST_F(P11Remote, FilterForAnotherTokenServesNone) {
  ASSERT_TRUE(serve("pkcs11:serial=NOSUCHTOKEN")) << server_.log();
  run_result r = run(remote() + "--list-token-slots");
  EXPECT_EQ(std::string::npos, r.out.find("REMOTE1")) << r.out;
}

}  // namespace
