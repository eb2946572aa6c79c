#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace harrowlin::protocol {

// The protocol version every envelope carries. Receivers do not check it.
namespace AgentProtocolVersion {
inline constexpr std::int64_t current = 1;
}  // namespace AgentProtocolVersion

// The identifier of one envelope; a reply carries its request's identifier as correlation.
// Any text is accepted from a peer and echoed verbatim.
struct MessageID {
    std::string rawValue;

    // A fresh random UUID in canonical upper-case text form (8-4-4-4-12 hex digits).
    static MessageID generate();

    bool operator==(const MessageID&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const MessageID& id) {
    return out << id.rawValue;
}

}  // namespace harrowlin::protocol

template <>
struct std::hash<harrowlin::protocol::MessageID> {
    std::size_t operator()(const harrowlin::protocol::MessageID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue);
    }
};
