// Object handles across changes by other processes, and data-object files
// that a killed writer left without their header. Another process is played
// through the token API of this one: it writes files and raises the change
// counter, as the module of another process does.
#include "p11_objects_env.h"

#include <algorithm>
#include <cstring>

namespace {

class P11ObjectHandles : public P11ObjectsTest {
 protected:
  CK_OBJECT_HANDLE token_data(CK_SESSION_HANDLE h, const std::string& label, const bytes& value) {
    tmpl_builder t;
    t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).text(CKA_LABEL, label).data(CKA_VALUE, value);
    return create(h, t);
  }

  void rsa_pair(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    tmpl_builder pt, vt;
    pt.ul(CKA_MODULUS_BITS, 1024).flag(CKA_TOKEN, true).flag(CKA_VERIFY, true);
    vt.flag(CKA_TOKEN, true).flag(CKA_SIGN, true).flag(CKA_PRIVATE, true);
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &m, pt.get(), pt.size(), vt.get(), vt.size(), pub, priv));
  }

  // A data-object file as the module writes it; `header` false leaves the
  // header zero, as a writer killed between value and header does.
  void write_file(const std::string& name, const bytes& value, bool header, ULONG rights = 0xFF) {
    HAPPLICATION a = module_app();
    std::string n = name;
    ASSERT_EQ(SAR_OK, SKF_CreateFile(a, &n[0], static_cast<ULONG>(52 + value.size()), rights, rights));
    bytes v = value;
    if (!v.empty()) {
      ASSERT_EQ(SAR_OK, SKF_WriteFile(a, &n[0], 52, v.data(), static_cast<ULONG>(v.size())));
    }
    if (!header) return;
    uint8_t h[52] = {};
    std::memcpy(h + 4, "other", 5);
    h[44] = 1;
    h[45] = rights == 0x10 ? 1 : 0;
    h[46] = 1;
    h[48] = static_cast<uint8_t>(value.size());
    ASSERT_EQ(SAR_OK, SKF_WriteFile(a, &n[0], 0, h, 52));
  }

  bool has_file(const std::string& name) {
    for (const auto& f : files())
      if (f.first == name) return true;
    return false;
  }

  bytes sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    bytes msg(20, 0x5A);
    bytes sig(128);
    CK_ULONG len = sig.size();
    if (C_SignInit(h, &m, key) != CKR_OK) return {};
    if (C_Sign(h, msg.data(), msg.size(), sig.data(), &len) != CKR_OK) return {};
    sig.resize(len);
    return sig;
  }

  static bool contains(const std::vector<CK_OBJECT_HANDLE>& v, CK_OBJECT_HANDLE o) {
    return std::find(v.begin(), v.end(), o) != v.end();
  }
};

TEST_F(P11ObjectHandles, UnchangedItemsKeepTheirHandlesWhenAnotherProcessWrites) {
  CK_SESSION_HANDLE h = user_session();
  const CK_OBJECT_HANDLE mine = token_data(h, "mine", bytes_of_text("my value"));
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(h, &pub, &priv);
  const std::vector<CK_OBJECT_HANDLE> before = find_all(h);
  ASSERT_TRUE(contains(before, mine) && contains(before, pub) && contains(before, priv));

  // Another process adds an object: the three keep their handles, the new
  // one gets its own.
  write_file("PUBOBJ9", bytes_of_text("theirs"), true);
  bump_cache_file();
  std::vector<CK_OBJECT_HANDLE> after = find_all(h);
  EXPECT_EQ(before.size() + 1, after.size());
  for (CK_OBJECT_HANDLE o : before) EXPECT_TRUE(contains(after, o)) << o;
  EXPECT_FALSE(sign(h, priv).empty());
  CK_OBJECT_HANDLE theirs = 0;
  for (CK_OBJECT_HANDLE o : after)
    if (!contains(before, o)) theirs = o;
  ASSERT_NE(0u, theirs);
  EXPECT_EQ(bytes_of_text("theirs"), attr(h, theirs, CKA_VALUE));

  // It rewrites its object in place: same handle, the new value.
  HAPPLICATION a = module_app();
  bytes v = bytes_of_text("THEIRS");
  ASSERT_EQ(SAR_OK, SKF_WriteFile(a, const_cast<char*>("PUBOBJ9"), 52, v.data(), 6));
  bump_cache_file();
  after = find_all(h);
  EXPECT_TRUE(contains(after, theirs));
  EXPECT_EQ(v, attr(h, theirs, CKA_VALUE));

  // It deletes the object this process made: only that handle goes.
  std::string mine_file;
  {
    const bytes f = attr(h, mine, VCOS_CKA_FILE_NAME);
    mine_file.assign(f.begin(), f.end());
  }
  ASSERT_EQ(SAR_OK, SKF_DeleteFile(a, &mine_file[0]));
  bump_cache_file();
  after = find_all(h);
  EXPECT_FALSE(contains(after, mine));
  CK_RV rv = CKR_OK;
  attr(h, mine, CKA_LABEL, &rv);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
  EXPECT_TRUE(contains(after, pub) && contains(after, priv) && contains(after, theirs));
  EXPECT_FALSE(sign(h, priv).empty());

  // It deletes the key pair's container: the pair's objects go with it.
  const std::string cont = [&] {
    const bytes c = attr(h, priv, VCOS_CKA_CONTAINER_NAME);
    return std::string(c.begin(), std::find(c.begin(), c.end(), 0));
  }();
  std::string cn = cont;
  ASSERT_EQ(SAR_OK, SKF_DeleteContainer(a, &cn[0]));
  bump_cache_file();
  after = find_all(h);
  EXPECT_FALSE(contains(after, pub) || contains(after, priv));
  EXPECT_TRUE(contains(after, theirs));
  attr(h, priv, CKA_LABEL, &rv);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
}

TEST_F(P11ObjectHandles, HalfWrittenFilesAreNeitherListedNorKept) {
  CK_SESSION_HANDLE h = user_session();
  const CK_OBJECT_HANDLE whole = token_data(h, "whole", bytes_of_text("whole value"));
  struct orphan {
    const char* name;
    ULONG rights;
  };
  const orphan orphans[] = {{"PUBOBJ5", 0xFF}, {"PUBOBJ6_ab", 0xFF}, {"PRIOBJ7", 0x10}};
  for (const orphan& o : orphans) write_file(o.name, bytes_of_text("cut short"), false, o.rights);
  bump_cache_file();
  const std::vector<CK_OBJECT_HANDLE> all = find_all(h);
  ASSERT_EQ(std::vector<CK_OBJECT_HANDLE>{whole}, all);
  // Never a session object: every object of the list is a token object.
  EXPECT_EQ(bytes{1}, attr(h, whole, CKA_TOKEN));
  for (const orphan& o : orphans) EXPECT_FALSE(has_file(o.name)) << o.name;
  // A complete file of another process is not touched.
  write_file("PUBOBJ8", bytes_of_text("complete"), true);
  bump_cache_file();
  EXPECT_EQ(2u, find_all(h).size());
  EXPECT_TRUE(has_file("PUBOBJ8"));
}

TEST_F(P11ObjectHandles, AFullTokenAnswersDeviceMemoryAndKeepsWhatItHas) {
  CK_SESSION_HANDLE h = user_session();
  std::vector<CK_OBJECT_HANDLE> made;
  CK_RV rv = CKR_OK;
  for (int i = 0; i < 200 && rv == CKR_OK; ++i) {
    tmpl_builder t;
    t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).data(CKA_VALUE, bytes(16, static_cast<uint8_t>(i)));
    CK_OBJECT_HANDLE o = 0;
    rv = C_CreateObject(h, t.get(), t.size(), &o);
    if (rv == CKR_OK) made.push_back(o);
  }
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(CKR_DEVICE_MEMORY, rv) << std::hex << rv;
  // Nothing half-made is left, and every object made is still whole.
  EXPECT_EQ(made.size(), find_all(h).size());
  restart_module();
  h = user_session();
  const std::vector<CK_OBJECT_HANDLE> back = find_all(h);
  ASSERT_EQ(made.size(), back.size());
  for (CK_OBJECT_HANDLE o : back) EXPECT_EQ(16u, attr(h, o, CKA_VALUE).size());
  // Destroying one makes room for one.
  ASSERT_EQ(CKR_OK, C_DestroyObject(h, back.front()));
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).data(CKA_VALUE, bytes(16, 1));
  CK_OBJECT_HANDLE o = 0;
  EXPECT_EQ(CKR_OK, C_CreateObject(h, t.get(), t.size(), &o));
}

}  // namespace

// Another process renames a key (its attribute record changes and the
// change counter moves): the kept handle shows the new label and ID.
TEST_F(P11ObjectHandles, ALabelAndIdChangedByAnotherProcessReachTheKeptHandle) {
  CK_SESSION_HANDLE h = user_session();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  rsa_pair(h, &pub, &priv);
  auto set_label_id = [&](const std::string& label, const bytes& id) {
    CK_ATTRIBUTE a[2] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                         {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(h, priv, a, 2));
  };
  auto record_file = [&]() {
    for (const auto& f : files())
      if (f.first.rfind("P11ATTR", 0) == 0) return f;
    return std::pair<std::string, ULONG>{};
  };
  HAPPLICATION a = module_app();

  // The record as the other process leaves it: label "theirs", ID 77.
  set_label_id("theirs", bytes{0x77});
  const auto theirs = record_file();
  ASSERT_FALSE(theirs.first.empty());
  bytes content(theirs.second);
  ULONG got = theirs.second;
  std::string name = theirs.first;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(a, &name[0], 0, theirs.second, content.data(), &got));

  // This process names the key otherwise; then the other process's record
  // replaces its own.
  set_label_id("mine", bytes{0x01});
  std::string now = record_file().first;
  ASSERT_FALSE(now.empty());
  ASSERT_EQ(SAR_OK, SKF_DeleteFile(a, &now[0]));
  ASSERT_EQ(SAR_OK, SKF_CreateFile(a, &name[0], theirs.second, 0xFF, 0xFF));
  ASSERT_EQ(SAR_OK, SKF_WriteFile(a, &name[0], 0, content.data(), got));
  bump_cache_file();

  const std::vector<CK_OBJECT_HANDLE> after = find_all(h);
  ASSERT_TRUE(contains(after, priv));
  EXPECT_EQ(bytes_of_text("theirs"), attr(h, priv, CKA_LABEL));
  EXPECT_EQ(bytes{0x77}, attr(h, priv, CKA_ID));
  EXPECT_FALSE(sign(h, priv).empty());
}
