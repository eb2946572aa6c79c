#pragma once

#include <optional>
#include <string>

#include "harrowlin/app/agent_controller.h"

namespace harrowlin::app {

// The texts the panel shows for a status.
namespace AgentStatusText {

std::string headline(const AgentController::Status& status);
// "<mode> <address>:<port>" while serving, else nothing.
std::optional<std::string> addressLine(const AgentController::Status& status);

}  // namespace AgentStatusText

}  // namespace harrowlin::app
