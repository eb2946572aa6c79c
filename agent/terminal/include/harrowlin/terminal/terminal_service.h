#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/agent_service.h"
#include "harrowlin/core/async.h"
#include "harrowlin/core/child_process.h"

namespace harrowlin::agent {

// Runs one command line at a time to completion and returns its status and output. Commands run
// on the service's own thread, one after another for every connection; run is awaitable from any
// executor. Interactive terminals are PTYSession's.
//
// Since every command holds the service for everyone, each is bounded: it runs at most a time
// limit, after which its process group is ended (SIGTERM, then SIGKILL after kTerminationGrace),
// as it is when the service stops, and at most kMaxOutputBytes of each stream are kept (the rest
// is read and dropped, so the command is never held up by its output).
class TerminalService : public AgentService {
  public:
    static constexpr std::chrono::milliseconds kTimeLimit = std::chrono::minutes(10);
    static constexpr std::chrono::milliseconds kTerminationGrace = std::chrono::seconds(2);
    static constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;
    struct CommandResult {
        std::int32_t exitCode =
            0;  // the exit code, or the signal number for a shell a signal ended
        // UTF-8; empty when the command's output was not valid UTF-8. Output cut at
        // kMaxOutputBytes loses a character the cut split, not the whole stream.
        std::string stdout;
        std::string stderr;  // likewise, decoded independently of stdout
        bool operator==(const CommandResult&) const = default;
    };

    // timeLimit: how long one command may run; shorter only for tests.
    explicit TerminalService(std::chrono::milliseconds timeLimit = kTimeLimit);

    const std::string& name() const override { return name_; }
    asio::awaitable<void> start() override;

    // Ends the command that is running (its result then carries the signal that ended it) and
    // starts no other until the next start.
    asio::awaitable<void> stop() override;

    // Runs `shell -lc command` with the agent's environment and working directory, standard input
    // on /dev/null, in a session of its own without a controlling terminal (so that a prompt for
    // a password fails instead of waiting on the agent's terminal), and waits until it has ended
    // and both its output streams are closed, or until its group was ended. Throws
    // std::system_error when the shell cannot be launched (ECANCELED once the service stopped).
    //
    // A caller that is cancelled (Asio's per-operation cancellation, as when the connection that
    // asked for it ends) ends its command as stop() does, or, while it still waits for the one
    // before it, never starts it (ECANCELED). Cancel from the caller's own executor.
    asio::awaitable<CommandResult> run(std::string command, std::string shell);

  private:
    std::string name_ = "terminal-service";
    AgentLog log_{"terminal"};
    std::chrono::milliseconds timeLimit_;
    std::mutex mutex_;                           // guards the two fields below
    bool stopped_ = false;                       // until the next start, nothing runs
    std::shared_ptr<ProcessCanceller> running_;  // the command that runs, if any
    SerialQueue queue_;                          // last: its thread ends before the rest goes
};

}  // namespace harrowlin::agent
