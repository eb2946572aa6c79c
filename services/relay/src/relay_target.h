#pragma once

// What an upgrade request's target asks of the relay, read before anything else about the link.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace harrowlin::relay {

// An understood target:
//   /relay/<fingerprint>[-media][?token=...][&agent]
// The query item "agent" (any value) marks the agent's own links; every other link is a client's,
// with or without a token.
struct RelayTarget {
    std::string room;  // 64 lowercase hex digits
    bool media = false;
    bool agent = false;
    std::optional<std::string> token;  // the first "token" item, percent-decoded

    bool operator==(const RelayTarget&) const = default;
};

// Why a target is not understood: the path is not a relay path (404), or the text is not a
// request target at all (400).
enum class RelayTargetError { malformed, unknownPath };

// Whether text is a room's name: an agent's fingerprint, 64 lowercase hex digits.
bool isRelayRoom(std::string_view text);

std::variant<RelayTarget, RelayTargetError> parseRelayTarget(std::string_view target);

}  // namespace harrowlin::relay
