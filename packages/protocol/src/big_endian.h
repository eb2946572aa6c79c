/*
 * Big-endian helpers for 32-bit length fields. checkLength rejects sizes above 4294967295 with
 * std::length_error, so it must run before appendLength, which writes the length as four bytes.
 * readUInt32BE reads four bytes back, most significant byte first.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol::detail {

inline std::uint32_t readUInt32BE(const std::uint8_t* p) {
    // Each byte is widened before shifting, so bytes 12 34 56 78 give 0x12345678 without sign or
    // width trouble.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Throws std::length_error when a length does not fit the 32-bit length field.
inline void checkLength(std::size_t length, const char* what) {
    if (length > 0xFFFFFFFFu) {
        throw std::length_error(std::string(what) + " of " + std::to_string(length) +
                                " bytes exceeds the 4294967295-byte limit of its length field");
    }
}

// Appends a 4-byte big-endian length that passed checkLength.
inline void appendLength(Bytes& out, std::size_t length) {
    // Each shift-then-cast keeps one byte, so 0x01020304 appends 01 02 03 04; bits above 32 would
    // be dropped, which is why checkLength comes first.
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
}

inline void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace harrowlin::protocol::detail
