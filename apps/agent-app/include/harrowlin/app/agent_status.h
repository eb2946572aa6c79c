#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/app/agent_controller.h"

namespace harrowlin::app {

// The agent's state as the status file records it.
struct AgentStatus {
    bool running = false;
    std::optional<std::string> host;
    std::optional<std::int64_t> controlPort;
    std::optional<std::int64_t> mediaPort;
    std::optional<std::string> pairingCode;
    std::optional<std::string> pairingLink;

    static AgentStatus stopped() { return {}; }
    static AgentStatus serving(const AgentServingInfo& info);

    bool operator==(const AgentStatus&) const = default;
};

// The status file ~/.harrowlin/agent-status.json, which other programs may read to find the
// agent; this application only writes it.
namespace AgentStatusStore {

std::string fileURL();

// The record as pretty-printed JSON with sorted keys, "running" always and the others only when
// present, forward slashes escaped.
std::vector<std::uint8_t> encode(const AgentStatus& status);

// Replaces the file whole with the record and makes it readable by the user alone. Never fails:
// each step's error is ignored and the next step still runs.
void write(const AgentStatus& status);

}  // namespace AgentStatusStore

// The texts the panel shows for a status.
namespace AgentStatusText {

std::string headline(const AgentController::Status& status);
// "<mode> <address>:<port>" while serving, else nothing.
std::optional<std::string> addressLine(const AgentController::Status& status);

}  // namespace AgentStatusText

// The account service's base URLs: HARROWLIN_AUTH_BASE_URL and HARROWLIN_API_BASE_URL when set to
// an absolute URL, else the built-in default; and the OAuth applications that sign in to it.
namespace AppConfig {

extern const char* const kDefaultBaseURL;

std::string authBaseURL();
std::string apiBaseURL();
// The value of the environment variable when it is an absolute URL, else the default.
std::string baseURL(const char* variable);

// The OAuth applications to sign in with: HARROWLIN_GITHUB_CLIENT_ID and
// HARROWLIN_GOOGLE_CLIENT_ID when set (the Google one only as "<id>.apps.googleusercontent.com",
// from which its callback scheme follows), else the built-in ones.
std::string gitHubClientID();
std::string googleClientID();

}  // namespace AppConfig

// The command that a control URL names: its host, else its first path segment, in any letter
// case; the scheme, the rest of the path and the query do not count.
enum class ControlCommand { start, stop, quit, unknown };

ControlCommand controlCommand(const std::string& url);

}  // namespace harrowlin::app
