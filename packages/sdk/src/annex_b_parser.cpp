/*
 * Splits an Annex B byte stream into NAL units at 3-byte (00 00 01) and 4-byte (00 00 00 01) start
 * codes, reads a unit's type from its first byte, and repacks units into avcC form with a 4-byte
 * big-endian length before each unit. The output of nalUnits can be passed straight to toAVCC.
 */
#include "harrowlin/sdk/annex_b_parser.h"

#include <stdexcept>

#include "harrowlin/protocol/big_endian.h"

namespace harrowlin::sdk {

// Bytes before the first start code are dropped, because start stays empty until a code is seen;
// input with no start code gives no units. Example: 00 00 01 65 AA 00 00 00 01 41 gives [65 AA]
// and then [41], the last unit closed at the end of the input.
std::vector<protocol::Bytes> AnnexBParser::nalUnits(std::span<const std::uint8_t> b) {
    std::vector<protocol::Bytes> units;
    const std::size_t n = b.size();
    std::optional<std::size_t> start;
    auto close = [&](std::size_t end) {
        // Back-to-back start codes give start == end, so no empty unit is kept.
        if (start && *start < end)
            units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(*start),
                               b.begin() + static_cast<std::ptrdiff_t>(end));
    };
    std::size_t i = 0;
    while (i < n) {
        // The 4-byte form first, so that 00 00 00 01 is never read as a zero byte and a 3-byte
        // code.
        if (i + 3 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
            close(i);
            i += 4;
            start = i;
        } else if (i + 2 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    close(n);
    return units;
}

std::optional<std::uint8_t> AnnexBParser::type(std::span<const std::uint8_t> unit) {
    if (unit.empty()) return std::nullopt;
    // The low five bits of the H.264 NAL header byte are nal_unit_type; for example, 0x65 & 0x1F
    // is 5.
    return static_cast<std::uint8_t>(unit[0] & 0x1F);
}

protocol::Bytes AnnexBParser::toAVCC(const std::vector<protocol::Bytes>& units) {
    std::size_t total = 0;
    for (const auto& unit : units) {
        // The avcC length field is 4 bytes wide, so every unit is checked before anything is
        // written.
        if (unit.size() > 0xFFFFFFFF) throw std::length_error("NAL unit too long for avcC");
        total += 4 + unit.size();
    }
    protocol::Bytes out;
    out.reserve(total);
    for (const auto& unit : units) {
        protocol::big_endian::appendUInt32(out, static_cast<std::uint32_t>(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

}  // namespace harrowlin::sdk
