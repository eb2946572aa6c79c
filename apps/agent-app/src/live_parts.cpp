#include <charconv>
#include <cstdlib>
#include <cstring>

#include "harrowlin/app/account_parts.h"
#include "harrowlin/app/agent_app_coordinator.h"
#include "harrowlin/runtime/agent_runtime.h"

namespace harrowlin::app {
namespace {

constexpr std::uint16_t kControlPort = 47800;

// HARROWLIN_CONTROL_PORT, when it names a port below 65535, lets the application serve beside a
// command-line agent or in a test on a port of its own.
std::uint16_t controlPort() {
    const char* text = std::getenv("HARROWLIN_CONTROL_PORT");
    if (text == nullptr) return kControlPort;
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, value);
    if (error != std::errc() || rest != end || value == 0 || value >= 65535) return kControlPort;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

AgentAppCoordinator::Parts AgentAppCoordinator::liveParts() {
    Parts parts;
    agent::AgentRuntime::Options options;
    options.config = {controlPort(), agent::service_kind::mvpDefault()};
    options.resetPairing = false;
    parts.server = std::make_unique<agent::AgentRuntime>(options);
    parts.loginItem = std::make_unique<AutostartLoginItem>();
    parts.system = std::make_unique<X11SystemAccess>();
    addLiveAccountParts(parts);
    return parts;
}

}  // namespace harrowlin::app
