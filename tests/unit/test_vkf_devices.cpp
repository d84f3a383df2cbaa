// Device objects and OEM data through the vendor functions against virtual
// tokens: VKF_GetDeviceCount, VKF_AddConnectedDev, VKF_ConnectDev, the
// transport facts, OEM data in pieces, the extension attributes of
// applications and containers, and the process lock of the functions that
// send commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "card_os.h"
#include "cmd_fixture.h"
#include "rx7100_app.h"
#include "skf.h"
#include "skf_objects_test_env.h"
#include "token_api/gm_sc_mgr.h"
#include "token_api/skf_call.h"
#include "token_api/vkf_vendor.h"
#include "vkf_ext.h"

namespace {

// A handle value that no device object has, used wherever the functions must reject an unknown
// handle.
DEVHANDLE bad_handle() { return reinterpret_cast<DEVHANDLE>(0x7777); }

// Visits every device object through find_if. The predicate never matches, so the walk covers the
// whole list and n counts it.
size_t device_objects() {
  size_t n = 0;
  gm_sc_mgr::get_dev_ptr()->find_if([&n](gm_sc_dev*) {
    ++n;
    return false;
  });
  return n;
}

// The transport handle of the device named `name` after a listing.
void* transport_named(const char* name) {
  // Walks the listing until the handle comes back null. It returns the first transport handle
  // whose name equals name, or null when none does.
  void* h = nullptr;
  for (const char* n = app_get_first_dev(&h, RX_DEV_STATE_INITIAL); h;
       n = app_get_next_dev(&h, RX_DEV_STATE_INITIAL))
    if (n && std::strcmp(n, name) == 0) return h;
  return nullptr;
}

// ---- device counting ----

TEST_F(SkfDeviceTest, DeviceCountWithoutArrayOnlyCountsAndWithOneReplacesEveryDeviceObject) {
  plug("C1");
  plug("C2");
  // Connected before counting, to show which kind of count invalidates existing handles.
  DEVHANDLE old = connect("C1");
  // With a null array only the number comes back, and the earlier handle keeps working.
  EXPECT_EQ(2u, VKF_GetDeviceCount(nullptr));
  DEVINFO info;
  EXPECT_EQ(SAR_OK, SKF_GetDevInfo(old, &info));  // still valid

  DEVHANDLE handles[2] = {};
  // With an array every device object is rebuilt. The old handle becomes invalid, and exactly two
  // new objects exist, one per token.
  ASSERT_EQ(2u, VKF_GetDeviceCount(handles));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetDevInfo(old, &info));
  EXPECT_EQ(2u, device_objects());
  EXPECT_NE(handles[0], handles[1]);
  std::vector<std::string> serials;
  for (DEVHANDLE h : handles) {
    // Not connected yet: the device functions refuse them until opened.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetDevInfo(h, &info));
    ULONG type = 9;
    // These tokens report type 1, while the SCSI token in TransportFactsOfADevice reports 0.
    EXPECT_EQ(SAR_OK, VKF_GetDeviceType(h, &type));
    EXPECT_EQ(1u, type);
    ASSERT_EQ(SAR_OK, VKF_ConnectDev(h));
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    serials.emplace_back(info.SerialNumber, strnlen(info.SerialNumber, 32));
  }
  // The rebuilt objects come back in plug order.
  EXPECT_EQ((std::vector<std::string>{"C1", "C2"}), serials);
  // A handle dropped by the rebuild cannot be connected again.
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ConnectDev(old));
}

TEST_F(SkfDeviceTest, DeviceCountWithNoTokenOrUnusableCriteriaIsZero) {
  DEVHANDLE handles[1] = {nullptr};
  // With no token, nothing is written into the array.
  EXPECT_EQ(0u, VKF_GetDeviceCount(handles));
  EXPECT_EQ(nullptr, handles[0]);
  plug("C3");
  // A criteria string without a comma leaves nothing to match, so even a plugged token counts as
  // 0.
  VKF_SetEnumDeviceString(const_cast<char*>("nocomma"), nullptr);
  EXPECT_EQ(0u, VKF_GetDeviceCount(nullptr));
  // A well-formed comma-separated string makes the plugged token count again.
  VKF_SetEnumDeviceString(const_cast<char*>(
      "rx7100,vid_7e3b&pid_db08|vid_7e3b&pid_e618|vid_7e3b&pid_f603,"
      "vid_7e3b&pid_e618|vid_7e3b&pid_f603"), nullptr);
  EXPECT_EQ(1u, VKF_GetDeviceCount(nullptr));
}

TEST_F(SkfDeviceTest, TransportFactsOfADevice) {
  vtok::token_config c;
  c.serial = "S1";
  c.transport = vtok::transport_kind::scsi;
  bus().plug(c);
  DEVHANDLE h = connect("S1");
  ULONG type = 9;
  ASSERT_EQ(SAR_OK, VKF_GetDeviceType(h, &type));
  EXPECT_EQ(0u, type);
  char path[256] = {};
  // The call returns 0, and the path names an sg node.
  ASSERT_EQ(0u, VKF_GetDevOSPath(h, path));
  EXPECT_EQ(0, std::strncmp(path, "/dev/sg", 7)) << path;
  // Preset to non-null so the test can see that the call really writes null for this device.
  HANDLE os = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(SAR_OK, VKF_GetDevOSHandle(h, &os));
  EXPECT_EQ(nullptr, os);
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetDeviceType(bad_handle(), &type));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetDevOSPath(bad_handle(), path));
  // A null output pointer is rejected even for a valid device.
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_GetDevOSHandle(h, nullptr));
}

// ---- registering a caller's device ----

TEST_F(SkfDeviceTest, AddConnectedDevNeverSucceedsWithoutAHandleAndLeavesNothing) {
  plug("R1");
  DEVHANDLE h = connect("R1");
  ULONG cap = 0;
  // One command is sent first, so the token has already answered successfully before registration
  // is tried.
  ASSERT_EQ(SAR_OK, VKF_GetFSMaxCap(h, &cap));  // the last status word is 9000
  // Both counts are taken before the call and must be unchanged after it is refused.
  const size_t objects = device_objects();
  const int transports = transport_devices();
  DEVHANDLE out = nullptr;
  // The value 5 is not a device the platform bound, so registration must fail and leave out null.
  const ULONG rv = VKF_AddConnectedDev(const_cast<char*>("R1"), reinterpret_cast<HANDLE>(5), &out);
  EXPECT_NE(SAR_OK, rv);
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(objects, device_objects());
  EXPECT_EQ(transports, transport_devices());
  // A missing name or a missing output pointer is a parameter error.
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_AddConnectedDev(nullptr, nullptr, &out));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_AddConnectedDev(const_cast<char*>("R1"), nullptr, nullptr));
}

class RegisterTest : public SkfDeviceTest {
 protected:
  // Registration of the listed transport of token `serial` under the
  // process lock, as VKF_AddConnectedDev does once the platform has bound
  // the caller's device.
  ULONG register_listed(const char* serial, DEVHANDLE* out) {
    // enum_list fills the listing that transport_named walks; without it, no handle would be
    // found.
    enum_list();
    void* t = transport_named(serial);
    EXPECT_NE(nullptr, t);
    // Runs under the process lock through skf_call. The new gm_sc_dev passes to register_bound_dev
    // by unique_ptr.
    return rx::skf::skf_call([&] {
      return rx::skf::register_bound_dev(std::unique_ptr<gm_sc_dev>(new gm_sc_dev("mine")), t, out);
    });
  }
};

TEST_F(RegisterTest, AnAcceptedDeviceIsNamedAfterItsSerialAndListed) {
  plug("R2", bytes_of("ACME"));
  // The token's OEM id "ACME" is one of the comma-separated accepted ids.
  std::strcpy(g_szOEMID, "XYZ,ACME");
  // Registration replaces the preset 200 with 1024, as the check after it shows.
  set_max_transmit_len(200);
  DEVHANDLE out = nullptr;
  ASSERT_EQ(SAR_OK, register_listed("R2", &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(1u, device_objects());
  EXPECT_EQ(1024, get_max_transmit_len());
  DEVINFO info;
  EXPECT_EQ(SAR_OK, SKF_GetDevInfo(out, &info));
  EXPECT_EQ(SAR_OK, SKF_DisConnectDev(out));
}

TEST_F(RegisterTest, RefusedOrSilentTokensLeaveNoObjectAndNoTransport) {
  struct row {
    const char* name;
    std::function<void(vtok::token&)> setup;
    ULONG expected;
  };
  // Each row changes one thing before registration. Either the OEM filter no longer lists the
  // token's id (SAR_FAIL), or the token answers command 0x80/0x04 with 6D00, which comes back as
  // the result itself.
  const row rows[] = {
      {"OEM filter refuses", [](vtok::token&) { std::strcpy(g_szOEMID, "XYZ"); }, SAR_FAIL},
      {"short information refused",
       [](vtok::token& t) {
         t.os().register_handler(0x80, 0x04, [](vtok::card_os&, const vtok::command&) {
           return vtok::response::status(0x6D00);
         });
       },
       0x6D00u},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The filter is reset to "*" each round; only the first row's setup narrows it again.
    std::strcpy(g_szOEMID, "*");
    // The serial takes the row name's first letter ("RRO", "RRs"), so each row gets its own token.
    vtok::token& t = plug(std::string("RR") + r.name[0], bytes_of("ACME"));
    enum_list();
    r.setup(t);
    // Counted after listing: a refusal must remove this token's transport, hence one fewer
    // afterwards.
    const int transports = transport_devices();
    DEVHANDLE out = nullptr;
    void* tr = transport_named(t.serial().c_str());
    ASSERT_NE(nullptr, tr);
    const ULONG rv = rx::skf::skf_call([&] {
      return rx::skf::register_bound_dev(std::unique_ptr<gm_sc_dev>(new gm_sc_dev("x")), tr, &out);
    });
    EXPECT_EQ(r.expected, rv);
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, device_objects());
    EXPECT_EQ(transports - 1, transport_devices());
    // Unplugged so the next row's listing holds only its own token.
    bus().unplug(t.serial());
  }
}

TEST_F(RegisterTest, AMissingShortInformationAnswered6F00IsTolerated) {
  vtok::token& t = plug("R3");
  enum_list();
  void* tr = transport_named("R3");
  ASSERT_NE(nullptr, tr);
  // A 6F00 answer to the short-information command is accepted, unlike 6D00 in the previous test.
  t.os().register_handler(0x80, 0x04, [](vtok::card_os&, const vtok::command&) {
    return vtok::response::status(0x6F00);
  });
  DEVHANDLE out = nullptr;
  ASSERT_EQ(SAR_OK, rx::skf::skf_call([&] {
    return rx::skf::register_bound_dev(std::unique_ptr<gm_sc_dev>(new gm_sc_dev("x")), tr, &out);
  }));
  EXPECT_NE(nullptr, out);
  // Without a short record the device gets no name.
  EXPECT_STREQ("", app_get_dev_name(tr));
}

// ---- OEM data ----

class VkfOemTest : public SkfObjectsTest {};

TEST_F(VkfOemTest, OemDataOfSeveralPiecesRoundTrips) {
  // With 100-byte pieces, 300 bytes go out in three commands with INS 0x0C and come back in three
  // with INS 0x0A.
  set_max_transmit_len(100);
  std::vector<unsigned char> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
  token().clear_record();
  ASSERT_EQ(SAR_OK, VKF_WriteOemInfo(dev_, 50, 300, data.data()));
  EXPECT_EQ(3u, commands_with_ins(0x0C));
  // The data lands at offset 50 of the token's persistent OEM area.
  EXPECT_EQ(0, std::memcmp(os().persistent().oem_data.data() + 50, data.data(), 300));

  std::vector<unsigned char> back(300, 0);
  ULONG len = 300;
  token().clear_record();
  ASSERT_EQ(SAR_OK, VKF_ReadOemInfo(dev_, 50, 300, back.data(), &len));
  EXPECT_EQ(3u, commands_with_ins(0x0A));
  EXPECT_EQ(300u, len);
  EXPECT_EQ(data, back);

  // 250 bytes: two whole pieces and a remainder of 50.
  len = 250;
  token().clear_record();
  ASSERT_EQ(SAR_OK, VKF_ReadOemInfo(dev_, 50, 250, back.data(), &len));
  EXPECT_EQ(3u, commands_with_ins(0x0A));
  EXPECT_EQ(250u, len);
}

TEST_F(VkfOemTest, ReadingAskesForRoomFirstAndStopsWhereTheTokensDataEnds) {
  std::vector<unsigned char> buf(600, 0xEE);
  ULONG len = 10;
  token().clear_record();
  // A len smaller than the request gets SAR_BUFFER_TOO_SMALL with the needed 600 in len, and no
  // command is sent.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, VKF_ReadOemInfo(dev_, 0, 600, buf.data(), &len));
  EXPECT_EQ(600u, len);
  EXPECT_EQ(0u, commands());

  set_max_transmit_len(200);
  len = 600;
  // Offset 400 leaves 512 - 400 = 112 bytes, so len becomes 112 and the buffer after them keeps
  // its 0xEE.
  ASSERT_EQ(SAR_OK, VKF_ReadOemInfo(dev_, 400, 200, buf.data(), &len));
  EXPECT_EQ(112u, len);  // the token holds 512 bytes
  // 0xFF is the content of an OEM area not written in this test.
  EXPECT_EQ(0xFF, buf[0]);
  EXPECT_EQ(0xEE, buf[112]);

  len = 0;
  // A zero-length read with a null buffer succeeds and reports 0.
  EXPECT_EQ(SAR_OK, VKF_ReadOemInfo(dev_, 0, 0, nullptr, &len));
  EXPECT_EQ(0u, len);
  len = 10;
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ReadOemInfo(dev_, 0, 10, nullptr, &len));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ReadOemInfo(dev_, 0, 10, buf.data(), nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ReadOemInfo(bad_handle(), 0, 10, buf.data(), &len));
  len = 600;
  // Offset 512 is the end of the area and gives SAR_INCORRECT_P1P2, while 0xFFFF is a parameter
  // error.
  EXPECT_EQ(SAR_INCORRECT_P1P2, VKF_ReadOemInfo(dev_, 512, 10, buf.data(), &len));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_ReadOemInfo(dev_, 0xFFFF, 10, buf.data(), &len));
}

TEST_F(VkfOemTest, AFailingPieceStopsTheWriteAndEarlierPiecesStay) {
  set_max_transmit_len(40);
  std::vector<unsigned char> data(100, 0x5A);
  // Pieces at 450 and 490 fit; the one at 530 is beyond the token's 512.
  EXPECT_EQ(SAR_INDATALENERR, VKF_WriteOemInfo(dev_, 450, 100, data.data()));
  const auto& oem = os().persistent().oem_data;
  // Afterwards only bytes 450-489 hold the new value; from 490 to the end of the area they stay
  // 0xFF.
  for (size_t i = 450; i < 490; ++i) EXPECT_EQ(0x5A, oem[i]) << i;
  for (size_t i = 490; i < 512; ++i) EXPECT_EQ(0xFF, oem[i]) << i;
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_WriteOemInfo(dev_, 0, 10, nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, VKF_WriteOemInfo(bad_handle(), 0, 10, data.data()));
  // A zero-length write with null data is accepted.
  EXPECT_EQ(SAR_OK, VKF_WriteOemInfo(dev_, 0, 0, nullptr));
}

// ---- extension attributes ----

TEST_F(SkfObjectsTest, ApplicationAttributesChangeTheLoginFlags) {
  logged_in_app("APP");  // the token holds the user's verification
  HAPPLICATION app = open_app("APP");  // a second handle starts logged out
  HCONTAINER c = nullptr;
  token().clear_record();
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateContainer(app, cs("C1"), &c));
  EXPECT_EQ(0u, commands());  // refused by the handle's flag, not by the token
  // VKF_ATTR_LOGGED_IN sets the handle's flag, so the same create now succeeds; LOGGED_OUT clears
  // it again.
  ASSERT_EQ(SAR_OK, VKF_SetApplicationExtAtttr(app, VKF_ATTR_LOGGED_IN));
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, cs("C1"), &c));
  ASSERT_EQ(SAR_OK, VKF_SetApplicationExtAtttr(app, VKF_ATTR_LOGGED_OUT));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateContainer(app, cs("C2"), &c));

  gm_sc_app* obj = gm_sc_mgr::get_dev_ptr()->find_app(app, nullptr);
  ASSERT_NE(nullptr, obj);
  obj->set_pin_check(5);
  obj->set_cert_check(1);
  // An unknown attribute value returns SAR_OK and leaves the pin check at 5.
  EXPECT_EQ(SAR_OK, VKF_SetApplicationExtAtttr(app, 0x80002005));  // does nothing
  EXPECT_EQ(5u, obj->get_pin_check());
  // NO_PIN_CHECK clears only the pin check; the cert check stays 1 until NO_CERT_CHECK.
  EXPECT_EQ(SAR_OK, VKF_SetApplicationExtAtttr(app, VKF_ATTR_NO_PIN_CHECK));
  EXPECT_EQ(0u, obj->get_pin_check());
  EXPECT_EQ(1u, obj->get_cert_check());
  EXPECT_EQ(SAR_OK, VKF_SetApplicationExtAtttr(app, VKF_ATTR_NO_CERT_CHECK));
  EXPECT_EQ(0u, obj->get_cert_check());
  // Unknown or null application handles give SAR_FAIL rather than SAR_INVALIDPARAMERR.
  EXPECT_EQ(SAR_FAIL, VKF_SetApplicationExtAtttr(reinterpret_cast<HAPPLICATION>(0x7777), VKF_ATTR_LOGGED_IN));
  EXPECT_EQ(SAR_FAIL, VKF_SetApplicationExtAtttr(nullptr, VKF_ATTR_LOGGED_IN));
}

TEST_F(SkfObjectsTest, ContainerAttributesReachOnlyTheCheckFlagsOfItsApplication) {
  HAPPLICATION app = logged_in_app();
  HCONTAINER c = create_container(app, "C1");
  gm_sc_app* obj = gm_sc_mgr::get_dev_ptr()->find_app(app, nullptr);
  ASSERT_NE(nullptr, obj);
  obj->set_pin_check(1);
  // A container's attribute reaches its application's check flags; the two trailing arguments show
  // no effect here.
  EXPECT_EQ(SAR_OK, VKF_SetContainerExtAtttr(c, VKF_ATTR_NO_PIN_CHECK, 1, 2));
  EXPECT_EQ(0u, obj->get_pin_check());
  EXPECT_EQ(SAR_OK, VKF_SetContainerExtAtttr(c, VKF_ATTR_NO_CERT_CHECK, 0, 0));
  EXPECT_EQ(0u, obj->get_cert_check());
  // LOGGED_OUT through a container leaves the application's login flag at 1.
  EXPECT_EQ(SAR_OK, VKF_SetContainerExtAtttr(c, VKF_ATTR_LOGGED_OUT, 0, 0));
  EXPECT_EQ(1u, obj->get_user_logged_in());
  // An application handle passed as a container is refused.
  EXPECT_EQ(SAR_FAIL, VKF_SetContainerExtAtttr(app, VKF_ATTR_NO_PIN_CHECK, 0, 0));
  EXPECT_EQ(SAR_FAIL, VKF_SetContainerExtAtttr(nullptr, VKF_ATTR_NO_PIN_CHECK, 0, 0));
}

// ---- the process lock ----

TEST_F(SkfObjectsTest, FunctionsThatSendCommandsWaitForTheProcessLock) {
  ULONG cap = 0;
  std::vector<unsigned char> sector(2048);
  // Each row is a function that sends commands. Only whether it waits matters, so the results are
  // ignored.
  const struct {
    const char* name;
    std::function<ULONG()> call;
  } rows[] = {
      {"SKF_FormatDev", [&] { return SKF_FormatDev(dev_, 0); }},
      {"VKF_GetFSMaxCap", [&] { return VKF_GetFSMaxCap(dev_, &cap); }},
      {"VKF_ConnectDev", [&] { return VKF_ConnectDev(dev_); }},
      {"VKF_ReadSectors", [&] { return VKF_ReadSectors(dev_, 0, 1, sector.data()); }},
      {"VKF_WriteSectors", [&] { return VKF_WriteSectors(dev_, 0, 1, sector.data()); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::future<ULONG> f;
    // This thread holds the process lock inside skf_call and starts the call on another thread,
    // which must still be blocked 50 ms later.
    rx::skf::skf_call([&] {
      f = std::async(std::launch::async, r.call);
      // Still waiting while this thread holds the lock.
      EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(50)));
      return static_cast<ULONG>(SAR_OK);
    });
    // Waits only after skf_call has released the lock, so the call finishes before the next row
    // starts.
    f.get();
  }
}

}  // namespace
