// The in-process virtual token backend with one layer of the token's answers
// taken from the fuzz input instead (or recorded, to make seeds):
//   interrupt  every IN interrupt report (OUT reports are swallowed);
//   control    the data stage of every IN control request (OUT requests
//              are swallowed);
//   sg         every SG_IO reply: status bytes, sense data and IN data.
// Discovery, descriptors, open and claim stay the virtual bus's. The
// answers are the records of a record_reader; once they run out, the token
// stops answering (a timeout, or an I/O error for SG_IO).
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "sim_backend.h"

namespace rxfuzz {

enum class layer { interrupt, control, sg };
enum class answer_mode { pass, fuzz, record };

class fuzz_backend : public vtok::sim_backend {
 public:
  fuzz_backend(vtok::virtual_bus& bus, vtok::clock_source& clock, layer which)
      : vtok::sim_backend(bus, clock, 0), layer_(which) {}

  void set_mode(answer_mode m) { mode_ = m; }
  void set_input(record_reader* in) { in_ = in; }
  record_writer& recorded() { return out_; }

  int usb_interrupt_transfer(rx::plat::usb_device_handle* h, uint8_t ep, uint8_t* data, int length,
                             int* transferred, unsigned int timeout_ms) override;
  int usb_control_transfer(rx::plat::usb_device_handle* h, uint8_t request_type, uint8_t request,
                           uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                           unsigned int timeout_ms) override;
  int sg_io(int fd, sg_io_hdr_t* hdr) override;

 private:
  bool take(std::vector<uint8_t>* rec) { return in_ != nullptr && in_->next(rec); }

  layer layer_;
  answer_mode mode_ = answer_mode::pass;
  record_reader* in_ = nullptr;
  record_writer out_;
};

}  // namespace rxfuzz
