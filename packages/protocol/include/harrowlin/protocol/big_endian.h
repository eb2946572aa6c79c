#pragma once

// 32-bit big-endian (network order) integers, the byte order of every length field on the wire:
// control frames, media records and the media ticket.

#include <array>
#include <cstdint>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol::big_endian {

// The integer in the four bytes at p.
inline std::uint32_t readUInt32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The four bytes of value, most significant first.
inline std::array<std::uint8_t, 4> bytesOf(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline void appendUInt32(Bytes& out, std::uint32_t value) {
    for (const std::uint8_t byte : bytesOf(value)) out.push_back(byte);
}

}  // namespace harrowlin::protocol::big_endian
