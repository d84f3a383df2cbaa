// Tokens and keys named by RFC 7512 PKCS#11 URIs in the clients people
// use: p11tool selects the token by its label, serial number and model, and
// the OpenSSL engine signs with a key named by token and object. Both
// compare the blank-padded texts of the token information, so a text
// padded with zero bytes finds nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "p11_clients_fixture.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

// Percent-encodes what a URI path attribute may not carry as it is.
std::string pct(const std::string& s) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

// The value after "label:" style lines of pkcs11-tool output, first match
// after `from`.
std::string value_after(const std::string& text, const std::string& key, size_t from = 0) {
  size_t p = text.find(key, from);
  if (p == std::string::npos) return {};
  p += key.size();
  while (p < text.size() && text[p] == ' ') ++p;
  const size_t e = text.find('\n', p);
  std::string v = text.substr(p, e - p);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

class P11UriClients : public p11cli::clients_test {};

TEST_F(P11UriClients, P11toolSelectsTheTokenByLabelSerialAndModel) {
  if (!have_tool("p11tool") || !have_tool("pkcs11-tool"))
    GTEST_SKIP() << "gnutls-bin or opensc is not installed";
#if defined(__SANITIZE_ADDRESS__)
  // p11tool with the ASan runtime preloaded hangs in p11-kit's exit handler
  // (the same lock as certtool) after it has done its work.
  GTEST_SKIP() << "p11tool hangs at exit under the preloaded ASan runtime";
#endif
  svc_.plug({"--serial", "URI1", "--label", "uri token"});
  svc_.plug({"--serial", "URI2", "--label", "other token"});
  make_app("URI1", "so-pin-12", "user-pin-1");
  const std::string prov = "p11tool --provider '" + module() + "' ";
  run_result r = run(prov + "--list-tokens");
  ASSERT_EQ(0, r.status) << r.out;
  // No zero byte reaches the printed URLs.
  EXPECT_EQ(std::string::npos, r.out.find("%00")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("token=uri%20token")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("serial=URI1")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("model=RX7100")) << r.out;
  // A data object on the token tells whether an URI selected it.
  const std::string marker = work_ + "/marker";
  std::ofstream(marker) << "marker\n";
  r = run("pkcs11-tool --module '" + module() + "' --token-label 'uri token' --login --pin "
          "user-pin-1 --write-object '" + marker + "' --type data --label marker-URI1");
  ASSERT_EQ(0, r.status) << r.out;
  struct sel { const char* what; std::string uri; bool found; };
  const sel rows[] = {
      {"label", "pkcs11:token=uri%20token", true},
      {"serial", "pkcs11:serial=URI1", true},
      {"model and label", "pkcs11:model=RX7100;token=uri%20token", true},
      {"manufacturer and serial", "pkcs11:manufacturer=RX7100;serial=URI1", true},
      {"other token's label", "pkcs11:token=other%20token", false},
      {"label cut short", "pkcs11:token=uri", false},
  };
  for (const sel& s : rows) {
    SCOPED_TRACE(s.what);
    r = run("GNUTLS_PIN=user-pin-1 " + prov + "--login --list-all '" + s.uri + "'");
    EXPECT_EQ(s.found, r.out.find("marker-URI1") != std::string::npos) << s.uri << "\n" << r.out;
  }
}

TEST_F(P11UriClients, OpenSslEngineSignsWithAKeyNamedByTokenAndObject) {
  const char* engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
  if (!have_tool("pkcs11-tool") || !have_tool("openssl") || access(engine, R_OK) != 0)
    GTEST_SKIP() << "opensc, openssl or libengine-pkcs11-openssl missing";
  svc_.plug({"--serial", "URIE", "--label", "engine token"});
  make_app("URIE", "so-pin-12", "user-pin-1");
  const std::string tool = "pkcs11-tool --module '" + module() + "' --login --pin user-pin-1 ";
  run_result r = run(tool + "--keypairgen --key-type rsa:2048 --label uri-key");
  ASSERT_EQ(0, r.status) << r.out;
  // The key's label as the module reports it in a new process.
  r = run(tool + "--list-objects --type privkey");
  ASSERT_EQ(0, r.status) << r.out;
  const std::string label = value_after(r.out, "label:", r.out.find("Private Key Object"));
  ASSERT_FALSE(label.empty()) << r.out;
  const std::string conf = work_ + "/openssl.cnf";
  std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                         "[engine_section]\npkcs11 = pkcs11_section\n[pkcs11_section]\n"
                         "engine_id = pkcs11\ndynamic_path = " << engine << "\nMODULE_PATH = "
                      << module() << "\nPIN = user-pin-1\ninit = 0\n";
  const std::string env = "OPENSSL_CONF='" + conf + "' ";
  const std::string data = work_ + "/data", sig = work_ + "/sig", pub = work_ + "/pub.pem";
  std::ofstream(data) << "signed with a key named by URI\n";
  const std::string key = "pkcs11:token=engine%20token;object=" + pct(label) + ";type=private";
  r = run(env + "openssl dgst -sha256 -engine pkcs11 -keyform engine -sign '" + key + "' -out '" +
          sig + "' '" + data + "'");
  ASSERT_EQ(0, r.status) << key << "\n" << r.out;
  // The public key of the same URI checks the signature in OpenSSL alone.
  const std::string pub_uri =
      "pkcs11:token=engine%20token;object=" + pct(label) + ";type=public";
  r = run(env + "openssl pkey -engine pkcs11 -inform engine -in '" + pub_uri + "' -pubout -out '" +
          pub + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run("openssl dgst -sha256 -verify '" + pub + "' -signature '" + sig + "' '" + data + "'");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Verified OK")) << r.out;
  // A token label that does not match selects nothing.
  r = run(env + "openssl dgst -sha256 -engine pkcs11 -keyform engine -sign "
          "'pkcs11:token=engine;object=" + pct(label) + ";type=private' -out '" + sig + "' '" +
          data + "'");
  EXPECT_NE(0, r.status) << r.out;
}

}  // namespace
