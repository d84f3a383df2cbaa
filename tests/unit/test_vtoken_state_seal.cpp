// The secrets in the virtual token's saved state: PIN keys, private keys and
// the device authentication key never appear in clear in a saved document,
// come back exactly, older documents with them in clear still load (and
// are sealed when saved again), boxes are bound to their install key and
// field, and the key file is the owner's alone.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card_fs.h"
#include "state_seal.h"
#include "token_state.h"

namespace {

using bytes = std::vector<uint8_t>;
using nlohmann::json;
using vtok::persistent_state;

// Writes lower-case hex, two digits per byte; for example, {0xC3, 0x0A} gives "c30a". The searches
// below find a secret only if the document writes it in this same form.
std::string hex(const bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// The PIN key of a PIN of up to 16 bytes, from the wire format alone.
bytes pin_key(const std::string& pin) {
  // A PIN longer than 16 bytes would be copied past the end of buf, so callers pass at most 16;
  // kAdminPin is cut with substr for this reason.
  bytes buf(16, 0);
  std::copy(pin.begin(), pin.end(), buf.begin());
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(buf.data(), buf.size(), d);
  return bytes(d, d + 16);
}

const std::string kUserPin = "user-pin-42";
const std::string kAdminPin = "admin-pin-that-is-long";  // 22 bytes: two keys
const bytes kPrivate(48, 0xC3);

// Builds one application, id 2, holding a user PIN with only a key and an administrator PIN with
// both a key and a separate change_key. Its one container has a private key in its sign pair and
// none in its exchange pair.
persistent_state state_with_secrets() {
  persistent_state s;
  s.serial = "SEAL1";
  vtok::application_record a;
  a.name = "APP";
  a.id = 2;
  a.user_pin.key = vtok::secret_bytes(pin_key(kUserPin));
  a.user_pin.max_retries = a.user_pin.retries_left = 5;
  a.admin_pin.key = vtok::secret_bytes(pin_key(kAdminPin.substr(0, 16)));  // stands for the verify key
  a.admin_pin.change_key = vtok::secret_bytes(bytes(16, 0x5A));
  a.admin_pin.max_retries = a.admin_pin.retries_left = 5;
  vtok::container_record c;
  c.name = "cont";
  c.id = 1;
  c.sign.alg = 2;
  c.sign.bits = 256;
  c.sign.public_key = {4, 5, 6};
  c.sign.private_key.v = kPrivate;
  a.containers.push_back(c);
  s.fs.applications.push_back(std::move(a));
  return s;
}

// Lists the five secrets as hex; the device authentication key is read from s, because
// state_with_secrets never sets it.
std::vector<std::string> secret_hexes(const persistent_state& s) {
  return {hex(pin_key(kUserPin)), hex(pin_key(kAdminPin.substr(0, 16))), hex(bytes(16, 0x5A)),
          hex(kPrivate), hex(bytes(s.dev_auth_key.begin(), s.dev_auth_key.end()))};
}

// The result of find is not checked because every state used here holds application 2.
vtok::application_record& app_of(persistent_state& s) { return *s.fs.find(uint16_t{2}); }

class VtokenStateSeal : public ::testing::Test {
 protected:
  // Each call installs a fresh key, as the check for another install's key shows, so every test
  // starts on its own key and no test leaves a key file in force.
  void SetUp() override { vtok::seal::use_process_key(); }
  void TearDown() override { vtok::seal::use_process_key(); }
};

TEST_F(VtokenStateSeal, SavedStatesHoldNoSecretInClearAndGiveThemBack) {
  persistent_state s = state_with_secrets();
  const std::string doc = s.to_json().dump();
  for (const std::string& h : secret_hexes(s)) EXPECT_EQ(std::string::npos, doc.find(h)) << h;

  persistent_state back;
  std::string error;
  ASSERT_TRUE(back.from_json(json::parse(doc), &error)) << error;
  EXPECT_EQ(pin_key(kUserPin), app_of(back).user_pin.key.v);
  // Secrets that were empty come back empty.
  EXPECT_TRUE(app_of(back).user_pin.change_key.v.empty());
  EXPECT_EQ(bytes(16, 0x5A), app_of(back).admin_pin.change_key.v);
  EXPECT_EQ(kPrivate, app_of(back).containers[0].sign.private_key.v);
  EXPECT_TRUE(app_of(back).containers[0].exchange.private_key.v.empty());
  EXPECT_EQ(s.dev_auth_key, back.dev_auth_key);
}

// A document written before the secrets were sealed: the same fields in
// clear. It loads, and its next save has them sealed.
TEST_F(VtokenStateSeal, OlderDocumentsLoadAndAreSealedWhenSavedAgain) {
  persistent_state s = state_with_secrets();
  json j = s.to_json();
  // The saved application array holds this test's application at index 1.
  json& a = j["card_fs"]["applications"][1];
  // Each sealed box is replaced by the clear field it stands for, as in an older document.
  a["user_pin"].erase("sealed");
  a["user_pin"]["key"] = hex(pin_key(kUserPin));
  a["admin_pin"].erase("sealed");
  a["admin_pin"]["key"] = hex(pin_key(kAdminPin.substr(0, 16)));
  a["admin_pin"]["change_key"] = hex(bytes(16, 0x5A));
  a["containers"][0]["sign"].erase("private_sealed");
  a["containers"][0]["sign"]["private"] = hex(kPrivate);
  a["containers"][0]["exchange"].erase("private_sealed");
  // An empty clear value stands for the missing exchange private key.
  a["containers"][0]["exchange"]["private"] = "";
  j.erase("dev_auth_key_sealed");
  j["dev_auth_key"] = hex(bytes(s.dev_auth_key.begin(), s.dev_auth_key.end()));

  persistent_state old;
  std::string error;
  ASSERT_TRUE(old.from_json(j, &error)) << error;
  EXPECT_EQ(pin_key(kUserPin), app_of(old).user_pin.key.v);
  EXPECT_EQ(bytes(16, 0x5A), app_of(old).admin_pin.change_key.v);
  EXPECT_EQ(kPrivate, app_of(old).containers[0].sign.private_key.v);
  EXPECT_EQ(s.dev_auth_key, old.dev_auth_key);
  const std::string resaved = old.to_json().dump();
  for (const std::string& h : secret_hexes(s)) EXPECT_EQ(std::string::npos, resaved.find(h)) << h;
}

TEST_F(VtokenStateSeal, BoxesOpenOnlyUnderTheirKeyAndInTheirField) {
  const json good = state_with_secrets().to_json();
  auto user_pin = [](json& j) -> json& { return j["card_fs"]["applications"][1]["user_pin"]; };
  auto sign = [](json& j) -> json& { return j["card_fs"]["applications"][1]["containers"][0]["sign"]; };
  struct row {
    const char* what;
    std::function<void(json&)> spoil;
  } rows[] = {
      {"a flipped digit", [&](json& j) {
         std::string b = user_pin(j)["sealed"];
         // Changes the 31st hex digit of the box to a different digit.
         b[30] = b[30] == '0' ? '1' : '0';
         user_pin(j)["sealed"] = b;
       }},
      {"cut short", [&](json& j) {
         std::string b = user_pin(j)["sealed"];
         // Keeps only the first 40 hex digits.
         user_pin(j)["sealed"] = b.substr(0, 40);
       }},
      {"the private key's box as PIN keys",
       [&](json& j) { user_pin(j)["sealed"] = sign(j)["private_sealed"]; }},
      {"sealed and in clear", [&](json& j) { user_pin(j)["key"] = std::string(32, '0'); }},
      {"private key sealed and in clear", [&](json& j) { sign(j)["private"] = "00"; }},
      {"device key sealed and in clear", [&](json& j) { j["dev_auth_key"] = std::string(32, '0'); }},
  };
  // Each row spoils its own copy of the good document. Loading must fail, report why, and leave
  // the target untouched, so a refused document changes nothing.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    json j = good;
    r.spoil(j);
    persistent_state target;
    target.label = "untouched";
    std::string error;
    EXPECT_FALSE(target.from_json(j, &error));
    EXPECT_EQ("untouched", target.label);
    EXPECT_FALSE(error.empty());
  }
  // Another install's key opens nothing.
  vtok::seal::use_process_key();
  // The fresh process key above stands for another install; the good document was sealed under the
  // previous key.
  persistent_state other;
  std::string error;
  EXPECT_FALSE(other.from_json(good, &error));
  EXPECT_NE(std::string::npos, error.find("state key")) << error;
}

class VtokenStateKeyFile : public VtokenStateSeal {
 protected:
  void SetUp() override {
    VtokenStateSeal::SetUp();
    // A private temporary directory holds the key files; TearDown removes it.
    char tmpl[] = "/tmp/vtok-seal-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    VtokenStateSeal::TearDown();
  }
  std::string dir_;
};

TEST_F(VtokenStateKeyFile, KeyFileIsMadeOnceForItsOwnerAlone) {
  const std::string path = dir_ + "/state.key";
  ::umask(022);
  std::string error;
  // Under umask 022 a new file would get mode 0644, so the 0600 checked below comes from
  // use_key_file itself.
  ASSERT_TRUE(vtok::seal::use_key_file(path, &error)) << error;
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // 32 bytes is the size the wrong-size row below insists on.
  EXPECT_EQ(32, st.st_size);
  const json saved = state_with_secrets().to_json();

  // Another process (here: a fresh key) that reads the same file opens it.
  vtok::seal::use_process_key();
  // Switching to a fresh key and then reading the same file brings the file's key back, so the
  // document sealed before opens again.
  ASSERT_TRUE(vtok::seal::use_key_file(path, &error)) << error;
  persistent_state back;
  EXPECT_TRUE(back.from_json(saved, &error)) << error;

  // The rows run in order against the same directory and the same key file.
  struct row {
    const char* what;
    std::function<std::string()> make;  // returns the path to try
    const char* says;
  } rows[] = {
      {"readable by others", [&] {
         ::chmod(path.c_str(), 0644);
         return path;
       }, "readable or writable by others"},
      {"a symbolic link", [&] {
         ::chmod(path.c_str(), 0600);
         // The row before left the file at 0644, so this row restores 0600 first; the refusal then
         // comes from the link alone.
         const std::string link = dir_ + "/link.key";
         EXPECT_EQ(0, ::symlink(path.c_str(), link.c_str()));
         return link;
       }, "cannot open"},
      {"a directory", [&] {
         const std::string d = dir_ + "/dir.key";
         ::mkdir(d.c_str(), 0700);
         return d;
       }, "not a regular file"},
      {"of the wrong size", [&] {
         const std::string p = dir_ + "/short.key";
         // Writes 5 bytes instead of 32.
         std::ofstream(p) << "short";
         ::chmod(p.c_str(), 0600);
         return p;
       }, "32-byte key"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    error.clear();
    // make runs only here, so each row's changes to the files happen just before its attempt.
    EXPECT_FALSE(vtok::seal::use_key_file(r.make(), &error));
    EXPECT_NE(std::string::npos, error.find(r.says)) << error;
    // The key in use stays the file's.
    persistent_state again;
    std::string e2;
    // A refused file leaves the previous key in use, so the document sealed under the first file
    // still opens.
    EXPECT_TRUE(again.from_json(saved, &e2)) << e2;
  }
}

}  // namespace
