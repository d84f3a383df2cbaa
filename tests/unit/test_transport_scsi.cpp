// The SCSI discoverer and transport against virtual sg nodes: INQUIRY-based
// discovery with gaps and foreign disks, the vendor write/read commands and
// their frames, result codes, descriptor 0, pass-through commands.
// Assertions read the token's transfer record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/device_discover.h"
#include "transport/linux_device_scsi.h"
#include "transport/scsi_device_discover.h"
#include "transport/transport_reset.h"
#include "vtok_fixture.h"
#include "vtok_transport.h"

using vtok::fault_kind;
using vtt::bytes;
using vtt::kind;

namespace {

// The write command block the tests expect: opcode 0xFE, subcommand 0x01, a fixed ASCII tag, then
// a zero pad to twelve bytes. VendorCommandsCarryTheFrames compares each recorded CDB to it byte
// for byte.
const bytes kWriteCdb = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
// The same block with subcommand 0x02, used for the read that fetches the response frame. It
// differs from the write block only in byte 1.
const bytes kReadCdb = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
// Six-byte INQUIRY (opcode 0x12) with 0xFF in the allocation-length byte. Discovery must send
// exactly these bytes, even though the recorded data-in length is 512.
const bytes kInquiryCdb = {0x12, 0x00, 0x00, 0x00, 0xFF, 0x00};

// Each test starts from an empty virtual bus and fresh transport state. It plugs tokens or disks
// on chosen sg nodes, then drives either the discoverer or one linux_device_scsi opened on a node.
class scsi_transport : public ::testing::Test {
 protected:
  void SetUp() override {
    // No token is plugged here, so each test decides which sg node numbers exist.
    env_ = std::make_unique<vtok_env>(/*plug_token=*/false);
    // Reset before each test so that state left by an earlier test cannot change discovery or
    // opening here.
    rx::transport::reset_state();
  }
  void TearDown() override {
    // The device goes first so its node is closed while the environment still exists; the
    // environment is destroyed last.
    dev_.reset();
    rx::transport::reset_state();
    env_.reset();
  }

  // Plugs a SCSI token on node sg_index, where -1 lets the bus choose. On an empty bus that is
  // node 0, as the first test checks. It also installs the echo handler that the exchange tests
  // rely on.
  vtok::token& plug_token(int sg_index = -1) {
    vtok::token_config cfg;
    cfg.transport = vtok::transport_kind::scsi;
    cfg.sg_index = sg_index;
    vtok::token& t = env_->bus.plug(cfg);
    vtt::add_echo(t);
    return t;
  }
  // Plugs a non-token disk with peripheral type 0, not removable, carrying the given product
  // string. It returns the bus's result, which the product test expects to be 0.
  int plug_disk(const std::string& product, int sg_index) {
    vtok::scsi_identity id;
    id.peripheral_type = 0x00;
    id.removable = false;
    id.vendor = "VDISK";
    id.product = product;
    return env_->bus.plug_scsi_disk(id, sg_index);
  }
  // Discovery fills a zeroed fixed-size name table. Only the first n entries, node paths such as
  // "/dev/sg0", are copied out.
  std::vector<std::string> discover(const char* prefix = "rx7100") {
    char names[kNameTableEntries][kNameLen] = {};
    const int n = disc_.discover_devices(prefix, names, kNameTableEntries);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(names[i]);
    return out;
  }
  // Opens the transport on the token's node and clears the record.
  void open(vtok::token& t) {
    // The path comes from the node the token actually got, so this works for tokens plugged at any
    // index.
    dev_ = std::make_unique<linux_device_scsi>(vtt::sg_path(t.sg_index()).c_str());
    ASSERT_EQ(dev_->open(), 0);
    // Cleared after the open so later assertions see only the exchanges, not the open itself.
    t.clear_record();
  }
  // One command/response round through device_io with a buffer of capacity bytes. resp is filled
  // only on result 0, then with the len bytes device_io reported, so a failed exchange leaves it
  // untouched.
  int exchange(const bytes& cmd, bytes* resp = nullptr, int capacity = 2048) {
    bytes buf(static_cast<size_t>(capacity));
    // In/out: device_io reads the capacity from len and writes the response length back.
    int len = capacity;
    int r = dev_->device_io(cmd.data(), static_cast<int>(cmd.size()), buf.data(), &len);
    if (resp && r == 0) resp->assign(buf.begin(), buf.begin() + len);
    return r;
  }

  std::unique_ptr<vtok_env> env_;
  scsi_device_discover disc_;
  std::unique_ptr<linux_device_scsi> dev_;
};

// ---- discovery ----

TEST_F(scsi_transport, InquiryIsSixBytesReadOnlyAndClosedAfter) {
  vtok::token& t = plug_token();
  // The first token on an empty bus lands on node 0, which the expected name "/dev/sg0" depends
  // on.
  ASSERT_EQ(t.sg_index(), 0);
  EXPECT_EQ(discover(), (std::vector<std::string>{"/dev/sg0"}));
  // Exactly open, one SG_IO and close: discovery sends nothing after INQUIRY and does not leave
  // the node open.
  const auto rec = t.record();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].what, kind::open);
  EXPECT_EQ(rec[0].value, 0) << "opened read-only";
  EXPECT_EQ(rec[1].what, kind::sg_io);
  EXPECT_EQ(rec[1].bytes, kInquiryCdb);
  // Direction 2 is data-in, the same as for the vendor read in the exchange test. The data-in
  // buffer is 512 bytes and the timeout 20000 ms.
  EXPECT_EQ(rec[1].sg_direction, 2);
  EXPECT_EQ(rec[1].dxfer_len, 512u);
  EXPECT_EQ(rec[1].timeout_ms, 20000u);
  EXPECT_EQ(rec[1].result, 0);
  EXPECT_EQ(rec[2].what, kind::close);
}

// Nodes 0 and 2 present, 1 missing (a disk or card reader removed earlier):
// the consecutive count stops at the gap, but discovery asks every node
// that exists, so the token behind the gap is found.
TEST_F(scsi_transport, TokensAfterAGapInTheNodeNumbersAreFound) {
  vtok::token& first = plug_token(0);
  vtok::token& beyond = plug_token(2);
  // The consecutive count runs from node 0 and stops at the first missing node, so nodes 0 and 2
  // give 1.
  EXPECT_EQ(disc_.get_sg_device_number(), 1);
  EXPECT_EQ(discover(), (std::vector<std::string>{"/dev/sg0", "/dev/sg2"}));
  EXPECT_FALSE(first.record().empty());
  EXPECT_FALSE(beyond.record().empty());
  plug_disk("Virtual Disk", 1);  // the gap closes: the disk is asked and left out
  EXPECT_EQ(discover(), (std::vector<std::string>{"/dev/sg0", "/dev/sg2"}));
  // Node 200 lies far past any consecutive run, so discovery is not bounded by that count.
  vtok::token& far = plug_token(200);
  EXPECT_EQ(discover(), (std::vector<std::string>{"/dev/sg0", "/dev/sg2", "/dev/sg200"}));
  EXPECT_FALSE(far.record().empty());
}

// The product identification (INQUIRY bytes 16-31), lower-cased, must
// begin with the prefix.
TEST_F(scsi_transport, ProductIdentificationDecides) {
  // Each case plugs a disk on node 0 that differs only in its product string, then unplugs it.
  // "RX710" is shorter than the prefix, and a leading space or letter moves the prefix off the
  // start, so none of those match.
  const struct {
    const char* product;
    bool match;
  } cases[] = {
      {"RX7100 Token", true}, {"rx7100", true},        {"Rx7100KEY", true},
      {" RX7100", false},     {"XRX7100 Token", false}, {"RX710", false},
      {"Virtual Disk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    ASSERT_EQ(plug_disk(c.product, 0), 0);
    EXPECT_EQ(discover().size(), c.match ? 1u : 0u);
    env_->bus.unplug_scsi_disk(0);
  }
  // A disk before the token is examined and skipped.
  plug_disk("Virtual Disk", 0);
  plug_token(1);
  EXPECT_EQ(discover(), (std::vector<std::string>{"/dev/sg1"}));
  // An empty prefix finds nothing, even though every product begins with it.
  EXPECT_TRUE(discover("").empty());
  EXPECT_TRUE(discover("rx7100 token and more").empty()) << "a prefix longer than the field";
}

// A process started with stdin closed gets descriptor 0 for its first
// open: discovery and the transport must take it as valid.
TEST_F(scsi_transport, DescriptorZeroIsValid) {
  // With the descriptor base at 0, the first open of an sg node yields descriptor 0.
  env_->bus.set_sg_descriptor_base(0);
  vtok::token& t = plug_token();
  EXPECT_EQ(discover(), (std::vector<std::string>{"/dev/sg0"}));
  open(t);
  EXPECT_EQ(dev_->descriptor(), 0);
  EXPECT_TRUE(dev_->is_open());
  EXPECT_EQ(dev_->get_dev_state(), DEV_STATE_PRESENT);
  bytes resp;
  // echo_apdu(10) is answered with 1, 8, 15 and status word 90 00, the same five bytes read back
  // in the exchange test.
  ASSERT_EQ(exchange(vtt::echo_apdu(10), &resp), 0);
  EXPECT_EQ(resp, (bytes{1, 8, 15, 0x90, 0x00}));
  EXPECT_EQ(dev_->close(), 0);
  EXPECT_FALSE(dev_->is_open());
  EXPECT_EQ(t.record().back().what, kind::close) << "descriptor 0 was really closed";
}

// ---- exchange ----

TEST_F(scsi_transport, VendorCommandsCarryTheFrames) {
  vtok::token& t = plug_token();
  // Constructing does not open the node, so the defaults can be checked first: type 0 and a 120000
  // ms timeout.
  dev_ = std::make_unique<linux_device_scsi>("/dev/sg0");
  EXPECT_EQ(dev_->get_device_type(), 0);
  EXPECT_EQ(dev_->comm_timeout(), 120000);
  ASSERT_EQ(dev_->open(), 0);
  const auto opens = vtt::entries_of(t, kind::open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].value, 1) << "opened read-write";
  t.clear_record();

  // The new value must appear in both SG_IO records below in place of the 120000 default.
  dev_->set_comm_timeout(30000);
  const bytes apdu = vtt::echo_apdu(10);
  bytes resp;
  ASSERT_EQ(exchange(apdu, &resp), 0);
  const auto io = vtt::entries_of(t, kind::sg_io);
  ASSERT_EQ(io.size(), 2u);
  EXPECT_EQ(io[0].bytes, kWriteCdb);
  EXPECT_EQ(io[0].sg_direction, 1);
  // The write frame is 0x12, a two-byte big-endian length (0x000A = 10), then the APDU itself.
  bytes frame = {0x12, 0x00, 0x0A};
  frame.insert(frame.end(), apdu.begin(), apdu.end());
  EXPECT_EQ(io[0].data, frame);
  EXPECT_EQ(io[0].timeout_ms, 30000u);
  EXPECT_EQ(io[1].bytes, kReadCdb);
  EXPECT_EQ(io[1].sg_direction, 2);
  // The read asks for the 2048-byte capacity of exchange plus the three frame header bytes, 2051
  // in all.
  EXPECT_EQ(io[1].dxfer_len, 2048u + 3u);
  EXPECT_EQ(io[1].data, (bytes{0x12, 0x00, 0x05, 1, 8, 15, 0x90, 0x00}));
  // The token returned 8 of the 2051 bytes, so resid is 2043. The transport drops the 3-byte
  // header and hands back the remaining 5.
  EXPECT_EQ(io[1].resid, static_cast<int32_t>(2051 - 8));
  EXPECT_EQ(io[1].timeout_ms, 30000u);
  EXPECT_EQ(resp, (bytes{1, 8, 15, 0x90, 0x00}));
}

// The response frame of the status word alone is 5 bytes with length 2:
// accepted. The same 5 bytes declaring 3 give result 4.
TEST_F(scsi_transport, FiveByteFrameWithLengthTwoOnly) {
  vtok::token& t = plug_token();
  open(t);
  const bytes case1 = {0x80, 0xEE, 0x00, 0x00};  // echo of nothing: 9000
  bytes resp;
  ASSERT_EQ(exchange(case1, &resp), 0);
  EXPECT_EQ(resp, (bytes{0x90, 0x00}));
  // The frame for the status word alone: tag 0x12, length 0x0002, then 90 00, five bytes.
  EXPECT_EQ(vtt::entries_of(t, kind::sg_io).back().data, (bytes{0x12, 0x00, 0x02, 0x90, 0x00}));
  // The fault makes the token declare one byte more than it sends, so the same five bytes carry
  // length 3.
  t.arm_fault({fault_kind::declared_length_long, 1, 1, 0});
  // Sending and receiving separately exposes receive_data's own result, here 4.
  ASSERT_EQ(dev_->send_data(case1.data(), 4), 0);
  bytes buf(2048);
  int len = 2048;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 4);
  EXPECT_EQ(vtt::entries_of(t, kind::sg_io).back().data, (bytes{0x12, 0x00, 0x03, 0x90, 0x00}));
}

TEST_F(scsi_transport, ReceiveResultCodes) {
  // Each row arms one fault and gives the expected send_data and receive_data results; a receive
  // of -1 means the send already failed and no receive follows. The third fault field carries the
  // byte count or residual. Observed codes: 1 for a check condition, a lost answer or an
  // impossible residual, 2 for a bad tag, 3 when only four bytes arrive, 4 when the declared
  // length and the bytes received disagree.
  const struct {
    const char* name;
    vtok::fault_spec fault;
    int send;
    int receive;
  } cases[] = {
      {"check condition on write", {fault_kind::sg_check_on_write, 1, 0, 0}, 1, -1},
      {"check condition on read", {fault_kind::sg_check_on_read, 1, 0, 0}, 0, 1},
      {"answer lost", {fault_kind::drop_response, 1, 0, 0}, 0, 1},
      {"bad tag", {fault_kind::bad_tag, 1, 0, 0}, 0, 2},
      {"four bytes", {fault_kind::sg_short_frame, 1, 4, 0}, 0, 3},
      {"seven of eight bytes", {fault_kind::sg_short_frame, 1, 7, 0}, 0, 4},
      {"declares more than sent", {fault_kind::declared_length_long, 1, 1, 0}, 0, 4},
      {"negative residual", {fault_kind::sg_wrong_resid, 1, static_cast<uint32_t>(-16), 0}, 0, 1},
      {"residual above the length", {fault_kind::sg_wrong_resid, 1, 2052, 0}, 0, 1},
  };
  vtok::token& t = plug_token();
  open(t);
  const bytes apdu = vtt::echo_apdu(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.arm_fault(c.fault);
    ASSERT_EQ(dev_->send_data(apdu.data(), 10), c.send);
    if (c.receive < 0) continue;
    bytes buf(2048);
    int len = 2048;
    EXPECT_EQ(dev_->receive_data(buf.data(), &len), c.receive);
  }
  // After every fault in the table, a plain exchange still succeeds on the same open device.
  EXPECT_EQ(exchange(apdu), 0) << "the token is still fine";
}

// The response is never copied beyond the caller's capacity, even when the
// driver reports an impossible residual count.
TEST_F(scsi_transport, ResponseRespectsTheCallersCapacity) {
  vtok::token& t = plug_token();
  open(t);
  const bytes apdu = vtt::echo_apdu(40);  // 33 data bytes + SW answered
  const struct {
    const char* name;
    bool wrong_resid;
    int result;
  } cases[] = {{"true residual", false, 4}, {"residual -100", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wrong_resid) t.arm_fault({fault_kind::sg_wrong_resid, 1, static_cast<uint32_t>(-100), 0});
    ASSERT_EQ(dev_->send_data(apdu.data(), 40), 0);
    // Eight guard bytes of 0xCC follow the 16 the caller offers, and both cases must leave them
    // untouched.
    bytes buf(16 + 8, 0xCC);
    int len = 16;
    EXPECT_EQ(dev_->receive_data(buf.data(), &len), c.result);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(bytes(buf.begin() + 16, buf.end()), bytes(8, 0xCC));
    // The request is sized from the caller's capacity: 16 plus the three header bytes.
    EXPECT_EQ(vtt::entries_of(t, kind::sg_io).back().dxfer_len, 16u + 3u);
  }
  bytes resp;
  // A capacity of exactly 35 takes the whole answer: 33 data bytes plus the status word.
  ASSERT_EQ(exchange(apdu, &resp, 35), 0);
  EXPECT_EQ(resp.size(), 35u);
}

TEST_F(scsi_transport, ClosedOrUnpluggedFailsToSendAndReceive) {
  vtok::token& t = plug_token();
  dev_ = std::make_unique<linux_device_scsi>("/dev/sg0");
  const bytes apdu = vtt::echo_apdu(10);
  // Before open, both directions return 1.
  EXPECT_EQ(dev_->send_data(apdu.data(), 10), 1) << "never opened";
  bytes buf(2048);
  int len = 2048;
  EXPECT_EQ(dev_->receive_data(buf.data(), &len), 1);
  ASSERT_EQ(dev_->open(), 0);
  // Unplugging under an open device makes the next device_io return 1, and reopening fails because
  // the node is gone.
  env_->bus.unplug(t.serial());
  EXPECT_EQ(dev_->device_io(apdu.data(), 10, buf.data(), &len), 1);
  EXPECT_EQ(dev_->open(), 1) << "the node is gone";
  // No node 9 exists on this bus, so the open returns 1.
  linux_device_scsi nowhere("/dev/sg9");
  EXPECT_EQ(nowhere.open(), 1);
}

// ---- pass-through ----

TEST_F(scsi_transport, PassThroughCommandsReachTheSectorsAndTheCardOs) {
  vtok::token& t = plug_token();
  open(t);
  // WRITE(10)/READ(10) of one 2048-byte sector at LBA 3, as the sector
  // commands lay out their 16-byte block.
  bytes sector(2048);
  // Each byte is i*13 truncated to 8 bits, so a shifted or dropped byte shows in the comparison.
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 13);
  // WRITE(10) with LBA 3 in bytes 2-5 and a transfer length of 1 in bytes 7-8; the rest of the
  // 16-byte block is zero.
  const uint8_t write_block[16] = {0x2A, 0, 0, 0, 0, 3, 0, 0, 1};
  const uint8_t read_block[16] = {0x28, 0, 0, 0, 0, 3, 0, 0, 1};
  ASSERT_EQ(dev_->send_raw_data(write_block, 16, sector.data(), 2048), 0);
  bytes back(2048);
  long len = 2048;
  ASSERT_EQ(dev_->receive_raw_data(read_block, 16, back.data(), &len), 0);
  EXPECT_EQ(len, 2048);
  EXPECT_EQ(back, sector);
  const auto io = vtt::entries_of(t, kind::sg_io);
  ASSERT_EQ(io.size(), 2u);
  // Only 12 of the 16 block bytes reach the device.
  EXPECT_EQ(io[0].bytes.size(), 12u);
  EXPECT_EQ(io[0].bytes[0], 0x2A);
  EXPECT_EQ(io[0].bytes[5], 3);

  // A vendor block the card OS knows: its answer is the data-in.
  t.os().register_raw_handler(0xF0, 0x01, [](vtok::card_os&, const vtok::raw_command& c) {
    return vtok::raw_answer(bytes{c.block[2], c.block[11], 0x5A});
  });
  const uint8_t query[16] = {0xF0, 0x01, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0xEE};
  bytes answer(32);
  len = 32;
  ASSERT_EQ(dev_->receive_raw_data(query, 16, answer.data(), &len), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(bytes(answer.begin(), answer.begin() + 3), (bytes{0x77, 0x42, 0x5A}))
      << "bytes 1 to 11 of the block follow the code byte; byte 12 on is not sent";

  // Unknown blocks and sectors beyond the store end in CHECK CONDITION.
  const uint8_t unknown[16] = {0xF0, 0x7F};
  len = 32;
  EXPECT_EQ(dev_->receive_raw_data(unknown, 16, answer.data(), &len), 1);
  // Bytes 2-5 give LBA 0x00100000, and this read must end in failure (result 1).
  const uint8_t far[16] = {0x28, 0, 0x10, 0, 0, 0, 0, 0, 1};
  len = 2048;
  EXPECT_EQ(dev_->receive_raw_data(far, 16, back.data(), &len), 1);
  // A send with no block and no data is refused with 1.
  EXPECT_EQ(dev_->send_raw_data(nullptr, 0, nullptr, 0), 1);
}

}  // namespace
