#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::relay {

// What the harrowlin-relay program was asked to do.
struct RelayCommandLine {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::optional<std::string> certificateFile;
    std::optional<std::string> keyFile;
    std::optional<std::string> tokenKeyFile;
    // Set: print an agent token for this fingerprint, signed with the token key, and exit.
    std::optional<std::string> mintAgentToken;
    std::int64_t tokenLifetimeSeconds = 365 * 24 * 60 * 60;
    bool showHelp = false;

    bool operator==(const RelayCommandLine&) const = default;
};

// A command line or a file the program cannot follow; what() says why.
class RelayCommandLineError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Reads the arguments after the program name: "--listen HOST:PORT" (required; an IPv6 host in
// brackets), "--cert FILE" with "--key FILE", "--token-key FILE", "--help" or "-h"; or
// "--mint-agent-token FINGERPRINT" with "--token-key FILE" and optionally "--lifetime DAYS",
// without "--listen".
RelayCommandLine parseRelayCommandLine(std::span<const std::string_view> arguments);

// The usage text, ending in a line feed; it also says how tokens are formed and checked.
std::string relayUsage(std::string_view programName);

// The contents of a regular file of at most maxBytes, opened so that a FIFO or a device cannot
// block the program. Throws RelayCommandLineError naming the file.
std::string readSmallFile(const std::string& path, std::size_t maxBytes);

// The token key from the file's contents: one trailing line feed dropped; at least 16 bytes.
protocol::Bytes tokenKeyFromFile(std::string contents);

}  // namespace harrowlin::relay
