#pragma once

#include <string>

#include "harrowlin/core/async.h"

namespace harrowlin::agent {

// A host service that the runtime starts and stops (screen, input, file, terminal, clipboard).
// Each service runs its operations one at a time on an executor of its own; start and stop are
// awaitable from any executor.
class AgentService {
  public:
    virtual ~AgentService() = default;

    // The service's name, such as "file-service".
    virtual const std::string& name() const = 0;
    // May fail by throwing; the runtime logs the failure and goes on without the service.
    virtual asio::awaitable<void> start() = 0;
    // Never fails.
    virtual asio::awaitable<void> stop() = 0;
};

}  // namespace harrowlin::agent
