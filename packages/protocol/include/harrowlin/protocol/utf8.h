#pragma once

// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF are invalid. The one
// check of text that arrives as bytes (JSON strings, command output, media tickets).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harrowlin::protocol::utf8 {

// Length of the valid UTF-8 sequence that starts at p, of the `left` bytes there (at least one):
// 1 for an ASCII byte, 0 when no valid sequence starts there.
inline std::size_t sequenceLength(const std::uint8_t* p, std::size_t left) {
    const std::uint8_t lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned lower = 0x80, upper = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lower = 0xA0;  // no overlong forms
        if (lead == 0xED) upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lower = 0x90;  // no overlong forms
        if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (left < length || p[1] < lower || p[1] > upper) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

// The code points of bytes, or nothing when they are not valid UTF-8.
std::optional<std::u32string> decode(std::span<const std::uint8_t> bytes);

bool isValid(std::span<const std::uint8_t> bytes);

inline bool isValid(std::string_view text) {
    return isValid({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace harrowlin::protocol::utf8
