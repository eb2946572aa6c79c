#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol {

// "terminal.run": run one command line through a shell.
struct TerminalRunRequest {
    std::string command;
    std::optional<std::string> shell;  // absent: the agent's default shell

    bool operator==(const TerminalRunRequest&) const = default;
};

// "terminal.run.result": the shell's status and everything the command wrote.
struct TerminalRunResult {
    std::int32_t exitCode = 0;
    std::string stdout;
    std::string stderr;

    bool operator==(const TerminalRunResult&) const = default;
};

// "terminal.open": start an interactive shell on a pseudo-terminal.
struct TerminalOpenRequest {
    std::optional<std::string> shell;  // absent: the agent's default shell
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    bool operator==(const TerminalOpenRequest&) const = default;
};

// "terminal.opened": the new session's identifier.
struct TerminalOpened {
    std::string sessionId;

    bool operator==(const TerminalOpened&) const = default;
};

// "terminal.input": bytes typed into a session (client to agent).
struct TerminalInput {
    std::string sessionId;
    Bytes data;

    bool operator==(const TerminalInput&) const = default;
};

// "terminal.output": bytes a session produced (agent to client, unsolicited).
struct TerminalOutput {
    std::string sessionId;
    Bytes data;

    bool operator==(const TerminalOutput&) const = default;
};

// "terminal.resize": a session's new size in character cells.
struct TerminalResize {
    std::string sessionId;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    bool operator==(const TerminalResize&) const = default;
};

// "terminal.close": end a session.
struct TerminalCloseRequest {
    std::string sessionId;

    bool operator==(const TerminalCloseRequest&) const = default;
};

// "terminal.exit": a session's shell ended (agent to client, unsolicited).
struct TerminalExit {
    std::string sessionId;
    std::int32_t exitCode = 0;

    bool operator==(const TerminalExit&) const = default;
};

}  // namespace harrowlin::protocol
