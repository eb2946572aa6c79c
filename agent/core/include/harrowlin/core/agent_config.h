#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace harrowlin::agent {

// The services a configuration can ask for. There is no kind for the clipboard.
enum class ServiceKind { screen, input, file, terminal };

namespace service_kind {
// Every kind, in declaration order.
inline constexpr std::array<ServiceKind, 4> allCases{ServiceKind::screen, ServiceKind::input,
                                                     ServiceKind::file, ServiceKind::terminal};
std::string_view rawValue(ServiceKind kind);
// The kind for a raw text, or nothing for any other text.
std::optional<ServiceKind> fromRawValue(std::string_view raw);
// All four kinds.
std::set<ServiceKind> mvpDefault();
}  // namespace service_kind

struct AgentConfig {
    std::uint16_t controlPort;  // the media channel uses controlPort + 1
    std::set<ServiceKind> enabledServices;

    bool operator==(const AgentConfig&) const = default;
};

}  // namespace harrowlin::agent
