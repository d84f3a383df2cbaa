// Real clients signing, verifying, encrypting and hashing through the
// PKCS#11 module against tokens of the rx7100-vtoken service; every
// signature is checked with OpenSSL outside our code. A tool that is not
// installed skips its test (tools/install-deps.sh installs them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <string>

#include "skf.h"
#include "skf_asym.h"
#include "skf_objects.h"
#include "token_api/gm_sc_mgr.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "p11_clients_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using p11cli::have_tool;
using p11cli::run_result;

class P11CryptoClients : public p11cli::clients_test {
 protected:
  // An SM2 signature key pair in a new container, made by the token API.
  void make_sm2_key(const std::string& serial, const char* user_pin) {
    rx::plat::vtoken_client_backend client(svc_.dir());
    rx::plat::set(&client);
    rx::transport::reset_state();
    char list[1024];
    ULONG size = sizeof list;
    // The SKF devices are enumerated before the connect by serial. size carries the buffer length
    // in and the length used out.
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, list, &size));
    DEVHANDLE d = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &d));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(d, const_cast<char*>("RX7100RSA"), &app));
    ULONG retry = 0;
    // The user PIN is verified before the container is created. retry receives the remaining tries
    // if the PIN is wrong.
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(user_pin), &retry));
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, const_cast<char*>("sm2-container"), &c));
    ECCPUBLICKEYBLOB blob{};
    // SGD_SM2_1 asks for an SM2 signature key pair. The returned public key blob is not used here.
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(c, SGD_SM2_1, &blob));
    // The handles are closed in the reverse order they were opened.
    SKF_CloseContainer(c);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(d);
    gm_sc_mgr::get_dev_ptr()->clear();
    rx::transport::reset_state();
    rx::plat::set(nullptr);
  }

};

// Same overlapping count as in the other client tests: count_of("aaa", "aa") is 2.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The hexadecimal ID of the first object of a class in --list-objects.
std::string first_id(const std::string& list, const std::string& kind) {
  // The search starts at the first occurrence of `kind`, then takes the first "ID:" after it. So
  // for "Public Key Object; RSA\n  ID:  a1b2\n" it returns "a1b2". It returns empty if either
  // marker is missing.
  size_t p = list.find(kind);
  if (p == std::string::npos) return {};
  p = list.find("ID:", p);
  if (p == std::string::npos) return {};
  p += 3;
  while (p < list.size() && list[p] == ' ') ++p;
  size_t e = list.find('\n', p);
  // If no newline follows, e is npos and substr takes the rest of the text.
  return list.substr(p, e - p);
}

TEST_F(P11CryptoClients, Pkcs11ToolGeneratesSignsAndOpenSslVerifies) {
  if (!have_tool("pkcs11-tool") || !have_tool("openssl")) GTEST_SKIP() << "opensc or openssl missing";
  svc_.plug({"--serial", "SIG1"});
  make_app("SIG1", "so-pin-12", "user-pin-1");
  const std::string tool = "pkcs11-tool --module '" + module() + "' --slot 0 --login --pin user-pin-1 ";
  run_result r = run(tool + "--keypairgen --key-type rsa:2048 --label rsa-key");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool + "--list-objects --type pubkey");
  ASSERT_EQ(0, r.status) << r.out;
  const std::string id = first_id(r.out, "Public Key Object");
  ASSERT_FALSE(id.empty()) << r.out;
  const std::string data = work_ + "/data", sig = work_ + "/sig", pub = work_ + "/pub.der";
  std::ofstream(data) << "the quick brown fox signs through the token\n";
  // The public half is read from the token as DER, so OpenSSL can check signatures without going
  // through the module.
  r = run(tool + "--read-object --type pubkey --id " + id + " -o '" + pub + "'");
  ASSERT_EQ(0, r.status) << r.out;
  for (const char* mech : {"SHA256-RSA-PKCS", "SHA1-RSA-PKCS", "SHA512-RSA-PKCS"}) {
    r = run(tool + "--sign --id " + id + " -m " + mech + " -i '" + data + "' -o '" + sig + "'");
    ASSERT_EQ(0, r.status) << mech << r.out;
    // Each mechanism is paired with the OpenSSL digest option that uses the same hash. SHA256 is
    // the default.
    const std::string md = std::string(mech) == "SHA1-RSA-PKCS" ? "-sha1"
                           : std::string(mech) == "SHA512-RSA-PKCS" ? "-sha512" : "-sha256";
    r = run("openssl dgst " + md + " -keyform DER -verify '" + pub + "' -signature '" + sig + "' '" +
            data + "'");
    EXPECT_EQ(0, r.status) << mech << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Verified OK")) << r.out;
    // The same signature also has to verify through the token itself.
    r = run(tool + "--verify --id " + id + " -m " + mech + " -i '" + data + "' --signature-file '" +
            sig + "'");
    EXPECT_EQ(0, r.status) << mech << r.out;
  }
  // Encryption by OpenSSL, decryption by the token.
  const std::string plain = work_ + "/plain", enc = work_ + "/enc", dec = work_ + "/dec";
  std::ofstream(plain) << "session key bytes";
  // pkeyutl uses PKCS#1 v1.5 padding by default for RSA, which matches the token's RSA-PKCS
  // decryption.
  r = run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey '" + pub + "' -in '" + plain +
          "' -out '" + enc + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool + "--decrypt --id " + id + " -m RSA-PKCS -i '" + enc + "' -o '" + dec + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // cmp exits 0 only when the decrypted file is identical to the plaintext, byte for byte.
  r = run("cmp '" + plain + "' '" + dec + "'");
  EXPECT_EQ(0, r.status) << r.out;
  // Hashing.
  r = run("pkcs11-tool --module '" + module() + "' --slot 0 --hash -m SHA256 -i '" + data +
          "' | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(0, r.status) << r.out;
  run_result want = run("sha256sum '" + data + "' | cut -c1-64");
  EXPECT_EQ(want.out.substr(0, 64), r.out.substr(0, 64));
}

TEST_F(P11CryptoClients, Pkcs11ToolSelfTestPasses) {
  if (!have_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  svc_.plug({"--serial", "TST1"});
  make_app("TST1", "so-pin-12", "user-pin-1");
  // The SM2 key is made through the token API before pkcs11-tool generates its RSA pair. That is
  // why two private keys are expected below.
  make_sm2_key("TST1", "user-pin-1");
  const std::string tool = "pkcs11-tool --module '" + module() + "' --slot 0 --login --pin user-pin-1 ";
  run_result r = run(tool + "--keypairgen --key-type rsa:2048 --label rsa-key");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool + "--list-objects --type privkey");
  EXPECT_EQ(2u, count_of(r.out, "Private Key Object")) << r.out;
  // pkcs11-tool's --test runs its self-tests against the logged-in token and its keys. "No errors"
  // is its success line.
  r = run(tool + "--test");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("No errors")) << r.out;
}

// "%xx" for every byte of a hexadecimal ID (pkcs11: URIs).
std::string pct(const std::string& hex) {
  std::string out;
  // Two hex digits at a time: "a1b2" becomes "%a1%b2". An odd trailing digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += "%" + hex.substr(i, 2);
  return out;
}

TEST_F(P11CryptoClients, OpenSslEngineMakesCertificateAndSigns) {
  // The engine path is fixed. The test skips when that file is not readable.
  const char* engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
  if (!have_tool("pkcs11-tool") || !have_tool("openssl") || access(engine, R_OK) != 0)
    GTEST_SKIP() << "opensc, openssl or libengine-pkcs11-openssl missing";
  svc_.plug({"--serial", "ENG1", "--label", "engine token"});
  make_app("ENG1", "so-pin-12", "user-pin-1");
  const std::string tool = "pkcs11-tool --module '" + module() + "' --slot 0 --login --pin user-pin-1 ";
  run_result r = run(tool + "--keypairgen --key-type rsa:2048");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool + "--list-objects --type privkey");
  const std::string id = first_id(r.out, "Private Key Object");
  ASSERT_FALSE(id.empty()) << r.out;
  const std::string conf = work_ + "/openssl.cnf";
  // The config loads the engine from dynamic_path, points it at this module, and passes the user
  // PIN. init = 0 stops the engine from being initialised when the config loads.
  std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                         "[engine_section]\npkcs11 = pkcs11_section\n[pkcs11_section]\n"
                         "engine_id = pkcs11\ndynamic_path = " << engine << "\nMODULE_PATH = "
                      << module() << "\nPIN = user-pin-1\ninit = 0\n";
  // OPENSSL_CONF is set only on the commands that use the engine. The verification steps run
  // OpenSSL without the token.
  const std::string env = "OPENSSL_CONF='" + conf + "' ";
  // The private key is addressed by a pkcs11: URI built from its percent-encoded ID.
  const std::string key = "'pkcs11:id=" + pct(id) + ";type=private'";
  const std::string cert = work_ + "/cert.pem";
  r = run(env + "openssl req -new -x509 -days 2 -engine pkcs11 -keyform engine -key " + key +
          " -subj /CN=token-key -sha256 -out '" + cert + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // OpenSSL alone checks the self-signature.
  r = run("openssl verify -CAfile '" + cert + "' '" + cert + "'");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(": OK")) << r.out;
  const std::string data = work_ + "/data", sig = work_ + "/sig", pub = work_ + "/pub.pem";
  std::ofstream(data) << "signed by openssl dgst through the engine\n";
  r = run(env + "openssl dgst -sha256 -engine pkcs11 -keyform engine -sign " + key + " -out '" +
          sig + "' '" + data + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // The public key is taken from the certificate, then the token-made signature over the data is
  // verified with OpenSSL alone.
  r = run("openssl x509 -in '" + cert + "' -noout -pubkey > '" + pub + "' && openssl dgst -sha256 "
          "-verify '" + pub + "' -signature '" + sig + "' '" + data + "'");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Verified OK")) << r.out;
}

TEST_F(P11CryptoClients, GnuTlsGeneratesAndCerttoolSigns) {
  if (!have_tool("p11tool") || !have_tool("certtool") || !have_tool("openssl"))
    GTEST_SKIP() << "gnutls-bin or openssl missing";
  svc_.plug({"--serial", "GTS1", "--label", "gnutls token"});
  make_app("GTS1", "so-pin-12", "user-pin-1");
  const std::string prov = "--provider '" + module() + "' ";
  // The token's URL as p11tool prints it.
  run_result r = run("p11tool " + prov + "--list-tokens");
  ASSERT_EQ(0, r.status) << r.out;
  // The token URL is the rest of the first "URL: " line. Its length runs from 5 characters past
  // the marker up to the newline.
  size_t at = r.out.find("URL: ");
  ASSERT_NE(std::string::npos, at) << r.out;
  const std::string token = r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
  // GNUTLS_PIN supplies the user PIN, so p11tool does not prompt for it.
  r = run("GNUTLS_PIN=user-pin-1 p11tool " + prov +
          "--login --generate-privkey rsa --bits 2048 --label gt-key '" + token + "'");
  ASSERT_EQ(0, r.status) << r.out;
  r = run("GNUTLS_PIN=user-pin-1 p11tool " + prov + "--login --list-privkeys '" + token + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // The first private key listed is taken, which is expected to be the one just generated.
  at = r.out.find("URL: ");
  ASSERT_NE(std::string::npos, at) << r.out;
  const std::string url = r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
#if defined(__SANITIZE_ADDRESS__)
  // certtool with the ASan runtime preloaded deadlocks in p11-kit's exit
  // handler (freelocale under the locale lock) after it has done its work.
  GTEST_SKIP() << "certtool hangs at exit under the preloaded ASan runtime";
#endif
  const std::string tmpl = work_ + "/cert.cfg", cert = work_ + "/gt.pem";
  // The template gives a common name, a two-day lifetime, and marks the key for signing.
  std::ofstream(tmpl) << "cn = gnutls token key\nexpiration_days = 2\nsigning_key\n";
  r = run("GNUTLS_PIN=user-pin-1 certtool " + prov + "--generate-self-signed --load-privkey '" +
          url + "' --template '" + tmpl + "' --outfile '" + cert + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // A self-signed certificate verifies with itself as the only CA, which checks the token-made
  // signature.
  r = run("openssl verify -CAfile '" + cert + "' '" + cert + "'");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(": OK")) << r.out;
}

TEST_F(P11CryptoClients, NssCertutilListsTheTokenCertificate) {
  if (!have_tool("certutil") || !have_tool("modutil") || !have_tool("pkcs11-tool") ||
      !have_tool("openssl"))
    GTEST_SKIP() << "libnss3-tools, opensc or openssl missing";
  svc_.plug({"--serial", "NSC1", "--label", "nss token"});
  make_app("NSC1", "so-pin-12", "user-pin-1");
  const std::string tool = "pkcs11-tool --module '" + module() + "' --slot 0 --login --pin user-pin-1 ";
  run_result r = run(tool + "--keypairgen --key-type rsa:2048");
  ASSERT_EQ(0, r.status) << r.out;
  r = run(tool + "--list-objects --type privkey");
  const std::string id = first_id(r.out, "Private Key Object");
  ASSERT_FALSE(id.empty()) << r.out;
  // A certificate for the key, written into its container.
  const std::string pub = work_ + "/pub.der", key = work_ + "/ca.key", cert = work_ + "/c.der";
  r = run(tool + "--read-object --type pubkey --id " + id + " -o '" + pub + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // The certificate is signed with a fresh file key, but -force_pubkey puts the token's public key
  // inside it. If that command fails, the fallback makes a self-signed certificate for the file
  // key instead.
  r = run("openssl genrsa -out '" + key + "' 2048 && openssl x509 -new -key '" + key +
          "' -subj /CN=nss-listed -force_pubkey '" + pub + "' -keyform PEM -outform DER -days 2 -out '" +
          cert + "' 2>&1 || openssl req -new -x509 -key '" + key + "' -subj /CN=nss-listed -days 2 "
          "-outform DER -out '" + cert + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // The certificate is written to the token under the same ID as the key pair.
  r = run(tool + "--write-object '" + cert + "' --type cert --id " + id + " --label nss-listed");
  ASSERT_EQ(0, r.status) << r.out;
  const std::string db = "sql:" + work_ + "/nssdb";
  ASSERT_EQ(0, std::system(("mkdir -p '" + work_ + "/nssdb'").c_str()));
  // The NSS database is created with an empty password. The token is then added to it as a module.
  ASSERT_EQ(0, run("certutil -N --empty-password -d '" + db + "'").status);
  r = run("modutil -add rx7100 -force -libfile '" + module() + "' -dbdir '" + db + "'");
  ASSERT_EQ(0, r.status) << r.out;
  // The password file gives certutil the user PIN, so it can log in to the token without a prompt.
  std::ofstream(work_ + "/pw") << "user-pin-1\n";
  // -h selects the token by its plug-time label. Certificates listed from a token are prefixed
  // with "nss token:".
  r = run("certutil -L -h 'nss token' -f '" + work_ + "/pw' -d '" + db + "'");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("nss token:")) << r.out;
}

}  // namespace
