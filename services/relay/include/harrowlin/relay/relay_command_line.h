#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harrowlin/program/server_command_line.h"

namespace harrowlin::relay {

// What the harrowlin-relay program was asked to do: where it listens and its TLS files as every
// service program, and its own options.
struct RelayCommandLine : program::ServerCommandLine {
    enum class TokenRole { agent, client };
    struct MintToken {
        TokenRole role;
        std::string room;  // the agent's fingerprint

        bool operator==(const MintToken&) const = default;
    };

    std::optional<std::string> tokenKeyFile;
    // Set: print a token of this role for this room, signed with the token key, and exit.
    std::optional<MintToken> mintToken;
    std::int64_t tokenLifetimeSeconds = 365 * 24 * 60 * 60;
    // Set: the bounds on connections held at once, in all and from one address.
    std::optional<std::size_t> maxConnections;
    std::optional<std::size_t> maxConnectionsPerAddress;

    bool operator==(const RelayCommandLine&) const = default;
};

// A command line or a file the program cannot follow; what() says why.
using RelayCommandLineError = program::CommandLineError;

// Reads the arguments after the program name: "--listen HOST:PORT" (required; an IPv6 host in
// brackets), "--cert FILE" with "--key FILE", "--token-key FILE", "--max-connections N",
// "--max-connections-per-address N", "--help" or "-h", "--version"; or
// "--mint-agent-token FINGERPRINT" or "--mint-client-token FINGERPRINT" with "--token-key FILE"
// and optionally "--lifetime DAYS", without "--listen".
RelayCommandLine parseRelayCommandLine(std::span<const std::string_view> arguments);

// The usage text, ending in a line feed; it also says how tokens are formed and checked.
std::string relayUsage(std::string_view programName);

}  // namespace harrowlin::relay
