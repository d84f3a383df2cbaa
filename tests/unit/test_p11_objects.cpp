// PKCS#11 objects through the module against the in-process virtual token:
// default templates, reading attributes, the access rules by session type,
// changing attributes, matching and searching, and the attribute list's
// serialised form.
#include "p11_objects_env.h"

#include <cstring>
#include <functional>

#include "pkcs11/pkcs11_attribute.h"

namespace {

using rx::p11::pkcs11_attribute_mgr;

class P11Objects : public P11ObjectsTest {};

TEST_F(P11Objects, EachClassGetsItsDefaultsUnderTheTemplate) {
  CK_SESSION_HANDLE h = open(0);
  struct row {
    CK_OBJECT_CLASS cls;
    const char* label;
    CK_ATTRIBUTE_TYPE present;  // an attribute only the defaults give
  };
  const row rows[] = {
      {CKO_DATA, "A data object", CKA_APPLICATION},
      {CKO_CERTIFICATE, "A certificate object", CKA_TRUSTED},
      {CKO_PUBLIC_KEY, "A public object", CKA_VERIFY_RECOVER},
      {CKO_PRIVATE_KEY, "A private object", CKA_ALWAYS_AUTHENTICATE},
      {CKO_SECRET_KEY, "A secret object", CKA_WRAP_WITH_TRUSTED},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    tmpl_builder t;
    t.ul(CKA_CLASS, r.cls);
    if (r.cls == CKO_CERTIFICATE) t.data(CKA_VALUE, {0x30, 0x00});
    if (r.cls == CKO_PUBLIC_KEY) t.data(CKA_MODULUS, bytes(128, 0xC1)).data(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    if (r.cls == CKO_PRIVATE_KEY) t.data(CKA_MODULUS, bytes(128, 0xC1)).data(CKA_PRIVATE_EXPONENT, {3});
    if (r.cls == CKO_SECRET_KEY) t.ul(CKA_KEY_TYPE, CKK_AES).data(CKA_VALUE, bytes(16, 7));
    // Private keys are private objects: only a user session may make them.
    CK_SESSION_HANDLE s = r.cls == CKO_PRIVATE_KEY ? user_session() : h;
    CK_OBJECT_HANDLE o = create(s, t);
    ASSERT_NE(0u, o);
    bytes label = attr(s, o, CKA_LABEL);
    // Labels are held with their NUL.
    EXPECT_EQ(std::strlen(r.label) + 1, label.size());
    EXPECT_STREQ(r.label, reinterpret_cast<const char*>(label.data()));
    EXPECT_EQ(r.cls, attr_ulong(s, o, CKA_CLASS));
    CK_RV rv = CKR_OK;
    attr(s, o, r.present, &rv);
    EXPECT_EQ(CKR_OK, rv);
    EXPECT_EQ(CKR_OK, C_DestroyObject(s, o));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(s, o));
  }
  // Classes without defaults cannot be made; neither can a template
  // without a class.
  tmpl_builder hw;
  hw.ul(CKA_CLASS, CKO_HW_FEATURE);
  create(h, hw, CKR_TEMPLATE_INCOMPLETE);
  tmpl_builder none;
  none.text(CKA_LABEL, "x");
  create(h, none, CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(P11Objects, VerifierTemplatesOnCreation) {
  CK_SESSION_HANDLE h = user_session();
  struct row {
    const char* what;
    CK_RV want;
    std::function<void(tmpl_builder&)> fill;
  };
  const row rows[] = {
      {"certificate without value", CKR_TEMPLATE_INCOMPLETE,
       [](tmpl_builder& t) { t.ul(CKA_CLASS, CKO_CERTIFICATE); }},
      {"RSA public key without exponent", CKR_TEMPLATE_INCOMPLETE,
       [](tmpl_builder& t) { t.ul(CKA_CLASS, CKO_PUBLIC_KEY).data(CKA_MODULUS, {1}); }},
      {"SM2 public key needs no modulus", CKR_OK,
       [](tmpl_builder& t) { t.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_SM2); }},
      {"RSA private key without private exponent", CKR_TEMPLATE_INCOMPLETE,
       [](tmpl_builder& t) { t.ul(CKA_CLASS, CKO_PRIVATE_KEY).data(CKA_MODULUS, {1}); }},
      {"secret key without value", CKR_TEMPLATE_INCOMPLETE,
       [](tmpl_builder& t) { t.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_AES); }},
      {"secret key with CKA_LOCAL", CKR_TEMPLATE_INCONSISTENT,
       [](tmpl_builder& t) {
         t.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_AES).data(CKA_VALUE, bytes(16)).flag(CKA_LOCAL, true);
       }},
      {"value pointer missing", CKR_ATTRIBUTE_VALUE_INVALID,
       [](tmpl_builder& t) {
         t.ul(CKA_CLASS, CKO_DATA).raw(CKA_VALUE, nullptr, 0);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tmpl_builder t;
    r.fill(t);
    if (std::string(r.what) == "value pointer missing") {
      t.get()[1].pValue = nullptr;
      t.get()[1].ulValueLen = 5;
    }
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(r.want, C_CreateObject(h, t.get(), t.size(), &o));
  }
}

TEST_F(P11Objects, ReadingFollowsTheLengthProtocol) {
  CK_SESSION_HANDLE h = user_session();
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY)
      .data(CKA_MODULUS, bytes(128, 0xAB))
      .data(CKA_PRIVATE_EXPONENT, bytes(128, 0x11))
      .ul4(CKA_MODULUS_BITS, 1024);
  CK_OBJECT_HANDLE o = create(h, t);
  ASSERT_NE(0u, o);
  // A 4-byte CK_ULONG entry is held as 8 bytes.
  EXPECT_EQ(1024u, attr_ulong(h, o, CKA_MODULUS_BITS));
  uint8_t small[4], big[256];
  CK_ATTRIBUTE q[] = {
      {CKA_MODULUS, nullptr, 0},                    // length only
      {CKA_PRIVATE_EXPONENT, big, sizeof big},      // sensitive
      {CKA_EC_POINT, big, sizeof big},              // missing
      {CKA_MODULUS, small, sizeof small},           // too short
      {CKA_MODULUS_BITS, big, sizeof big},          // fits
  };
  // Every entry is processed; the result is the last error met.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(h, o, q, 5));
  EXPECT_EQ(128u, q[0].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[1].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[2].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[3].ulValueLen);
  EXPECT_EQ(8u, q[4].ulValueLen);
  CK_ATTRIBUTE s[] = {{CKA_PRIVATE_EXPONENT, big, sizeof big}, {CKA_LABEL, big, sizeof big}};
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, C_GetAttributeValue(h, o, s, 2));
  EXPECT_EQ(17u, s[1].ulValueLen);  // "A private object" and its NUL
  CK_ULONG size = 0;
  ASSERT_EQ(CKR_OK, C_GetObjectSize(h, o, &size));
  EXPECT_GT(size, 128u + 128u);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(h, o + 1000, s, 2));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetAttributeValue(h, o, nullptr, 2));
}

// Session types: 0 RO public, 1 RW public, 2 RO user, 3 RW user, 4 RW SO.
TEST_F(P11Objects, AccessRulesBySessionType) {
  rx::p11::pkcs11_object::ptr objs[4];
  const CK_BBOOL tf[2] = {CK_FALSE, CK_TRUE};
  for (int token = 0; token < 2; ++token) {
    for (int priv = 0; priv < 2; ++priv) {
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, const_cast<CK_BBOOL*>(&tf[token]), 1},
                          {CKA_PRIVATE, const_cast<CK_BBOOL*>(&tf[priv]), 1}};
      CK_RV rv;
      objs[token * 2 + priv] = rx::p11::pkcs11_object::create_object(1, t, 3, &rv);
      ASSERT_TRUE(objs[token * 2 + priv]);
    }
  }
  // Rows: session type; columns: object type 1..4 (session public,
  // session private, token public, token private).
  const char* see[5] = {"1010", "1010", "1111", "1111", "1010"};
  const char* change[5] = {"1000", "1010", "1100", "1111", "1010"};
  for (int st = 0; st < 5; ++st) {
    for (int ot = 0; ot < 4; ++ot) {
      SCOPED_TRACE("session type " + std::to_string(st) + ", object type " + std::to_string(ot + 1));
      EXPECT_EQ(objs[ot]->get_object_type(), ot + 1);
      EXPECT_EQ(see[st][ot] == '1', objs[ot]->is_access_allowed(st));
      EXPECT_EQ(change[st][ot] == '1', objs[ot]->is_change_allowed(st));
    }
  }
  // Through the module: a read-only public session cannot create a token
  // object, and a private one does not exist for it.
  CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true);
  create(ro, t, CKR_SESSION_READ_ONLY);
  CK_SESSION_HANDLE rw = user_session();
  tmpl_builder p;
  p.ul(CKA_CLASS, CKO_DATA).flag(CKA_PRIVATE, true);
  CK_OBJECT_HANDLE o = create(rw, p);
  ASSERT_EQ(CKR_OK, C_Logout(rw));
  CK_RV rv = CKR_OK;
  attr(ro, o, CKA_LABEL, &rv);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
  EXPECT_TRUE(find_all(ro).empty());
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(ro, o));
}

TEST_F(P11Objects, SettingAttributes) {
  CK_SESSION_HANDLE h = user_session();
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_SM2).text(CKA_LABEL, "k");
  CK_OBJECT_HANDLE o = create(h, t);
  struct row {
    const char* what;
    CK_ATTRIBUTE_TYPE type;
    bytes value;
    CK_RV want;
  };
  const row rows[] = {
      {"label", CKA_LABEL, bytes_of_text("new"), CKR_OK},
      {"sensitive stays true", CKA_SENSITIVE, {0}, CKR_ATTRIBUTE_READ_ONLY},
      {"class is not modifiable", CKA_CLASS, bytes(8, 0), CKR_ATTRIBUTE_READ_ONLY},
      {"modifiable cannot become true outside SO", CKA_MODIFIABLE, {1}, CKR_ATTRIBUTE_READ_ONLY},
      {"a sensitive value", CKA_PRIVATE_EXPONENT, {1}, CKR_ATTRIBUTE_READ_ONLY},
      {"extractable to true while false", CKA_EXTRACTABLE, {1}, CKR_ATTRIBUTE_READ_ONLY},
      {"modifiable to false", CKA_MODIFIABLE, {0}, CKR_OK},
      {"then nothing changes", CKA_LABEL, bytes_of_text("again"), CKR_ATTRIBUTE_READ_ONLY},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    CK_ATTRIBUTE a{r.type, const_cast<uint8_t*>(r.value.data()), r.value.size()};
    EXPECT_EQ(r.want, C_SetAttributeValue(h, o, &a, 1));
  }
  EXPECT_EQ(bytes_of_text("new"), attr(h, o, CKA_LABEL));
  // The value of a data object that is not extractable: information
  // sensitive.
  tmpl_builder s;
  s.ul(CKA_CLASS, CKO_DATA).data(CKA_VALUE, bytes(16, 1)).flag(CKA_EXTRACTABLE, false);
  CK_OBJECT_HANDLE k = create(h, s);
  bytes v(16, 2);
  CK_ATTRIBUTE a{CKA_VALUE, v.data(), v.size()};
  EXPECT_EQ(CKR_INFORMATION_SENSITIVE, C_SetAttributeValue(h, k, &a, 1));
}

TEST_F(P11Objects, MatchingRulesAndPaging) {
  CK_SESSION_HANDLE h = open(0);
  // Five session data objects with a 4-byte label, an ID and an OID.
  for (int i = 0; i < 5; ++i) {
    tmpl_builder t;
    t.ul(CKA_CLASS, CKO_DATA)
        .raw(CKA_LABEL, reinterpret_cast<const uint8_t*>("abcd"), 5)
        .data(CKA_ID, i == 0 ? bytes{1, 2, 3} : bytes{1, 2, 3, static_cast<uint8_t>(i)})
        .data(CKA_OBJECT_ID, {6, 3, 0x2A, 3, 4});
    create(h, t);
  }
  tmpl_builder other;
  other.ul(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "abcde").data(CKA_ID, {1, 2, 3, 4, 5});
  create(h, other);
  struct row {
    const char* what;
    std::function<void(tmpl_builder&)> fill;
    size_t found;
  };
  const row rows[] = {
      // One byte more: the stored NUL, or any byte ("abcde").
      {"label without NUL", [](tmpl_builder& t) { t.text(CKA_LABEL, "abcd"); }, 6},
      {"label with NUL", [](tmpl_builder& t) { t.raw(CKA_LABEL, reinterpret_cast<const uint8_t*>("abcd"), 5); }, 5},
      {"ID of 3 bytes: same or one more byte", [](tmpl_builder& t) { t.data(CKA_ID, {1, 2, 3}); }, 5},
      {"ID of 4 bytes", [](tmpl_builder& t) { t.data(CKA_ID, {1, 2, 3, 4}); }, 2},
      {"OID prefix", [](tmpl_builder& t) { t.data(CKA_OBJECT_ID, {6, 3}); }, 5},
      {"class given in 4 bytes", [](tmpl_builder& t) { t.ul4(CKA_CLASS, CKO_DATA); }, 6},
      {"class with junk above 4 bytes", [](tmpl_builder& t) {
         const uint8_t v[8] = {0, 0, 0, 0, 1, 0, 0, 0};
         t.raw(CKA_CLASS, v, 8);
       }, 0},
      {"secret-key class does not filter", [](tmpl_builder& t) { t.ul(CKA_CLASS, CKO_SECRET_KEY); }, 6},
      {"nothing matches", [](tmpl_builder& t) { t.text(CKA_LABEL, "zz"); }, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tmpl_builder t;
    r.fill(t);
    EXPECT_EQ(r.found, find(h, t).size());
  }
  // Room for 2 handles over 5 matches: 2, 2, 1, 0.
  tmpl_builder t;
  t.raw(CKA_LABEL, reinterpret_cast<const uint8_t*>("abcd"), 5);
  ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t.get(), t.size()));
  CK_OBJECT_HANDLE buf[2];
  CK_ULONG n = 0;
  std::vector<CK_ULONG> counts;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(CKR_OK, C_FindObjects(h, buf, 2, &n));
    counts.push_back(n);
  }
  EXPECT_EQ((std::vector<CK_ULONG>{2, 2, 1, 0}), counts);
  EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, buf, 2, &n));
  // Session objects go with their session.
  ASSERT_EQ(CKR_OK, C_CloseSession(h));
  EXPECT_TRUE(find_all(open(0)).empty());
}

TEST_F(P11Objects, AHandleHeldByAnOperationOutlivesAReload) {
  CK_SESSION_HANDLE a = user_session();
  CK_SESSION_HANDLE b = open(0);
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).text(CKA_LABEL, "kept").data(CKA_VALUE, bytes(40, 9));
  CK_OBJECT_HANDLE o = create(a, t);
  ASSERT_NE(0u, o);
  // An operation of session a holds the object, and a's search is open.
  std::shared_ptr<rx::p11::pkcs11_object> held = rx::p11::g_pkcs11_core.find_object(a, o);
  ASSERT_TRUE(held);
  tmpl_builder all;
  ASSERT_EQ(CKR_OK, C_FindObjectsInit(a, all.get(), 0));
  // Another process deletes the object's file and raises the counter;
  // session b's search reloads. (An object whose file stays keeps its
  // handle across a reload.)
  const bytes file = attr(a, o, VCOS_CKA_FILE_NAME);
  std::string name(file.begin(), file.end());
  ASSERT_EQ(SAR_OK, SKF_DeleteFile(module_app(), &name[0]));
  bump_cache_file();
  auto found = find_all(b);
  EXPECT_TRUE(found.empty());
  // The old handle no longer resolves; the held object is still whole.
  CK_RV rv = CKR_OK;
  attr(a, o, CKA_LABEL, &rv);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
  EXPECT_FALSE(held->is_live());
  EXPECT_EQ(bytes(40, 9), held->get_bytes(CKA_VALUE));
  // a's search skips what left the list.
  CK_OBJECT_HANDLE buf[8];
  CK_ULONG n = 9;
  ASSERT_EQ(CKR_OK, C_FindObjects(a, buf, 8, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(CKR_OK, C_FindObjectsFinal(a));
}

TEST(P11AttributeList, SerialisedFormRoundTripsAndRefusesTruncation) {
  pkcs11_attribute_mgr m;
  const CK_ULONG cls = CKO_DATA;
  m.create_attribute(CKA_CLASS, &cls, 4);  // held in 8 bytes
  m.create_attribute(CKA_LABEL, "ab", 3);
  m.create_attribute(CKA_VALUE, nullptr, 0);
  EXPECT_EQ(8u + 8 + 8 + 3 + 8, m.get_attributes_size());
  size_t len = 0;
  ASSERT_EQ(CKR_OK, m.serialize(nullptr, &len));
  bytes buf(len);
  size_t small = len - 1;
  EXPECT_EQ(CKR_DATA_LEN_RANGE, m.serialize(buf.data(), &small));
  EXPECT_EQ(len, small);
  ASSERT_EQ(CKR_OK, m.serialize(buf.data(), &len));
  const bytes head = {0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(head, bytes(buf.begin(), buf.begin() + 16));
  pkcs11_attribute_mgr back;
  ASSERT_EQ(CKR_OK, back.deserialize(buf.data(), buf.size()));
  ASSERT_EQ(3u, back.get_all_attributes().size());
  EXPECT_EQ(bytes({'a', 'b', 0}), back.find_attribute(CKA_LABEL)->bytes());
  // An attribute that runs past the end, or a length field cut short.
  pkcs11_attribute_mgr bad;
  EXPECT_EQ(CKR_DATA_LEN_RANGE, bad.deserialize(buf.data(), buf.size() - 1));
  EXPECT_EQ(CKR_DATA_LEN_RANGE, bad.deserialize(buf.data(), 6));
  EXPECT_TRUE(bad.get_all_attributes().empty());
}

TEST(P11AttributeNames, TablesNameClassesAndAttributes) {
  EXPECT_EQ(CKO_DATA, object_types[0].type);
  EXPECT_STREQ("VCOS_CKO_MSCONTAINER", object_types[8].name);
  EXPECT_STREQ("CKA_CLASS", attribute_types[0].name);
  EXPECT_EQ(VCOS_CKA_APP_NAME, attribute_types[102].type);
  EXPECT_EQ(0x84000020UL, g_CKK_SM2);
  EXPECT_EQ(0x80000069UL, g_CKA_SM2SIGN_ZA);
}

}  // namespace
