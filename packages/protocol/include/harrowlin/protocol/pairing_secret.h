#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol {

// Each byte as two lower-case hexadecimal digits.
std::string hexString(std::span<const std::uint8_t> bytes);

// The inverse of hexString, accepting either letter case; nothing for an odd length or a pair
// that is not a hexadecimal number. The empty text gives zero bytes.
std::optional<Bytes> bytesFromHexString(std::string_view text);

// The 16-byte secret an agent shares with its paired clients. It never crosses the wire.
struct PairingSecret {
    static constexpr std::size_t byteCount = 16;

    std::array<std::uint8_t, byteCount> data{};

    // 16 bytes from the secure random source.
    static PairingSecret generate();

    // Parses a code typed or pasted by a user: spaces and hyphens anywhere are removed, letter
    // case is ignored, and exactly 32 hexadecimal digits must remain.
    static std::optional<PairingSecret> fromCode(std::string_view code);

    // The 32 lower-case hexadecimal digits shown to the user.
    std::string code() const;

    // SHA-256 of the 16 raw bytes as 64 lower-case hexadecimal digits; public.
    std::string fingerprint() const;

    bool operator==(const PairingSecret&) const = default;
};

}  // namespace harrowlin::protocol
