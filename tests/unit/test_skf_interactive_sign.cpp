// Interactive signing through the token API against the in-process virtual
// token: the user's button press is played by a hook on the middleware's
// sleep between attempts, so the waits run on the virtual clock.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <functional>
#include <vector>

#include "commands/keypair_util.h"
#include "rx7100_asym.h"
#include "skf_asym.h"
#include "skf_objects_test_env.h"
#include "transport/platform.h"

namespace {

using bytes = std::vector<unsigned char>;

// Forwards everything to the installed backend; runs a hook after each
// sleep (outside every lock of the middleware).
class hooked_backend : public rx::plat::backend {
 public:
  // Keeps a reference to the wrapped backend, so that backend must outlive this object; SetUp
  // passes whatever backend was installed at that moment.
  explicit hooked_backend(rx::plat::backend& b) : b_(b) {}
  // Each test sets or clears this; an empty function is skipped, so a cleared hook only counts
  // sleeps.
  std::function<void(int)> after_sleep;  // with the number of sleeps so far
  // Counts every sleep since construction and is never reset by this class, so a test that calls
  // press_after a second time must zero it first.
  int sleeps = 0;

  int usb_init(rx::plat::usb_context** c) override { return b_.usb_init(c); }
  void usb_exit(rx::plat::usb_context* c) override { b_.usb_exit(c); }
  long usb_get_device_list(rx::plat::usb_context* c, std::vector<rx::plat::usb_device_ref>* l) override {
    return b_.usb_get_device_list(c, l);
  }
  int usb_get_device_descriptor(rx::plat::usb_device* d, rx::plat::usb_device_descriptor* o) override {
    return b_.usb_get_device_descriptor(d, o);
  }
  int usb_get_active_config_descriptor(rx::plat::usb_device* d, rx::plat::usb_config_descriptor* o) override {
    return b_.usb_get_active_config_descriptor(d, o);
  }
  int usb_get_config_descriptor(rx::plat::usb_device* d, uint8_t i, rx::plat::usb_config_descriptor* o) override {
    return b_.usb_get_config_descriptor(d, i, o);
  }
  uint8_t usb_get_bus_number(rx::plat::usb_device* d) override { return b_.usb_get_bus_number(d); }
  uint8_t usb_get_device_address(rx::plat::usb_device* d) override { return b_.usb_get_device_address(d); }
  int usb_open(rx::plat::usb_device* d, rx::plat::usb_device_handle** h) override { return b_.usb_open(d, h); }
  void usb_close(rx::plat::usb_device_handle* h) override { b_.usb_close(h); }
  int usb_kernel_driver_active(rx::plat::usb_device_handle* h, int i) override {
    return b_.usb_kernel_driver_active(h, i);
  }
  int usb_detach_kernel_driver(rx::plat::usb_device_handle* h, int i) override {
    return b_.usb_detach_kernel_driver(h, i);
  }
  int usb_claim_interface(rx::plat::usb_device_handle* h, int i) override { return b_.usb_claim_interface(h, i); }
  int usb_release_interface(rx::plat::usb_device_handle* h, int i) override {
    return b_.usb_release_interface(h, i);
  }
  int usb_reset_device(rx::plat::usb_device_handle* h) override { return b_.usb_reset_device(h); }
  int usb_interrupt_transfer(rx::plat::usb_device_handle* h, uint8_t ep, uint8_t* d, int n, int* t,
                             unsigned int ms) override {
    return b_.usb_interrupt_transfer(h, ep, d, n, t, ms);
  }
  int usb_control_transfer(rx::plat::usb_device_handle* h, uint8_t rt, uint8_t r, uint16_t v, uint16_t i,
                           uint8_t* d, uint16_t n, unsigned int ms) override {
    return b_.usb_control_transfer(h, rt, r, v, i, d, n, ms);
  }
  bool sg_node_exists(int i) override { return b_.sg_node_exists(i); }
  int sg_open(const char* p, int f) override { return b_.sg_open(p, f); }
  int sg_io(int fd, sg_io_hdr_t* h) override { return b_.sg_io(fd, h); }
  int sg_close(int fd) override { return b_.sg_close(fd); }
  int usb_device_count() override { return b_.usb_device_count(); }
  uint64_t monotonic_ms() override { return b_.monotonic_ms(); }
  // The real sleep runs first, then the count, then the hook, so the hook sees the virtual clock
  // already advanced and a count that includes this sleep.
  void sleep_ms(unsigned int ms) override {
    b_.sleep_ms(ms);
    ++sleeps;
    if (after_sleep) after_sleep(sleeps);
  }

 private:
  rx::plat::backend& b_;
};

class SkfInteractiveSign : public SkfObjectsTest {
 protected:
  // The SM2 pair is generated before the hooked backend is installed, so sleeps made during key
  // generation are neither counted nor hooked.
  void SetUp() override {
    SkfObjectsTest::SetUp();
    app_ = logged_in_app();
    cont_ = create_container(app_, "KEYS");
    std::memset(&pub_, 0, sizeof pub_);
    // pub_ is zeroed first so the blob holds no leftover bytes where the call writes nothing.
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(cont_, SGD_SM2_1, &pub_));
    hooked_ = std::make_unique<hooked_backend>(rx::plat::get());
    rx::plat::set(hooked_.get());
  }
  void TearDown() override {
    // Puts the environment's own backend back before the base teardown and before hooked_ is
    // destroyed with the fixture, so the global never points at a freed object.
    rx::plat::set(&env().backend);
    SkfObjectsTest::TearDown();
  }

  // The user presses the button (confirm or refuse) after `sleeps` pauses.
  void press_after(int sleeps, bool confirm) {
    // Only the exact count fires, so the button is pressed once, not on every later sleep; sleeps
    // and confirm are captured by value because the lambda outlives this call.
    hooked_->after_sleep = [this, sleeps, confirm](int n) {
      // The press is made under the bus lock, on the thread that is inside the signing call.
      if (n == sleeps) bus().with_lock([&] { vtok::kputil::press_button(os(), confirm); });
    };
  }

  // Rebuilds the public key as an uncompressed point 0x04 || X || Y from the low 32 bytes of each
  // 64-byte coordinate field, then checks the token's r and s with OpenSSL.
  bool openssl_verifies(const bytes& digest, const ECCSIGNATUREBLOB& sig) {
    unsigned char pt[65] = {0x04};
    std::memcpy(pt + 1, pub_.XCoordinate + 32, 32);
    std::memcpy(pt + 33, pub_.YCoordinate + 32, 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    ECDSA_SIG* es = ECDSA_SIG_new();
    // r and s also sit in the low 32 bytes of their fields; they are DER-encoded because
    // EVP_PKEY_verify takes a DER ECDSA-Value, not raw r || s.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(es, &der);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    // The 32 bytes are passed as the to-be-signed input, so OpenSSL does no hashing here.
    const bool ok = EVP_PKEY_verify_init(vctx) == 1 &&
                    EVP_PKEY_verify(vctx, der, static_cast<size_t>(n), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(vctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    EVP_PKEY_free(k);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER cont_ = nullptr;
  ECCPUBLICKEYBLOB pub_;
  std::unique_ptr<hooked_backend> hooked_;
};

TEST_F(SkfInteractiveSign, Sm2SignatureWaitsForTheButton) {
  bytes digest(32);
  // The digest is 0, 3, 6, ..., 93.
  for (size_t i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 3);

  // Confirmed after three pauses: four sign commands after the cancel.
  press_after(3, true);
  // Clearing the record makes commands_with_ins count only the commands of the next call.
  token().clear_record();
  const uint64_t t0 = clock().now_ms();
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0, sizeof sig);
  ASSERT_EQ(SAR_OK, SKF_ECCSignDataInteractive(cont_, 1, 10, digest.data(), 32, &sig));
  EXPECT_TRUE(openssl_verifies(digest, sig));
  // One 0xA2 command is the cancel that starts the call; the press after the third pause lets the
  // fourth sign attempt succeed, so 4 = one attempt before each pause plus the one after the last.
  EXPECT_EQ(4u, commands_with_ins(0xA2) - 1);
  // Three pauses took 3000 ms of virtual time, so each pause is 1000 ms.
  EXPECT_EQ(3000u, clock().now_ms() - t0);

  // Refused: ends at the refusal.
  press_after(2, false);
  // The first call left the count at 3; without this reset a hook waiting for 2 would never fire.
  hooked_->sleeps = 0;
  // The token's refusal status comes back unchanged, not mapped to a SAR code.
  EXPECT_EQ(0x6985u, SKF_ECCSignDataInteractive(cont_, 1, 10, digest.data(), 32, &sig));

  // Never pressed: timeout + 5 attempts one second apart.
  hooked_->after_sleep = nullptr;
  token().clear_record();
  const uint64_t t1 = clock().now_ms();
  EXPECT_EQ(SAR_FINGER_CONTINUE, SKF_ECCSignDataInteractive(cont_, 1, 10, digest.data(), 32, &sig));
  // Timeout 10 gives 15 sign attempts here, plus the cancel.
  EXPECT_EQ(1u + 15u, commands_with_ins(0xA2));
  // 15 attempts with a pause between each pair make 14 pauses, so 14000 ms.
  EXPECT_EQ(14000u, clock().now_ms() - t1);

  // A press before the request does not count: the cancel forgets it.
  bus().with_lock([&] { vtok::kputil::press_button(os(), true); });
  // The press made before the call is wiped by the cancel that opens the call, and timeout 0 still
  // ends with SAR_FINGER_CONTINUE.
  EXPECT_EQ(SAR_FINGER_CONTINUE, SKF_ECCSignDataInteractive(cont_, 1, 0, digest.data(), 32, &sig));

  // Timeout -5: nothing is signed, r and s are zero.
  std::memset(&sig, 0x55, sizeof sig);
  token().clear_record();
  // -5 cast to ULONG selects the path that signs nothing yet returns SAR_OK; sig is filled with
  // 0x55 first to prove that the call overwrites it.
  ASSERT_EQ(SAR_OK, SKF_ECCSignDataInteractive(cont_, 1, static_cast<ULONG>(-5), digest.data(), 32, &sig));
  // 128 bytes is the whole blob, r and s together.
  EXPECT_EQ(bytes(128, 0), bytes(reinterpret_cast<unsigned char*>(&sig),
                                 reinterpret_cast<unsigned char*>(&sig) + 128));
  EXPECT_EQ(1u, commands_with_ins(0xA2));  // the cancel only

  // A 20-byte digest is rejected; only 32 bytes are accepted here.
  EXPECT_EQ(SAR_INDATALENERR, SKF_ECCSignDataInteractive(cont_, 1, 10, digest.data(), 20, &sig));
  // 0x10000 is rejected as a timeout while 10, 0 and the value of -5 pass.
  EXPECT_EQ(SAR_INVALIDPARAMERR,
            SKF_ECCSignDataInteractive(cont_, 1, 0x10000, digest.data(), 32, &sig));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ECCSignDataInteractive(nullptr, 1, 10, digest.data(), 32, &sig));
  EXPECT_EQ(SAR_OK, SKF_ECCSignDataInteractiveCancel(cont_));
}

TEST_F(SkfInteractiveSign, ContainerClosedWhileWaitingEndsTheWait) {
  bytes digest(32, 7);
  ECCSIGNATUREBLOB sig;
  // The hook runs in the middle of SKF_ECCSignDataInteractive, on the same thread, so the
  // container is closed while the call is waiting.
  hooked_->after_sleep = [this](int n) {
    if (n == 2) {
      EXPECT_EQ(SAR_OK, SKF_CloseContainer(cont_));
    }
  };
  token().clear_record();
  EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ECCSignDataInteractive(cont_, 1, 10, digest.data(), 32, &sig));
  // The cancel plus the two attempts made before the close; the wait ends without a third attempt.
  EXPECT_EQ(1u + 2u, commands_with_ins(0xA2));
}

TEST_F(SkfInteractiveSign, RsaSignatureWaitsForTheButtonAndAppliesTheSizeProtocol) {
  HCONTAINER c = create_container(app_, "RSA");
  RSAPUBLICKEYBLOB pub;
  // A 1024-bit key gives the 128-byte signature checked below.
  ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(c, 1024, &pub));
  const bytes data(35, 0x42);

  // The fixture is new, so the counter starts at 0 and the press follows the first pause.
  press_after(1, true);
  bytes sig(256);
  ULONG len = static_cast<ULONG>(sig.size());
  ASSERT_EQ(SAR_OK, SKF_RSASignDataInteractive(c, 2, 0x80, const_cast<BYTE*>(data.data()),
                                               static_cast<ULONG>(data.size()), 5, sig.data(), &len));
  ASSERT_EQ(128u, len);
  sig.resize(len);
  // The same data signed without the button gives the same PKCS#1 v1.5 signature.
  bytes plain(128);
  ULONG plain_len = 128;
  ASSERT_EQ(SAR_OK, SKF_RSASignData(c, const_cast<BYTE*>(data.data()),
                                    static_cast<ULONG>(data.size()), plain.data(), &plain_len));
  // PKCS#1 v1.5 signing is deterministic, so both paths must give byte-identical output.
  EXPECT_EQ(plain, sig);

  // Timeout -5: 1024 zero bytes under the size protocol.
  len = 0;
  const ULONG no_wait = static_cast<ULONG>(-5);
  // A null output buffer asks only for the length: 1024 bytes of zeros.
  ASSERT_EQ(SAR_OK, SKF_RSASignDataInteractive(c, 2, 0x80, const_cast<BYTE*>(data.data()), 35,
                                               no_wait, nullptr, &len));
  EXPECT_EQ(1024u, len);
  bytes small(100, 1);
  len = 100;
  // Too small a buffer reports the needed 1024 in len and leaves the buffer as it was.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_RSASignDataInteractive(c, 2, 0x80, const_cast<BYTE*>(data.data()),
                                                            35, no_wait, small.data(), &len));
  EXPECT_EQ(1024u, len);
  EXPECT_EQ(bytes(100, 1), small);  // untouched

  // The user login is required.
  HAPPLICATION other = open_app("APP");
  // The same container opened through a second application handle that has not logged in.
  HCONTAINER oc = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(other, cs("RSA"), &oc));
  len = 256;
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_RSASignDataInteractive(oc, 2, 0x80, const_cast<BYTE*>(data.data()),
                                                              35, 5, sig.data(), &len));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_RSASignDataInteractiveCancel(oc, 2));
  // Cancel succeeds on the handle whose application is logged in.
  EXPECT_EQ(SAR_OK, SKF_RSASignDataInteractiveCancel(c, 2));
}

}  // namespace
