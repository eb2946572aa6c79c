#pragma once

#include <cstdint>
#include <string>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/agent_service.h"
#include "harrowlin/core/async.h"

namespace harrowlin::agent {

// Runs one command line at a time to completion and returns its status and output. Commands run
// on the service's own thread, one after another for every connection; run is awaitable from any
// executor. Interactive terminals are PTYSession's.
class TerminalService : public AgentService {
public:
    struct CommandResult {
        std::int32_t exitCode = 0;  // the exit code, or the signal number for a shell a signal ended
        std::string stdout;  // UTF-8; empty when the command's output was not valid UTF-8
        std::string stderr;  // likewise, decoded independently of stdout
        bool operator==(const CommandResult&) const = default;
    };

    TerminalService();

    const std::string& name() const override { return name_; }
    asio::awaitable<void> start() override;
    asio::awaitable<void> stop() override;

    // Runs `shell -lc command` with the agent's environment, working directory and standard input,
    // and waits until it has ended and both its output streams are closed. There is no time limit.
    // Throws std::system_error only when the shell cannot be launched.
    asio::awaitable<CommandResult> run(std::string command, std::string shell);

private:
    std::string name_ = "terminal-service";
    AgentLog log_{"terminal"};
    SerialQueue queue_;
};

}  // namespace harrowlin::agent
