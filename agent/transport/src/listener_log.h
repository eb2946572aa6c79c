#pragma once

// The agent's servers write their listeners' lines to their own log: "listening on port" as
// information, failed accepts as errors.

#include "harrowlin/core/agent_log.h"
#include "harrowlin/net/server_listener.h"

namespace harrowlin::agent {

inline net::ServerListeners::Log listenerLog(const AgentLog& log) {
    return {[log](const std::string& line) { log.info(line); },
            [log](const std::string& line) { log.error(line); }};
}

}  // namespace harrowlin::agent
