// Labels, IDs and the other attributes callers set on container keys and
// certificates: kept in the attribute record on the token, read back by a
// fresh module (as another process would), safe against interrupted
// writes, and bounded when read. Also the public key of a pair that
// outlives its private key.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "p11_objects_env.h"
#include "pkcs11/pkcs11_attr_record.h"

namespace {

using rx::p11::attr_record;
using rx::p11::attr_record_entry;

// ---- the file format alone ----

attr_record sample_record() {
  attr_record rec;
  rec.generation = 7;
  attr_record_entry e;
  e.container = "cont_00112233445566778899";
  e.cls = CKO_PRIVATE_KEY;
  e.usage = 1;
  e.attrs.emplace_back(CKA_LABEL, bytes_of_text("mykey"));
  e.attrs.emplace_back(CKA_ID, bytes{0x42, 0x42});
  rec.entries.push_back(e);
  e.cls = CKO_CERTIFICATE;
  e.attrs = {{CKA_LABEL, bytes_of_text("c")}, {CKA_SUBJECT, bytes(300, 0x30)}};
  rec.entries.push_back(e);
  return rec;
}

TEST(P11AttrRecordFormat, RoundTripKeepsEveryEntry) {
  bytes file;
  ASSERT_TRUE(rx::p11::encode_attr_record(sample_record(), &file));
  attr_record back;
  ASSERT_TRUE(rx::p11::decode_attr_record(file.data(), file.size(), &back));
  EXPECT_EQ(7u, back.generation);
  ASSERT_EQ(2u, back.entries.size());
  EXPECT_EQ(sample_record().entries[0].attrs, back.entries[0].attrs);
  EXPECT_EQ(sample_record().entries[1].attrs, back.entries[1].attrs);
  EXPECT_EQ(CKO_CERTIFICATE, back.entries[1].cls);
  // A file of the token may be longer than the record (never shorter).
  file.resize(file.size() + 10, 0);
  EXPECT_TRUE(rx::p11::decode_attr_record(file.data(), file.size(), &back));
}

TEST(P11AttrRecordFormat, EncodingRefusesWhatCouldNotBeReadBack) {
  struct row {
    const char* what;
    void (*edit)(attr_record&);
  } rows[] = {
      {"empty container name", [](attr_record& r) { r.entries[0].container.clear(); }},
      {"65-byte container name", [](attr_record& r) { r.entries[0].container.assign(65, 'x'); }},
      {"NUL in the name", [](attr_record& r) { r.entries[0].container[3] = '\0'; }},
      {"value above the bound",
       [](attr_record& r) { r.entries[0].attrs[0].second.assign(1025, 'a'); }},
      {"type not recorded", [](attr_record& r) { r.entries[0].attrs[0].first = CKA_PRIVATE_EXPONENT; }},
      {"class", [](attr_record& r) { r.entries[0].cls = CKO_DATA; }},
      {"key usage", [](attr_record& r) { r.entries[0].usage = 3; }},
      {"file above 64 KiB",
       [](attr_record& r) {
         for (int i = 0; i < 80; ++i) {
           attr_record_entry e = r.entries[1];
           e.container = "c" + std::to_string(i);
           e.attrs = {{CKA_SUBJECT, bytes(1000, 1)}};
           r.entries.push_back(e);
         }
       }},
  };
  for (const row& r : rows) {
    attr_record rec = sample_record();
    r.edit(rec);
    bytes file;
    EXPECT_FALSE(rx::p11::encode_attr_record(rec, &file)) << r.what;
  }
}

// Rewrites the digest so that only the edited field is wrong.
void reseal(bytes& f) {
  const size_t body = f.size() - 44;
  unsigned int n = 0;
  EVP_Digest(f.data() + 44, body, f.data() + 12, &n, EVP_sha256(), nullptr);
}

TEST(P11AttrRecordFormat, DecodingRefusesDamagedFiles) {
  bytes good;
  ASSERT_TRUE(rx::p11::encode_attr_record(sample_record(), &good));
  // Offsets in the body: name length at 0, name 1..25, class 26, usage 27,
  // flags 28, list length 29..30, first attribute type 31, its length 35.
  constexpr size_t b = 44;
  struct row {
    const char* what;
    void (*edit)(bytes&);
    bool reseal;
  } rows[] = {
      {"all zero (created, never written)", [](bytes& f) { std::fill(f.begin(), f.end(), 0); }, false},
      {"header missing", [](bytes& f) { std::fill(f.begin(), f.begin() + 44, 0); }, false},
      {"cut short", [](bytes& f) { f.resize(f.size() - 1); }, false},
      {"shorter than a header", [](bytes& f) { f.resize(20); }, false},
      {"a body byte changed", [](bytes& f) { f[60] ^= 1; }, false},
      {"body length past the file", [](bytes& f) { f[8] = 0xFF; f[9] = 0xFF; }, false},
      {"wrong magic", [](bytes& f) { f[3] = '2'; }, false},
      {"name length 0", [](bytes& f) { f[b] = 0; }, true},
      {"name length past the body", [](bytes& f) { f[b] = 200; }, true},
      {"class 0", [](bytes& f) { f[b + 26] = 0; }, true},
      {"key usage 0", [](bytes& f) { f[b + 27] = 0; }, true},
      {"list length past the body", [](bytes& f) { f[b + 29] = 0xFF; f[b + 30] = 0xFF; }, true},
      {"attribute length past its list", [](bytes& f) { f[b + 35] = 0x70; }, true},
      {"attribute length above the bound", [](bytes& f) { f[b + 35] = 0x01; f[b + 36] = 0x10; }, true},
      {"attribute type not recorded", [](bytes& f) { f[b + 31] = 0x22; }, true},
      // The first entry is 54 bytes (31 before its list, 13 + 10 in it):
      // the second one's class made the first one's.
      {"two entries for one item", [](bytes& f) { f[b + 54 + 26] = CKO_PRIVATE_KEY; }, true},
  };
  for (const row& r : rows) {
    bytes f = good;
    r.edit(f);
    if (r.reseal) reseal(f);
    attr_record rec;
    EXPECT_FALSE(rx::p11::decode_attr_record(f.data(), f.size(), &rec)) << r.what;
  }
}

// ---- through the module and the virtual token ----

class P11AttrRecord : public P11ObjectsTest {
 protected:
  CK_MECHANISM gen_{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};

  void generate(CK_SESSION_HANDLE s, const std::string& id, const std::string& label,
                CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv, bool sm2 = false) {
    tmpl_builder p, v;
    p.flag(CKA_TOKEN, true).flag(CKA_VERIFY, true);
    if (!sm2) p.ul(CKA_MODULUS_BITS, 1024);
    v.flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true).flag(CKA_SIGN, true);
    if (!id.empty()) p.text(CKA_ID, id), v.text(CKA_ID, id);
    if (!label.empty()) p.text(CKA_LABEL, label), v.text(CKA_LABEL, label);
    CK_MECHANISM sm2_gen{CKM_SM2, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(s, sm2 ? &sm2_gen : &gen_, p.get(), p.size(), v.get(),
                                        v.size(), pub, priv));
  }

  // The one object of the class with that ID, or 0.
  CK_OBJECT_HANDLE by_id(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& id) {
    tmpl_builder t;
    t.ul(CKA_CLASS, cls).text(CKA_ID, id);
    const std::vector<CK_OBJECT_HANDLE> f = find(s, t);
    EXPECT_LE(f.size(), 1u) << id;
    return f.empty() ? 0 : f[0];
  }

  std::string text_of(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    const bytes v = attr(s, o, t);
    return std::string(v.begin(), v.end());
  }

  std::vector<std::string> record_files() {
    std::vector<std::string> out;
    for (auto& f : files())
      if (f.first.rfind("P11ATTR", 0) == 0) out.push_back(f.first);
    return out;
  }

  bytes read_whole(const std::string& name) {
    HAPPLICATION a = module_app();
    FILEATTRIBUTE fa{};
    std::string n = name;
    EXPECT_EQ(SAR_OK, SKF_GetFileInfo(a, &n[0], &fa));
    bytes b(fa.FileSize);
    ULONG got = fa.FileSize;
    EXPECT_EQ(SAR_OK, SKF_ReadFile(a, &n[0], 0, fa.FileSize, b.data(), &got));
    return b;
  }

  void put_file(const std::string& name, const bytes& content) {
    HAPPLICATION a = module_app();
    std::string n = name;
    ASSERT_EQ(SAR_OK, SKF_CreateFile(a, &n[0], static_cast<ULONG>(content.size()), 0xFF, 0xFF));
    ASSERT_EQ(SAR_OK, SKF_WriteFile(a, &n[0], 0, const_cast<BYTE*>(content.data()),
                                    static_cast<ULONG>(content.size())));
  }

  bytes sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech = CKM_SHA256_RSA_PKCS) {
    CK_MECHANISM m{mech, nullptr, 0};
    uint8_t msg[] = "attribute record";
    EXPECT_EQ(CKR_OK, C_SignInit(s, &m, key));
    uint8_t sig[256];
    CK_ULONG n = sizeof sig;
    EXPECT_EQ(CKR_OK, C_Sign(s, msg, sizeof msg, sig, &n));
    return bytes(sig, sig + n);
  }

  CK_RV verify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const bytes& sig,
               CK_MECHANISM_TYPE mech = CKM_SHA256_RSA_PKCS) {
    CK_MECHANISM m{mech, nullptr, 0};
    uint8_t msg[] = "attribute record";
    if (CK_RV rv = C_VerifyInit(s, &m, key)) return rv;
    return C_Verify(s, msg, sizeof msg, const_cast<uint8_t*>(sig.data()),
                    static_cast<CK_ULONG>(sig.size()));
  }
};

TEST_F(P11AttrRecord, LabelsAndIdsOfKeysAndCertificatesReachAFreshModule) {
  CK_SESSION_HANDLE s = user_session();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  generate(s, "4242", "mykey", &pub, &priv);
  // A certificate with the key's ID joins its container and keeps its own
  // label; one with a new ID gets a container of its own.
  EVP_PKEY* k = EVP_RSA_gen(1024);
  const bytes der = make_cert(k, "record test", "20250101000000Z", "20350101000000Z");
  EVP_PKEY_free(k);
  tmpl_builder c1, c2;
  c1.ul(CKA_CLASS, CKO_CERTIFICATE).flag(CKA_TOKEN, true).data(CKA_VALUE, der).text(CKA_ID, "4242")
      .text(CKA_LABEL, "keycert");
  c2.ul(CKA_CLASS, CKO_CERTIFICATE).flag(CKA_TOKEN, true).data(CKA_VALUE, der).text(CKA_ID, "4201")
      .text(CKA_LABEL, "c");
  create(s, c1);
  create(s, c2);
  EXPECT_EQ(2u, containers().size());
  EXPECT_EQ(1u, record_files().size());

  restart_module();
  s = user_session();
  priv = by_id(s, CKO_PRIVATE_KEY, "4242");
  pub = by_id(s, CKO_PUBLIC_KEY, "4242");
  const CK_OBJECT_HANDLE cert = by_id(s, CKO_CERTIFICATE, "4242");
  const CK_OBJECT_HANDLE cert2 = by_id(s, CKO_CERTIFICATE, "4201");
  ASSERT_NE(0u, priv);
  ASSERT_NE(0u, pub);
  ASSERT_NE(0u, cert);
  ASSERT_NE(0u, cert2);
  EXPECT_EQ("mykey", text_of(s, priv, CKA_LABEL));
  EXPECT_EQ("mykey", text_of(s, pub, CKA_LABEL));
  EXPECT_EQ("keycert", text_of(s, cert, CKA_LABEL));
  EXPECT_EQ("c", text_of(s, cert2, CKA_LABEL));
  // The recorded pair still works as a pair.
  EXPECT_EQ(CKR_OK, verify(s, pub, sign(s, priv)));

  // Changes are recorded too.
  tmpl_builder ch;
  ch.text(CKA_LABEL, "renamed").text(CKA_ID, "77");
  ASSERT_EQ(CKR_OK, C_SetAttributeValue(s, priv, ch.get(), ch.size()));
  tmpl_builder ch2;
  ch2.text(CKA_LABEL, "c2");
  ASSERT_EQ(CKR_OK, C_SetAttributeValue(s, cert2, ch2.get(), ch2.size()));
  restart_module();
  s = user_session();
  priv = by_id(s, CKO_PRIVATE_KEY, "77");
  ASSERT_NE(0u, priv);
  EXPECT_EQ("renamed", text_of(s, priv, CKA_LABEL));
  EXPECT_EQ(0u, by_id(s, CKO_PRIVATE_KEY, "4242"));
  // The public key kept what it was given.
  pub = by_id(s, CKO_PUBLIC_KEY, "4242");
  ASSERT_NE(0u, pub);
  EXPECT_EQ("mykey", text_of(s, pub, CKA_LABEL));
  EXPECT_EQ("c2", text_of(s, by_id(s, CKO_CERTIFICATE, "4201"), CKA_LABEL));
  EXPECT_EQ(1u, record_files().size());
}

TEST_F(P11AttrRecord, ItemsWithoutARecordShowTheirContainer) {
  // A key pair made through the token API: no record.
  HAPPLICATION a = module_app();
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(a, USER_TYPE, const_cast<char*>("user-pin-1"), nullptr));
  HCONTAINER h = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(a, const_cast<char*>("tokenapi"), &h));
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(h, 1024, &blob));
  SKF_CloseContainer(h);
  restart_module();
  CK_SESSION_HANDLE s = user_session();
  tmpl_builder t;
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY);
  const std::vector<CK_OBJECT_HANDLE> keys = find(s, t);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ("tokenapi", text_of(s, keys[0], CKA_LABEL));
  // The ID stays the container's, the same on both halves.
  const bytes id = attr(s, keys[0], CKA_ID);
  EXPECT_EQ(bytes({'t', 'o', 'k', 'e', 'n', 'a', 'p', 'i', 0, 'S'}), id);
  tmpl_builder pt;
  pt.ul(CKA_CLASS, CKO_PUBLIC_KEY).data(CKA_ID, id);
  const std::vector<CK_OBJECT_HANDLE> pubs = find(s, pt);
  ASSERT_EQ(1u, pubs.size());
  EXPECT_EQ("tokenapi", text_of(s, pubs[0], CKA_LABEL));
  // Nothing was written for it.
  EXPECT_TRUE(record_files().empty());

  // A label given later is recorded; the ID follows the pair.
  tmpl_builder ch;
  ch.text(CKA_LABEL, "named later");
  ASSERT_EQ(CKR_OK, C_SetAttributeValue(s, keys[0], ch.get(), ch.size()));
  restart_module();
  s = user_session();
  const std::vector<CK_OBJECT_HANDLE> again = find(s, t);
  ASSERT_EQ(1u, again.size());
  EXPECT_EQ("named later", text_of(s, again[0], CKA_LABEL));
  EXPECT_EQ(id, attr(s, again[0], CKA_ID));
}

TEST_F(P11AttrRecord, AnInterruptedWriteNeverCostsWhatWasThere) {
  CK_SESSION_HANDLE s = user_session();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  generate(s, "01", "before", &pub, &priv);
  // What a write cut off at each step leaves under the name not in use,
  // made from the good record.
  struct row {
    const char* what;
    bytes (*leftover)(const bytes& good);
  } rows[] = {
      {"created, nothing written yet", [](const bytes& g) { return bytes(g.size(), 0); }},
      {"body half written, no header",
       [](const bytes& g) {
         bytes b(g.size(), 0);
         std::copy(g.begin() + 44, g.begin() + 44 + (g.size() - 44) / 2, b.begin() + 44);
         return b;
       }},
      {"header of a newer record over a damaged body",
       [](const bytes& g) {
         bytes b = g;
         b[4]++;  // a higher generation
         b[b.size() - 1] ^= 0x55;
         return b;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<std::string> cur = record_files();
    ASSERT_EQ(1u, cur.size());
    const std::string other = cur[0] == "P11ATTR0" ? "P11ATTR1" : "P11ATTR0";
    put_file(other, r.leftover(read_whole(cur[0])));
    restart_module();
    s = user_session();
    priv = by_id(s, CKO_PRIVATE_KEY, "01");
    ASSERT_NE(0u, priv);
    EXPECT_EQ("before", text_of(s, priv, CKA_LABEL));
    EXPECT_EQ("before", text_of(s, by_id(s, CKO_PUBLIC_KEY, "01"), CKA_LABEL));
    // The next write goes past the leftover and leaves one good file.
    tmpl_builder ch;
    ch.text(CKA_LABEL, "after");
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(s, priv, ch.get(), ch.size()));
    EXPECT_EQ(std::vector<std::string>{other}, record_files());
    restart_module();
    s = user_session();
    priv = by_id(s, CKO_PRIVATE_KEY, "01");
    ASSERT_NE(0u, priv);
    EXPECT_EQ("after", text_of(s, priv, CKA_LABEL));
    tmpl_builder back;
    back.text(CKA_LABEL, "before");
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(s, priv, back.get(), back.size()));
  }
}

TEST_F(P11AttrRecord, ANewerIntactRecordWinsAndDestroyingEverythingRemovesIt) {
  CK_SESSION_HANDLE s = user_session();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  generate(s, "01", "old", &pub, &priv);
  // A complete newer record left by a write whose old file was not yet
  // removed: it is the one that counts.
  attr_record rec;
  const std::vector<std::string> names = record_files();
  ASSERT_EQ(1u, names.size());
  const bytes cur = read_whole(names[0]);
  ASSERT_TRUE(rx::p11::decode_attr_record(cur.data(), cur.size(), &rec));
  for (auto& e : rec.entries)
    for (auto& a : e.attrs)
      if (a.first == CKA_LABEL) a.second = bytes_of_text("new");
  rec.generation++;
  bytes file;
  ASSERT_TRUE(rx::p11::encode_attr_record(rec, &file));
  put_file(names[0] == "P11ATTR0" ? "P11ATTR1" : "P11ATTR0", file);
  restart_module();
  s = user_session();
  priv = by_id(s, CKO_PRIVATE_KEY, "01");
  pub = by_id(s, CKO_PUBLIC_KEY, "01");
  EXPECT_EQ("new", text_of(s, priv, CKA_LABEL));
  EXPECT_EQ(CKR_OK, C_DestroyObject(s, priv));
  EXPECT_EQ(CKR_OK, C_DestroyObject(s, pub));
  EXPECT_TRUE(containers().empty());
  EXPECT_TRUE(record_files().empty());
}

TEST_F(P11AttrRecord, NoRoomForTheRecordLeavesNothingHalfMade) {
  CK_SESSION_HANDLE s = user_session();
  EVP_PKEY* k = EVP_RSA_gen(1024);
  const bytes der = make_cert(k, "no room", "20250101000000Z", "20350101000000Z");
  EVP_PKEY_free(k);
  // The application's 64 file slots taken (CacheFile, made by the first
  // search, is one of them).
  find_all(s);
  const size_t have = files().size();
  ASSERT_EQ(1u, have);
  for (size_t i = have; i < 64; ++i) put_file("F" + std::to_string(i), bytes(4, 1));
  tmpl_builder c;
  c.ul(CKA_CLASS, CKO_CERTIFICATE).flag(CKA_TOKEN, true).data(CKA_VALUE, der).text(CKA_ID, "nr")
      .text(CKA_LABEL, "no room");
  create(s, c, CKR_DEVICE_MEMORY);
  EXPECT_TRUE(containers().empty());
  EXPECT_TRUE(record_files().empty());
  // With one slot free it is stored with its label.
  HAPPLICATION a = module_app();
  ASSERT_EQ(SAR_OK, SKF_DeleteFile(a, const_cast<char*>("F63")));
  ASSERT_NE(0u, create(s, c));
  restart_module();
  s = user_session();
  const CK_OBJECT_HANDLE cert = by_id(s, CKO_CERTIFICATE, "nr");
  ASSERT_NE(0u, cert);
  EXPECT_EQ("no room", text_of(s, cert, CKA_LABEL));
  // A change needs a second slot for a moment: refused, the old label kept.
  tmpl_builder ch;
  ch.text(CKA_LABEL, "changed");
  EXPECT_EQ(CKR_DEVICE_MEMORY, C_SetAttributeValue(s, cert, ch.get(), ch.size()));
  EXPECT_EQ("no room", text_of(s, cert, CKA_LABEL));
  restart_module();
  s = user_session();
  EXPECT_EQ("no room", text_of(s, by_id(s, CKO_CERTIFICATE, "nr"), CKA_LABEL));
}

// The public key of a pair is an object of its own: destroying the private
// key first leaves it usable (also in a fresh module) until it is destroyed
// itself; either order frees the container.
TEST_F(P11AttrRecord, KeyPairDestroyedInEitherOrder) {
  struct row {
    const char* what;
    bool sm2;
    bool private_first;
  } rows[] = {{"RSA, private key first", false, true},
              {"RSA, public key first", false, false},
              {"SM2, private key first", true, true},
              {"SM2, public key first", true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const CK_MECHANISM_TYPE mech = r.sm2 ? CKM_SM3_SM2 : CKM_SHA256_RSA_PKCS;
    const CK_ATTRIBUTE_TYPE value = r.sm2 ? CKA_EC_POINT : CKA_MODULUS;
    CK_SESSION_HANDLE s = user_session();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    generate(s, "99", "pair", &pub, &priv, r.sm2);
    const bytes sig = sign(s, priv, mech);
    const bytes key_value = attr(s, pub, value);
    ASSERT_FALSE(key_value.empty());
    if (r.private_first) {
      ASSERT_EQ(CKR_OK, C_DestroyObject(s, priv));
      EXPECT_EQ(CKR_OK, verify(s, pub, sig, mech));
      EXPECT_EQ(key_value, attr(s, pub, value));
      restart_module();
      s = user_session();
      pub = by_id(s, CKO_PUBLIC_KEY, "99");
      ASSERT_NE(0u, pub);
      EXPECT_EQ(0u, by_id(s, CKO_PRIVATE_KEY, "99"));
      EXPECT_EQ("pair", text_of(s, pub, CKA_LABEL));
      EXPECT_EQ(key_value, attr(s, pub, value));
      EXPECT_EQ(CKR_OK, verify(s, pub, sig, mech));
      EXPECT_EQ(CKR_OK, C_DestroyObject(s, pub));
    } else {
      ASSERT_EQ(CKR_OK, C_DestroyObject(s, pub));
      ASSERT_EQ(CKR_OK, C_DestroyObject(s, priv));
    }
    EXPECT_TRUE(containers().empty());
    restart_module();
    s = user_session();
    EXPECT_TRUE(find_all(s).empty());
    EXPECT_TRUE(record_files().empty());
  }
}

}  // namespace
