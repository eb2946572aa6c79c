#pragma once

#include "harrowlin/core/async.h"

namespace harrowlin::agent {

struct AgentServingInfo;

// What the tray application drives: an agent that starts serving and stops again. AgentRuntime is
// the real one; the application's tests give a fake. Both operations are awaitable from any
// executor.
class AgentServer {
  public:
    virtual ~AgentServer() = default;

    // Starts serving and says where; throws when the agent cannot serve.
    virtual asio::awaitable<AgentServingInfo> start() = 0;
    // Stops serving; never fails, and runs whether or not a start succeeded.
    virtual asio::awaitable<void> stop() = 0;
};

}  // namespace harrowlin::agent
