/*
 * Replaces the simulator's answers on one chosen transport layer with records from the fuzz input,
 * or captures the simulator's answers as records for seeds. Each override defers to sim_backend
 * when the call is on another layer or the mode is pass. Record mode runs the simulated call and
 * writes what came back into out_. Fuzz mode never reaches the simulator and builds the reply from
 * the record take() returns. Only device-to-host traffic (bit 7 of the endpoint or request type)
 * consumes or produces records.
 */
#include "fuzz_backend.h"

#include <cerrno>
#include <cstring>

namespace rxfuzz {

using namespace rx::plat;

namespace {
// An SG_IO reply record: status, masked status, host status, driver status,
// sense length, the sense bytes, then the IN data.
constexpr size_t k_sg_fixed = 5;
}  // namespace

int fuzz_backend::usb_interrupt_transfer(usb_device_handle* h, uint8_t ep, uint8_t* data, int length,
                                         int* transferred, unsigned int timeout_ms) {
  if (layer_ != layer::interrupt || mode_ == answer_mode::pass)
    return sim_backend::usb_interrupt_transfer(h, ep, data, length, transferred, timeout_ms);
  const bool in = (ep & 0x80) != 0;
  if (mode_ == answer_mode::record) {
    int r = sim_backend::usb_interrupt_transfer(h, ep, data, length, transferred, timeout_ms);
    // Only successful IN reports are recorded, each as exactly *transferred bytes.
    if (in && r == 0 && transferred) out_.record(data, static_cast<size_t>(*transferred));
    return r;
  }
  if (transferred) *transferred = 0;
  // OUT reports are accepted in full without reaching the simulator, so host writes consume no
  // input.
  if (!in) {
    if (transferred) *transferred = length;
    return USB_SUCCESS;
  }
  std::vector<uint8_t> rec;
  if (!take(&rec) || rec.empty()) return USB_ERROR_TIMEOUT;
  // A record longer than the buffer is cut: a 70-byte record read into a 64-byte buffer reports 64
  // bytes transferred.
  const size_t n = rec.size() < static_cast<size_t>(length) ? rec.size() : static_cast<size_t>(length);
  std::memcpy(data, rec.data(), n);
  if (transferred) *transferred = static_cast<int>(n);
  return USB_SUCCESS;
}

int fuzz_backend::usb_control_transfer(usb_device_handle* h, uint8_t request_type, uint8_t request,
                                       uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                                       unsigned int timeout_ms) {
  if (layer_ != layer::control || mode_ == answer_mode::pass)
    return sim_backend::usb_control_transfer(h, request_type, request, value, index, data, length,
                                             timeout_ms);
  const bool in = (request_type & 0x80) != 0;
  if (mode_ == answer_mode::record) {
    int r = sim_backend::usb_control_transfer(h, request_type, request, value, index, data, length,
                                              timeout_ms);
    if (in && r >= 0) out_.record(data, static_cast<size_t>(r));
    return r;
  }
  if (!in) return length;
  std::vector<uint8_t> rec;
  if (!take(&rec)) return USB_ERROR_TIMEOUT;
  // An empty record answers as a stall rather than as zero data bytes; only running out of records
  // gives a timeout.
  if (rec.empty()) return USB_ERROR_PIPE;
  const size_t n = rec.size() < length ? rec.size() : length;
  if (n > 0) std::memcpy(data, rec.data(), n);
  return static_cast<int>(n);
}

int fuzz_backend::sg_io(int fd, sg_io_hdr_t* hdr) {
  if (layer_ != layer::sg || mode_ == answer_mode::pass) return sim_backend::sg_io(fd, hdr);
  const bool from_dev = hdr->dxfer_direction == SG_DXFER_FROM_DEV;
  if (mode_ == answer_mode::record) {
    int r = sim_backend::sg_io(fd, hdr);
    if (r != 0) return r;
    std::vector<uint8_t> rec = {hdr->status, hdr->masked_status, static_cast<uint8_t>(hdr->host_status),
                                static_cast<uint8_t>(hdr->driver_status), hdr->sb_len_wr};
    if (hdr->sb_len_wr > 0 && hdr->sbp)
      rec.insert(rec.end(), hdr->sbp, hdr->sbp + hdr->sb_len_wr);
    // The bytes received are dxfer_len minus resid; a negative or oversized resid records no data
    // part.
    if (from_dev && hdr->dxferp && hdr->resid >= 0 && static_cast<unsigned>(hdr->resid) <= hdr->dxfer_len) {
      const uint8_t* d = static_cast<const uint8_t*>(hdr->dxferp);
      rec.insert(rec.end(), d, d + (hdr->dxfer_len - hdr->resid));
    }
    out_.record(rec);
    return 0;
  }
  std::vector<uint8_t> rec;
  if (!take(&rec) || rec.size() < k_sg_fixed) {
    errno = EIO;
    return -1;
  }
  // What the kernel guarantees stays true: the sense written fits the
  // caller's buffer and the residue lies within the transfer.
  hdr->status = rec[0];
  hdr->masked_status = rec[1];
  hdr->host_status = rec[2];
  hdr->driver_status = rec[3];
  size_t sense = rec[4];
  // The sense length byte is clamped to what the record holds: a 9-byte record with rec[4] = 10
  // gives 4 sense bytes.
  if (sense > rec.size() - k_sg_fixed) sense = rec.size() - k_sg_fixed;
  const size_t room = hdr->sbp ? hdr->mx_sb_len : 0;
  const size_t written = sense < room ? sense : room;
  if (written > 0) std::memcpy(hdr->sbp, rec.data() + k_sg_fixed, written);
  hdr->sb_len_wr = static_cast<unsigned char>(written);
  // Data starts after the clamped sense length, even when fewer sense bytes fit into the caller's
  // buffer.
  size_t data = rec.size() - k_sg_fixed - sense;
  hdr->resid = 0;
  if (from_dev && hdr->dxferp) {
    if (data > hdr->dxfer_len) data = hdr->dxfer_len;
    if (data > 0) std::memcpy(hdr->dxferp, rec.data() + k_sg_fixed + sense, data);
    // resid is the shortfall: a 512-byte read answered with 100 bytes leaves a resid of 412.
    hdr->resid = static_cast<int>(hdr->dxfer_len - data);
  }
  hdr->info = (hdr->status || hdr->host_status || hdr->driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
  hdr->duration = 0;
  return 0;
}

}  // namespace rxfuzz
