// Key transport through the rx7100-vtoken service: two tokens of one
// service agree on an SM2 session key (sponsor and responder), and a
// session key exported by one token under the other's SM2 exchange key is
// imported there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_asym.h"
#include "skf_transport.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using namespace skfsvc;

class SkfTransportService : public skfsvc::lock_dir_test {};

// A logged-in container with an SM2 signature pair on the token `serial`.
HCONTAINER sm2_container(const std::string& serial, ECCPUBLICKEYBLOB* sign) {
  // Uses EXPECT, not ASSERT, because fatal assertions need a void function; the caller checks the
  // returned container for null.
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SAR_OK, SKF_ConnectDev(cs(serial), &dev));
  EXPECT_EQ(SAR_OK, VKF_DevAuth(dev, kAuthKey, 16));
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SAR_OK, SKF_CreateApplication(dev, cs("A"), cs("admin-1"), 5, cs("user-1"), 5, 0xFF, &app));
  ULONG retry = 0;
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, cs("user-1"), &retry));
  HCONTAINER c = nullptr;
  EXPECT_EQ(SAR_OK, SKF_CreateContainer(app, cs("sm2"), &c));
  // Clears the output blob before the token fills it.
  std::memset(sign, 0, sizeof *sign);
  EXPECT_EQ(SAR_OK, SKF_GenECCKeyPair(c, SGD_SM2_1, sign));
  return c;
}

// The block cipher parameters are all zero; the output buffer has 16 bytes of room beyond the
// input, e.g. 64 for 48 bytes; n goes in as the capacity and comes back as the length written.
std::vector<BYTE> crypt(HANDLE key, bool encrypt, std::vector<BYTE> in) {
  BLOCKCIPHERPARAM p;
  std::memset(&p, 0, sizeof p);
  EXPECT_EQ(SAR_OK, encrypt ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p));
  std::vector<BYTE> out(in.size() + 16);
  ULONG n = static_cast<ULONG>(out.size());
  EXPECT_EQ(SAR_OK, (encrypt ? SKF_Encrypt : SKF_Decrypt)(key, in.data(), static_cast<ULONG>(in.size()),
                                                          out.data(), &n));
  out.resize(n);
  return out;
}

TEST_F(SkfTransportService, TwoTokensAgreeAndTransportKeys) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ("KT1", svc.plug({"--serial", "KT1"}));
  ASSERT_EQ("KT2", svc.plug({"--serial", "KT2"}));
  library_session lib(svc.dir());
  // These are the signature public keys returned by sm2_container, passed to the peer in the
  // agreement and the export.
  ECCPUBLICKEYBLOB a_pub, b_pub;
  HCONTAINER a = sm2_container("KT1", &a_pub);
  HCONTAINER b = sm2_container("KT2", &b_pub);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);

  // Each side passes its own ID and, on the responder, the sponsor's ID, so both derive the key
  // from the same pair.
  std::string a_id = "sponsor", b_id = "responder";
  ECCPUBLICKEYBLOB a_temp, b_temp;
  std::memset(&a_temp, 0, sizeof a_temp);
  std::memset(&b_temp, 0, sizeof b_temp);
  HANDLE agreement = nullptr, a_key = nullptr, b_key = nullptr;
  // The sponsor fills a_temp and keeps an agreement handle, which is needed to finish on its side
  // once the responder answers.
  ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataWithECC(a, 0x401, &a_temp, reinterpret_cast<BYTE*>(cs(a_id)),
                                                     static_cast<ULONG>(a_id.size()), &agreement));
  // The responder uses the sponsor's public and temporary keys, returns its own temporary key in
  // b_temp, and derives b_key at once.
  ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataAndKeyWithECC(
                        b, 0x401, &a_pub, &a_temp, &b_temp, reinterpret_cast<BYTE*>(cs(b_id)),
                        static_cast<ULONG>(b_id.size()), reinterpret_cast<BYTE*>(cs(a_id)),
                        static_cast<ULONG>(a_id.size()), &b_key));
  // The sponsor completes with the responder's public and temporary keys, giving a_key.
  ASSERT_EQ(SAR_OK, SKF_GenerateKeyWithECC(agreement, &b_pub, &b_temp, reinterpret_cast<BYTE*>(cs(b_id)),
                                           static_cast<ULONG>(b_id.size()), &a_key));
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(agreement));
  const std::vector<BYTE> plain(48, 0x3C);
  // Encrypting on token 1 and decrypting on token 2 returns the 48 bytes only if both sides
  // derived the same key.
  EXPECT_EQ(plain, crypt(b_key, false, crypt(a_key, true, plain)));

  // Token 1 exports a fresh key under token 2's signature key (as an SM2
  // cipher); token 2 imports it with its signature pair.
  std::vector<BYTE> raw(sizeof(ECCCIPHERBLOB) + 64, 0);
  // The vector leaves 64 bytes past the blob struct for its cipher bytes.
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(raw.data());
  HANDLE sent = nullptr, received = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKey(a, 0x401, &b_pub, cipher, &sent));
  // The encrypted session key takes 16 cipher bytes.
  ASSERT_EQ(16u, cipher->CipherLen);
  // The length given is the blob's fixed size less one byte, plus the 16 cipher bytes reported
  // above.
  ASSERT_EQ(SAR_OK, SKF_ImportSessionKeyEx(b, 2, 0x401, raw.data(),
                                           static_cast<ULONG>(sizeof(ECCCIPHERBLOB) - 1 + 16), &received));
  EXPECT_EQ(plain, crypt(received, false, crypt(sent, true, plain)));
  // Both agreed keys and both transported keys are closed.
  for (HANDLE h : {a_key, b_key, sent, received}) EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
}

}  // namespace
