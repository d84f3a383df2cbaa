// A self-signed P-256 certificate (DER) for the tokens the walk prepares.
#pragma once

#include <cstdint>
#include <vector>

namespace rxfuzz {

std::vector<uint8_t> make_seed_cert();

}  // namespace rxfuzz
