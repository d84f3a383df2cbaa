// Labels and IDs that clients give keys and certificates, seen by other
// client processes and after a restart of the rx7100-vtoken service:
// pkcs11-tool (OpenSC), p11tool (GnuTLS) and ssh-keygen, each run as its
// own process against the module. Also SM2 certificates listed with their
// subject. A tool that is not installed skips its test.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "p11_clients_fixture.h"
#include "skf.h"
#include "skf_asym.h"
#include "skf_objects.h"
#include "skf_service_fixture.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The pkcs11-tool listing block of the first object of `kind` ("Private
// Key Object", "Certificate Object", ...) holding `needle`, or empty.
std::string block_with(const std::string& out, const std::string& kind, const std::string& needle) {
  for (size_t p = out.find(kind); p != std::string::npos; p = out.find(kind, p + 1)) {
    size_t e = out.find(" Object;", p + kind.size());
    const std::string b = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (b.find(needle) != std::string::npos) return b;
  }
  return {};
}

class P11AttrClients : public p11cli::clients_test {
 protected:
  P11AttrClients() : clients_test("GNUTLS_PIN=user-pin-1 ") {}

  void SetUp() override {
    p11cli::clients_test::SetUp();
    svc_.plug({"--serial", "ATR1", "--label", "attr token"});
    make_app("ATR1", "so-pin-12", "user-pin-1");
  }

  std::string tool() const { return "pkcs11-tool --module '" + module() + "' --slot 0 "; }
  std::string tool_login() const { return tool() + "--login --pin user-pin-1 "; }
  std::string p11tool() const { return "p11tool --provider '" + module() + "' "; }
  std::string path(const std::string& f) const { return "'" + work_ + "/" + f + "'"; }

  // Both halves of the pair generated with ID 4242 and label mykey are
  // listed with them; so is the certificate c with ID 4201.
  void expect_listed(const std::string& why) {
    SCOPED_TRACE(why);
    run_result r = run(tool_login() + "--list-objects");
    ASSERT_EQ(0, r.status) << r.out;
    for (const char* kind : {"Private Key Object", "Public Key Object"}) {
      const std::string b = block_with(r.out, kind, "ID:         4242");
      EXPECT_NE(std::string::npos, b.find("label:      mykey\n")) << kind << "\n" << r.out;
    }
    const std::string c = block_with(r.out, "Certificate Object", "ID:         4201");
    EXPECT_NE(std::string::npos, c.find("label:      c\n")) << r.out;
  }
};

TEST_F(P11AttrClients, KeyPairAndCertificateKeepLabelAndIdInEveryProcess) {
  if (!have_tool("pkcs11-tool") || !have_tool("openssl"))
    GTEST_SKIP() << "pkcs11-tool (opensc) or openssl is not installed";
  run_result r = run(tool_login() + "--keypairgen --key-type rsa:2048 --id 4242 --label mykey");
  ASSERT_EQ(0, r.status) << r.out;
  r = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("k.pem") + " -outform DER -out " +
          path("c.der") + " -subj '/CN=attr cert' -days 30");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--write-object " + path("c.der") + " --type cert --id 4201 --label c");
  ASSERT_EQ(0, r.status) << r.out;
  expect_listed("after writing");

  // Keys and certificates are found by ID in other processes.
  {
    std::ofstream f(work_ + "/msg");
    f << "signed by the key named 4242";
  }
  r = run(tool_login() + "--sign --id 4242 -m SHA256-RSA-PKCS --input-file " + path("msg") +
          " --output-file " + path("sig"));
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(256u, read_file(work_ + "/sig").size());
  r = run(tool() + "--verify --id 4242 -m SHA256-RSA-PKCS --input-file " + path("msg") +
          " --signature-file " + path("sig"));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Signature is valid")) << r.out;
  r = run(tool() + "--read-object --type cert --id 4201 --output-file " + path("back.der"));
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(read_file(work_ + "/c.der"), read_file(work_ + "/back.der"));

  if (have_tool("ssh-keygen")) {
    // ssh names each key by its label.
    r = run("ssh-keygen -D '" + module() + "'");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ssh-rsa ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" mykey\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("A public object")) << r.out;
  }
  if (have_tool("p11tool")) {
    r = run(p11tool() + "--list-all 'pkcs11:'");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Label: mykey")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ID: 42:42")) << r.out;
  }

  ASSERT_TRUE(svc_.stop());
  ASSERT_TRUE(svc_.start()) << svc_.log();
  expect_listed("after a restart of the service");
}

TEST_F(P11AttrClients, ChangedLabelAndIdSeenByTheNextProcess) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  run_result r = run(tool_login() + "--keypairgen --key-type rsa:1024 --id 01 --label first");
  ASSERT_EQ(0, r.status) << r.out;
  // C_SetAttributeValue of CKA_ID (pkcs11-tool --set-id) ...
  r = run(tool_login() + "--type privkey --id 01 --set-id 02");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--list-objects --type privkey");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, block_with(r.out, "Private Key Object", "ID:         02").find("first"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("ID:         01")) << r.out;
  // ... and of CKA_LABEL (p11tool --set-label).
  if (have_tool("p11tool")) {
    r = run(p11tool() + "--login --set-label=second 'pkcs11:object=first;type=public'");
    ASSERT_EQ(0, r.status) << r.out;
    r = run(tool() + "--list-objects --type pubkey");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, block_with(r.out, "Public Key Object", "ID:         01").find("label:      second\n"))
        << r.out;
  }
  ASSERT_TRUE(svc_.stop());
  ASSERT_TRUE(svc_.start()) << svc_.log();
  r = run(tool_login() + "--list-objects --type privkey");
  EXPECT_NE(std::string::npos, r.out.find("ID:         02")) << r.out;
}

TEST_F(P11AttrClients, KeyPairDeletedPrivateKeyFirst) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  run_result r = run(tool_login() + "--keypairgen --key-type rsa:1024 --id 33 --label pair");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--delete-object --type privkey --id 33");
  ASSERT_EQ(0, r.status) << r.out;
  // The public key is still there for the next process, and can go then.
  r = run(tool() + "--list-objects --type pubkey");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, block_with(r.out, "Public Key Object", "ID:         33").find("pair"))
      << r.out;
  r = run(tool_login() + "--delete-object --type pubkey --id 33");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--list-objects");
  EXPECT_EQ(std::string::npos, r.out.find("Object;")) << r.out;
}

// SM2 certificates, made with openssl, listed with their subject: written
// by pkcs11-tool, and imported through the token API the way the token
// manager does (no attributes given by any PKCS#11 caller).
TEST_F(P11AttrClients, Sm2CertificatesShowTheirSubject) {
  if (!have_tool("pkcs11-tool") || !have_tool("openssl"))
    GTEST_SKIP() << "pkcs11-tool (opensc) or openssl is not installed";
  run_result r = run("openssl genpkey -algorithm SM2 -out " + path("sm2.pem"));
  ASSERT_EQ(0, r.status) << r.out;
  for (const char* cn : {"sm2 by pkcs11-tool", "sm2 by token api"}) {
    r = run("openssl req -x509 -new -key " + path("sm2.pem") + " -sm3 -subj '/O=RX/CN=" + cn +
            "' -days 30 -outform DER -out " + path(std::string(cn) + ".der"));
    ASSERT_EQ(0, r.status) << r.out;
  }
  r = run(tool_login() + "--write-object " + path("sm2 by pkcs11-tool.der") + " --type cert --id 0a --label sm2c");
  ASSERT_EQ(0, r.status) << r.out;
  {
    const std::string der = read_file(work_ + "/sm2 by token api.der");
    ASSERT_FALSE(der.empty());
    skfsvc::library_session lib(svc_.dir());
    char list[1024];
    ULONG size = sizeof list;
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, list, &size));
    DEVHANDLE d = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>("ATR1"), &d));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(d, const_cast<char*>("RX7100RSA"), &app));
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("user-pin-1"), &retry));
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, const_cast<char*>("sm2 holder"), &c));
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(c, TRUE, reinterpret_cast<BYTE*>(const_cast<char*>(der.data())),
                                            static_cast<ULONG>(der.size())));
    SKF_CloseContainer(c);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
  }
  r = run(tool() + "--list-objects --type cert");
  ASSERT_EQ(0, r.status) << r.out;
  for (const char* cn : {"sm2 by pkcs11-tool", "sm2 by token api"}) {
    const std::string b = block_with(r.out, "Certificate Object", cn);
    EXPECT_NE(std::string::npos, b.find("subject:    DN: O=RX, CN=")) << cn << "\n" << r.out;
  }
  // The one from the token API is labelled with its container.
  EXPECT_NE(std::string::npos, block_with(r.out, "Certificate Object", "sm2 by token api").find("label:      sm2 holder\n"))
      << r.out;
}

}  // namespace
