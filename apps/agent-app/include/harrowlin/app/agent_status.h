/*
 * The record that AgentStatusStore writes to the status file; stopped() is the default record,
 * with running false and every optional field empty.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

    // Compares field by field, so an absent field and a present one make two records unequal.
    bool operator==(const AgentStatus&) const = default;
};

}  // namespace harrowlin::app
