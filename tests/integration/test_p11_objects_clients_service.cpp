// Objects written, listed, read and deleted by pkcs11-tool (OpenSC) and
// p11tool (GnuTLS) through the PKCS#11 module on tokens of the
// rx7100-vtoken service. Every client run is its own process, so what one
// run writes another one has to find on the token. Keys and certificates
// come from the openssl command. A tool that is not installed skips its
// test (tools/install-deps.sh installs them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "skf.h"
#include "skf_objects.h"
#include "skf_service_fixture.h"
#include "p11_clients_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The value after "label:" ... up to the end of the line, for the first
// line holding `key` after position `from`.
std::string value_after(const std::string& s, const std::string& key, size_t from = 0) {
  size_t p = s.find(key, from);
  if (p == std::string::npos) return {};
  p += key.size();
  while (p < s.size() && s[p] == ' ') ++p;
  const size_t e = s.find('\n', p);
  return s.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

class P11ObjectClients : public p11cli::clients_test {
 protected:
  P11ObjectClients() : clients_test("GNUTLS_PIN=user-pin-1 ") {}

  // A token with the module's application, through the token API.
  void token_with_app(const std::string& serial, const std::string& label) {
    svc_.plug({"--serial", serial, "--label", label});
    skfsvc::library_session lib(svc_.dir());
    char list[1024];
    ULONG size = sizeof list;
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, list, &size));
    DEVHANDLE d = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &d));
    ASSERT_EQ(SAR_OK, VKF_DevAuth(d, skfsvc::kAuthKey, 16));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(d, const_cast<char*>("RX7100RSA"),
                                            const_cast<char*>("so-pin-12"), 5,
                                            const_cast<char*>("user-pin-1"), 5, 0xFF, &app));
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
  }

  // An RSA-2048 key and a self-signed certificate, PEM and DER.
  void make_key_and_cert(const std::string& cn) {
    run_result r = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + work_ +
                       "/key.pem' -out '" + work_ + "/cert.pem' -subj '/CN=" + cn +
                       "' -days 30 -set_serial 4660");
    ASSERT_EQ(0, r.status) << r.out;
    r = run("openssl pkey -in '" + work_ + "/key.pem' -outform DER -out '" + work_ + "/key.der'");
    ASSERT_EQ(0, r.status) << r.out;
    r = run("openssl x509 -in '" + work_ + "/cert.pem' -outform DER -out '" + work_ + "/cert.der'");
    ASSERT_EQ(0, r.status) << r.out;
  }

  std::string tool() const { return "pkcs11-tool --module '" + std::string(RX_LIB_PATH) + "' --slot 0 "; }
  std::string tool_login() const { return tool() + "--login --pin user-pin-1 "; }
  std::string p11tool() const { return "p11tool --provider '" + std::string(RX_LIB_PATH) + "' "; }
};

TEST_F(P11ObjectClients, Pkcs11ToolDataObjectsWrittenReadAndDeletedAcrossProcesses) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  token_with_app("DAT1", "data token");
  {
    std::ofstream f(work_ + "/data.bin", std::ios::binary);
    for (int i = 0; i < 700; ++i) f.put(static_cast<char>(i * 13));
  }
  run_result r = run(tool_login() + "--write-object '" + work_ + "/data.bin' --type data --label mydata");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool() + "--list-objects --type data");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("mydata")) << r.out;
  r = run(tool() + "--read-object --type data --label mydata --output-file '" + work_ + "/back.bin'");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(read_file(work_ + "/data.bin"), read_file(work_ + "/back.bin"));
  // A private data object is there only for the user.
  r = run(tool_login() + "--write-object '" + work_ + "/data.bin' --type data --label secret --private");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool() + "--list-objects --type data");
  EXPECT_EQ(std::string::npos, r.out.find("secret")) << r.out;
  r = run(tool_login() + "--list-objects --type data");
  EXPECT_NE(std::string::npos, r.out.find("secret")) << r.out;
  r = run(tool_login() + "--delete-object --type data --label mydata");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--list-objects --type data");
  EXPECT_EQ(std::string::npos, r.out.find("mydata")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("secret")) << r.out;
}

TEST_F(P11ObjectClients, Pkcs11ToolKeyAndCertificateFoundByIdFromAnotherProcess) {
  if (!have_tool("pkcs11-tool") || !have_tool("openssl"))
    GTEST_SKIP() << "pkcs11-tool (opensc) or openssl is not installed";
  token_with_app("KEY1", "key token");
  make_key_and_cert("rx key test");
  run_result r = run(tool_login() + "--write-object '" + work_ +
                     "/key.der' --type privkey --id 01 --label mykey");
  ASSERT_EQ(0, r.status) << r.out;
  // Another process sees the key under the ID and label it was written with.
  r = run(tool_login() + "--list-objects --type privkey");
  ASSERT_EQ(0, r.status) << r.out;
  const std::string id = value_after(r.out, "ID:");
  EXPECT_EQ("01", id) << r.out;
  EXPECT_EQ("mykey", value_after(r.out, "label:")) << r.out;
  // The certificate written with that ID joins the key's container.
  r = run(tool_login() + "--write-object '" + work_ + "/cert.der' --type cert --id " + id);
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool() + "--list-objects");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Certificate Object")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("rx key test")) << r.out;
  EXPECT_EQ(id, value_after(r.out, "ID:", r.out.find("Certificate Object"))) << r.out;
  r = run(tool() + "--read-object --type cert --id " + id + " --output-file '" + work_ + "/back.der'");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(read_file(work_ + "/cert.der"), read_file(work_ + "/back.der"));
  r = run(tool_login() + "--list-objects --type pubkey");
  EXPECT_NE(std::string::npos, r.out.find("RSA 2048 bits")) << r.out;

  // Everything stays after a restart of the service.
  ASSERT_TRUE(svc_.stop());
  ASSERT_TRUE(svc_.start()) << svc_.log();
  r = run(tool_login() + "--list-objects");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Certificate Object")) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Private Key Object")) << r.out;

  // Deleting the three (the public key is an object of its own) empties
  // the token.
  r = run(tool_login() + "--delete-object --type cert --id " + id);
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--delete-object --type privkey --id " + id);
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--delete-object --type pubkey --id " + id);
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool_login() + "--list-objects");
  EXPECT_EQ(0u, count_of(r.out, "Object;")) << r.out;
  EXPECT_EQ(0u, count_of(r.out, "Certificate Object")) << r.out;
}

TEST_F(P11ObjectClients, P11toolWritesListsAndDeletes) {
  if (!have_tool("p11tool") || !have_tool("openssl"))
    GTEST_SKIP() << "p11tool (gnutls-bin) or openssl is not installed";
  token_with_app("GTO1", "gnutls objects");
  make_key_and_cert("gnutls cert");
  // Texts of the token information are NUL-padded, which p11-kit's URL
  // matching does not take: the module's only token is named by "pkcs11:".
  const std::string url = "'pkcs11:'";
  run_result r = run(p11tool() + "--login --write --load-privkey '" + work_ +
                     "/key.pem' --label gtkey " + url);
  ASSERT_EQ(0, r.status) << r.out;
  r = run(p11tool() + "--login --write --load-certificate '" + work_ +
          "/cert.pem' --label gtcert " + url);
  ASSERT_EQ(0, r.status) << r.out;
  r = run(p11tool() + "--login --list-all " + url);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Type: X.509 Certificate")) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Type: Private key")) << r.out;
  // The certificate found by another process: delete it by its URL.
  const size_t at = r.out.find("Type: X.509 Certificate");
  const size_t url_at = r.out.rfind("URL:", at);
  ASSERT_NE(std::string::npos, url_at) << r.out;
  const std::string cert_url = value_after(r.out, "URL:", url_at);
  r = run(p11tool() + "--login --batch --delete '" + cert_url + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(p11tool() + "--login --list-all " + url);
  EXPECT_EQ(0u, count_of(r.out, "Type: X.509 Certificate")) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Type: Private key")) << r.out;
}

}  // namespace
