// PKCS#11 objects on the token: data objects in files, private keys and
// certificates in containers, the change counter, and what a fresh module
// (another process) reads back. Keys and certificates are made with
// OpenSSL; the virtual token checks imported key pairs on its own.
#include "p11_objects_env.h"

#include <algorithm>
#include <cstring>

namespace {

class P11Storage : public P11ObjectsTest {
 protected:
  std::vector<std::pair<std::string, ULONG>> files_with(const std::string& part) {
    std::vector<std::pair<std::string, ULONG>> out;
    for (auto& f : files())
      if (f.first.find(part) != std::string::npos) out.push_back(f);
    return out;
  }

  CK_OBJECT_HANDLE token_data(CK_SESSION_HANDLE h, const std::string& label, const bytes& value,
                              bool priv = false) {
    tmpl_builder t;
    t.ul(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, priv).data(CKA_VALUE, value);
    if (!label.empty()) t.text(CKA_LABEL, label);
    return create(h, t);
  }

  std::vector<CK_OBJECT_HANDLE> find_class(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
    tmpl_builder t;
    t.ul(CKA_CLASS, cls);
    return find(h, t);
  }
};

TEST_F(P11Storage, DataObjectsAreFilesWithTheirHeader) {
  CK_SESSION_HANDLE h = user_session();
  ASSERT_NE(0u, token_data(h, "abc", bytes(10, 0x5A)));
  ASSERT_NE(0u, token_data(h, "", bytes(3, 0x33)));
  const auto pub = files_with("PUBOBJ");
  ASSERT_EQ(2u, pub.size());
  EXPECT_EQ("PUBOBJ0_ab", pub[0].first);
  EXPECT_EQ(52u + 10, pub[0].second);
  // Without a label the object has the default one: "_" and "A ".
  EXPECT_EQ("PUBOBJ1_A ", pub[1].first);
  EXPECT_EQ(52u + 3, pub[1].second);

  restart_module();
  CK_SESSION_HANDLE s = open(0);
  auto found = find_class(s, CKO_DATA);
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ(bytes({'a', 'b', 'c', 0}), attr(s, found[0], CKA_LABEL));
  EXPECT_EQ(10u, attr_ulong(s, found[0], CKA_VALUE_LEN));
  EXPECT_EQ(bytes(10, 0x5A), attr(s, found[0], CKA_VALUE));
  EXPECT_EQ(bytes({1}), attr(s, found[0], CKA_TOKEN));
  EXPECT_EQ(bytes(3, 0x33), attr(s, found[1], CKA_VALUE));
  // A value criterion reads the values it needs.
  tmpl_builder v;
  v.data(CKA_VALUE, bytes(3, 0x33));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{found[1]}, find(s, v));
}

TEST_F(P11Storage, GrowingAndShrinkingADataObjectKeepsItWhole) {
  CK_SESSION_HANDLE h = user_session();
  CK_OBJECT_HANDLE o = token_data(h, "grow", bytes(8, 1));
  for (size_t len : {300u, 300u, 5u, 0u, 2000u}) {
    SCOPED_TRACE(len);
    bytes value(len);
    for (size_t i = 0; i < len; ++i) value[i] = static_cast<uint8_t>(i * 7 + len);
    CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(h, o, &a, 1));
    const auto pub = files_with("PUBOBJ");
    ASSERT_EQ(1u, pub.size());
    EXPECT_EQ(52u + len, pub[0].second);
    EXPECT_EQ(len, attr_ulong(h, o, CKA_VALUE_LEN));
    // Another process reads the new value.
    restart_module();
    h = user_session();
    auto found = find_class(h, CKO_DATA);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(value, attr(h, found[0], CKA_VALUE));
    EXPECT_EQ(bytes({'g', 'r', 'o', 'w', 0}), attr(h, found[0], CKA_LABEL));
    o = found[0];
  }
  // A label change keeps the value that was never read in this process.
  restart_module();
  h = user_session();
  o = find_class(h, CKO_DATA).at(0);
  CK_ATTRIBUTE l{CKA_LABEL, const_cast<char*>("new"), 3};
  ASSERT_EQ(CKR_OK, C_SetAttributeValue(h, o, &l, 1));
  restart_module();
  h = user_session();
  o = find_class(h, CKO_DATA).at(0);
  EXPECT_EQ(2000u, attr(h, o, CKA_VALUE).size());
}

TEST_F(P11Storage, AFailedWriteLeavesTheObjectAsItWas) {
  CK_SESSION_HANDLE h = user_session();
  CK_OBJECT_HANDLE o = token_data(h, "w", bytes(8, 1));
  env().token = bus().find("OBJ1");
  // The token refuses the first write (WriteFile).
  env().token->arm_fault({vtok::fault_kind::force_sw, 1, 0x3A, 0x6985});
  bytes bigger(100, 2);
  CK_ATTRIBUTE a{CKA_VALUE, bigger.data(), bigger.size()};
  EXPECT_NE(CKR_OK, C_SetAttributeValue(h, o, &a, 1));
  env().token->clear_faults();
  EXPECT_EQ(bytes(8, 1), attr(h, o, CKA_VALUE));
  const auto pub = files_with("PUBOBJ");
  ASSERT_EQ(1u, pub.size());
  EXPECT_EQ(52u + 8, pub[0].second);
}

TEST_F(P11Storage, PrivateDataObjectsNeedTheUser) {
  CK_SESSION_HANDLE h = user_session();
  ASSERT_NE(0u, token_data(h, "pv", bytes(4, 4), true));
  auto pri = files_with("PRIOBJ");
  ASSERT_EQ(1u, pri.size());
  FILEATTRIBUTE fa{};
  std::string name = pri[0].first;
  ASSERT_EQ(SAR_OK, SKF_GetFileInfo(module_app(), &name[0], &fa));
  EXPECT_EQ(0x10u, fa.ReadRights);
  EXPECT_EQ(0x10u, fa.WriteRights);
  restart_module();
  CK_SESSION_HANDLE s = open(0);
  EXPECT_TRUE(find_class(s, CKO_DATA).empty());
  ASSERT_EQ(CKR_OK, login(s, CKU_USER, "user-pin-1"));
  auto found = find_class(s, CKO_DATA);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(bytes(4, 4), attr(s, found[0], CKA_VALUE));
  ASSERT_EQ(CKR_OK, C_Logout(s));
  EXPECT_TRUE(find_class(s, CKO_DATA).empty());
}

TEST_F(P11Storage, DestroyRefusedByTheTokenKeepsTheObject) {
  CK_SESSION_HANDLE h = user_session();
  CK_OBJECT_HANDLE o = token_data(h, "d", bytes(4, 4));
  env().token = bus().find("OBJ1");
  env().token->arm_fault({vtok::fault_kind::force_sw, 1, 0x32, 0x6985});  // DeleteFile
  EXPECT_NE(CKR_OK, C_DestroyObject(h, o));
  env().token->clear_faults();
  EXPECT_EQ(bytes(4, 4), attr(h, o, CKA_VALUE));
  EXPECT_EQ(1u, files_with("PUBOBJ").size());
  EXPECT_EQ(CKR_OK, C_DestroyObject(h, o));
  EXPECT_TRUE(files_with("PUBOBJ").empty());
  EXPECT_TRUE(find_class(h, CKO_DATA).empty());
}

TEST_F(P11Storage, ChangeCounterTellsOtherProcesses) {
  CK_SESSION_HANDLE h = user_session();
  EXPECT_TRUE(find_all(h).empty());
  auto cache = files_with("CacheFile");
  ASSERT_EQ(1u, cache.size());
  EXPECT_EQ(4u, cache[0].second);
  // Another process adds a data object file and raises the counter.
  HAPPLICATION a = module_app();
  uint8_t header[52] = {};
  std::memcpy(header + 4, "other", 5);
  header[44] = 1;
  header[46] = 1;
  ASSERT_EQ(SAR_OK, SKF_CreateFile(a, const_cast<char*>("PUBOBJ7"), 52, 0xFF, 0xFF));
  ASSERT_EQ(SAR_OK, SKF_WriteFile(a, const_cast<char*>("PUBOBJ7"), 0, header, 52));
  EXPECT_TRUE(find_all(h).empty());  // counter unchanged: nothing reread
  bump_cache_file();
  ASSERT_EQ(1u, find_all(h).size());
  // An unreadable counter file counts as changed and is made again.
  ASSERT_EQ(SAR_OK, SKF_DeleteFile(a, const_cast<char*>("CacheFile")));
  EXPECT_EQ(1u, find_all(h).size());
  EXPECT_EQ(1u, files_with("CacheFile").size());
}

TEST_F(P11Storage, RsaKeysWithShortCrtValuesAndTheirCertificate) {
  // Keys until one has a CRT value shorter than half the modulus.
  EVP_PKEY* key = nullptr;
  rsa_numbers r;
  for (int i = 0; i < 2000; ++i) {
    EVP_PKEY_free(key);
    key = EVP_RSA_gen(1024);
    ASSERT_NE(nullptr, key);
    r = numbers_of(key);
    const size_t half = r.n.size() / 2;
    if (r.p.size() < half || r.q.size() < half || r.dp.size() < half || r.dq.size() < half ||
        r.qi.size() < half)
      break;
  }
  const size_t half = r.n.size() / 2;
  ASSERT_TRUE(r.p.size() < half || r.q.size() < half || r.dp.size() < half ||
              r.dq.size() < half || r.qi.size() < half);
  CK_SESSION_HANDLE h = user_session();
  tmpl_builder t;
  rsa_private_template(t, r);
  // A modulus given as a DER integer (leading zero) is taken as is.
  bytes n0 = r.n;
  n0.insert(n0.begin(), 0);
  t.data(CKA_MODULUS, n0).data(CKA_ID, {0x45}).text(CKA_LABEL, "rsa");
  CK_OBJECT_HANDLE k = create(h, t);
  ASSERT_NE(0u, k);
  // The private numbers are not kept.
  CK_RV rv = CKR_OK;
  attr(h, k, CKA_PRIME_1, &rv);
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, rv);
  const bytes cont_attr = attr(h, k, VCOS_CKA_CONTAINER_NAME);
  const std::string cont(reinterpret_cast<const char*>(cont_attr.data()));
  EXPECT_EQ(25u, cont.size());
  EXPECT_EQ(0, cont.compare(0, 5, "cont_"));
  EXPECT_EQ(std::vector<std::string>{cont}, containers());

  // The token signs with the imported key and OpenSSL verifies.
  HCONTAINER hc = nullptr;
  std::string cn = cont;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(module_app(), &cn[0], &hc));
  bytes digest(32, 0x42), sig(256);
  ULONG sig_len = static_cast<ULONG>(sig.size());
  ASSERT_EQ(SAR_OK, SKF_RSASignEx(hc, 1, 0x80, digest.data(), 32, sig.data(), &sig_len));
  EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(1, EVP_PKEY_verify_init(vc));
  ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(vc, RSA_PKCS1_PADDING));
  EXPECT_EQ(1, EVP_PKEY_verify(vc, sig.data(), sig_len, digest.data(), digest.size()));
  EVP_PKEY_CTX_free(vc);
  SKF_CloseContainer(hc);

  // A certificate with the key's ID joins the key's container.
  const bytes der = make_cert(key, "Short CRT", "20240105000000Z", "20340907000000Z");
  tmpl_builder c;
  c.ul(CKA_CLASS, CKO_CERTIFICATE).ul(CKA_CERTIFICATE_TYPE, CKC_X_509).flag(CKA_TOKEN, true)
      .data(CKA_VALUE, der).data(CKA_ID, {0x45});
  CK_OBJECT_HANDLE co = create(h, c);
  ASSERT_NE(0u, co);
  EXPECT_EQ(cont_attr, attr(h, co, VCOS_CKA_CONTAINER_NAME));
  EXPECT_EQ(std::vector<std::string>{cont}, containers());

  // Another process: three objects from the container, all with the ID
  // their writer gave (kept in the attribute record), none with the
  // container's.
  restart_module();
  CK_SESSION_HANDLE s = user_session();
  bytes id(cont.begin(), cont.end());
  id.push_back(0);
  tmpl_builder byid;
  byid.data(CKA_ID, {0x45});
  auto items = find(s, byid);
  ASSERT_EQ(3u, items.size());
  tmpl_builder byname;
  byname.data(CKA_ID, id);
  EXPECT_EQ(0u, find(s, byname).size());
  auto certs = find_class(s, CKO_CERTIFICATE);
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ(der, attr(s, certs[0], CKA_VALUE));
  EXPECT_EQ(bytes(cont.begin(), cont.end()), attr(s, certs[0], CKA_LABEL));
  EXPECT_EQ(bytes_of_text("20240105"), attr(s, certs[0], CKA_START_DATE));
  EXPECT_EQ(bytes_of_text("20340907"), attr(s, certs[0], CKA_END_DATE));
  EXPECT_EQ(bytes({0x12, 0x34}), attr(s, certs[0], CKA_SERIAL_NUMBER));
  auto keys = find_class(s, CKO_PRIVATE_KEY);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(r.n, attr(s, keys[0], CKA_MODULUS));
  EXPECT_EQ(1024u, attr_ulong(s, keys[0], CKA_MODULUS_BITS));
  auto pubs = find_class(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(1u, pubs.size());
  EXPECT_EQ(r.n, attr(s, pubs[0], CKA_MODULUS));

  // A copy of the certificate is a second object for the same item:
  // destroying the copy leaves the certificate on the token.
  CK_OBJECT_HANDLE copy = 0;
  CK_OBJECT_CLASS other = CKO_DATA;
  CK_ATTRIBUTE bad{CKA_CLASS, &other, sizeof other};
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, C_CopyObject(s, certs[0], &bad, 1, &copy));
  ASSERT_EQ(CKR_OK, C_CopyObject(s, certs[0], nullptr, 0, &copy));
  ASSERT_EQ(CKR_OK, C_DestroyObject(s, copy));
  restart_module();
  s = user_session();
  certs = find_class(s, CKO_CERTIFICATE);
  ASSERT_EQ(1u, certs.size());
  // The last certificate and key go, and so does their container.
  ASSERT_EQ(CKR_OK, C_DestroyObject(s, certs[0]));
  EXPECT_EQ(std::vector<std::string>{cont}, containers());
  ASSERT_EQ(CKR_OK, C_DestroyObject(s, find_class(s, CKO_PRIVATE_KEY).at(0)));
  EXPECT_TRUE(containers().empty());
  // The public key is an object of its own until it is destroyed too.
  ASSERT_EQ(1u, find_all(s).size());
  ASSERT_EQ(CKR_OK, C_DestroyObject(s, find_class(s, CKO_PUBLIC_KEY).at(0)));
  EXPECT_TRUE(find_all(s).empty());
  EVP_PKEY_free(key);
}

TEST_F(P11Storage, SignatureItemsOfAContainerMadeThroughTheTokenApi) {
  CK_SESSION_HANDLE h = user_session();
  ASSERT_TRUE(find_all(h).empty());
  // Another program makes a container with a signature key pair and its
  // certificate.
  HCONTAINER hc = nullptr;
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(module_app(), const_cast<char*>("abcde"), &hc));
  RSAPUBLICKEYBLOB pub{};
  ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(hc, 2048, &pub));
  EVP_PKEY* any = EVP_RSA_gen(1024);
  bytes der = make_cert(any, "signer", "20250101000000Z", "20261231235959Z", 0x55);
  EVP_PKEY_free(any);
  ASSERT_EQ(SAR_OK, SKF_ImportCertificate(hc, TRUE, der.data(), static_cast<ULONG>(der.size())));
  SKF_CloseContainer(hc);
  bump_cache_file();
  const bytes id = {'a', 'b', 'c', 'd', 'e', 0, 'S'};
  tmpl_builder t;
  t.data(CKA_ID, id);
  auto items = find(h, t);
  ASSERT_EQ(3u, items.size());
  for (CK_OBJECT_HANDLE o : items) EXPECT_EQ(2u, attr_ulong(h, o, VCOS_CKA_KEY_SPEC));
  auto certs = find_class(h, CKO_CERTIFICATE);
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ(bytes_of_text("abcde"), attr(h, certs[0], CKA_LABEL));
  auto pubs = find_class(h, CKO_PUBLIC_KEY);
  ASSERT_EQ(1u, pubs.size());
  EXPECT_EQ(bytes(pub.Modulus, pub.Modulus + 256), attr(h, pubs[0], CKA_MODULUS));
  EXPECT_EQ(2048u, attr_ulong(h, pubs[0], CKA_MODULUS_BITS));
  // The exchange items of the name: none.
  tmpl_builder ex;
  ex.text(CKA_ID, "abcde");
  EXPECT_TRUE(find(h, ex).empty());
  // Deleting the container takes its objects along.
  CK_CHAR name[] = "abcde";
  ASSERT_EQ(CKR_OK, V_DeleteContainer(h, name));
  EXPECT_TRUE(containers().empty());
  EXPECT_TRUE(find_all(h).empty());
}

TEST_F(P11Storage, KeysImportedAtOnceGetTheirOwnContainers) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(nullptr, key);
  const rsa_numbers r = numbers_of(key);
  CK_SESSION_HANDLE h = user_session();
  for (int i = 0; i < 3; ++i) {
    tmpl_builder t;
    rsa_private_template(t, r);
    ASSERT_NE(0u, create(h, t));
  }
  auto names = containers();
  ASSERT_EQ(3u, names.size());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.end(), std::unique(names.begin(), names.end()));
  // A component longer than its field is refused.
  tmpl_builder t;
  rsa_private_template(t, r);
  t.data(CKA_PRIME_1, bytes(65, 0x7F));
  create(h, t, CKR_ATTRIBUTE_VALUE_INVALID);
  EVP_PKEY_free(key);
}

TEST_F(P11Storage, Sm2KeyImportNeedsItsPublicKey) {
  // A key whose private value is shorter than 32 bytes.
  EVP_PKEY* key = nullptr;
  bytes d, point;
  for (int i = 0; i < 5000; ++i) {
    EVP_PKEY_free(key);
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, key);
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &b);
    d = bn_bytes(b);
    BN_free(b);
    if (d.size() < 32) break;
  }
  ASSERT_LT(d.size(), 32u);
  uint8_t pub[65];
  size_t pub_len = 0;
  ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len));
  ASSERT_EQ(65u, pub_len);
  point = {0x04, 0x41};
  point.insert(point.end(), pub, pub + 65);
  CK_SESSION_HANDLE h = user_session();
  tmpl_builder pk;
  pk.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_SM2).flag(CKA_TOKEN, true)
      .data(CKA_ID, {7, 7}).data(CKA_VALUE, d);
  create(h, pk, CKR_KEY_NEEDED);
  tmpl_builder pubt;
  pubt.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_SM2).data(CKA_ID, {7, 7})
      .data(CKA_EC_POINT, point);
  ASSERT_NE(0u, create(h, pubt));
  ASSERT_NE(0u, create(h, pk));
  restart_module();
  CK_SESSION_HANDLE s = user_session();
  auto keys = find_class(s, CKO_PRIVATE_KEY);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(CKK_SM2, attr_ulong(s, keys[0], CKA_KEY_TYPE));
  EXPECT_EQ(point, attr(s, keys[0], CKA_EC_POINT));
  EXPECT_EQ(32u, attr(s, keys[0], CKA_SM2SIGN_ZA).size());
  EVP_PKEY_free(key);
}

TEST_F(P11Storage, VendorContainerFunctions) {
  CK_SESSION_HANDLE h = user_session();
  CK_CHAR a[] = "alpha", b[] = "beta";
  ASSERT_EQ(CKR_OK, V_CreateContainer(h, a));
  EXPECT_EQ(0x800003E9UL, V_CreateContainer(h, a));
  ASSERT_EQ(CKR_OK, V_CreateContainer(h, b));
  CK_ULONG len = 0;
  EXPECT_EQ(CKR_DATA_LEN_RANGE, V_EnumContainer(h, nullptr, &len));
  EXPECT_EQ(11u, len);
  char names[32];
  len = sizeof names;
  ASSERT_EQ(CKR_OK, V_EnumContainer(h, reinterpret_cast<CK_CHAR*>(names), &len));
  EXPECT_EQ(std::string("alpha\0beta\0", 11), std::string(names, len));
  CK_ULONG type = 9, sb = 9, eb = 9, sc = 9, ec = 9, extra = 9;
  ASSERT_EQ(CKR_OK, V_GetContainerInfo(h, a, &type, &sb, &eb, &sc, &ec, &extra));
  EXPECT_EQ(0u, type);
  EXPECT_EQ(0u, sb + eb + sc + ec + extra);
  CK_CHAR missing[] = "gamma";
  EXPECT_EQ(0x800003E8UL, V_GetContainerInfo(h, missing, &type, &sb, &eb, &sc, &ec, &extra));
  ASSERT_EQ(CKR_OK, V_DeleteContainer(h, a));
  EXPECT_EQ(0x800003E8UL, V_DeleteContainer(h, a));
  EXPECT_EQ(std::vector<std::string>{"beta"}, containers());
  // Map files only when asked for.
  EXPECT_EQ(CKR_OK, V_ConstructMSCMapFiles(0, b));
  EXPECT_TRUE(files_with("cmapfile").empty());
  g_support_mscng = 1;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  tmpl_builder t;
  rsa_private_template(t, numbers_of(key));
  EXPECT_NE(0u, create(h, t));
  EVP_PKEY_free(key);
  EXPECT_EQ(CKR_OK, V_ConstructMSCMapFiles(0, b));
  g_support_mscng = 0;
  ASSERT_EQ(1u, files_with("cmapfile").size());
  EXPECT_EQ(688u, files_with("cmapfile")[0].second);
  ASSERT_EQ(1u, files_with("cardcf").size());
  EXPECT_EQ(88u, files_with("cardcf")[0].second);
  uint8_t map[688];
  ULONG got = sizeof map;
  ASSERT_EQ(SAR_OK, SKF_ReadFile(module_app(), const_cast<char*>("cmapfile"), 0, 688, map, &got));
  // One record: the key's container (beta has no key pair), its exchange
  // key of 1024 bits, valid and default.
  EXPECT_EQ('c', map[0]);
  EXPECT_EQ(3, map[80]);
  EXPECT_EQ(0, map[82] | map[83]);
  EXPECT_EQ(1024, map[84] | map[85] << 8);
  EXPECT_EQ(0, map[86 + 80]);
}

}  // namespace
