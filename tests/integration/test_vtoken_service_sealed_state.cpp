// The service's token files hold their secrets sealed under DIR/state.key:
// the key file is the owner's alone, a file holds no secret in clear, an
// older file with a secret in clear is sealed as the service starts and
// the token still answers to that secret, and a token file copied without
// the key file gives nothing: it does not load.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/vtoken_client_backend.h"
#include "vtok_hid_host.h"
#include "vtoken_service_harness.h"

using rx::plat::vtoken_client_backend;
using vtok_test::hid_host;

namespace {

using bytes = std::vector<uint8_t>;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// DevAuth with `key`: a challenge, then SM4-ECB(key, challenge ‖ 0*8).
uint16_t dev_auth(hid_host& host, const std::string& key) {
  const bytes r = host.transmit(vtok_test::apdu2e(0x80, 0x50, 0x00, 0x00, 8));
  if (vtok_test::sw_of(r) != 0x9000 || r.size() < 10) return 0;
  bytes block(r.begin(), r.begin() + 8);
  block.resize(16, 0);
  bytes enc(32);
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, enc.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(c);
  enc.resize(16);
  return vtok_test::sw_of(host.transmit(vtok_test::apdu3e(0x80, 0x10, 0x00, 0x00, enc)));
}

TEST(VtokenSealedState, TokenFilesHoldNoSecretInClearAndOlderOnesAreSealedAtStart) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(svc.plug({"--serial", "SEAL-1"}), "SEAL-1");
  ASSERT_TRUE(svc.stop()) << svc.log();

  struct stat st {};
  ASSERT_EQ(0, ::stat((svc.dir() + "/state.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(32, st.st_size);
  const std::string file = svc.dir() + "/token-SEAL-1.json";
  const std::string factory_key = "5093817246059381";
  std::string text = read_file(file);
  EXPECT_EQ(std::string::npos, text.find(hex(factory_key)));
  nlohmann::json j = nlohmann::json::parse(text);
  ASSERT_TRUE(j["os"].contains("dev_auth_key_sealed"));

  // The same file as an older service wrote it: another key, in clear.
  const std::string old_key = "0123456789abcdef";
  j["os"].erase("dev_auth_key_sealed");
  j["os"]["dev_auth_key"] = hex(old_key);
  std::ofstream(file) << j.dump();
  ASSERT_TRUE(svc.start()) << svc.log();
  EXPECT_NE(std::string::npos, svc.log().find("secrets of an older state file sealed")) << svc.log();
  text = read_file(file);
  EXPECT_EQ(std::string::npos, text.find(hex(old_key))) << "sealed at start, before any change";
  {
    vtoken_client_backend client(svc.dir());
    hid_host host(client);
    ASSERT_TRUE(host.ok()) << svc.log();
    EXPECT_EQ(0x9000, dev_auth(host, old_key));
  }
  ASSERT_TRUE(svc.stop()) << svc.log();

  // Another install (a fresh directory with its own key) given only the
  // token file: it does not open, the service says so and goes on.
  vtsvc::service other;
  ASSERT_TRUE(other.start()) << other.log();
  ASSERT_TRUE(other.stop()) << other.log();
  std::ofstream(other.dir() + "/token-SEAL-1.json") << read_file(file);
  ASSERT_TRUE(other.start()) << other.log();
  const vtsvc::cli_result plug = other.cli({"plug", "--serial", "SEAL-1"});
  const std::string said = other.log() + plug.out + plug.err;
  EXPECT_NE(std::string::npos, said.find("state key")) << said;
  EXPECT_EQ(std::string::npos, other.cli({"list"}).out.find("SEAL-1 hid 7e3b:e618 bus=1 address=2 plugged"));
  EXPECT_TRUE(other.stop()) << other.log();
}

}  // namespace
