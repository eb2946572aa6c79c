#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harrowlin/app/agent_status.h"

namespace harrowlin::app {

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

}  // namespace harrowlin::app
