/*
 * Translates the token's 288-byte device record to DEVINFO and back. cosDevinfo2Devinfo reads each
 * field at its cos_devinfo offset, decodes the space counts big-endian and derives both buffer
 * sizes from the maximum command length. Devinfo2cosDevinfo builds the record a format command
 * carries, and set_cos_total_space then fills in its total space. transmit_len_for picks the frame
 * length from the same command length.
 */
#include "token_api/devinfo_convert.h"

#include <cstring>

namespace rx {
namespace skf {

uint16_t read_be16(const unsigned char* p) {
  // The first byte is the high byte: 01 00 reads as 256.
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read_be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void cosDevinfo2Devinfo(const unsigned char cos[k_cos_devinfo_size], DEVINFO* out) {
  namespace o = cos_devinfo;
  // Zeroing covers Reserved and any byte the copies below leave unset.
  std::memset(out, 0, sizeof *out);
  out->Version.major = cos[o::version];
  out->Version.minor = cos[o::version + 1];
  std::memcpy(out->Manufacturer, cos + o::manufacturer, sizeof out->Manufacturer);
  std::memcpy(out->Issuer, cos + o::issuer, sizeof out->Issuer);
  std::memcpy(out->Label, cos + o::label, sizeof out->Label);
  std::memcpy(out->SerialNumber, cos + o::serial, sizeof out->SerialNumber);
  out->HWVersion.major = cos[o::hw_version];
  out->HWVersion.minor = cos[o::hw_version + 1];
  out->FirmwareVersion.major = cos[o::fw_version];
  out->FirmwareVersion.minor = cos[o::fw_version + 1];
  // The four capability words are copied byte for byte, with no byte swap, unlike the two space
  // counts.
  std::memcpy(&out->AlgSymCap, cos + o::alg_sym, 4);
  std::memcpy(&out->AlgAsymCap, cos + o::alg_asym, 4);
  std::memcpy(&out->AlgHashCap, cos + o::alg_hash, 4);
  std::memcpy(&out->DevAuthAlgId, cos + o::dev_auth_alg, 4);
  out->TotalSpace = read_be32(cos + o::total_space);
  out->FreeSpace = read_be32(cos + o::free_space);
  const uint32_t L = cos_max_command_len(cos);
  // With L 1024, MaxBufferSize is 992 and MaxECCBufferSize 923; with L 20, both are 0.
  out->MaxBufferSize = L > 32 ? L - 32 : 0;
  out->MaxECCBufferSize = L > 101 ? L - 101 : 0;
}

void Devinfo2cosDevinfo(const DEVINFO* in, unsigned char cos[k_cos_devinfo_size]) {
  namespace o = cos_devinfo;
  std::memset(cos, 0, k_cos_devinfo_size);
  cos[o::version] = in->Version.major;
  cos[o::version + 1] = in->Version.minor;
  // The version pair is written twice, at offsets 0 and 2.
  cos[o::version + 2] = in->Version.major;
  cos[o::version + 3] = in->Version.minor;
  std::memcpy(cos + o::manufacturer, in->Manufacturer, sizeof in->Manufacturer);
  std::memcpy(cos + o::issuer, in->Issuer, sizeof in->Issuer);
  std::memcpy(cos + o::label, in->Label, sizeof in->Label);
  std::memcpy(cos + o::serial, in->SerialNumber, sizeof in->SerialNumber);
  cos[o::hw_version] = in->HWVersion.major;
  cos[o::hw_version + 1] = in->HWVersion.minor;
  cos[o::fw_version] = in->FirmwareVersion.major;
  cos[o::fw_version + 1] = in->FirmwareVersion.minor;
  std::memcpy(cos + o::alg_sym, &in->AlgSymCap, 4);
  std::memcpy(cos + o::alg_asym, &in->AlgAsymCap, 4);
  std::memcpy(cos + o::alg_hash, &in->AlgHashCap, 4);
  std::memcpy(cos + o::dev_auth_alg, &in->DevAuthAlgId, 4);
  // FreeSpace is written in host order, whereas the total space is written big-endian by
  // set_cos_total_space.
  std::memcpy(cos + o::free_space, &in->FreeSpace, 4);
  // Only the low 16 bits fit: 0x12345 is written as 0x2345.
  const uint16_t max_buffer = static_cast<uint16_t>(in->MaxBufferSize & 0xFFFF);
  const uint16_t feature = 1, capability = 2;
  std::memcpy(cos + o::max_command_len, &max_buffer, 2);
  std::memcpy(cos + o::feature_word, &feature, 2);
  std::memcpy(cos + o::capability_word, &capability, 2);
}

void set_cos_total_space(unsigned char* cos, uint32_t total) {
  unsigned char* p = cos + cos_devinfo::total_space;
  // Big-endian: 0x00010000 becomes 00 01 00 00.
  p[0] = static_cast<unsigned char>(total >> 24);
  p[1] = static_cast<unsigned char>(total >> 16);
  p[2] = static_cast<unsigned char>(total >> 8);
  p[3] = static_cast<unsigned char>(total);
}

uint32_t transmit_len_for(uint32_t max_command_len) {
  // Below 32 there is nothing left after the overhead, so the maximum is used.
  if (max_command_len < 32) return k_max_transmit_len;
  const uint32_t len = max_command_len - 32;
  // 1056 gives 1024, 40 gives 8 (below 16, so 1024), and 2000 gives 1968 (above 1024, so 1024).
  if (len < k_min_transmit_len || len > k_max_transmit_len) return k_max_transmit_len;
  return len;
}

}  // namespace skf
}  // namespace rx
