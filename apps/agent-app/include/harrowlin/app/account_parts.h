#pragma once

#include "harrowlin/app/agent_app_coordinator.h"

namespace harrowlin::app {

// Fills in the account side of the live parts: the account service's sign-in and registry clients
// at AppConfig's URLs, the keyring token store and the browser sign-ins.
void addLiveAccountParts(AgentAppCoordinator::Parts& parts);

}  // namespace harrowlin::app
