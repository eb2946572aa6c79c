#pragma once

// Strict UTF-8 decoding for the transport's own byte inputs (media tickets, the tailscale tool's
// output): overlong forms, surrogates and code points above U+10FFFF are invalid.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace harrowlin::agent::utf8 {

// The code points of bytes, or nothing when they are not valid UTF-8.
inline std::optional<std::u32string> decode(std::span<const std::uint8_t> bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length;
        char32_t cp;
        char32_t min;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (bytes.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += length;
    }
    return out;
}

inline bool isValid(std::span<const std::uint8_t> bytes) { return decode(bytes).has_value(); }

}  // namespace harrowlin::agent::utf8
