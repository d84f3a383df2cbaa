// Ciphers, digests and the token MAC through the rx7100-vtoken service on
// each transport: command pieces of the full transmit length travel as
// HID reports, HID control requests and SCSI vendor commands alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_vectors.h"
#include "skf.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/mac_sm4.h"
#include "token_api/skf_call.h"
#include "token_api/skf_macgen.h"
#include "transport/os_mutex.h"
#include "transport/transport_reset.h"
#include "transport/vtoken_client_backend.h"
#include "skf_service_fixture.h"
#include "vtoken_service_harness.h"

namespace {

using namespace skfsvc;

using kat::hex;
using bytes = std::vector<uint8_t>;

// Shares its setup with the other service tests through skfsvc::lock_dir_test; it adds nothing of
// its own.
class SkfCryptoService : public skfsvc::lock_dir_test {};

TEST_F(SkfCryptoService, EveryTransportCarriesFullPieces) {
  vtsvc::service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  // Puts one token on each of the three transports. Each plug call returns the new token's serial,
  // and an empty serial, checked inside the loop, means the plug failed.
  std::vector<std::string> serials = {
      svc.plug({"--transport", "hid", "--bus", "1", "--address", "5"}),
      svc.plug({"--transport", "hidctr", "--bus", "1", "--address", "6"}),
      svc.plug({"--transport", "scsi", "--bus", "2", "--address", "3"})};
  library_session lib(svc.dir());

  const bytes key = hex(kat::kKey16), iv = hex(kat::kIv16);
  // A 3000-byte message, more than one 1024-byte piece, so each cipher, digest and MAC call below
  // crosses several pieces on every transport.
  const bytes plain = kat::seq(3000, 7, 3);
  for (const std::string& serial : serials) {
    SCOPED_TRACE(serial);
    ASSERT_FALSE(serial.empty()) << svc.log();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &dev));
    HANDLE k = nullptr;
    ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), 0x402, &k));
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, iv.data(), 16);
    p.IVLen = 16;
    p.PaddingType = 1;
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(k, p));
    // Leaves more room than the 3008 padded bytes need; n is cut back to what the call wrote.
    bytes enc(3100);
    ULONG n = static_cast<ULONG>(enc.size());
    ASSERT_EQ(SAR_OK, SKF_Encrypt(k, const_cast<BYTE*>(plain.data()), 3000, enc.data(), &n));
    ASSERT_EQ(3008u, n);
    enc.resize(n);
    ASSERT_EQ(SAR_OK, SKF_DecryptInit(k, p));
    bytes dec(3100);
    n = static_cast<ULONG>(dec.size());
    ASSERT_EQ(SAR_OK, SKF_Decrypt(k, enc.data(), static_cast<ULONG>(enc.size()), dec.data(), &n));
    dec.resize(n);
    EXPECT_EQ(plain, dec);

    HANDLE h = nullptr;
    // The null key and empty ID give a plain SHA-256 with no SM2 preprocessing.
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, SGD_SHA256, nullptr, nullptr, 0, &h));
    bytes md(32);
    n = 32;
    ASSERT_EQ(SAR_OK, SKF_Digest(h, const_cast<BYTE*>(plain.data()), 3000, md.data(), &n));
    // The digest must match the known-answer value kept for 3000 bytes.
    EXPECT_EQ(hex(kat::digest_cases()[2].long3000), md);

    const bytes d = kat::seq(3000, 5, 1);
    unsigned char mac[4] = {};
    // SKF_MacGen goes through skf_call. The 4-byte MAC must equal the fixed PBOC vector for this
    // data, key and IV.
    ASSERT_EQ(SAR_OK, rx::skf::skf_call([&] {
                return SKF_MacGen(dev, key.data(), iv.data(), d.data(), 3000, mac);
              }));
    EXPECT_EQ(hex(kat::pboc_macs()[5].mac), bytes(mac, mac + 4));
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(dev));
  }
}

}  // namespace
