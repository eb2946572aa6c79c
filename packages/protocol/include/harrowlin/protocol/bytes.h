#pragma once

#include <cstdint>
#include <vector>

namespace harrowlin::protocol {

// A block of raw bytes: frame payloads, file chunks, terminal data, nonces.
using Bytes = std::vector<std::uint8_t>;

}  // namespace harrowlin::protocol
