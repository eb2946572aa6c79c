#pragma once

// The 32-bit length fields that frame control messages and media records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol::length_field {

// Throws std::length_error when a length does not fit the 32-bit length field.
inline void check(std::size_t length, const char* what) {
    if (length > 0xFFFFFFFFu) {
        throw std::length_error(std::string(what) + " of " + std::to_string(length) +
                                " bytes exceeds the 4294967295-byte limit of its length field");
    }
}

// Appends a length that passed check(), then the bytes it counts.
inline void appendCounted(Bytes& out, std::span<const std::uint8_t> bytes) {
    big_endian::appendUInt32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace harrowlin::protocol::length_field
