#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::sdk {

// Splits H.264 Annex B byte streams into NAL units and writes units in the 4-byte length-prefixed
// (avcC) form. Pure functions, no state.
struct AnnexBParser {
    struct NALType {
        static constexpr std::uint8_t nonIDR = 1;
        static constexpr std::uint8_t idr = 5;
        static constexpr std::uint8_t sps = 7;
        static constexpr std::uint8_t pps = 8;
    };

    // The NAL units in order, without their start codes (00 00 00 01 or 00 00 01). Bytes before
    // the first start code are dropped; empty units are left out.
    static std::vector<protocol::Bytes> nalUnits(std::span<const std::uint8_t> data);
    // The unit's type: the low 5 bits of its first byte; nothing for an empty unit.
    static std::optional<std::uint8_t> type(std::span<const std::uint8_t> unit);
    // Each unit behind its length as a 4-byte big-endian number, concatenated in order. Throws
    // std::length_error for a unit of more than 4,294,967,295 bytes.
    static protocol::Bytes toAVCC(const std::vector<protocol::Bytes>& units);
};

}  // namespace harrowlin::sdk
