// Helpers of the application, container, certificate and PIN commands:
// resolving the identifiers at the start of the command data, the security
// state, and answers sent in pieces (status 6A9E while more follows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card_fs.h"
#include "card_os.h"

namespace vtok {
namespace fsutil {

constexpr uint16_t more_data = 0x6A9E;
constexpr uint16_t exists = 0x6A89;
constexpr uint16_t no_room = 0x6A84;
constexpr uint16_t key_not_found = 0x6A8C;
constexpr uint16_t cert_not_found = 0x6A96;

// Security bits of an application in volatile_state::security.
constexpr uint32_t admin_verified = 1u << 0;  // PIN type 0
constexpr uint32_t user_verified = 1u << 1;   // PIN type 1
inline uint32_t verified_bit(uint8_t pin_type) { return 1u << pin_type; }

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The open application whose id starts `data` (at least 2 bytes); null
// when the data is too short, or the application is unknown or not open.
application_record* open_app(card_os& os, const std::vector<uint8_t>& data);

// The container whose id follows the application id (data: app id, cont
// id); null when missing.
container_record* container_at(application_record& app, const std::vector<uint8_t>& data);

bool has(card_os& os, uint16_t app_id, uint32_t bit);

// The application's security state is dropped (deleted, closed for the
// last time, PINs replaced).
void forget_security(card_os& os, uint16_t app_id);

// A name sent as its bytes without terminator: 1..max bytes, no zero byte.
bool plain_name(const uint8_t* p, size_t n, size_t max, std::string* out);

// A name list: the names, each followed by a zero byte, and one more zero
// byte; empty when there is no name.
std::vector<uint8_t> name_list(const std::vector<std::string>& names);

// Answers `whole` in pieces of at most `piece` bytes. The command right
// after a piece that answered 6A9E, with the same instruction and target,
// gets the next piece; any other command starts over. When `at_names` is
// set, pieces end only after a zero byte (a name is never split). The
// final piece answers 9000. `start` is where a fresh answer begins.
response serve_pieces(card_os& os, uint8_t ins, const std::vector<uint8_t>& target,
                      const std::vector<uint8_t>& whole, size_t piece, bool at_names,
                      size_t start = 0);

}  // namespace fsutil
}  // namespace vtok
