// The virtual token's card file system in its saved form: a full round
// trip, older documents, and documents that must be refused.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "card_fs.h"
#include "token_state.h"

namespace {

using vtok::card_fs;
using vtok::persistent_state;

persistent_state filled_state() {
  persistent_state s;
  s.serial = "FS1";
  vtok::application_record a;
  a.name = "\xB2\xE2\xCA\xD4";  // GB18030 bytes
  a.id = 2;
  const std::string pin = "secret-user-pin";
  a.user_pin.key = vtok::pin_key_of(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  a.user_pin.max_retries = 6;
  a.user_pin.retries_left = 4;
  a.user_pin.is_default = false;
  a.admin_pin = a.user_pin;
  a.create_file_rights = 0x11;
  a.ext = {1, 2, 3, 4};
  vtok::container_record c;
  c.name = "cont_0123456789abcdef0123";
  c.id = 3;
  c.sign.alg = 2;
  c.sign.bits = 256;
  c.sign.public_key = {4, 5, 6};
  c.sign.private_key.v = {7, 8, 9};
  c.sign_cert = {0x30, 0x82, 0x01};
  c.ext[0x0102] = {0xAA};
  a.containers.push_back(c);
  s.fs.applications.push_back(a);
  return s;
}

TEST(VtokenCardFs, RoundTripKeepsEverythingButNeverThePinText) {
  const persistent_state s = filled_state();
  const nlohmann::json j = s.to_json();
  EXPECT_EQ(std::string::npos, j.dump().find("secret-user-pin"));
  persistent_state back;
  ASSERT_TRUE(back.from_json(j));
  ASSERT_EQ(2u, back.fs.applications.size());
  EXPECT_TRUE(back.fs.applications[0].hidden);
  EXPECT_EQ(card_fs::hidden_name, back.fs.applications[0].containers.at(0).name);
  vtok::application_record& a = back.fs.applications[1];
  EXPECT_EQ("\xB2\xE2\xCA\xD4", a.name);
  EXPECT_EQ(2, a.id);
  EXPECT_EQ(s.fs.applications[1].user_pin.key.v, a.user_pin.key.v);
  EXPECT_EQ(4, a.user_pin.retries_left);
  EXPECT_FALSE(a.user_pin.is_default);
  EXPECT_EQ(0x11u, a.create_file_rights);
  EXPECT_EQ((std::array<uint8_t, 4>{1, 2, 3, 4}), a.ext);
  const vtok::container_record& c = a.containers.at(0);
  EXPECT_EQ(3, c.id);
  EXPECT_EQ(2, c.type());
  EXPECT_EQ(256u, c.sign.bits);
  EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), c.sign.private_key.v);
  EXPECT_EQ((std::vector<uint8_t>{0x30, 0x82, 0x01}), c.sign_cert);
  EXPECT_EQ((std::vector<uint8_t>{0xAA}), c.ext.at(0x0102));
}

TEST(VtokenCardFs, OlderDocumentsGetTheFactoryFileSystem) {
  nlohmann::json j = filled_state().to_json();
  j["version"] = 2;
  persistent_state back;
  ASSERT_TRUE(back.from_json(j));
  ASSERT_EQ(1u, back.fs.applications.size());
  EXPECT_TRUE(back.fs.applications[0].hidden);
  EXPECT_EQ(persistent_state::current_version, back.version);

  // A document without the hidden application gets it back.
  j = filled_state().to_json();
  j["card_fs"]["applications"].erase(0);
  ASSERT_TRUE(back.from_json(j));
  ASSERT_EQ(2u, back.fs.applications.size());
  ASSERT_NE(nullptr, back.fs.find(card_fs::hidden_name));
  EXPECT_NE(2, back.fs.find(card_fs::hidden_name)->id);
}

TEST(VtokenCardFs, MalformedFileSystemsAreRefusedWithoutTouchingTheState) {
  struct row {
    const char* what;
    void (*spoil)(nlohmann::json&);
  };
  const row rows[] = {
      {"name with a zero byte", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["name"] = "410042"; }},
      {"odd hex", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["name"] = "414"; }},
      {"name of 33 bytes", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["name"] = std::string(66, 'a'); }},
      {"retries above the maximum", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["user_pin"]["max_retries"] = 16; }},
      {"tries left above the maximum", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["user_pin"]["retries_left"] = 7; }},
      {"PIN key of 15 bytes", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["user_pin"]["key"] = std::string(30, '0'); }},
      {"duplicate application id", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["id"] = 1; }},
      {"container id 0", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["containers"][0]["id"] = 0; }},
      {"key algorithm 3", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["containers"][0]["sign"]["alg"] = 3; }},
      {"extension tag above 16 bits", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["containers"][0]["ext"]["70000"] = "00"; }},
      {"hidden flag on another name", [](nlohmann::json& j) { j["card_fs"]["applications"][1]["hidden"] = true; }},
      {"applications not a list", [](nlohmann::json& j) { j["card_fs"]["applications"] = 5; }},
  };
  for (const row& r : rows) {
    nlohmann::json j = filled_state().to_json();
    r.spoil(j);
    persistent_state target;
    target.label = "untouched";
    std::string error;
    EXPECT_FALSE(target.from_json(j, &error)) << r.what;
    EXPECT_EQ("untouched", target.label) << r.what;
    EXPECT_FALSE(error.empty()) << r.what;
  }
}

}  // namespace
