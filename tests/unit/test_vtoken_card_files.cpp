// The files of the virtual token's card file system in their saved form: a
// round trip, documents saved before files existed, and file lists that
// must be refused.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "token_state.h"

namespace {

using vtok::persistent_state;

persistent_state state_with_files() {
  persistent_state s;
  s.serial = "FILES1";
  vtok::application_record a;
  a.name = "APP";
  a.id = 2;
  a.create_file_rights = 0x10;
  vtok::file_record f;
  f.name = "\xCE\xC4\xBC\xFE";  // GB18030 bytes
  f.read_rights = 0x01;
  f.write_rights = 0x11;
  f.data = {0, 1, 2, 0xFF};
  a.files.files.push_back(f);
  vtok::file_record empty;
  empty.name = "empty";
  empty.read_rights = 0x00;
  a.files.files.push_back(empty);
  s.fs.applications.push_back(a);
  return s;
}

TEST(VtokenCardFiles, RoundTripKeepsNamesRightsAndContents) {
  persistent_state back;
  ASSERT_TRUE(back.from_json(state_with_files().to_json()));
  vtok::application_record* a = back.fs.find("APP");
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(2u, a->files.files.size());
  const vtok::file_record& f = a->files.files[0];
  EXPECT_EQ("\xCE\xC4\xBC\xFE", f.name);
  EXPECT_EQ(0x01u, f.read_rights);
  EXPECT_EQ(0x11u, f.write_rights);
  EXPECT_EQ(std::vector<uint8_t>({0, 1, 2, 0xFF}), f.data);
  EXPECT_EQ("empty", a->files.files[1].name);
  EXPECT_TRUE(a->files.files[1].data.empty());
  EXPECT_EQ(0x00u, a->files.files[1].read_rights);
}

TEST(VtokenCardFiles, DocumentWithoutFilesLoadsWithNone) {
  nlohmann::json j = state_with_files().to_json();
  for (auto& a : j["card_fs"]["applications"]) a.erase("files");
  persistent_state back;
  ASSERT_TRUE(back.from_json(j));
  ASSERT_NE(nullptr, back.fs.find("APP"));
  EXPECT_TRUE(back.fs.find("APP")->files.files.empty());
}

TEST(VtokenCardFiles, MalformedFileListsAreRefused) {
  struct bad {
    const char* what;
    void (*spoil)(nlohmann::json& files);
  };
  const bad cases[] = {
      {"rights 0x02", [](nlohmann::json& f) { f[0]["read_rights"] = 2; }},
      {"negative rights", [](nlohmann::json& f) { f[0]["write_rights"] = -1; }},
      {"empty name", [](nlohmann::json& f) { f[0]["name"] = ""; }},
      {"name of 33 bytes", [](nlohmann::json& f) { f[0]["name"] = std::string(66, 'a'); }},
      {"zero byte in the name", [](nlohmann::json& f) { f[0]["name"] = "4100"; }},
      {"duplicate name", [](nlohmann::json& f) { f[1]["name"] = f[0]["name"]; }},
      {"odd hex", [](nlohmann::json& f) { f[0]["data"] = "abc"; }},
      {"65536 bytes", [](nlohmann::json& f) { f[0]["data"] = std::string(2 * 65536, '0'); }},
      {"not a list", [](nlohmann::json& f) { f = nlohmann::json::object(); }},
  };
  for (const auto& c : cases) {
    nlohmann::json j = state_with_files().to_json();
    auto& apps = j["card_fs"]["applications"];
    for (auto& a : apps)
      if (a["name"] == "415050") c.spoil(a["files"]);
    persistent_state back;
    back.serial = "untouched";
    EXPECT_FALSE(back.from_json(j)) << c.what;
    EXPECT_EQ("untouched", back.serial) << c.what;
  }
}

}  // namespace
