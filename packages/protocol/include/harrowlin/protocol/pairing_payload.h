#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harrowlin::protocol {

// Everything a client needs to pair, as the link harrowlin://pair?host=H&cp=C&mp=M&code=K.
struct PairingPayload {
    std::string host;
    std::uint16_t controlPort = 0;
    std::uint16_t mediaPort = 0;
    std::string code;

    // The link; its values percent-encoded where a URL query needs it.
    std::string url() const;

    // Parses a link: white space around it is ignored, scheme and host part must be exactly
    // "harrowlin" and "pair", and host, cp, mp and code must be present (the last value wins,
    // bare names are skipped, unknown items ignored). Nothing when it does not parse.
    static std::optional<PairingPayload> fromURL(std::string_view text);

    bool operator==(const PairingPayload&) const = default;
};

}  // namespace harrowlin::protocol
