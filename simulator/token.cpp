/*
 * Builds a token from its configuration and exposes its state to callers on other threads. The
 * constructor seeds the card OS's persistent state from the config, then picks the device model: a
 * mass-storage face plus a SCSI target for scsi tokens, the HID model otherwise. The getters and
 * setters defined here, apart from the constructor and apply_vendor_identity, take the mutex the
 * bus shares with every token, so none of them may run inside virtual_bus::with_lock.
 */
#include "token.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "hid_token_device.h"
#include "storage_usb_device.h"
#include "usb_descriptors.h"

namespace vtok {

token::token(std::mutex& mu, clock_source& clock, const token_config& cfg, std::string serial)
    : mu_(mu), cfg_(cfg), serial_(std::move(serial)), core_(clock) {
  persistent_state& s = core_.os.persistent();
  s.serial = serial_;
  if (cfg_.label) s.label = cfg_.label->substr(0, persistent_state::label_max);
  if (!cfg_.oem.empty()) {
    constexpr size_t padded = 128;
    const size_t n = std::min(cfg_.oem.size(), persistent_state::oem_size);
    // Zeroes max(n, 128) bytes before copying n, so short OEM data is zero padded to the 128 bytes
    // hosts read and the rest keeps its default fill; e.g. 10 bytes give bytes 0-9 copied, 10-127
    // zero and 128-511 unchanged. Data longer than 512 bytes is cut to 512.
    std::fill(s.oem_data.begin(), s.oem_data.begin() + std::max(n, padded), 0);
    std::copy(cfg_.oem.begin(), cfg_.oem.begin() + n, s.oem_data.begin());
  }
  if (cfg_.feature) s.feature_word = *cfg_.feature;
  // A product id of 0 means the transport's default one, chosen before the device model is built
  // so its descriptors report it.
  if (cfg_.pid == 0)
    cfg_.pid = cfg_.transport == transport_kind::scsi ? storage_token_default_pid : token_default_pid;
  if (cfg_.transport == transport_kind::scsi) {
    device_ = std::make_unique<storage_usb_device>(cfg_.vid, cfg_.pid);
    scsi_ = std::make_unique<scsi_target>(scsi_identity{}, /*vendor_channel=*/true);
  } else {
    device_ = std::make_unique<hid_token_device>(cfg_.vid, cfg_.pid,
                                                 cfg_.transport == transport_kind::hidctr);
  }
}

void token::apply_vendor_identity() {
  const vendor_settings& v = core_.os.persistent().vendor;
  if (v.usb_ids_set) {
    cfg_.vid = v.usb_vid;
    cfg_.pid = v.usb_pid;
    device_->set_usb_ids(v.usb_vid, v.usb_pid);
  }
  // Only a scsi token has INQUIRY text to replace, and an empty setting keeps the current
  // identity; unlike the USB ids, cfg_ is not updated.
  if (scsi_ && !v.inquiry.empty()) {
    // Vendor text in the first 8 bytes, product text in the next 16 (the
    // INQUIRY fields blank-pads shorter texts).
    scsi_identity id = scsi_->identity();
    const auto* p = reinterpret_cast<const char*>(v.inquiry.data());
    const size_t n = v.inquiry.size();
    id.vendor.assign(p, std::min<size_t>(n, 8));
    // E.g. 30 bytes of text give an 8-byte vendor and a 16-byte product (bytes 8-23, the rest
    // dropped); 5 bytes give a 5-byte vendor and an empty product.
    id.product = n > 8 ? std::string(p + 8, std::min<size_t>(n - 8, 16)) : std::string();
    scsi_->set_identity(id);
  }
}

int token::sg_index() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Also -1 for a scsi token while unplugged, although sg_index_ keeps its last value.
  return plugged_ && scsi_ ? sg_index_ : -1;
}

int token::bus() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bus_;
}

int token::address() const {
  std::lock_guard<std::mutex> lk(mu_);
  return address_;
}

bool token::plugged() const {
  std::lock_guard<std::mutex> lk(mu_);
  return plugged_;
}

uint64_t token::device_id() const {
  std::lock_guard<std::mutex> lk(mu_);
  return plugged_ ? device_id_ : 0;
}

token_stats token::stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  return core_.stats;
}

void token::reset_stats() {
  std::lock_guard<std::mutex> lk(mu_);
  core_.stats = token_stats{};
}

std::vector<transfer_entry> token::record() const {
  std::lock_guard<std::mutex> lk(mu_);
  return core_.record.entries();
}

void token::clear_record() {
  std::lock_guard<std::mutex> lk(mu_);
  core_.record.clear();
}

void token::arm_fault(const fault_spec& f) {
  std::lock_guard<std::mutex> lk(mu_);
  core_.faults.arm(f);
}

void token::clear_faults() {
  std::lock_guard<std::mutex> lk(mu_);
  core_.faults.clear();
}

nlohmann::json token::save_state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return core_.os.persistent().to_json();
}

bool token::restore_state(const nlohmann::json& j, std::string* error) {
  std::lock_guard<std::mutex> lk(mu_);
  // The document is read into a separate state, so a malformed one or one of another token leaves
  // the current state as it was; only a full match replaces it.
  persistent_state s;
  if (!s.from_json(j, error)) return false;
  if (s.serial != serial_) {
    if (error) *error = "state belongs to token " + s.serial + ", not " + serial_;
    return false;
  }
  core_.os.load_persistent(std::move(s));
  return true;
}

bool token::take_state_changed() {
  std::lock_guard<std::mutex> lk(mu_);
  return core_.os.take_state_changed();
}

}  // namespace vtok
