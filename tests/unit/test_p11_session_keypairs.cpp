// Session key pairs (CKA_TOKEN false or absent): they sign and verify like
// token pairs, their private key sits in a temporary container of this
// process that no process lists as objects, and that container goes with
// the pair: when its session closes, when the key is destroyed, at
// C_Finalize, and at another process's next load when its owner died.
#include "p11_objects_env.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The start time (field 22 of /proc/<pid>/stat) of a process.
unsigned long long start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) rest >> f;
  return std::stoull(f);
}

std::string temp_name(unsigned pid, unsigned long long start, unsigned rnd) {
  char n[40];
  std::snprintf(n, sizeof n, "tmp_%08x_%012llx_%04x", pid, start, rnd);
  return n;
}

class P11SessionPairs : public P11ObjectsTest {
 protected:
  // An RSA pair; `pub_token`/`priv_token` -1 leave CKA_TOKEN out.
  CK_RV rsa_pair(CK_SESSION_HANDLE h, int pub_token, int priv_token, CK_OBJECT_HANDLE* pub,
                 CK_OBJECT_HANDLE* priv) {
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    tmpl_builder pt, vt;
    pt.ul(CKA_MODULUS_BITS, 1024).flag(CKA_VERIFY, true);
    vt.flag(CKA_SIGN, true);
    if (pub_token >= 0) pt.flag(CKA_TOKEN, pub_token == 1);
    if (priv_token >= 0) vt.flag(CKA_TOKEN, priv_token == 1);
    return C_GenerateKeyPair(h, &m, pt.get(), pt.size(), vt.get(), vt.size(), pub, priv);
  }

  std::vector<std::string> temp_containers() {
    std::vector<std::string> out;
    for (const std::string& c : containers())
      if (c.rfind("tmp_", 0) == 0) out.push_back(c);
    return out;
  }

  bool signs_and_verifies(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    bytes msg = bytes_of_text("a message");
    bytes sig(128);
    CK_ULONG len = sig.size();
    if (C_SignInit(h, &m, priv) != CKR_OK) return false;
    if (C_Sign(h, msg.data(), msg.size(), sig.data(), &len) != CKR_OK) return false;
    if (C_VerifyInit(h, &m, pub) != CKR_OK) return false;
    return C_Verify(h, msg.data(), msg.size(), sig.data(), len) == CKR_OK;
  }
};

TEST_F(P11SessionPairs, ASessionPairWorksAndGoesWithItsSession) {
  CK_SESSION_HANDLE h = user_session();
  struct row {
    int pub_token, priv_token;
    CK_RV want;
  };
  // CKA_TOKEN absent or false on both makes a session pair; a token public
  // key cannot belong to a session private key.
  const row rows[] = {{-1, -1, CKR_OK}, {0, 0, CKR_OK}, {-1, 0, CKR_OK}, {1, 0, CKR_TEMPLATE_INCONSISTENT},
                      {1, -1, CKR_TEMPLATE_INCONSISTENT}};
  std::vector<CK_OBJECT_HANDLE> made;
  for (const row& r : rows) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(r.want, rsa_pair(h, r.pub_token, r.priv_token, &pub, &priv))
        << r.pub_token << "/" << r.priv_token;
    if (r.want != CKR_OK) continue;
    EXPECT_EQ(bytes{0}, attr(h, pub, CKA_TOKEN));
    EXPECT_EQ(bytes{0}, attr(h, priv, CKA_TOKEN));
    EXPECT_TRUE(signs_and_verifies(h, pub, priv));
    made.push_back(pub);
    made.push_back(priv);
  }
  // Three pairs, three containers of this process; none of it is a token
  // object, here or in another session.
  const std::vector<std::string> temps = temp_containers();
  EXPECT_EQ(3u, temps.size());
  for (const std::string& c : temps)
    EXPECT_EQ(temp_name(getpid(), start_ticks(getpid()) & 0xFFFFFFFFFFFFull, 0).substr(0, 26),
              c.substr(0, 26));
  tmpl_builder token_only;
  token_only.flag(CKA_TOKEN, true);
  CK_SESSION_HANDLE other = open(0, CKF_SERIAL_SESSION);
  EXPECT_TRUE(find(other, token_only).empty());
  EXPECT_EQ(made.size(), find_all(other).size());
  // The pairs' session ends: their objects and containers go; the other
  // session stays as it was.
  ASSERT_EQ(CKR_OK, C_CloseSession(h));
  EXPECT_TRUE(temp_containers().empty());
  EXPECT_TRUE(find_all(other).empty());
}

TEST_F(P11SessionPairs, AnSm2SessionPairSignsAndVerifies) {
  CK_SESSION_HANDLE h = user_session();
  CK_MECHANISM gen{CKM_SM2, nullptr, 0};
  tmpl_builder pt, vt;
  vt.flag(CKA_PRIVATE, true);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, pt.get(), pt.size(), vt.get(), vt.size(), &pub, &priv));
  EXPECT_EQ(bytes{0}, attr(h, priv, CKA_TOKEN));
  EXPECT_EQ(67u, attr(h, pub, CKA_EC_POINT).size());
  bytes hash(32, 0x33), sig(64);
  CK_ULONG len = sig.size();
  CK_MECHANISM m{CKM_SM2, nullptr, 0};
  ASSERT_EQ(CKR_OK, C_SignInit(h, &m, priv));
  ASSERT_EQ(CKR_OK, C_Sign(h, hash.data(), 32, sig.data(), &len));
  ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, pub));
  EXPECT_EQ(CKR_OK, C_Verify(h, hash.data(), 32, sig.data(), len));
  EXPECT_EQ(1u, temp_containers().size());
  ASSERT_EQ(CKR_OK, C_CloseSession(h));
  EXPECT_TRUE(temp_containers().empty());
}

TEST_F(P11SessionPairs, DestroyAndFinalizeTakeTheContainer) {
  CK_SESSION_HANDLE h = user_session();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(CKR_OK, rsa_pair(h, -1, -1, &pub, &priv));
  ASSERT_EQ(1u, temp_containers().size());
  ASSERT_EQ(CKR_OK, C_DestroyObject(h, priv));
  EXPECT_TRUE(temp_containers().empty());
  EXPECT_EQ(CKR_OK, C_DestroyObject(h, pub));
  // A pair left when the module finalizes goes at C_Finalize.
  ASSERT_EQ(CKR_OK, rsa_pair(h, 0, 0, &pub, &priv));
  ASSERT_EQ(1u, temp_containers().size());
  restart_module();
  EXPECT_TRUE(temp_containers().empty());
}

TEST_F(P11SessionPairs, ContainersOfDeadOwnersAreSweptAndLiveOnesKept) {
  CK_SESSION_HANDLE h = user_session();
  HAPPLICATION a = module_app();
  const pid_t parent = getppid();
  const std::string dead = temp_name(0x7ffffff0, 12345, 0xabcd);
  const std::string live = temp_name(parent, start_ticks(parent) & 0xFFFFFFFFFFFFull, 0x0001);
  const std::string restarted = temp_name(parent, (start_ticks(parent) + 1) & 0xFFFFFFFFFFFFull, 0x0002);
  for (const std::string& n : {dead, live, restarted}) {
    std::string name = n;
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(a, &name[0], &c)) << n;
    RSAPUBLICKEYBLOB blob{};
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(c, 1024, &blob));
    SKF_CloseContainer(c);
  }
  // Listing: no container's pair is an object; the two whose owner is gone
  // (no such process, or another process under the same id) are deleted.
  EXPECT_TRUE(find_all(h).empty());
  EXPECT_EQ(std::vector<std::string>{live}, temp_containers());
}

}  // namespace
