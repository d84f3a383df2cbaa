// Containers, certificates and key pairs through the token API against the
// in-process virtual token.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rx7100_app.h"
#include "skf_objects_test_env.h"
#include "token_api/gm_sc_mgr.h"

namespace {

using namespace std::string_literals;

// Two-call enumeration: a size query, then a fill. The result is NUL-terminated names followed by
// one more NUL, and an empty list yields an empty string.
std::string enum_containers(HAPPLICATION app) {
  ULONG size = 0;
  EXPECT_EQ(SAR_OK, SKF_EnumContainer(app, nullptr, &size));
  std::string list(size, '\0');
  EXPECT_EQ(SAR_OK, SKF_EnumContainer(app, list.data(), &size));
  list.resize(size);
  return list;
}

// Deterministic bytes v[i] = (i*31 + seed) mod 256; for example, i = 1 with seed 1 gives 32.
// Different seeds give different certificates.
std::vector<BYTE> pattern(size_t n, int seed) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 31 + seed);
  return v;
}

class SkfContainers : public SkfObjectsTest {
 protected:
  // The token's record of a container of application "APP".
  vtok::container_record& on_token(const std::string& name) {
    // Dereferences without checks, so application APP and the named container must exist on the
    // token.
    return *os().persistent().fs.find(std::string("APP"))->find_container(name);
  }

  // Two-call export: the length first, then the bytes, trimmed to the length returned.
  std::vector<BYTE> export_cert(HCONTAINER c, BOOL sign) {
    ULONG len = 0;
    EXPECT_EQ(SAR_OK, SKF_ExportCertificate(c, sign, nullptr, &len));
    std::vector<BYTE> cert(len);
    EXPECT_EQ(SAR_OK, SKF_ExportCertificate(c, sign, cert.data(), &len));
    cert.resize(len);
    return cert;
  }
};

TEST_F(SkfContainers, ContainersAreCreatedOpenedClosedAndDeleted) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  HCONTAINER c = nullptr;
  // No commands are recorded, so both login refusals come from the library.
  token().clear_record();
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateContainer(app, cs("C1"), &c));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_DeleteContainer(app, cs("C1")));
  EXPECT_EQ(0u, commands());
  login(app);

  HCONTAINER created = create_container(app, "C1");
  // A duplicate container name answers SAR_APPLICATION_EXISTS.
  EXPECT_EQ(SAR_APPLICATION_EXISTS, SKF_CreateContainer(app, cs("C1"), &c));
  token().clear_record();
  // A 40-character name, an empty name and a null output pointer are all refused without any
  // command.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateContainer(app, cs(std::string(40, 'x')), &c));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateContainer(app, cs(""), &c));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateContainer(app, cs("C2"), nullptr));
  EXPECT_EQ(0u, commands());
  // 39 characters are accepted, so 39 is the longest name.
  create_container(app, std::string(39, 'x'));

  HCONTAINER one = nullptr, two = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, cs("C1"), &one));
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, cs("C1"), &two));
  // Each open returns a fresh handle, distinct from the one create returned.
  EXPECT_NE(one, two);
  EXPECT_NE(created, one);
  EXPECT_EQ(SAR_OK, SKF_CloseContainer(one));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(one));
  ULONG type = 9;
  EXPECT_EQ(SAR_OK, SKF_GetContainerType(two, &type));
  // A container without key pairs reports type 0.
  EXPECT_EQ(0u, type);

  // Names come in creation order, each NUL-terminated, then a closing NUL.
  EXPECT_EQ("C1\0"s + std::string(39, 'x') + "\0\0"s, enum_containers(app));
  EXPECT_EQ(SAR_OK, SKF_DeleteContainer(app, cs("C1")));
  // Deletion ends every handle on the container, whether it came from open or from create.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetContainerType(two, &type));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetContainerType(created, &type));
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenContainer(app, cs("C1"), &c));
  // The device keeps the token's status word from the failed open.
  EXPECT_EQ(0x6A88u, SKF_GetLastDevError(dev_));
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_DeleteContainer(app, cs("C1")));

  // Closing the application ends its containers' handles.
  HCONTAINER left = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, cs(std::string(39, 'x')), &left));
  ASSERT_EQ(SAR_OK, SKF_CloseApplication(app));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetContainerType(left, &type));
  // The application handle itself is unknown once closed.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CreateContainer(app, cs("C3"), &c));
}

// A container handle that died with its application, its device or its
// deletion may still be closed, in whatever order a client closes: SAR_OK
// once, nothing sent to the token; then the handle is unknown like any other.
TEST_F(SkfContainers, ContainerClosedAfterItsParentIsClosedWithoutTraffic) {
  authenticate();
  HAPPLICATION app = create_app("APP");
  login(app);
  create_container(app, "C1");

  struct parent_gone {
    const char* what;
    std::function<void(HAPPLICATION)> end;
  };
  const parent_gone cases[] = {
      {"application closed", [](HAPPLICATION a) { ASSERT_EQ(SAR_OK, SKF_CloseApplication(a)); }},
      {"container deleted",
       [](HAPPLICATION a) {
         ASSERT_EQ(SAR_OK, SKF_DeleteContainer(a, cs("C2")));
         ASSERT_EQ(SAR_OK, SKF_CloseApplication(a));
       }},
      {"device disconnected", [this](HAPPLICATION) { ASSERT_EQ(SAR_OK, SKF_DisConnectDev(dev_)); }},
  };
  for (const parent_gone& pc : cases) {
    SCOPED_TRACE(pc.what);
    HAPPLICATION a = open_app("APP");
    // Only the deletion case needs a second container, so that two names C2 while one still names
    // C1.
    if (std::string(pc.what) == "container deleted") {
      login(a);
      create_container(a, "C2");
    }
    HCONTAINER one = nullptr, two = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenContainer(a, cs("C1"), &one));
    ASSERT_EQ(SAR_OK, SKF_OpenContainer(a, cs(std::string(pc.what) == "container deleted" ? "C2" : "C1"), &two));
    pc.end(a);
    // The record is cleared so the count checks only the two closes.
    token().clear_record();
    EXPECT_EQ(SAR_OK, SKF_CloseContainer(two));
    EXPECT_EQ(SAR_OK, SKF_CloseContainer(one));
    EXPECT_EQ(0u, commands());
    // Closed once; the handle names nothing now.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(one));
    ULONG type = 0;
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetContainerType(two, &type));
    if (std::string(pc.what) == "device disconnected") {
      // Reconnecting restores dev_ for the next case and for the opens after the loop.
      dev_ = connect("OBJ1");
      ASSERT_NE(nullptr, dev_);
    }
  }
  // Handles never given out, and handles of other kinds, stay refused.
  HAPPLICATION a = open_app("APP");
  // An application handle is not accepted as a container handle.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(a));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(reinterpret_cast<HCONTAINER>(uintptr_t{0x7FFFFFF0})));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(nullptr));
  // A live container still closes on the token.
  HCONTAINER live = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(a, cs("C1"), &live));
  token().clear_record();
  EXPECT_EQ(SAR_OK, SKF_CloseContainer(live));
  // A live container costs exactly one command to close.
  EXPECT_EQ(1u, commands());
}

// The login belongs to the application handle it was made through.
TEST_F(SkfContainers, ASecondHandleOfTheApplicationStartsLoggedOut) {
  HAPPLICATION app = logged_in_app();
  HAPPLICATION other = open_app("APP");
  HCONTAINER c = nullptr;
  // The second handle is refused while the first, logged in, still creates.
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateContainer(other, cs("C"), &c));
  create_container(app, "C");
}

TEST_F(SkfContainers, ManyContainersAreListedAcrossSeveralPieces) {
  HAPPLICATION app = logged_in_app();
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) {
    // Names are 10 + 27 + 2 = 39 characters; i from 0 to 31 gives suffixes 10 to 41, always two
    // digits.
    names.push_back("container-" + std::string(27, static_cast<char>('A' + i % 26)) +
                    std::to_string(10 + i));
    create_container(app, names.back());
  }
  HCONTAINER c = nullptr;
  // A 33rd container gets SAR_NO_ROOM, so 32 is the limit here.
  EXPECT_EQ(SAR_NO_ROOM, SKF_CreateContainer(app, cs("one-too-many"), &c));
  token().clear_record();
  EXPECT_EQ(list_of(names), enum_containers(app));
  // 32 names of 40 bytes with their NULs make 1280 bytes, or 5 pieces of 256. enum_containers
  // calls twice, so at least 10 commands.
  EXPECT_GE(commands_with_ins(0x46), 2u * 5) << "32 names of 40 bytes in pieces of 256";

  // An empty "more follows" piece ends the list.
  os().register_handler(0x80, 0x46, [](vtok::card_os&, const vtok::command&) {
    return vtok::response::status(0x6A9E);
  });
  // No names come back, so the list is empty.
  EXPECT_EQ(""s, enum_containers(app));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EnumContainer(nullptr, nullptr, nullptr));
}

TEST_F(SkfContainers, ContainerInformationReportsTypeKeyBitsAndCertificates) {
  HAPPLICATION app = logged_in_app();
  HCONTAINER ecc = create_container(app, "ECC"), rsa = create_container(app, "RSA");
  // Key pairs come from the key commands; here they are placed on the token.
  on_token("ECC").sign.alg = 2;
  on_token("ECC").sign.bits = 256;
  on_token("ECC").sign_cert = {0x30, 0x01, 0x00};
  vtok::container_record& r = on_token("RSA");
  r.sign.alg = r.exchange.alg = 1;
  r.sign.bits = 2048;
  r.exchange.bits = 1024;
  r.exchange_cert = {0x30, 0x00};

  struct row {
    HCONTAINER c;
    BYTE type;
    ULONG sign_bits, exch_bits;
    BYTE sign_cert, exch_cert;
  };
  // Expected type, bit lengths and certificate flags for each container.
  for (const row& w : {row{ecc, 2, 256, 0, 1, 0}, row{rsa, 1, 2048, 1024, 0, 1}}) {
    BYTE type = 9, sc = 9, ec = 9;
    ULONG sb = 9, eb = 9;
    ASSERT_EQ(SAR_OK, SKF_GetContainerInfo(w.c, &type, &sb, &eb, &sc, &ec));
    EXPECT_EQ(w.type, type);
    EXPECT_EQ(w.sign_bits, sb);
    EXPECT_EQ(w.exch_bits, eb);
    EXPECT_EQ(w.sign_cert, sc);
    EXPECT_EQ(w.exch_cert, ec);
    ULONG t = 9;
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(w.c, &t));
    EXPECT_EQ(w.type, t);
  }
  char name[SKF_CONTAINER_NAME_BUF];
  HAPPLICATION owner = nullptr;
  BYTE type, sc, ec;
  ULONG sb, eb;
  // The extended form also returns the name and the application handle the container was created
  // through.
  ASSERT_EQ(SAR_OK, SKF_GetContainerInfoEx(rsa, &type, &sb, &eb, &sc, &ec, name, &owner));
  EXPECT_STREQ("RSA", name);
  EXPECT_EQ(app, owner);

  // Deleting a key pair empties its slot.
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_DeleteKeyPair(ecc, FALSE));
  EXPECT_EQ(SAR_OK, SKF_DeleteKeyPair(ecc, TRUE));
  ASSERT_EQ(SAR_OK, SKF_GetContainerInfo(ecc, &type, &sb, &eb, &sc, &ec));
  EXPECT_EQ(0, type);
  EXPECT_EQ(0u, sb);
  EXPECT_EQ(1, sc) << "the certificate stays";
}

TEST_F(SkfContainers, CertificatesAreImportedExportedAndDeleted) {
  HAPPLICATION app = logged_in_app();
  HCONTAINER c = create_container(app, "CERTS");
  // A null handle with no data answers SAR_OK, while a nonzero handle never issued is refused.
  EXPECT_EQ(SAR_OK, SKF_ImportCertificate(nullptr, TRUE, nullptr, 0));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ImportCertificate(reinterpret_cast<HCONTAINER>(0x7777), TRUE,
                                                        nullptr, 0));

  // Exactly the transmit length, and a certificate of several chunks.
  ASSERT_EQ(1024, get_max_transmit_len());
  const std::vector<BYTE> sign = pattern(1024, 1), exch = pattern(2500, 2);
  token().clear_record();
  ASSERT_EQ(SAR_OK, SKF_ImportCertificate(c, TRUE, const_cast<BYTE*>(sign.data()), 1024));
  // 1024 bytes go as a head command and one chunk.
  EXPECT_EQ(2u, commands_with_ins(0x4C)) << "the head and one chunk";
  ASSERT_EQ(SAR_OK, SKF_ImportCertificate(c, FALSE, const_cast<BYTE*>(exch.data()), 2500));
  EXPECT_EQ(sign, on_token("CERTS").sign_cert);
  EXPECT_EQ(exch, on_token("CERTS").exchange_cert);

  EXPECT_EQ(sign, export_cert(c, TRUE));
  token().clear_record();
  EXPECT_EQ(exch, export_cert(c, FALSE));
  // export_cert makes two calls, and each reads the whole 2500 bytes in three pieces, so the
  // length query also fetches everything.
  EXPECT_EQ(2u * 3, commands_with_ins(0x4E)) << "two exports of three pieces";

  std::vector<BYTE> buf(2500);
  ULONG len = 2499;
  // One byte short: refused, and len is set to the 2500 needed.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExportCertificate(c, FALSE, buf.data(), &len));
  EXPECT_EQ(2500u, len);
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ExportCertificate(c, FALSE, buf.data(), nullptr));

  BYTE type, sc = 0, ec = 0;
  ULONG sb, eb;
  ASSERT_EQ(SAR_OK, SKF_GetContainerInfo(c, &type, &sb, &eb, &sc, &ec));
  EXPECT_EQ(1, sc);
  EXPECT_EQ(1, ec);

  EXPECT_EQ(SAR_OK, SKF_DeleteCertificate(c, TRUE));
  len = static_cast<ULONG>(buf.size());
  EXPECT_EQ(SAR_CERTNOTFOUNTERR, SKF_ExportCertificate(c, TRUE, buf.data(), &len));
  EXPECT_EQ(SAR_CERTNOTFOUNTERR, SKF_DeleteCertificate(c, TRUE));
  // Deleting the signing certificate leaves the exchange one.
  EXPECT_EQ(exch, export_cert(c, FALSE));

  // Without the user through this handle: refused by the library for
  // deletion, by the token for import.
  HAPPLICATION other = open_app("APP");
  HCONTAINER oc = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(other, cs("CERTS"), &oc));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_DeleteCertificate(oc, FALSE));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_DeleteKeyPair(oc, FALSE));
  // Clearing the token's security state makes the import refusal come from the token, not the
  // library.
  os().volatiles().security.clear();
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ImportCertificate(oc, TRUE, const_cast<BYTE*>(sign.data()), 1024));
  EXPECT_EQ(exch, export_cert(oc, FALSE)) << "reading needs no login";
}

// A certificate answered in more pieces than the bound allows fails
// before the piece that would not fit is kept.
TEST_F(SkfContainers, CertificateExportIsBounded) {
  HAPPLICATION app = logged_in_app();
  HCONTAINER c = create_container(app, "BIG");
  int calls = 0;
  // Every answer is 1000 bytes with 0x6A9E and never ends, so only the library's bound stops the
  // loop.
  os().register_handler(0x80, 0x4E, [&calls](vtok::card_os&, const vtok::command&) {
    ++calls;
    vtok::response r;
    r.data.assign(1000, 0x5A);
    r.sw = 0x6A9E;
    return r;
  });
  ULONG len = 0;
  EXPECT_EQ(SAR_FAIL, SKF_ExportCertificate(c, TRUE, nullptr, &len));
  // The call count pins the bound: the export fails on the 66th piece.
  EXPECT_EQ(66, calls);
}

// Tagged container data: the two functions hand back the command layer's
// result, not an error code.
TEST_F(SkfContainers, ExtendedContainerDataReturnsTheCommandResult) {
  HAPPLICATION app = logged_in_app();
  HCONTAINER c = create_container(app, "EXT");
  BYTE data[3] = {7, 8, 9};
  EXPECT_EQ(0u, SKF_SetContainerExInfo(c, 0x0102, 3, data));
  BYTE out[8] = {};
  EXPECT_EQ(0u, SKF_GetContainerExInfo(c, 0x0102, sizeof out, out));
  EXPECT_EQ(0, std::memcmp(out, data, 3));
  // A 2-byte buffer for 3 stored bytes yields 3, and an unknown tag yields 2, while the last
  // status word records 0x6A88.
  EXPECT_EQ(3u, SKF_GetContainerExInfo(c, 0x0102, 2, out));
  EXPECT_EQ(2u, SKF_GetContainerExInfo(c, 0x0999, sizeof out, out));
  EXPECT_EQ(0x6A88, get_last_sw());
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetContainerExInfo(nullptr, 1, 8, out));
  // The token stores the bytes under their tag in the container's ext map.
  EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), on_token("EXT").ext.at(0x0102));
}

// Session keys come with the cipher functions; one is placed in the
// container's object here.
TEST_F(SkfContainers, KeyInformationNamesTheKeysApplicationAndDevice) {
  HAPPLICATION app = logged_in_app();
  HCONTAINER c = create_container(app, "KEYS");
  // The container object is reached through the manager by its handle to place a key directly.
  gm_sc_cont* cont = gm_sc_mgr::get_dev_ptr()->find_container(c, nullptr, nullptr);
  ASSERT_NE(nullptr, cont);
  gm_sc_key* key = cont->create_session_key(7, 0x401);
  ASSERT_NE(nullptr, key);
  const HANDLE hkey = key->get_handle();
  ULONG alg = 0;
  HAPPLICATION owner = nullptr;
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SAR_OK, SKF_GetKeyInfo(hkey, &alg, &owner, &dev));
  EXPECT_EQ(0x401u, alg);
  EXPECT_EQ(app, owner);
  EXPECT_EQ(dev_, dev);
  // A null algorithm pointer is refused even with a valid key.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetKeyInfo(hkey, nullptr, &owner, &dev));
  // A container handle is not a key handle.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetKeyInfo(c, &alg, &owner, &dev));
  ASSERT_EQ(SAR_OK, SKF_CloseContainer(c));
  // Closing the container ends the keys created in it.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetKeyInfo(hkey, &alg, &owner, &dev));
}

}  // namespace
