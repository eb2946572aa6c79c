/*
 * Walks UTF-8 bytes one sequence at a time, taking each step's length from sequenceLength. A zero
 * length marks the whole input invalid, for both decode and isValid.
 */
#include "harrowlin/protocol/utf8.h"

namespace harrowlin::protocol::utf8 {

std::optional<std::u32string> decode(std::span<const std::uint8_t> bytes) {
    std::u32string out;
    // No input yields more code points than bytes, so this one reservation covers the largest
    // output.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t* p = bytes.data() + i;
        const std::size_t length = sequenceLength(p, bytes.size() - i);
        if (length == 0) return std::nullopt;
        // The lead byte keeps 7, 5, 4 or 3 bits of the code point, each continuation byte 6.
        char32_t cp = length == 1 ? p[0] : p[0] & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
        out.push_back(cp);
        i += length;
    }
    return out;
}

bool isValid(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequenceLength(bytes.data() + i, bytes.size() - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace harrowlin::protocol::utf8
